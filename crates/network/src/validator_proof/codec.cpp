/*
 * Reads and writes a proof as one frame on a stream: a varint length, then that many bytes. Both
 * directions hold to MAX_PROOF_SIZE, the writer before sending and the reader before allocating,
 * and report failures as Error values.
 */
#include "tessaril/network/validator_proof/codec.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tessaril/multiformats/varint.hpp"

namespace qor_rarodadezuva_network::validator_proof {

namespace lp = tessaril::libp2p;
namespace mf = tessaril::multiformats;
using tessaril::Bytes;
using tessaril::Result;
using tessaril::runtime::Task;

std::string Error::message() const {
    return kind == Kind::StreamClosed ? "Stream closed unexpectedly" : "IO error: " + detail;
}

namespace codec {
namespace {

Task<Result<Bytes, Error>> read_frame(lp::Stream& stream) {
    // The length, one byte at a time so nothing past the frame is taken.
    Bytes prefix;
    for (;;) {
        std::uint8_t b = 0;
        auto n = co_await stream.read_some(std::span<std::uint8_t>(&b, 1));
        if (!n) co_return Error::io(n.error().message());
        if (*n == 0) {
            // An end before the first byte means nothing was sent; after it, the frame was cut
            // short, which is an IO error.
            if (prefix.empty()) co_return Error{Error::Kind::StreamClosed, {}};
            co_return Error::io("bytes remaining in stream");
        }
        prefix.push_back(b);
        // A clear high bit marks the last length byte: 300 arrives as ac 02, and 02 ends it. Ten
        // bytes are enough for a 64-bit value, so a longer run stops here and read_varint judges
        // it.
        if ((b & 0x80) == 0 || prefix.size() == 10) break;
    }
    auto v = mf::read_varint(prefix);
    if (!v) co_return Error::io(std::string(mf::message(v.error())));
    if (v->value > MAX_PROOF_SIZE) co_return Error::io("len > max");
    Bytes payload(static_cast<std::size_t>(v->value));
    std::size_t done = 0;
    // One read may bring fewer bytes than asked for, so done moves the window on. A length of 0
    // skips the loop and yields an empty proof.
    while (done < payload.size()) {
        auto n = co_await stream.read_some(std::span<std::uint8_t>(payload).subspan(done));
        if (!n) co_return Error::io(n.error().message());
        if (*n == 0) co_return Error::io("bytes remaining in stream");
        done += *n;
    }
    co_return payload;
}

}  // namespace

Task<Result<Bytes, Error>> read_proof(lp::Stream& stream, tessaril::runtime::Duration timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The timer covers the whole frame, not each read. Whichever finishes first cancels the other,
    // and index 1 is the timer.
    auto r = co_await (read_frame(stream) || tessaril::runtime::sleep_for(timeout));
    if (r.index() == 1) co_return Error::io("read timed out");
    co_return std::get<0>(std::move(r));
}

Task<Result<void, Error>> write_proof(lp::Stream& stream, Bytes proof) {
    if (proof.size() > MAX_PROOF_SIZE) co_return Error::io("len > max when encoding");
    Bytes frame;
    mf::append_varint(frame, proof.size());
    frame.insert(frame.end(), proof.begin(), proof.end());
    if (auto w = co_await stream.write(frame); !w) co_return Error::io(w.error().message());
    if (auto c = co_await stream.close_write(); !c) co_return Error::io(c.error().message());
    co_return Result<void, Error>{};
}

}  // namespace codec
}  // namespace qor_rarodadezuva_network::validator_proof

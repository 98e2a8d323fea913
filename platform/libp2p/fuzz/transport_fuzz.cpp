// Arbitrary bytes as what a remote sends, read by the stream decoders of
// the transport: multistream-select as listener, the Noise responder, and
// Yamux as listener. The first byte picks the decoder, the rest arrives in
// chunks whose sizes the input also decides. Each must end with an error
// or the end of the input; a crash or an allocation past its protocol's
// limit is a fault.
//
// Seed corpus (fuzz/corpus/transport): a proposal, a Noise first message,
// Yamux frames.

#include <cstddef>
#include <cstdint>

#include "tessaril/libp2p/multistream.hpp"
#include "tessaril/libp2p/noise.hpp"
#include "tessaril/libp2p/yamux.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace {

using namespace tessaril;
using namespace tessaril::libp2p;

/// Reads come from the input, chunked; writes are taken and dropped.
class ScriptStream final : public Stream {
public:
    explicit ScriptStream(Bytes input) : m_in(std::move(input)) {}
    runtime::Task<Result<std::size_t, TransportError>> read_some(std::span<std::uint8_t> buf) override {
        if (m_pos >= m_in.size()) co_return std::size_t{0};
        const std::size_t chunk = 1 + (m_in[m_pos] % 64);  // the byte also says how much follows
        const std::size_t n = std::min({chunk, buf.size(), m_in.size() - m_pos});
        std::copy_n(m_in.begin() + static_cast<std::ptrdiff_t>(m_pos), n, buf.begin());
        m_pos += n;
        co_return n;
    }
    runtime::Task<Result<void, TransportError>> write(ByteView) override { co_return Result<void, TransportError>{}; }
    runtime::Task<Result<void, TransportError>> close_write() override { co_return Result<void, TransportError>{}; }
    void reset() override { m_pos = m_in.size(); }

private:
    Bytes m_in;
    std::size_t m_pos = 0;
};

runtime::Task<void> run(std::uint8_t which, Bytes input) {
    auto stream = std::make_unique<ScriptStream>(std::move(input));
    switch (which % 3) {
    case 0: {
        std::vector<std::string> supported = {"/noise", "/yamux/1.0.0"};
        (void)co_await multistream::listener_select(*stream, supported);
        break;
    }
    case 1: {
        const auto identity = Keypair::ed25519_from_secret(std::array<std::uint8_t, 32>{7});
        (void)co_await noise::handshake_responder(std::move(stream), identity);
        break;
    }
    case 2: {
        auto conn = yamux::Connection::make(std::move(stream), yamux::Role::Listener);
        co_await conn->run();  // ends at the end of the input or the first fault
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // A runtime per input: its thread ends with it, and with the thread what
    // the crypto library keeps per thread.
    runtime::Runtime rt({.worker_threads = 1});
    (void)rt.block_on(run(data[0], Bytes(data + 1, data + size)));
    return 0;
}

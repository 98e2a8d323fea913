/*
 * Counts the bytes that pass through a stream, in metrics labelled by direction and by the
 * protocol names of its address. The wrapper forwards each call to the inner stream and counts a
 * read or write only once it has succeeded. Both counters are looked up once, when the stream is
 * wrapped, so a transfer needs no label lookup.
 */
#include "tessaril/libp2p/bandwidth.hpp"

namespace tessaril::libp2p {

namespace {

class CountingStream final : public Stream {
public:
    CountingStream(std::unique_ptr<Stream> inner, metrics::Counter in, metrics::Counter out)
        : m_inner(std::move(inner)), m_in(std::move(in)), m_out(std::move(out)) {}

    runtime::Task<Result<std::size_t, TransportError>> read_some(std::span<std::uint8_t> buf) override {
        auto n = co_await m_inner->read_some(buf);
        if (n) m_in.inc_by(*n);
        co_return n;
    }
    runtime::Task<Result<void, TransportError>> write(ByteView data) override {
        auto r = co_await m_inner->write(data);
        // A write reports no byte count, so success stands for the whole of `data`; a failed write
        // adds nothing, even if part of it went out.
        if (r) m_out.inc_by(data.size());
        co_return r;
    }
    runtime::Task<Result<void, TransportError>> close_write() override { return m_inner->close_write(); }
    void reset() override { m_inner->reset(); }

private:
    std::unique_ptr<Stream> m_inner;
    metrics::Counter m_in, m_out;
};

}  // namespace

std::string protocol_stack(const Multiaddr& address) {
    std::string out;
    for (const auto& c : address.components()) {
        if (c.protocol == Protocol::P2p) break;
        out += '/';
        out += c.name();
    }
    return out;
}

Bandwidth::Bandwidth(metrics::Registry& registry) {
    registry.sub_registry_with_prefix("libp2p").register_metric("bandwidth", BANDWIDTH_HELP, m_family);
}

std::unique_ptr<Stream> Bandwidth::wrap(std::unique_ptr<Stream> inner, const Multiaddr& address) const {
    const std::string stack = protocol_stack(address);
    return std::make_unique<CountingStream>(std::move(inner),
                                            m_family.get_or_create({{"protocols", stack}, {"direction", "inbound"}}),
                                            m_family.get_or_create({{"protocols", stack}, {"direction", "outbound"}}));
}

}  // namespace tessaril::libp2p

#include "tessaril/consensus_bft/streaming.hpp"

#include "tessaril/keccak.hpp"

namespace tessaril_bft::streaming {

es::StreamId stream_id_of(Height height, Round round) {
    tessaril::Bytes b(12);
    const std::uint32_t r = round.is_defined() ? round.as_u32() : 0;
    for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(height.value >> (56 - 8 * i));
    for (std::size_t i = 0; i < 4; ++i) b[8 + i] = static_cast<std::uint8_t>(r >> (24 - 8 * i));
    return es::StreamId{SharedBytes(std::move(b))};
}

std::array<std::uint8_t, 32> proposal_hash(Height height, Round round, std::span<const tessaril::ByteView> data) {
    std::array<std::uint8_t, 16> head{};
    const auto r = static_cast<std::uint64_t>(round.as_i64());
    for (std::size_t i = 0; i < 8; ++i) {
        head[i] = static_cast<std::uint8_t>(height.value >> (56 - 8 * i));
        head[8 + i] = static_cast<std::uint8_t>(r >> (56 - 8 * i));
    }
    tessaril::keccak::Keccak256 h;
    h.update(tessaril::ByteView(head));
    for (const auto& d : data) h.update(d);
    return h.finalize();
}

std::vector<StreamMessage> stream_messages(const ProposalParts& parts) {
    const auto id = stream_id_of(parts.height, parts.round);
    std::vector<StreamMessage> out;
    out.reserve(parts.parts.size() + 1);
    for (std::size_t i = 0; i < parts.parts.size(); ++i)
        out.push_back({id, i, es::StreamContent<ProposalPart>::data(parts.parts[i])});
    out.push_back({id, parts.parts.size(), es::StreamContent<ProposalPart>::fin()});
    return out;
}

std::size_t PartStreamsMap::weight(const StreamMessage& m) noexcept {
    std::size_t n = 64 + m.stream_id.bytes.size();
    if (const auto* part = m.content.as_data())
        if (const auto* data = std::get_if<ProposalData>(&part->part)) n += data->data.size();
    return n;
}

void PartStreamsMap::erase(std::map<Key, Stream>::iterator it) {
    m_buffered -= it->second.bytes;
    m_streams.erase(it);
}

bool PartStreamsMap::evict_earliest(const Key* keep) {
    auto victim = m_streams.end();
    for (auto it = m_streams.begin(); it != m_streams.end(); ++it) {
        if (keep != nullptr && it->first == *keep) continue;
        if (victim == m_streams.end() || it->second.opened < victim->second.opened) victim = it;
    }
    if (victim == m_streams.end()) return false;
    erase(victim);
    return true;
}

std::optional<ProposalParts> PartStreamsMap::insert(const PeerId& peer, StreamMessage message) {
    Key key{peer, message.stream_id};
    auto it = m_streams.find(key);
    if (it == m_streams.end()) {
        while (m_streams.size() >= MAX_STREAMS) evict_earliest(nullptr);
        Stream fresh;
        fresh.opened = ++m_opened;
        it = m_streams.emplace(key, std::move(fresh)).first;
    }
    Stream& s = it->second;
    const std::uint64_t q = message.sequence;
    if (s.seen.size() >= MAX_MESSAGES || q >= MAX_MESSAGES) {
        erase(it);
        return std::nullopt;
    }
    if (s.seen.contains(q)) return std::nullopt;

    const std::size_t w = weight(message);
    while (m_buffered + w > MAX_BUFFERED_BYTES && evict_earliest(&key)) {
    }
    if (m_buffered + w > MAX_BUFFERED_BYTES) {
        erase(it);
        return std::nullopt;
    }

    s.seen.insert(q);
    if (q == 0) {
        s.init.reset();
        if (const auto* part = message.content.as_data())
            if (const auto* init = std::get_if<ProposalInit>(&part->part)) s.init = *init;
    }
    if (message.content.is_fin()) {
        s.fin_received = true;
        s.expected = q + 1;
    }
    s.bytes += w;
    m_buffered += w;
    s.buffer.emplace(q, std::move(message));

    if (!s.init || !s.fin_received || s.buffer.size() != s.expected) return std::nullopt;
    ProposalParts out{s.init->height, s.init->round, s.init->proposer, {}};
    for (auto& [seq, m] : s.buffer)
        if (const auto* part = m.content.as_data()) out.parts.push_back(*part);
    erase(it);
    return out;
}

}  // namespace tessaril_bft::streaming

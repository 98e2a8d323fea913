#include "tessaril/consensus_bft/store.hpp"

#include "tessaril/consensus_bft/part_json.hpp"

namespace tessaril_bft::store {

namespace {

void put_u64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
void put_u32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint32_t key_round(Round r) { return r.is_defined() ? r.as_u32() : 0xFFFFFFFFu; }

Report storage(const StorageError& e) { return Report::of(e.message()); }

}  // namespace

std::array<std::uint8_t, 45> undecided_key(Height height, Round round, const ValueId& id) {
    std::array<std::uint8_t, 45> k{};
    k[0] = UNDECIDED_PREFIX;
    put_u64(k.data() + 1, height.as_u64());
    put_u32(k.data() + 9, key_round(round));
    std::copy(id.bytes.begin(), id.bytes.end(), k.begin() + 13);
    return k;
}

std::array<std::uint8_t, 41> parts_key(Height height, const ValueId& id) {
    std::array<std::uint8_t, 41> k{};
    k[0] = PARTS_PREFIX;
    put_u64(k.data() + 1, height.as_u64());
    std::copy(id.bytes.begin(), id.bytes.end(), k.begin() + 9);
    return k;
}

Result<void> ProposalStore::store_undecided(const ProposedValue& value) const {
    // The wire form has no nil round; refused here rather than at the codec's check.
    if (value.round.is_nil()) return Report::of("round should not be nil");
    auto bytes = codec::proto::ProtobufCodec{}.encode(value);
    if (!bytes) return Report::of(bytes.error().message());
    const auto key = undecided_key(value.height, value.round, value.value.id());
    if (auto r = m_db.put(CF, key, *bytes); !r) return storage(r.error());
    return {};
}

std::vector<ProposedValue> ProposalStore::decode_all(const std::vector<tessaril_storage::db::Entry>& entries) {
    std::vector<ProposedValue> out;
    out.reserve(entries.size());
    const codec::proto::ProtobufCodec codec;
    for (const auto& e : entries) {
        auto v = codec.decode<ProposedValue>(SharedBytes(e.value));
        if (v) out.push_back(std::move(*v));
    }
    return out;
}

Result<std::vector<ProposedValue>> ProposalStore::undecided(Height height, Round round) const {
    std::array<std::uint8_t, 13> prefix{};
    prefix[0] = UNDECIDED_PREFIX;
    put_u64(prefix.data() + 1, height.as_u64());
    put_u32(prefix.data() + 9, key_round(round));
    auto entries = m_db.iter_prefix(CF, prefix);
    if (!entries) return storage(entries.error());
    return decode_all(*entries);
}

Result<std::optional<ProposedValue>> ProposalStore::undecided_by_id(Height height, const ValueId& id) const {
    std::array<std::uint8_t, 9> prefix{};
    prefix[0] = UNDECIDED_PREFIX;
    put_u64(prefix.data() + 1, height.as_u64());
    auto entries = m_db.iter_prefix(CF, prefix);
    if (!entries) return storage(entries.error());
    for (auto& v : decode_all(*entries))
        if (v.value.id() == id) return std::optional<ProposedValue>(std::move(v));
    return std::optional<ProposedValue>();
}

Result<void> ProposalStore::store_parts(Height height, const ValueId& id, const ProposalParts& parts) const {
    const std::string json = streaming::to_json(parts);
    const auto key = parts_key(height, id);
    const tessaril::ByteView value(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
    if (auto r = m_db.put(CF, key, value); !r) return storage(r.error());
    return {};
}

Result<std::optional<ProposalParts>> ProposalStore::parts(Height height, const ValueId& id) const {
    const auto key = parts_key(height, id);
    auto got = m_db.get(CF, key);
    if (!got) return storage(got.error());
    if (!*got) return std::optional<ProposalParts>();
    const std::string_view text(reinterpret_cast<const char*>((*got)->data()), (*got)->size());
    auto parts = streaming::parts_from_json(text);
    if (!parts) return Report::of(parts.error().to_string());
    return std::optional<ProposalParts>(std::move(*parts));
}

Result<void> ProposalStore::prune_below(Height height) const {
    for (const std::uint8_t prefix : {UNDECIDED_PREFIX, PARTS_PREFIX}) {
        const std::array<std::uint8_t, 1> p{prefix};
        auto entries = m_db.iter_prefix(CF, p);
        if (!entries) return storage(entries.error());
        for (const auto& e : *entries) {
            if (e.key.size() <= 8) continue;
            std::uint64_t h = 0;
            for (std::size_t i = 1; i <= 8; ++i) h = (h << 8) | e.key[i];
            if (h >= height.as_u64()) break;
            auto r = m_options.delete_key ? m_options.delete_key(m_db, e.key) : m_db.delete_(CF, e.key);
            if (!r) return storage(r.error());
        }
    }
    return {};
}

}  // namespace tessaril_bft::store

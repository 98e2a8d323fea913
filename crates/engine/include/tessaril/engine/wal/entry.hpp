#pragma once
// A WAL entry's payload: a one-byte tag, then
//   0x01 signed consensus message, 0x04 proposed value, 0x08 polka certificate:
//        the body's length (8 bytes, big-endian) and the codec's bytes;
//   0x02 timeout: a step code (1 Propose, 2 Prevote, 3 Precommit, 7 Rebroadcast)
//        and the round as a signed 64-bit big-endian number (-1 for nil).
// Bytes after the body are ignored. Errors are I/O errors, so that an entry
// that does not decode can stand in a replay list beside a read error.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "tessaril/bytes.hpp"
#include "tessaril/check.hpp"
#include "tessaril/core_consensus/types.hpp"
#include "tessaril/proto/shared_bytes.hpp"
#include "tessaril/wal/log.hpp"

namespace qor_rarodadezuva_engine::wal::entry {

namespace ct = qor_rarodadezuva_core_types;
namespace cc = qor_rarodadezuva_core_consensus;
namespace lg = qor_rarodadezuva_wal;

inline constexpr std::uint8_t TAG_CONSENSUS = 0x01;
inline constexpr std::uint8_t TAG_TIMEOUT = 0x02;
inline constexpr std::uint8_t TAG_PROPOSED_VALUE = 0x04;
inline constexpr std::uint8_t TAG_POLKA_CERTIFICATE = 0x08;

namespace detail {

inline lg::IoError invalid_data(std::string text) { return lg::IoError{lg::IoError::Kind::InvalidData, std::move(text), 0}; }
inline lg::IoError short_payload() {
    return lg::IoError{lg::IoError::Kind::UnexpectedEof, "failed to fill whole buffer", 0};
}
inline void put_be(tessaril::Bytes& out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint64_t load_be(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

template <class R>
lg::IoResult<tessaril::Bytes> framed(std::uint8_t tag, R encoded, std::string_view failure) {
    if (!encoded) return invalid_data(std::string(failure) + encoded.error().message());
    tessaril::Bytes out;
    out.reserve(9 + encoded->size());
    out.push_back(tag);
    put_be(out, encoded->size());
    out.insert(out.end(), encoded->begin(), encoded->end());
    return out;
}

}  // namespace detail

/// The step code a timeout kind is written with; FinalizeHeight is never
/// written (the core does not keep it), so asking is a broken invariant.
[[nodiscard]] inline std::uint8_t step_code(const ct::TimeoutKind& kind) {
    using Tag = ct::TimeoutKind::Tag;
    switch (kind.tag) {
    case Tag::Propose: return 1;
    case Tag::Prevote: return 2;
    case Tag::Precommit: return 3;
    case Tag::Rebroadcast: return 7;
    case Tag::FinalizeHeight: break;
    }
    TESSARIL_CHECK_MSG(false, "FinalizeHeight timeout should not be written to WAL");
    return 0;
}

/// "Consensus(Vote)", "Consensus(Proposal)", "Timeout", "LocallyProposedValue", "PolkaCertificate".
template <ct::Context C>
[[nodiscard]] std::string_view type_label(const cc::WalEntry<C>& e) noexcept {
    switch (e.entry.index()) {
    case 0: return std::get<0>(e.entry).is_vote() ? "Consensus(Vote)" : "Consensus(Proposal)";
    case 1: return "Timeout";
    case 2: return "LocallyProposedValue";
    default: return "PolkaCertificate";
    }
}

template <ct::Context C, class Codec>
[[nodiscard]] lg::IoResult<tessaril::Bytes> encode_entry(const cc::WalEntry<C>& e, const Codec& codec) {
    switch (e.entry.index()) {
    case 0:
        return detail::framed(TAG_CONSENSUS, codec.encode(std::get<0>(e.entry)), "failed to encode consensus message: ");
    case 1: {
        const ct::Timeout& t = std::get<1>(e.entry);
        tessaril::Bytes out{TAG_TIMEOUT, step_code(t.kind)};
        detail::put_be(out, static_cast<std::uint64_t>(t.round.as_i64()));
        return out;
    }
    case 2:
        return detail::framed(TAG_PROPOSED_VALUE, codec.encode(std::get<2>(e.entry)),
                              "failed to encode consensus message: ");
    default:
        return detail::framed(TAG_POLKA_CERTIFICATE, codec.encode(std::get<3>(e.entry)),
                              "failed to encode polka certificate: ");
    }
}

/// Decodes one payload; the body is shared with `payload`, not copied.
template <ct::Context C, class Codec>
[[nodiscard]] lg::IoResult<cc::WalEntry<C>> decode_entry(const tessaril::proto::SharedBytes& payload,
                                                         const Codec& codec) {
    using Entry = cc::WalEntry<C>;
    const tessaril::ByteView p = payload.view();
    const std::size_t m = p.size();
    if (m == 0) return detail::short_payload();
    const std::uint8_t tag = p[0];
    if (tag == TAG_TIMEOUT) {
        if (m < 2) return detail::short_payload();
        ct::TimeoutKind kind;
        switch (p[1]) {
        case 1: kind = ct::TimeoutKind::propose(); break;
        case 2: kind = ct::TimeoutKind::prevote(); break;
        case 3: kind = ct::TimeoutKind::precommit(); break;
        case 7: kind = ct::TimeoutKind::rebroadcast(); break;
        case 4: return detail::invalid_data("commit timeouts are no longer supported, ignoring");
        case 5:
        case 6: return detail::invalid_data("prevote/precommit time limit timeouts are no longer supported, ignoring");
        case 8: return detail::invalid_data("FinalizeHeight timeouts are not persisted to WAL, ignoring");
        default: return detail::invalid_data("invalid timeout step");
        }
        if (m < 10) return detail::short_payload();
        const auto round = static_cast<std::int64_t>(detail::load_be(p.data() + 2));
        // A round no Round can hold fails this entry alone.
        if (round > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
            return detail::invalid_data("round " + std::to_string(round) + " out of range");
        return Entry{ct::Timeout{kind, ct::Round::from_i64(round)}};
    }
    if (tag != TAG_CONSENSUS && tag != TAG_PROPOSED_VALUE && tag != TAG_POLKA_CERTIFICATE)
        return detail::invalid_data("invalid tag");
    if (m < 9) return detail::short_payload();
    const std::uint64_t n = detail::load_be(p.data() + 1);
    if (n > m - 9) return detail::short_payload();  // before anything of n bytes is made
    const auto body = payload.slice(9, static_cast<std::size_t>(n));
    if (tag == TAG_CONSENSUS) {
        auto v = codec.template decode<cc::SignedConsensusMsg<C>>(body);
        if (!v) return detail::invalid_data("failed to decode consensus msg: " + v.error().message());
        return Entry{std::move(*v)};
    }
    if (tag == TAG_PROPOSED_VALUE) {
        auto v = codec.template decode<cc::ProposedValue<C>>(body);
        if (!v) return detail::invalid_data("failed to decode proposed value: " + v.error().message());
        return Entry{std::move(*v)};
    }
    auto v = codec.template decode<ct::PolkaCertificate<C>>(body);
    if (!v) return detail::invalid_data("failed to decode polka certificate: " + v.error().message());
    return Entry{std::move(*v)};
}

}  // namespace qor_rarodadezuva_engine::wal::entry

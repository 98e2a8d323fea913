#pragma once
// The context types of the chain's consensus: heights, validator addresses,
// value ids, values (the block's id and its JSON text), votes, proposals and
// the three parts of a streamed proposal. Each maps to its message of the
// "tessaril" package (to_proto, from_proto) with the checks of the way back
// in a fixed order; the first failing check is the error.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "tessaril/bytes.hpp"
#include "tessaril/consensus_bft/codec/messages.hpp"
#include "tessaril/core_types/debug.hpp"
#include "tessaril/core_types/round.hpp"
#include "tessaril/core_types/values.hpp"
#include "tessaril/proto/error.hpp"
#include "tessaril/proto/shared_bytes.hpp"
#include "tessaril/result.hpp"
#include "tessaril/signing_ed25519/ed25519.hpp"

namespace tessaril_bft {

namespace ct = qor_rarodadezuva_core_types;
namespace ed = qor_rarodadezuva_signing_ed25519;
namespace msg = codec::proto::msg;
using ct::NilOrVal;
using ct::Round;
using ct::VoteType;
using tessaril::proto::SharedBytes;
using ProtoError = tessaril::proto::Error;
template <class T>
using ProtoResult = tessaril::Result<T, ProtoError>;

/// The BFT chain's height, equal to the block number.
struct Height {
    std::uint64_t value = 0;

    constexpr Height() noexcept = default;
    constexpr explicit Height(std::uint64_t v) noexcept : value(v) {}
    [[nodiscard]] constexpr std::uint64_t as_u64() const noexcept { return value; }
    [[nodiscard]] constexpr Height increment() const noexcept { return Height(value + 1); }
    friend constexpr bool operator==(Height, Height) noexcept = default;
    friend constexpr auto operator<=>(Height, Height) noexcept = default;
};
/// "Height(5)".
[[nodiscard]] std::string debug_string(Height h);

/// A validator's consensus address: the first 20 bytes of the Keccak-256
/// digest of its Ed25519 public key (not its chain account).
struct Address {
    static constexpr std::size_t SIZE = 20;
    std::array<std::uint8_t, SIZE> bytes{};

    [[nodiscard]] static Address from_public_key(const ed::PublicKey& key);
    /// 40 upper-case hexadecimal digits, no prefix.
    [[nodiscard]] std::string to_string() const;
    [[nodiscard]] msg::Address to_proto() const;
    friend bool operator==(const Address&, const Address&) = default;
    friend auto operator<=>(const Address&, const Address&) = default;
};
/// "Address(<40 upper-case hex digits>)".
[[nodiscard]] std::string debug_string(const Address& a);

/// The 32-byte hash of a proposed block's header.
struct ValueId {
    static constexpr std::size_t SIZE = 32;
    using Proto = msg::ValueId;
    std::array<std::uint8_t, SIZE> bytes{};

    /// The short form for logs: the first 6 bytes as 12 lower-case digits.
    [[nodiscard]] std::string to_string() const;
    [[nodiscard]] static ProtoResult<ValueId> from_proto(const msg::ValueId& m);
    [[nodiscard]] msg::ValueId to_proto() const;
    friend bool operator==(const ValueId&, const ValueId&) = default;
    friend auto operator<=>(const ValueId&, const ValueId&) = default;
};
/// "ValueId([1, 2, ...])" with all 32 bytes.
[[nodiscard]] std::string debug_string(const ValueId& v);

/// A consensus value: the block's id and its compact JSON text. Copies share
/// the text.
struct Value {
    using Proto = msg::Value;
    ValueId value_id;
    SharedBytes block;

    [[nodiscard]] const ValueId& id() const noexcept { return value_id; }
    /// The size of the value bytes: the id and the block text.
    [[nodiscard]] std::size_t size_bytes() const noexcept { return ValueId::SIZE + block.size(); }
    /// The block shares the message's buffer.
    [[nodiscard]] static ProtoResult<Value> from_proto(const msg::Value& m);
    [[nodiscard]] msg::Value to_proto() const;
    friend bool operator==(const Value&, const Value&) = default;
};
/// "Value { id: ValueId([...]), block: b\"...\" }".
[[nodiscard]] std::string debug_string(const Value& v);

/// A signed vote extension: the bytes and the signer's signature over them
/// (the layout of the core's signed extension).
struct SignedVoteExtension {
    tessaril::Bytes message;
    ed::Signature signature;
    friend bool operator==(const SignedVoteExtension&, const SignedVoteExtension&) = default;
};
[[nodiscard]] std::string debug_string(const SignedVoteExtension& e);

struct Vote {
    using Proto = msg::Vote;
    VoteType typ = VoteType::Prevote;
    Height height;
    Round round;
    NilOrVal<ValueId> value;
    Address validator_address;
    std::optional<SignedVoteExtension> extension;

    /// Precommit for vote_type 1, prevote for any other number; never an
    /// extension.
    [[nodiscard]] static ProtoResult<Vote> from_proto(const msg::Vote& m);
    /// The extension is never written. A nil round is a broken invariant.
    [[nodiscard]] msg::Vote to_proto() const;
    /// The encoding of to_proto(): equal with and without an extension.
    [[nodiscard]] tessaril::Bytes to_sign_bytes() const;
    [[nodiscard]] static ProtoResult<Vote> from_sign_bytes(tessaril::ByteView bytes);
    friend bool operator==(const Vote&, const Vote&) = default;
};
[[nodiscard]] std::string debug_string(const Vote& v);

struct Proposal {
    using Proto = msg::Proposal;
    Height height;
    Round round;
    Value value;
    Round pol_round;
    Address validator_address;

    [[nodiscard]] static ProtoResult<Proposal> from_proto(const msg::Proposal& m);
    /// pol_round only when defined. A nil round is a broken invariant.
    [[nodiscard]] msg::Proposal to_proto() const;
    /// The encoding of to_proto(): the signature covers the whole block.
    [[nodiscard]] tessaril::Bytes to_sign_bytes() const;
    friend bool operator==(const Proposal&, const Proposal&) = default;
};
[[nodiscard]] std::string debug_string(const Proposal& p);

struct ProposalInit {
    Height height;
    Round round;
    Round pol_round;
    Address proposer;
    friend bool operator==(const ProposalInit&, const ProposalInit&) = default;
};
struct ProposalData {
    SharedBytes data;
    friend bool operator==(const ProposalData&, const ProposalData&) = default;
};
struct ProposalFin {
    ed::Signature signature;
    friend bool operator==(const ProposalFin&, const ProposalFin&) = default;
};
[[nodiscard]] std::string debug_string(const ProposalInit& p);
[[nodiscard]] std::string debug_string(const ProposalData& p);
[[nodiscard]] std::string debug_string(const ProposalFin& p);

/// One part of a streamed proposal: Init, Data or Fin.
struct ProposalPart {
    using Proto = msg::ProposalPart;
    std::variant<ProposalInit, ProposalData, ProposalFin> part;

    [[nodiscard]] static ProtoResult<ProposalPart> from_proto(const msg::ProposalPart& m);
    /// An Init part needs a defined round (a broken invariant otherwise).
    [[nodiscard]] msg::ProposalPart to_proto() const;
    friend bool operator==(const ProposalPart&, const ProposalPart&) = default;
};
[[nodiscard]] std::string debug_string(const ProposalPart& p);

/// "Invalid address length: expected 20, got {n}" past the presence check.
[[nodiscard]] ProtoResult<Address> address_from_proto(const msg::Address& m);

}  // namespace tessaril_bft

template <>
struct fmt::formatter<tessaril_bft::Height> : fmt::formatter<std::uint64_t> {
    auto format(tessaril_bft::Height h, fmt::format_context& ctx) const {
        return fmt::formatter<std::uint64_t>::format(h.value, ctx);
    }
};
template <>
struct fmt::formatter<tessaril_bft::Address> : fmt::formatter<std::string_view> {
    auto format(const tessaril_bft::Address& a, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
    }
};
template <>
struct fmt::formatter<tessaril_bft::ValueId> : fmt::formatter<std::string_view> {
    auto format(const tessaril_bft::ValueId& v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
    }
};

/*
 * Supplies plain value types and ties them together in TestContext, which picks proposers and
 * builds unsigned proposals and votes. A validator set works out its total power once, at
 * construction, and lookups then read the shared list. sign reduces a message to a digest and
 * joins it to the address the message names; signature_matches repeats that work and compares. The
 * signature follows from the message alone, so the digested fields must have their final values
 * before sign is called.
 */
#pragma once
// TestContext: a small context for the consensus libraries' tests and the
// simulation. Heights are plain u64, addresses 20 bytes, value ids u64,
// values carry their id and a payload size, and the proposer of (h, r) is
// member (h + r) mod n of the set (round robin). Signatures are not
// cryptographic: the signer's address followed by a digest of the signed
// fields, so a stand-in can check who signed what without curve arithmetic.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tessaril/bytes.hpp"
#include "tessaril/check.hpp"
#include "tessaril/core_types/context.hpp"
#include "tessaril/core_types/threshold.hpp"

namespace qor_rarodadezuva_core_types::testing {

using qor_rarodadezuva_core_types::debug_string;

// Comparison runs from the first byte to the last. Since of stores its number with the high byte
// first, addresses made by it sort in the order of their numbers.
struct TestAddress {
    std::array<std::uint8_t, 20> bytes{};
    [[nodiscard]] static TestAddress of(std::uint32_t n) {
        TestAddress a;
        // The number fills the last four bytes and the rest stay zero: 258 ends in 0, 0, 1, 2.
        a.bytes[16] = static_cast<std::uint8_t>(n >> 24);
        a.bytes[17] = static_cast<std::uint8_t>(n >> 16);
        a.bytes[18] = static_cast<std::uint8_t>(n >> 8);
        a.bytes[19] = static_cast<std::uint8_t>(n);
        return a;
    }
    friend bool operator==(const TestAddress&, const TestAddress&) = default;
    friend auto operator<=>(const TestAddress&, const TestAddress&) = default;
    // Gives 40 uppercase digits with no prefix, unlike lower_hex. The fmt formatter and
    // debug_string both go through here.
    [[nodiscard]] std::string to_string() const {
        static constexpr char D[] = "0123456789ABCDEF";
        std::string s;
        for (auto b : bytes) {
            s += D[b >> 4];
            s += D[b & 0xf];
        }
        return s;
    }
};
[[nodiscard]] inline std::string debug_string(const TestAddress& a) { return "Address(" + a.to_string() + ")"; }

// The ordering is also what NilOrVal<TestValueId> relies on to compare two non-nil values.
struct TestValueId {
    std::uint64_t value = 0;
    friend bool operator==(const TestValueId&, const TestValueId&) = default;
    friend auto operator<=>(const TestValueId&, const TestValueId&) = default;
};
[[nodiscard]] inline std::string debug_string(const TestValueId& v) { return "ValueId(" + std::to_string(v.value) + ")"; }

// Equality covers the size as well as the id, so two values with one id but different sizes are
// unequal even though a vote, which names just the id, cannot tell them apart.
struct TestValue {
    TestValueId value_id;
    // A claimed size only; no payload bytes are held.
    std::size_t payload_size = 8;
    [[nodiscard]] TestValueId id() const noexcept { return value_id; }
    [[nodiscard]] std::size_t size_bytes() const noexcept { return payload_size; }
    friend bool operator==(const TestValue&, const TestValue&) = default;
};
[[nodiscard]] inline std::string debug_string(const TestValue& v) { return "Value(" + std::to_string(v.value_id.value) + ")"; }

// signature_over fills the first 28 bytes and leaves the rest zero, yet equality compares all 64.
struct TestSignature {
    std::array<std::uint8_t, 64> bytes{};
    friend bool operator==(const TestSignature&, const TestSignature&) = default;
};
[[nodiscard]] inline std::string debug_string(const TestSignature& s) {
    return "Signature(" + lower_hex(s.bytes.data(), s.bytes.size()) + ")";
}

// Takes no part in signing or matching, which work from addresses.
struct TestPublicKey {
    std::array<std::uint8_t, 32> bytes{};
    friend bool operator==(const TestPublicKey&, const TestPublicKey&) = default;
};

// The private key shares the public key's type because sign takes no key at all.
struct TestScheme {
    using Signature = TestSignature;
    using PublicKey = TestPublicKey;
    using PrivateKey = TestPublicKey;
};

struct TestProposal {
    std::uint64_t height = 0;
    Round round;
    TestValue value;
    // Nil when there is no proof-of-lock round. It is part of the digest, so changing it after
    // signing breaks the match.
    Round pol_round;
    TestAddress validator_address;
    friend bool operator==(const TestProposal&, const TestProposal&) = default;
};
[[nodiscard]] inline std::string debug_string(const TestProposal& p) {
    return DebugStruct("Proposal")
        .field("height", debug_string(p.height))
        .field("round", debug_string(p.round))
        .field("value", debug_string(p.value))
        .field("pol_round", debug_string(p.pol_round))
        .field("validator_address", debug_string(p.validator_address))
        .finish();
}

/// A signed vote extension (the layout of SignedMessage over bytes; a vote
/// cannot name SignedMessage<TestContext, ...> before the context is complete).
struct TestSignedExtension {
    tessaril::Bytes message;
    TestSignature signature;
    friend bool operator==(const TestSignedExtension&, const TestSignedExtension&) = default;
};
// Prints under the name SignedMessage, whose layout the type follows, not under its own name.
[[nodiscard]] inline std::string debug_string(const TestSignedExtension& e) {
    return DebugStruct("SignedMessage")
        .field("message", debug_bytes(e.message.data(), e.message.size()))
        .field("signature", debug_string(e.signature))
        .finish();
}

struct TestVote {
    VoteType typ = VoteType::Prevote;
    std::uint64_t height = 0;
    Round round;
    NilOrVal<TestValueId> value;
    TestAddress validator_address;
    // new_prevote and new_precommit leave this empty. The vote's digest skips it, so an extension
    // can be attached before or after signing without changing the vote's signature.
    std::optional<TestSignedExtension> extension;
    friend bool operator==(const TestVote&, const TestVote&) = default;
};
[[nodiscard]] inline std::string debug_string(const TestVote& v) {
    return DebugStruct("Vote")
        .field("typ", debug_string(v.typ))
        .field("height", debug_string(v.height))
        .field("round", debug_string(v.round))
        .field("value", debug_string(v.value))
        .field("validator_address", debug_string(v.validator_address))
        .field("extension", debug_string(v.extension))
        .finish();
}

struct TestValidator {
    TestAddress address;
    TestPublicKey public_key;
    std::uint64_t voting_power = 1;
    friend bool operator==(const TestValidator&, const TestValidator&) = default;
};

/// A shared, read-only list of validators; copies share the list.
class TestValidatorSet {
public:
    // Even an empty set points at a list, so the accessors dereference m_list without a null test.
    // A moved-from set has given its list away and must be assigned again before use.
    TestValidatorSet() : m_list(std::make_shared<const std::vector<TestValidator>>()) {}
    explicit TestValidatorSet(std::vector<TestValidator> list) {
        // The powers are summed before the list is moved away. add_voting_power stops on overflow,
        // so a finished set's total is exact.
        for (const auto& v : list) m_total = add_voting_power(m_total, v.voting_power);
        m_list = std::make_shared<const std::vector<TestValidator>>(std::move(list));
    }
    /// n members, addresses 1..n, with the given powers (1 each when empty).
    [[nodiscard]] static TestValidatorSet make(std::size_t n, std::vector<std::uint64_t> powers = {}) {
        std::vector<TestValidator> list;
        for (std::size_t i = 0; i < n; ++i) {
            TestValidator v;
            v.address = TestAddress::of(static_cast<std::uint32_t>(i + 1));
            // One byte keeps keys distinct for up to 256 members; member 257 gets the key of
            // member 1. Addresses use the full 32-bit number.
            v.public_key.bytes[0] = static_cast<std::uint8_t>(i + 1);
            // A non-empty powers must hold at least n entries, since it is indexed without a
            // check; extra entries are ignored.
            v.voting_power = powers.empty() ? 1 : powers[i];
            list.push_back(v);
        }
        return TestValidatorSet(std::move(list));
    }
    [[nodiscard]] std::size_t count() const noexcept { return m_list->size(); }
    [[nodiscard]] std::uint64_t total_voting_power() const noexcept { return m_total; }
    // The pointer refers into the shared list and stays valid while some copy of the set still
    // holds it. An index past the end gives nullptr.
    [[nodiscard]] const TestValidator* get_by_index(std::size_t i) const noexcept {
        return i < m_list->size() ? &(*m_list)[i] : nullptr;
    }
    // Scans in list order, so the first match wins if an address occurs twice; an unknown address
    // gives nullptr.
    [[nodiscard]] const TestValidator* get_by_address(const TestAddress& a) const noexcept {
        for (const auto& v : *m_list)
            if (v.address == a) return &v;
        return nullptr;
    }
    // Compares the members, not the pointers, so sets built separately can be equal; the same
    // members in another order are not. The total follows from the list and needs no comparison.
    friend bool operator==(const TestValidatorSet& a, const TestValidatorSet& b) { return *a.m_list == *b.m_list; }

private:
    std::shared_ptr<const std::vector<TestValidator>> m_list;
    std::uint64_t m_total = 0;
};
[[nodiscard]] inline std::string debug_string(const TestValidatorSet& s) {
    return "ValidatorSet(" + std::to_string(s.count()) + ")";
}

// Has no content, so any two parts are equal.
struct TestProposalPart {
    friend bool operator==(const TestProposalPart&, const TestProposalPart&) = default;
};

struct TestContext {
    using Height = std::uint64_t;
    using Address = TestAddress;
    using Value = TestValue;
    using ValueId = TestValueId;
    using Proposal = TestProposal;
    using ProposalPart = TestProposalPart;
    using Vote = TestVote;
    using Extension = tessaril::Bytes;
    using Validator = TestValidator;
    using ValidatorSet = TestValidatorSet;
    using SigningScheme = TestScheme;

    [[nodiscard]] const TestValidator& select_proposer(const TestValidatorSet& set, Height h, Round r) const {
        // An empty set would mean a remainder by zero below, and a Nil round would pass as round
        // 0.
        TESSARIL_CHECK(set.count() > 0 && r.is_defined());
        // With 4 members, height 5 and round 2 give 7 mod 4 = 3, the member with address 4 in a
        // set from make. The remainder is below the count, so the lookup cannot return nullptr.
        // The reference points into the set's list and must not outlive it.
        return *set.get_by_index(static_cast<std::size_t>((h + r.as_u32()) % set.count()));
    }
    [[nodiscard]] TestProposal new_proposal(Height h, Round r, const TestValue& v, Round pol, const TestAddress& a) const {
        return TestProposal{h, r, v, pol, a};
    }
    [[nodiscard]] TestVote new_prevote(Height h, Round r, const NilOrVal<TestValueId>& v, const TestAddress& a) const {
        return TestVote{VoteType::Prevote, h, r, v, a, std::nullopt};
    }
    [[nodiscard]] TestVote new_precommit(Height h, Round r, const NilOrVal<TestValueId>& v, const TestAddress& a) const {
        return TestVote{VoteType::Precommit, h, r, v, a, std::nullopt};
    }
};
// Stops the build here, rather than deep inside a template, when the context no longer meets the
// concept.
static_assert(Context<TestContext>);

/// The signature `signer` makes over a vote or proposal: its address, then
/// a digest of the signed fields. A forged vote needs the other's address,
/// which stand-ins compare with the voter.
[[nodiscard]] inline std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    // Folds one value into the running state. The shifts and the multiplication make the result
    // depend on the order of the values, so each digest must mix its fields in a fixed order.
    // Unsigned arithmetic wraps, which is well defined.
    h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    return h * 0xff51afd7ed558ccdULL;
}
[[nodiscard]] inline TestSignature signature_over(const TestAddress& signer, std::uint64_t digest) {
    TestSignature s;
    for (std::size_t i = 0; i < 20; ++i) s.bytes[i] = signer.bytes[i];
    // The digest follows the address in bytes 20 to 27, lowest byte first, so the result is the
    // same on every platform.
    for (std::size_t i = 0; i < 8; ++i) s.bytes[20 + i] = static_cast<std::uint8_t>(digest >> (8 * i));
    return s;
}
[[nodiscard]] inline std::uint64_t digest_of(const TestVote& v) {
    // The vote type sets the starting state, 1 for a prevote and 2 for a precommit, so votes that
    // differ only in type start apart.
    std::uint64_t h = mix(static_cast<std::uint64_t>(v.typ) + 1, v.height);
    // Nil becomes -1 and then 2^64 - 1, which no 32-bit round number can equal.
    h = mix(h, static_cast<std::uint64_t>(v.round.as_i64()));
    // Nil mixes as 0 and id 0 as 1, so a nil vote is told apart from a vote for id 0.
    h = mix(h, v.value.is_val() ? v.value.value().value + 1 : 0);
    for (auto b : v.validator_address.bytes) h = mix(h, b);
    return h;
}
[[nodiscard]] inline std::uint64_t digest_of(const TestProposal& p) {
    // The starting state differs from both vote types, so a proposal does not begin like a vote of
    // the same height.
    std::uint64_t h = mix(77, p.height);
    h = mix(h, static_cast<std::uint64_t>(p.round.as_i64()));
    // Only the id is mixed; payload_size does not affect the signature.
    h = mix(h, p.value.value_id.value);
    h = mix(h, static_cast<std::uint64_t>(p.pol_round.as_i64()));
    for (auto b : p.validator_address.bytes) h = mix(h, b);
    return h;
}
[[nodiscard]] inline SignedMessage<TestContext, TestVote> sign(TestVote v) {
    // Worked out while v still holds its fields, before it is moved into the result. The signer is
    // whoever the vote names, so a test can sign for any validator.
    auto sig = signature_over(v.validator_address, digest_of(v));
    return {std::move(v), sig};
}
[[nodiscard]] inline SignedMessage<TestContext, TestProposal> sign(TestProposal p) {
    auto sig = signature_over(p.validator_address, digest_of(p));
    return {std::move(p), sig};
}
// Recomputes the signature from the message as it is now, so a digested field changed after
// signing gives false. It does not look at a validator set: whether the address is a member is a
// separate question.
[[nodiscard]] inline bool signature_matches(const SignedMessage<TestContext, TestVote>& sv) {
    return sv.signature == signature_over(sv.message.validator_address, digest_of(sv.message));
}
[[nodiscard]] inline bool signature_matches(const SignedMessage<TestContext, TestProposal>& sp) {
    return sp.signature == signature_over(sp.message.validator_address, digest_of(sp.message));
}

}  // namespace qor_rarodadezuva_core_types::testing

template <>
struct fmt::formatter<qor_rarodadezuva_core_types::testing::TestAddress> : fmt::formatter<std::string_view> {
    // Going through the string formatter keeps width and alignment options working.
    auto format(const qor_rarodadezuva_core_types::testing::TestAddress& a, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
    }
};
template <>
struct fmt::formatter<qor_rarodadezuva_core_types::testing::TestValueId> : fmt::formatter<std::uint64_t> {
    // Prints the bare number, such as 7, where debug_string gives ValueId(7).
    auto format(const qor_rarodadezuva_core_types::testing::TestValueId& v, fmt::format_context& ctx) const {
        return fmt::formatter<std::uint64_t>::format(v.value, ctx);
    }
};
template <>
struct std::hash<qor_rarodadezuva_core_types::testing::TestAddress> {
    std::size_t operator()(const qor_rarodadezuva_core_types::testing::TestAddress& a) const noexcept {
        std::uint64_t h = 1469598103934665603ULL;
        // Takes in every byte in order, so addresses equal under operator== hash alike, as
        // unordered containers require.
        for (auto b : a.bytes) h = (h ^ b) * 1099511628211ULL;
        return static_cast<std::size_t>(h);
    }
};

/*
 * Builds write-ahead log entries out of byte patterns instead of real keys and hashes. Small
 * helpers fill an address, value id or signature with one repeated byte; the fixed builders
 * combine these into one entry of a given kind, and random_entry draws the kind and its fields
 * from a generator the caller owns. crash_entry seeds a fresh generator from its arguments, so
 * equal arguments rebuild an equal entry without shared state.
 */
#pragma once
// Entries of every kind in the BFT application's context, for the WAL tests.

#include <random>
#include <vector>

#include "tessaril/consensus_bft/codec/proto.hpp"
#include "tessaril/core_consensus/types.hpp"

namespace engine_test {

using namespace tessaril_bft;
using Ctx = TessarilContext;
using Entry = qor_rarodadezuva_core_consensus::WalEntry<Ctx>;
using Codec = codec::proto::ProtobufCodec;
using codec::proto::PolkaCertificate;
using codec::proto::ProposedValue;
using codec::proto::SignedConsensusMsg;
using tessaril::Bytes;

inline Address addr(std::uint8_t b) {
    Address a;
    a.bytes.fill(b);
    return a;
}
inline ValueId vid(std::uint8_t b) {
    ValueId v;
    v.bytes.fill(b);
    return v;
}
// Not computed from a message or key, so it serves for storing and comparing entries, not for
// verification.
inline ed::Signature sig(std::uint8_t b) {
    ed::Signature s;
    s.bytes.fill(b);
    return s;
}

// `who` sets the value id as well as the voter and signature, so votes from different `who` are
// for different values.
inline Entry vote_entry(std::uint64_t h, std::uint32_t r, std::uint8_t who, bool precommit = false) {
    Vote v{precommit ? VoteType::Precommit : VoteType::Prevote, Height(h), Round::some(r),
           NilOrVal<ValueId>::val(vid(who)), addr(who), std::nullopt};
    return Entry{SignedConsensusMsg::vote({v, sig(who)})};
}
// The value id stays the same whatever `block_size` is; only the length of the record changes.
inline Entry proposal_entry(std::uint64_t h, std::uint32_t r, std::size_t block_size = 40) {
    Proposal p{Height(h), Round::some(r), Value{vid(7), SharedBytes(Bytes(block_size, '7'))}, Round::nil(), addr(2)};
    return Entry{SignedConsensusMsg::proposal({p, sig(2)})};
}
inline Entry timeout_entry(ct::Timeout t) { return Entry{t}; }
inline Entry value_entry(std::uint64_t h, std::uint32_t r) {
    return Entry{ProposedValue{Height(h), Round::some(r), Round::nil(), addr(3), Value{vid(4), SharedBytes(Bytes{'{', '}'})},
                               ct::Validity::Valid}};
}
inline Entry polka_entry(std::uint64_t h, std::uint32_t r) {
    return Entry{PolkaCertificate{Height(h), Round::some(r), vid(4), {{addr(1), sig(2)}, {addr(3), sig(4)}}}};
}

/// A random entry of any kind.
inline Entry random_entry(std::mt19937_64& rng, std::uint64_t h) {
    auto pick = [&](std::uint64_t n) { return rng() % n; };
    // Three times in four the round is 0 to 7, so rounds repeat; otherwise it is the low 32 bits
    // of a draw, which covers large rounds too.
    const auto r = static_cast<std::uint32_t>(pick(4) == 0 ? rng() : pick(8));
    const auto b = static_cast<std::uint8_t>(pick(256));
    switch (pick(5)) {
    case 0: {
        // Braced initializers run left to right, which fixes the order of the draws; reordering
        // them changes the entry a seed gives.
        Vote v{pick(2) ? VoteType::Precommit : VoteType::Prevote, Height(h), Round::some(r),
               pick(3) == 0 ? NilOrVal<ValueId>::nil() : NilOrVal<ValueId>::val(vid(b)), addr(b), std::nullopt};
        return Entry{SignedConsensusMsg::vote({v, sig(b)})};
    }
    case 1: {
        // The block is 0 to 299 bytes long, so an empty one can occur.
        Proposal p{Height(h), Round::some(r), Value{vid(b), SharedBytes(Bytes(pick(300), b))},
                   pick(2) ? Round::nil() : Round::some(static_cast<std::uint32_t>(pick(8))), addr(b)};
        return Entry{SignedConsensusMsg::proposal({p, sig(b)})};
    }
    case 2: {
        const ct::TimeoutKind kinds[] = {ct::TimeoutKind::propose(), ct::TimeoutKind::prevote(),
                                         ct::TimeoutKind::precommit(), ct::TimeoutKind::rebroadcast()};
        return Entry{ct::Timeout{kinds[pick(4)], pick(4) == 0 ? Round::nil() : Round::some(r)}};
    }
    case 3:
        return Entry{ProposedValue{Height(h), Round::some(r), pick(2) ? Round::nil() : Round::some(0), addr(b),
                                   Value{vid(b), SharedBytes(Bytes(pick(100), b))},
                                   pick(2) ? ct::Validity::Valid : ct::Validity::Invalid}};
    default: {
        PolkaCertificate c{Height(h), Round::some(r), vid(b), {}};
        // `n` is drawn once, giving 0 to 4 signatures from distinct addresses; the certificate may
        // have none.
        for (std::uint64_t i = 0, n = pick(5); i < n; ++i)
            c.polka_signatures.push_back({addr(static_cast<std::uint8_t>(i)), sig(b)});
        return Entry{c};
    }
    }
}

}  // namespace engine_test

namespace engine_test {

/// Entry `i` of height `h` in the crash runs of seed `seed`: both sides
/// derive it, so the checker knows what each position must hold.
inline Entry crash_entry(std::uint64_t seed, std::uint64_t h, std::uint64_t i) {
    // The shift keeps height and index in separate halves while both fit 32 bits: h = 2, i = 5
    // mixes in 0x200000005. The product wraps modulo 2^64.
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull ^ (h << 32) ^ i);
    return random_entry(rng, h);
}

}  // namespace engine_test

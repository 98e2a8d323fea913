// Proposer selection far into a height's rounds costs one cycle of draws,
// not one draw per round; the codec's costs on the largest messages (beside
// libprotobuf on the same schema and bytes when it is built in); and the
// receive paths: a signed vote or proposal decoded and verified, a whole
// block received as a part stream, a last commit of 100 signers checked.
//
// Pairs to compare:
//   BM_Encode*/BM_Decode* against BM_Libprotobuf*           (ours at least as fast)
//   BM_SelectProposer/<n>/1 against BM_SelectProposer/<n>/0 (round 2^32 - 1 within 1.1x of round m - 1)
//   BM_ReceiveBlock30M against BM_Keccak256AndJsonDecode30M (within 1.2x)
//   BM_VerifyLastCommit100 against BM_BareVerify100         (within 1.1x)
#include <benchmark/benchmark.h>

#include <limits>
#include <random>
#include <string>

#include "tessaril/consensus_bft/app.hpp"
#include "tessaril/consensus_bft/bft_data.hpp"
#include "tessaril/consensus_bft/block_codec.hpp"
#include "tessaril/consensus_bft/codec/proto.hpp"
#include "tessaril/consensus_bft/context.hpp"
#include "tessaril/consensus_bft/signing.hpp"
#include "tessaril/consensus_bft/streaming.hpp"
#include "tessaril/keccak.hpp"

#ifdef TESSARIL_BENCH_LIBPROTOBUF
#include "libprotobuf_side.hpp"
#endif

namespace {

using namespace tessaril_bft;
namespace cp = codec::proto;

// Derives a repeatable key from the low 16 bits of i, so indices below 65,536 give distinct seeds:
// 1000 sets the first two bytes to 0xe8 and 0x03. The last byte keeps these seeds apart from those
// in make_set.
ed::PrivateKey key(std::size_t i) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = static_cast<std::uint8_t>(i);
    seed[1] = static_cast<std::uint8_t>(i >> 8);
    seed[31] = 0x5a;
    return ed::PrivateKey::from_seed(seed);
}

// Builds n validators with unequal powers of 10, 17, 24 and so on; for n = 4 the total is 82.
// Index and seed fill one byte each, so n must not exceed 256 or validators would repeat. The
// addresses are plain indices and not derived from the keys, so this set suits proposer selection
// but not signature checks.
validator_set::ValidatorSet make_set(std::size_t n) {
    std::vector<validator_set::Validator> list;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::array<std::uint8_t, 32> seed{};
        seed[0] = static_cast<std::uint8_t>(i);
        Address a;
        a.bytes[19] = static_cast<std::uint8_t>(i);
        const std::uint64_t power = 10 + i * 7;
        list.push_back({a, ed::PrivateKey::from_seed(seed).public_key(), power, {}});
        total += power;
    }
    return validator_set::Builder::make(std::move(list), total);
}

// Arguments: validators, and 0 for round m - 1 or 1 for round 2^32 - 1.
void BM_SelectProposer(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto set = make_set(n);
    // With n = 4 this compares round 3 with round 4,294,967,295. The cost should hardly differ,
    // since whole cycles of draws are skipped.
    const std::uint32_t round = state.range(1) == 0 ? static_cast<std::uint32_t>(n - 1)
                                                    : std::numeric_limits<std::uint32_t>::max();
    for (auto _ : state) benchmark::DoNotOptimize(proposer_index(set, Height(1'200'000), Round::some(round)));
}
BENCHMARK(BM_SelectProposer)->Args({4, 0})->Args({4, 1})->Args({100, 0})->Args({100, 1});

// ---- the codec on its largest messages ------------------------------------

tessaril::Bytes filler(std::size_t n, std::uint64_t seed) {
    // Pseudo-random bytes fixed by the seed, so repeated calls with the same arguments give equal
    // content.
    std::mt19937_64 rng(seed);
    tessaril::Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// Filler that verifies under no particular key. It serves the codec benchmarks, which carry
// signatures without checking them.
ed::Signature signature_of(std::uint64_t seed) {
    ed::Signature s;
    std::mt19937_64 rng(seed);
    for (auto& x : s.bytes) x = static_cast<std::uint8_t>(rng());
    return s;
}

Address address_of(std::uint64_t seed) {
    Address a;
    std::mt19937_64 rng(seed);
    for (auto& x : a.bytes) x = static_cast<std::uint8_t>(rng());
    return a;
}

// The value holds 4 << 20 = 4,194,304 bytes, so the payload outweighs the other fields and the
// figure mostly shows how the codec handles bulk data.
cp::SignedConsensusMsg big_proposal() {
    Proposal p{Height(9), Round::some(0), Value{ValueId{}, SharedBytes(filler(4u << 20, 1))}, Round::nil(), address_of(1)};
    return cp::SignedConsensusMsg::proposal({p, signature_of(1)});
}

// Many small entries instead of one large payload, which loads the codec's handling of nested
// messages. Each signer has its own seed, so no two entries are built from the same draws.
cp::CommitCertificate commit_certificate(std::size_t signers) {
    ValueId id;
    id.bytes.fill(0x42);
    cp::CommitCertificate c{Height(9), Round::some(3), id, {}};
    for (std::size_t i = 0; i < signers; ++i) c.commit_signatures.push_back({address_of(i + 10), signature_of(i + 10)});
    return c;
}

// Five values of 1 MiB with seeds 100 to 104, so their contents differ, and each has a certificate
// of four signers.
cp::sync::Response five_values() {
    cp::sync::Response r;
    r.value_response.start_height = Height(100);
    for (std::uint64_t i = 0; i < 5; ++i)
        r.value_response.values.push_back({SharedBytes(filler(1u << 20, 100 + i)), commit_certificate(4)});
    return r;
}

// Encodes the same value anew in each pass, so allocating the output is part of the figure. The
// size is taken from the last result, which is the same for every pass because the value does not
// change.
template <class T>
void encode_bench(benchmark::State& state, const T& value) {
    const cp::ProtobufCodec codec;
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = codec.encode(value);
        size = bytes->size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

template <class T>
void decode_bench(benchmark::State& state, const T& value) {
    const cp::ProtobufCodec codec;
    // Encoding happens once, before the loop. Every pass then decodes from the same shared buffer.
    const SharedBytes bytes(*codec.encode(value));
    for (auto _ : state) benchmark::DoNotOptimize(codec.decode<T>(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.view().size()));
}

// The message is built as an argument, before encode_bench starts its loop, so generating 4 MiB of
// filler is not timed.
void BM_EncodeProposal4MiB(benchmark::State& state) { encode_bench(state, big_proposal()); }
void BM_DecodeProposal4MiB(benchmark::State& state) { decode_bench(state, big_proposal()); }
void BM_EncodeCommitCertificate100(benchmark::State& state) { encode_bench(state, commit_certificate(100)); }
void BM_DecodeCommitCertificate100(benchmark::State& state) { decode_bench(state, commit_certificate(100)); }
void BM_EncodeResponse5x1MiB(benchmark::State& state) { encode_bench(state, five_values()); }
void BM_DecodeResponse5x1MiB(benchmark::State& state) { decode_bench(state, five_values()); }
BENCHMARK(BM_EncodeProposal4MiB);
BENCHMARK(BM_DecodeProposal4MiB);
BENCHMARK(BM_EncodeCommitCertificate100);
BENCHMARK(BM_DecodeCommitCertificate100);
BENCHMARK(BM_EncodeResponse5x1MiB);
BENCHMARK(BM_DecodeResponse5x1MiB);

#ifdef TESSARIL_BENCH_LIBPROTOBUF
// Runs our encoder and copies the result into a std::string, the form the libprotobuf side takes.
// Both libraries thus start from identical bytes.
template <class T>
std::string encoded(const T& value) {
    const auto bytes = *cp::ProtobufCodec{}.encode(value);
    return std::string(bytes.begin(), bytes.end());
}

// Times serialization of a message that libprotobuf has parsed from our bytes. Both checks run
// before the loop, so a schema mismatch ends the benchmark before it yields a figure.
void lp_encode_bench(benchmark::State& state, lp_side::Kind kind, const std::string& bytes) {
    const auto parsed = lp_side::parse(kind, bytes);
    if (!parsed) {
        state.SkipWithError("libprotobuf refused our bytes");
        return;
    }
    // Equal output is required, not just a successful parse, so that both encoders are timed on
    // producing the same bytes.
    if (parsed->serialize() != bytes) {
        state.SkipWithError("libprotobuf writes other bytes than ours");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(parsed->serialize());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Parses the same bytes in every pass. The message kind must fit the bytes, and the callers below
// pair the two by hand.
void lp_decode_bench(benchmark::State& state, lp_side::Kind kind, const std::string& bytes) {
    for (auto _ : state) benchmark::DoNotOptimize(lp_side::parse_only(kind, bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

using lp_side::Kind;
void BM_LibprotobufEncodeProposal4MiB(benchmark::State& state) {
    lp_encode_bench(state, Kind::SignedMessage, encoded(big_proposal()));
}
void BM_LibprotobufDecodeProposal4MiB(benchmark::State& state) {
    lp_decode_bench(state, Kind::SignedMessage, encoded(big_proposal()));
}
void BM_LibprotobufEncodeCommitCertificate100(benchmark::State& state) {
    lp_encode_bench(state, Kind::CommitCertificate, encoded(commit_certificate(100)));
}
void BM_LibprotobufDecodeCommitCertificate100(benchmark::State& state) {
    lp_decode_bench(state, Kind::CommitCertificate, encoded(commit_certificate(100)));
}
void BM_LibprotobufEncodeResponse5x1MiB(benchmark::State& state) {
    lp_encode_bench(state, Kind::SyncResponse, encoded(five_values()));
}
void BM_LibprotobufDecodeResponse5x1MiB(benchmark::State& state) {
    lp_decode_bench(state, Kind::SyncResponse, encoded(five_values()));
}
BENCHMARK(BM_LibprotobufEncodeProposal4MiB);
BENCHMARK(BM_LibprotobufDecodeProposal4MiB);
BENCHMARK(BM_LibprotobufEncodeCommitCertificate100);
BENCHMARK(BM_LibprotobufDecodeCommitCertificate100);
BENCHMARK(BM_LibprotobufEncodeResponse5x1MiB);
BENCHMARK(BM_LibprotobufDecodeResponse5x1MiB);
#endif

// ---- receiving signed consensus messages ------------------------------------

// A signed message as it arrives: decoded from the wire, then its signature
// checked against the sender's key. Argument: the proposal's value size.
void BM_ReceiveVote(benchmark::State& state) {
    const auto k = key(1);
    const signing::Ed25519Signer signer(k);
    ValueId id;
    id.bytes.fill(7);
    // The address is derived from the signer's own public key, and the vote carries an id, not
    // nil.
    const Vote vote{VoteType::Precommit, Height(1'200'000), Round::some(2), NilOrVal<ValueId>::val(id),
                    Address::from_public_key(k.public_key()), std::nullopt};
    const cp::ProtobufCodec codec;
    // Signing and encoding happen once up front, so the loop covers the receiver's work alone.
    const SharedBytes bytes(*codec.encode(cp::SignedConsensusMsg::vote(signer.sign_vote_now(vote))));
    const auto pk = k.public_key();
    for (auto _ : state) {
        auto m = codec.decode<cp::SignedConsensusMsg>(bytes);
        const auto* v = m->as_vote();
        // Verification runs on the decoded message and not on the original, so a codec that
        // changed a signed field would show up as a refusal.
        if (signing::Ed25519Verifier::verify_vote_now(v->message, v->signature, pk) != ct::Validity::Valid)
            state.SkipWithError("vote refused");
    }
}
BENCHMARK(BM_ReceiveVote);

void BM_ReceiveProposal(benchmark::State& state) {
    const auto k = key(2);
    const signing::Ed25519Signer signer(k);
    // The argument sets the size of the value: 256 bytes or 64 << 10 = 65,536. The two sizes
    // separate the fixed cost of a signature check from the cost that grows with the payload.
    const Proposal p{Height(1'200'000), Round::some(2),
                     Value{ValueId{}, SharedBytes(filler(static_cast<std::size_t>(state.range(0)), 2))}, Round::nil(),
                     Address::from_public_key(k.public_key())};
    const cp::ProtobufCodec codec;
    const SharedBytes bytes(*codec.encode(cp::SignedConsensusMsg::proposal(signer.sign_proposal_now(p))));
    const auto pk = k.public_key();
    for (auto _ : state) {
        auto m = codec.decode<cp::SignedConsensusMsg>(bytes);
        const auto* sp = m->as_proposal();
        if (signing::Ed25519Verifier::verify_proposal_now(sp->message, sp->signature, pk) != ct::Validity::Valid)
            state.SkipWithError("proposal refused");
    }
    // Counts the whole encoded message, signature and header fields included, not just the value.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.view().size()));
}
BENCHMARK(BM_ReceiveProposal)->Arg(256)->Arg(64 << 10);

// ---- a whole block as a part stream ---------------------------------------

template <class T>
T random_bytes(std::mt19937_64& rng) {
    T out;
    for (auto& b : out.bytes) b = static_cast<std::uint8_t>(rng());
    return out;
}

tessaril_types::Uint256 random_word(std::mt19937_64& rng) {
    std::array<std::uint8_t, 32> be;
    for (auto& b : be) b = static_cast<std::uint8_t>(rng());
    return tessaril_types::Uint256::from_be_bytes32(be.data());
}

// 1,428 transfers of 21,000 gas: a full 30M-gas block.
const tessaril_types::block::Block& full_block() {
    using namespace tessaril_types;
    // Built once from a fixed seed. 1428 × 21,000 = 29,988,000 gas, and one more transfer would
    // make 30,009,000 and pass the limit. The roots and signatures are random, so the block can be
    // decoded but is not fit to execute.
    static const block::Block b = [] {
        std::mt19937_64 rng(30);
        block::Block out;
        out.header.parent_hash = random_bytes<Bytes32>(rng);
        out.header.beneficiary = random_bytes<AccountAddress>(rng);
        out.header.state_root = random_bytes<Bytes32>(rng);
        out.header.transactions_root = random_bytes<Bytes32>(rng);
        out.header.receipts_root = random_bytes<Bytes32>(rng);
        out.header.number = 1'200'000;
        out.header.gas_limit = 30'000'000;
        out.header.gas_used = 1428 * 21'000;
        out.header.timestamp = 1'700'000'000;
        out.header.base_fee_per_gas = 1'000'000'007;
        for (int i = 0; i < 1428; ++i) {
            Transaction tx;
            tx.kind = transaction::Eip1559Fees{2'000'000'000 + rng() % 1'000'000'000, rng() % 2'000'000'000};
            tx.chain_id = 734861;
            tx.nonce = rng() % 10'000;
            tx.gas_limit = 21'000;
            tx.to = random_bytes<AccountAddress>(rng);
            tx.value = Uint256(rng()) * Uint256(1'000'000'000);
            tx.signature = Signature{random_word(rng), random_word(rng) >> 1, rng() % 2 == 1};
            out.transactions.push_back(tx);
        }
        return out;
    }();
    return b;
}

// Keeps what a receiver starts from: the encoded messages, the sender's id and the key that must
// have signed the Fin. The block text is kept beside them for the baseline and for the byte
// counts.
struct StreamedBlock {
    ed::PublicKey proposer_key;
    streaming::PeerId peer;
    std::vector<SharedBytes> wire;  ///< the stream's messages as received
    SharedBytes text;               ///< the block's JSON text
};

// Plays the proposer once: encodes the block, hashes it together with height and round, signs the
// hash and cuts the proposal into wire messages. The receiving benchmark repeats these steps in
// reverse.
const StreamedBlock& streamed_block() {
    static const StreamedBlock s = [] {
        const auto k = key(3);
        const Height height(1'200'000);
        const Round round = Round::some(0);
        const SharedBytes text = block_codec::JsonBlockCodec{}.encode(full_block());
        // The whole text forms a single data part. The receiver depends on this when it decodes
        // only the first part it finds.
        const tessaril::ByteView data[] = {text.view()};
        const auto hash = streaming::proposal_hash(height, round, data);
        const Address proposer = Address::from_public_key(k.public_key());
        streaming::ProposalParts parts{height, round, proposer, {}};
        // The parts go in as Init, Data, Fin. The Fin comes last because its signature covers the
        // hash of the data.
        parts.parts.push_back(ProposalPart{ProposalInit{height, round, Round::nil(), proposer}});
        parts.parts.push_back(ProposalPart{ProposalData{text}});
        parts.parts.push_back(ProposalPart{ProposalFin{k.sign(hash)}});
        std::vector<SharedBytes> wire;
        for (const auto& m : streaming::stream_messages(parts)) wire.emplace_back(*cp::ProtobufCodec{}.encode(m));
        tessaril::Bytes peer_bytes{0x12, 0x20};
        peer_bytes.resize(34, 0x33);
        return StreamedBlock{k.public_key(), *streaming::PeerId::from_bytes(peer_bytes), std::move(wire), text};
    }();
    return s;
}

// What the application does with a received block: the stream's messages
// decoded and reassembled, the proposal hash taken over the data, the Fin
// signature checked, the block text decoded.
void BM_ReceiveBlock30M(benchmark::State& state) {
    const auto& s = streamed_block();
    const cp::ProtobufCodec codec;
    for (auto _ : state) {
        // A fresh map per pass is needed because every pass replays the same stream from the same
        // peer. Nothing left over from an earlier pass can then affect reassembly.
        streaming::PartStreamsMap map;
        std::optional<streaming::ProposalParts> parts;
        for (const auto& bytes : s.wire) {
            auto m = codec.decode<cp::StreamMessage>(bytes);
            if (auto done = map.insert(s.peer, std::move(*m))) parts = std::move(done);
        }
        // These views, and the fin pointer below, point into parts, which must therefore stay
        // alive and unchanged until the hash and the signature have been checked.
        std::vector<tessaril::ByteView> data;
        const ProposalFin* fin = nullptr;
        for (const auto& p : parts->parts) {
            if (const auto* d = std::get_if<ProposalData>(&p.part)) data.push_back(d->data.view());
            if (const auto* f = std::get_if<ProposalFin>(&p.part)) fin = f;
        }
        // Computed from the received height, round and data with the same function the proposer
        // used. A change in any of them would make the Fin signature fail.
        const auto hash = streaming::proposal_hash(parts->height, parts->round, data);
        if (!s.proposer_key.verify(hash, fin->signature)) state.SkipWithError("Fin refused");
        auto block = block_codec::JsonBlockCodec{}.decode(data.front());
        benchmark::DoNotOptimize(block);
    }
    // Counts the block text and not the wire bytes, so the throughput compares directly with that
    // of the baseline below.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.text.view().size()));
}
BENCHMARK(BM_ReceiveBlock30M)->Unit(benchmark::kMillisecond);

// The baseline for receiving a block: one hash over the text and one decode of it. What
// BM_ReceiveBlock30M takes beyond this is the message codec, reassembly and the Fin signature
// check.
void BM_Keccak256AndJsonDecode30M(benchmark::State& state) {
    const auto& s = streamed_block();
    for (auto _ : state) {
        benchmark::DoNotOptimize(tessaril::keccak::keccak256(s.text.view()));
        auto block = block_codec::JsonBlockCodec{}.decode(s.text.view());
        benchmark::DoNotOptimize(block);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.text.view().size()));
}
BENCHMARK(BM_Keccak256AndJsonDecode30M)->Unit(benchmark::kMillisecond);

// ---- a last commit of 100 signers -------------------------------------------

struct LastCommit {
    // Entry i of keys, sign_bytes and signatures belongs to the same signer. The validator set is
    // ordered separately, so its positions need not match.
    std::vector<ed::PrivateKey> keys;
    validator_set::ValidatorSet set;
    tessaril_types::Bytes32 parent;
    bft_data::BftData data;
    std::vector<tessaril::Bytes> sign_bytes;  ///< each signer's precommit, as signed
    std::vector<ed::Signature> signatures;
};

// Builds a commit in which all 100 validators, each with power 10, sign a precommit for the
// parent. It is made once and shared, so both benchmarks below check the very same signatures.
const LastCommit& last_commit() {
    static const LastCommit lc = [] {
        std::vector<ed::PrivateKey> keys;
        std::vector<validator_set::Validator> vs;
        for (std::size_t i = 0; i < 100; ++i) {
            keys.push_back(key(1000 + i));
            const auto pk = keys.back().public_key();
            vs.push_back({Address::from_public_key(pk), pk, 10, {}});
        }
        // The set is built from real keys and the addresses derived from them, unlike make_set,
        // because the signatures here are really verified. After the move the local keys are
        // empty, so the loop below reads out.keys.
        LastCommit out{std::move(keys), *app::ordered_vset(std::move(vs)), {}, {}, {}, {}};
        out.parent.bytes.fill(0x5a);
        // The value the votes are for is the parent's hash, which ties the certificate to the
        // block that verify_last_commit is asked about.
        const ValueId id{out.parent.bytes};
        cp::CommitCertificate c{Height(1'199'999), Round::some(0), id, {}};
        for (const auto& k : out.keys) {
            const Vote v{VoteType::Precommit, Height(1'199'999), Round::some(0), NilOrVal<ValueId>::val(id),
                         Address::from_public_key(k.public_key()), std::nullopt};
            // The exact signed bytes are kept, so the bare baseline does not have to rebuild them.
            out.sign_bytes.push_back(v.to_sign_bytes());
            out.signatures.push_back(k.sign(out.sign_bytes.back()));
            c.commit_signatures.push_back({v.validator_address, out.signatures.back()});
        }
        out.data.last_commit = tessaril_types::ByteString(tessaril::proto::encode(cp::encode_commit_certificate(c)));
        // The signers are derived from the finished certificate and the set, so this must come
        // after the loop that fills in the signatures.
        out.data.last_commit_signers = bft_data::signers_of(c, out.set);
        return out;
    }();
    return lc;
}

void BM_VerifyLastCommit100(benchmark::State& state) {
    const auto& lc = last_commit();
    // The optional is made before the loop, because copying a set of 100 validators would
    // otherwise be timed in every pass.
    const std::optional<validator_set::ValidatorSet> set = lc.set;
    for (auto _ : state) {
        // Height and parent must match those the votes were signed for, 1,199,999 and the 0x5a
        // filled hash.
        auto r = bft_data::verify_last_commit(lc.data, 1'199'999, lc.parent, set);
        if (!r) state.SkipWithError(r.error().message().c_str());
    }
}
BENCHMARK(BM_VerifyLastCommit100)->Unit(benchmark::kMicrosecond);

// The floor for the check above: 100 single signature verifications, without decoding the
// certificate or looking up signers. The gap between the two is what the bookkeeping costs.
void BM_BareVerify100(benchmark::State& state) {
    const auto& lc = last_commit();
    std::vector<ed::PublicKey> keys;
    // Deriving public keys from private ones is curve arithmetic of its own, so it is done ahead
    // of the loop.
    for (const auto& k : lc.keys) keys.push_back(k.public_key());
    for (auto _ : state) {
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (!keys[i].verify(lc.sign_bytes[i], lc.signatures[i])) state.SkipWithError("refused");
    }
}
BENCHMARK(BM_BareVerify100)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main for this binary. The BENCHMARK lines above register themselves during static
// initialization, before main runs.
BENCHMARK_MAIN();

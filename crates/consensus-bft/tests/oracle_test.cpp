// Fixtures written by outside implementations (tools/oracles): proposer
// draws in BigInt over SHA-256, and Ed25519 signatures over signing bytes
// encoded by hand from the message layouts.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "tessaril/consensus_bft/context.hpp"
#include "tessaril/consensus_bft/signing.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/json/value.hpp"

namespace {

using namespace tessaril_bft;
namespace json = tessaril::json;

// The whole file goes into memory before parsing. A path that cannot be opened gives the parser
// empty text, so the trouble surfaces at the check on the parse result and not at the open.
json::Value load_path(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = json::Value::parse(ss.str());
    TESSARIL_CHECK(v.has_value());
    // The optional is a local about to end, so the parsed tree is moved out of it; a large fixture
    // would otherwise be copied once in full.
    return std::move(*v);
}
// The directory is a macro set by the build, and the slash is added here, so it needs no trailing
// one.
json::Value load(const char* name) { return load_path(std::string(TESSARIL_TEST_DATA_DIR) + "/" + name); }

// The wire messages: the committed fixture (400 of each type), or the file
// that TESSARIL_BFT_WIRE_FIXTURE names, written by the same generator with
// `--count 10000` for the full volume (too large to commit).
json::Value load_wire() {
    // A variable that is set but empty counts as unset and falls through to the committed fixture.
    if (const char* path = std::getenv("TESSARIL_BFT_WIRE_FIXTURE"); path != nullptr && *path != '\0') {
        std::printf("wire fixture = %s\n", path);
        return load_path(path);
    }
    return load("bft_wire.json");
}
// Hands back a reference, not a copy, so callers keep the loaded document in a local for as long
// as they use its members. A missing key fails the check here, before it can be dereferenced.
const json::Value& at(const json::Value& v, std::string_view k) {
    const auto* f = v.find(k);
    TESSARIL_CHECK(f != nullptr);
    return *f;
}
// Accepts a number in two spellings, a decimal string or a JSON number. A writer that keeps
// numbers as doubles is exact only up to 2^53, so a value such as 9007199254740993 survives as the
// string but not as a plain number.
std::uint64_t num(const json::Value& v) {
    if (const auto* s = v.as_string()) return std::stoull(*s);
    return *v.as_u64();
}
// The value must be a string holding valid hex, since both results are dereferenced directly.
tessaril::Bytes hex(const json::Value& v) { return *tessaril::hex::decode(*v.as_string()); }
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const json::Value& v) {
    std::array<std::uint8_t, N> out{};
    const auto b = hex(v);
    // The length must match exactly before the copy: longer input would write past the array, and
    // shorter input would leave trailing zeros that look like real data.
    TESSARIL_CHECK(b.size() == N);
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

// Each case is a list of voting powers with a height, some rounds and the expected proposers. The
// set is rebuilt from the powers, and proposer_index is asked about each listed round.
TEST(ProposerOracle, MatchesTheLoopAsStated) {
    const auto doc = load("fair1.json");
    const auto& cases = *at(doc, "cases").as_array();
    // Without a lower bound, an empty or cut-down fixture would run the loop zero times and pass.
    ASSERT_GE(cases.size(), 1000u);
    for (std::size_t t = 0; t < cases.size(); ++t) {
        const auto& c = cases[t];
        std::vector<validator_set::Validator> list;
        std::uint64_t total = 0;
        for (const auto& p : *at(c, "powers").as_array()) {
            std::array<std::uint8_t, 32> seed{};
            // The list's size before the push is the position of the new validator, so the first
            // gets seed byte 0, the second 1, and so on. That keeps keys and addresses distinct
            // for up to 256 validators; the fixture itself supplies nothing but the powers.
            seed[0] = static_cast<std::uint8_t>(list.size());
            Address a;
            a.bytes[19] = static_cast<std::uint8_t>(list.size());
            list.push_back({a, ed::PrivateKey::from_seed(seed).public_key(), num(p), {}});
            // The total is gathered alongside the list because the builder takes it as a separate
            // argument; the two must agree.
            total += num(p);
        }
        const auto set = validator_set::Builder::make(std::move(list), total);
        const Height h(num(at(c, "height")));
        const auto& rounds = *at(c, "rounds").as_array();
        const auto& expect = *at(c, "proposers").as_array();
        // The two arrays run in parallel: expect[i] belongs to the round number rounds[i], which
        // need not equal i. The expected value is a position in the powers list, so the set has to
        // keep the list order.
        for (std::size_t i = 0; i < rounds.size(); ++i) {
            const auto r = static_cast<std::uint32_t>(num(rounds[i]));
            ASSERT_EQ(proposer_index(set, h, Round::some(r)), num(expect[i])) << "case " << t << " round " << r;
        }
    }
}

// Everything is derived from the fixture's seed and compared stage by stage: public key, address,
// signing bytes, then signature. The first stage to differ shows where the two implementations
// part.
TEST(SigningOracle, KeysAddressesSigningBytesAndSignatures) {
    const auto doc = load("bft_signing.json");
    signing::Ed25519Verifier verifier;
    for (const auto& k : *at(doc, "keys").as_array()) {
        const auto key = ed::PrivateKey::from_seed(fixed<32>(at(k, "seed")));
        const auto pk = key.public_key();
        // A wrong key or address ends the test at once, because each signature and signing-bytes
        // comparison below depends on them.
        ASSERT_EQ(pk.as_bytes(), (fixed<32>(at(k, "public_key"))));
        const Address me = Address::from_public_key(pk);
        ASSERT_EQ(me.to_string(), *at(k, "address").as_string());
        signing::Ed25519Signer signer(key);
        for (const auto& v : *at(k, "votes").as_array()) {
            Vote vote;
            vote.typ = *at(v, "precommit").as_bool() ? VoteType::Precommit : VoteType::Prevote;
            vote.height = Height(num(at(v, "height")));
            vote.round = Round::some(static_cast<std::uint32_t>(num(at(v, "round"))));
            // A null in the fixture is a vote for nil, expressed by leaving the value as default
            // construction set it.
            if (!at(v, "value").is_null()) vote.value = NilOrVal<ValueId>::val(ValueId{fixed<32>(at(v, "value"))});
            vote.validator_address = me;
            // Compared before signing, so that a layout difference is reported as such and not
            // just as a signature that does not match.
            EXPECT_EQ(vote.to_sign_bytes(), hex(at(v, "sign_bytes")));
            const auto sv = signer.sign_vote_now(vote);
            // Ed25519 derives its nonce from the key and the message, so the same input gives the
            // same 64 bytes in any conforming implementation. That is why the signature can be
            // compared outright and not merely verified.
            EXPECT_EQ(sv.signature.bytes, (fixed<64>(at(v, "signature"))));
            EXPECT_EQ(signing::Ed25519Verifier::verify_vote_now(vote, sv.signature, pk), ct::Validity::Valid);
            // The reverse direction: the outside bytes are parsed and must give the vote built
            // above. Parsing has to succeed before the result is dereferenced, hence the assert.
            auto back = Vote::from_sign_bytes(hex(at(v, "sign_bytes")));
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, vote);
        }
        for (const auto& p : *at(k, "proposals").as_array()) {
            Proposal prop;
            prop.height = Height(num(at(p, "height")));
            prop.round = Round::some(static_cast<std::uint32_t>(num(at(p, "round"))));
            // The value id comes from the fixture and is not computed from the block here, so this
            // test says nothing about how the two are related.
            prop.value = Value{ValueId{fixed<32>(at(p, "value_id"))}, SharedBytes(hex(at(p, "block")))};
            // As with a nil vote, null leaves the default in place; round 0 is a real round and
            // must not be confused with it.
            if (!at(p, "pol_round").is_null()) prop.pol_round = Round::some(static_cast<std::uint32_t>(num(at(p, "pol_round"))));
            prop.validator_address = me;
            EXPECT_EQ(prop.to_sign_bytes(), hex(at(p, "sign_bytes")));
            const auto sp = signer.sign_proposal_now(prop);
            EXPECT_EQ(sp.signature.bytes, (fixed<64>(at(p, "signature"))));
        }
    }
}

}  // namespace

#include "tessaril/consensus_bft/codec/proto.hpp"

namespace {

namespace cp = tessaril_bft::codec::proto;

// Decodes with the node's codec, encodes again: the bytes must come back.
template <class M, class Map>
std::optional<std::string> reencode(const tessaril::Bytes& bytes, Map map) {
    // The result is the problem found, as text: the read error, the mapping error, or a fixed
    // phrase when the bytes differ. An empty optional means success.
    const SharedBytes shared(bytes);
    auto m = cp::read_message<M>(shared);
    if (!m) return m.error().message();
    // The map takes the message record to the node's own type and back to a record. A field that
    // the node's type drops is therefore lost here and shows in the byte comparison.
    auto mapped = map(*m);
    if (!mapped) return mapped.error().message();
    // Comparing bytes is stricter than comparing records. One protobuf message can have several
    // valid encodings, differing for instance in field order or in whether a default is written,
    // and the node must produce the same one as the oracle.
    if (tessaril::proto::encode(*mapped) != bytes) return std::string("re-encoding differs");
    return std::nullopt;
}

TEST(WireOracle, ProtobufjsBytesDecodeAndComeBack) {
    const auto doc = load_wire();
    const auto& all = at(doc, "messages");
    using Check = std::function<std::optional<std::string>(const tessaril::Bytes&)>;
    // Each name doubles as the key under which the fixture keeps its list, so it must match
    // exactly. A vector of pairs, unlike a map, lets one name appear twice, which the certificate
    // checks added below rely on.
    std::vector<std::pair<const char*, Check>> kinds = {
        {"Vote", [](const tessaril::Bytes& b) {
             // The return type is spelled out because the lambda can end in two ways, with the
             // mapped record or with the error from from_proto, and reencode tests the result for
             // either.
             return reencode<msg::Vote>(b, [](const msg::Vote& m) -> ProtoResult<msg::Vote> {
                 return TESSARIL_TRY(Vote::from_proto(m)).to_proto();
             });
         }},
        {"Proposal", [](const tessaril::Bytes& b) {
             return reencode<msg::Proposal>(b, [](const msg::Proposal& m) -> ProtoResult<msg::Proposal> {
                 return TESSARIL_TRY(Proposal::from_proto(m)).to_proto();
             });
         }},
        {"SignedMessage", [](const tessaril::Bytes& b) {
             return reencode<msg::SignedMessage>(b, [](const msg::SignedMessage& m) -> ProtoResult<msg::SignedMessage> {
                 return cp::encode_signed_message(TESSARIL_TRY(cp::decode_signed_message(m)));
             });
         }},
        {"LivenessMessage", [](const tessaril::Bytes& b) {
             return reencode<msg::LivenessMessage>(b, [](const msg::LivenessMessage& m) -> ProtoResult<msg::LivenessMessage> {
                 return cp::encode_liveness_message(TESSARIL_TRY(cp::decode_liveness_message(m)));
             });
         }},
        {"PolkaCertificate", [](const tessaril::Bytes& b) {
             return reencode<msg::PolkaCertificate>(b, [](const msg::PolkaCertificate& m) -> ProtoResult<msg::PolkaCertificate> {
                 return cp::encode_polka_certificate(TESSARIL_TRY(cp::decode_polka_certificate(m)));
             });
         }},
        {"CommitCertificate", [](const tessaril::Bytes& b) {
             return reencode<msg::CommitCertificate>(b, [](const msg::CommitCertificate& m) -> ProtoResult<msg::CommitCertificate> {
                 return cp::encode_commit_certificate(TESSARIL_TRY(cp::decode_commit_certificate(m)));
             });
         }},
        {"RoundCertificate", [](const tessaril::Bytes& b) {
             return reencode<msg::RoundCertificate>(b, [](const msg::RoundCertificate& m) -> ProtoResult<msg::RoundCertificate> {
                 return cp::encode_round_certificate(TESSARIL_TRY(cp::decode_round_certificate(m)));
             });
         }},
        {"ProposalPart", [](const tessaril::Bytes& b) {
             return reencode<msg::ProposalPart>(b, [](const msg::ProposalPart& m) -> ProtoResult<msg::ProposalPart> {
                 return TESSARIL_TRY(ProposalPart::from_proto(m)).to_proto();
             });
         }},
        {"StreamMessage", [](const tessaril::Bytes& b) {
             return reencode<msg::StreamMessage>(b, [](const msg::StreamMessage& m) -> ProtoResult<msg::StreamMessage> {
                 return cp::encode_stream_message(TESSARIL_TRY(cp::decode_stream_message(m)));
             });
         }},
        {"ProposedValue", [](const tessaril::Bytes& b) {
             return reencode<msg::ProposedValue>(b, [](const msg::ProposedValue& m) -> ProtoResult<msg::ProposedValue> {
                 return cp::encode_proposed_value(TESSARIL_TRY(cp::decode_proposed_value(m)));
             });
         }},
        {"ValidatorProof", [](const tessaril::Bytes& b) {
             return reencode<msg::ValidatorProof>(b, [](const msg::ValidatorProof& m) -> ProtoResult<msg::ValidatorProof> {
                 return cp::encode_validator_proof(TESSARIL_TRY(cp::decode_validator_proof(m)));
             });
         }},
        {"Status", [](const tessaril::Bytes& b) {
             return reencode<msg::Status>(b, [](const msg::Status& m) -> ProtoResult<msg::Status> {
                 return cp::encode_status(TESSARIL_TRY(cp::decode_status(m)));
             });
         }},
        {"SyncRequest", [](const tessaril::Bytes& b) {
             return reencode<msg::SyncRequest>(b, [](const msg::SyncRequest& m) -> ProtoResult<msg::SyncRequest> {
                 auto r = TESSARIL_TRY(cp::decode_sync_request(m));
                 // The message as read, m, still tells whether the input carried end_height. When
                 // it did, the encoded value stays and takes part in the byte comparison like the
                 // other fields.
                 auto out = cp::encode_sync_request(r);
                 // The oracle leaves end_height out at times; the node always writes it.
                 if (!m.value_request->end_height) out.value_request->end_height.reset();
                 return out;
             });
         }},
        {"SyncResponse", [](const tessaril::Bytes& b) {
             return reencode<msg::SyncResponse>(b, [](const msg::SyncResponse& m) -> ProtoResult<msg::SyncResponse> {
                 return msg::SyncResponse{cp::encode_sync_response(TESSARIL_TRY(cp::decode_sync_response(m)))};
             });
         }},
        {"Value", [](const tessaril::Bytes& b) {
             return reencode<msg::Value>(b, [](const msg::Value& m) -> ProtoResult<msg::Value> {
                 return TESSARIL_TRY(Value::from_proto(m)).to_proto();
             });
         }},
    };
    // The codec writes certificates straight from the records: the same
    // bytes as protobufjs, and as the message records give.
    kinds.push_back({"PolkaCertificate", [](const tessaril::Bytes& b) -> std::optional<std::string> {
                         auto c = cp::ProtobufCodec{}.decode<cp::PolkaCertificate>(SharedBytes(b));
                         if (!c) return c.error().message();
                         if (cp::write_polka_certificate(*c) != b) return std::string("direct writing differs");
                         return std::nullopt;
                     }});
    kinds.push_back({"CommitCertificate", [](const tessaril::Bytes& b) -> std::optional<std::string> {
                         auto c = cp::ProtobufCodec{}.decode<cp::CommitCertificate>(SharedBytes(b));
                         if (!c) return c.error().message();
                         if (cp::write_commit_certificate(*c) != b) return std::string("direct writing differs");
                         return std::nullopt;
                     }});
    for (const auto& [name, check] : kinds) {
        const auto& list = *at(all, name).as_array();
        // The committed fixture has exactly this many of each type and the larger one has more, so
        // the bound holds for both and catches a list that was cut short.
        ASSERT_GE(list.size(), 400u) << name;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto problem = check(hex(list[i]));
            // Stops at the first bad message. The type name and index in the output are enough to
            // find the entry in the fixture.
            ASSERT_FALSE(problem.has_value()) << name << " #" << i << ": " << *problem;
        }
    }
}

}  // namespace

#include <random>

namespace {

// Seeded mutations of the oracle's messages: every decoder either refuses
// or gives a value whose encoding decodes back to the same value.
template <class T>
void mutate_and_check(const json::Value& list, std::mt19937_64& rng) {
    const cp::ProtobufCodec codec;
    for (const auto& item : *list.as_array()) {
        // Decoded once per message; each of the eight rounds below edits a fresh copy, so damage
        // does not pile up from round to round. With 400 messages that makes 3200 inputs per type.
        auto bytes = hex(item);
        for (int round = 0; round < 8; ++round) {
            auto b = bytes;
            const int edits = 1 + static_cast<int>(rng() % 4);
            // An edit can empty the buffer, by truncating at 0 or erasing the last byte. The
            // remaining edits are then skipped, since the position is taken modulo the size and a
            // size of 0 would be a division by zero.
            for (int e = 0; e < edits && !b.empty(); ++e) {
                const std::size_t at = rng() % b.size();
                // The four edits are overwriting a byte, erasing one, inserting one before the
                // position, and cutting the tail off from the position on. The position is below
                // the size, so an insertion never lands after the last byte.
                switch (rng() % 4) {
                    case 0: b[at] = static_cast<std::uint8_t>(rng()); break;
                    case 1: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at)); break;
                    case 2: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
                    default: b.resize(at); break;
                }
            }
            auto first = codec.decode<T>(SharedBytes(b));
            // Refusing damaged input is a correct outcome, so it ends this round without a
            // failure.
            if (!first) continue;
            // The new encoding is not compared with the damaged input, because a readable message
            // need not be in the form the encoder writes. What must hold is that one pass settles
            // it: decoding again gives an equal value, and encoding that gives identical bytes.
            const auto again = *codec.encode(*first);
            auto second = codec.decode<T>(SharedBytes(again));
            // A failed assert returns from this function alone, so the calls for the other types
            // still run in the test.
            ASSERT_TRUE(second) << second.error().message();
            ASSERT_TRUE(*second == *first);
            ASSERT_EQ(*codec.encode(*second), again);
        }
    }
}

TEST(WireOracle, MutatedMessagesNeverBreakTheCodec) {
    std::uint64_t seed = 7;
    // A seed from the environment replays an earlier run. Text that is not a number is read as 0
    // by strtoull.
    if (const char* s = std::getenv("TESSARIL_TEST_SEED")) seed = std::strtoull(s, nullptr, 10);
    // Printed before any work, so the seed is in the log even if a decoder crashes.
    std::printf("seed = %llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 rng(seed);
    const auto doc = load_wire();
    const auto& all = at(doc, "messages");
    // All the calls draw from one generator, so each type's mutations depend on the calls before
    // it. Replaying a failure needs the same seed, the same fixture and the same order of calls.
    mutate_and_check<cp::SignedConsensusMsg>(at(all, "SignedMessage"), rng);
    mutate_and_check<cp::LivenessMsg>(at(all, "LivenessMessage"), rng);
    mutate_and_check<cp::PolkaCertificate>(at(all, "PolkaCertificate"), rng);
    mutate_and_check<cp::CommitCertificate>(at(all, "CommitCertificate"), rng);
    mutate_and_check<cp::StreamMessage>(at(all, "StreamMessage"), rng);
    mutate_and_check<cp::ProposedValue>(at(all, "ProposedValue"), rng);
    mutate_and_check<cp::ValidatorProof>(at(all, "ValidatorProof"), rng);
    mutate_and_check<Value>(at(all, "Value"), rng);
    mutate_and_check<cp::sync::Status>(at(all, "Status"), rng);
    mutate_and_check<cp::sync::Request>(at(all, "SyncRequest"), rng);
    mutate_and_check<cp::sync::Response>(at(all, "SyncResponse"), rng);
}

}  // namespace

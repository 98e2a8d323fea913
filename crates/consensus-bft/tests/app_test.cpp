// The application's arms against a real chain of four staked validators:
// each request's answer, log lines and store effects, the rejections of a
// streamed proposal, finalization with its restarts and idle pacing, synced
// values, and the prune failure after a commit.

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "app_support.hpp"

namespace {

using namespace bft_test;
using namespace std::chrono_literals;
namespace ct = qor_rarodadezuva_core_types;

// Keeps the handler's own result apart from the reply, because a handler can succeed and still
// leave its port unanswered. Tests that expect a dropped or deferred reply check both.
template <class R>
struct Asked {
    Result<void> handled;
    std::optional<R> answer;  ///< none: the reply port was dropped unanswered
};

// Calls handle() directly, one message at a time, without run_loop. Whatever a handler streams
// stays queued in ch until a test calls drain(), up to the 64 messages of the default network
// capacity.
struct Harness {
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1}};
    GenesisConfig g = genesis();
    TestChannels ch = TestChannels::make();

    // Blocks until the handler's coroutine has finished, so state and store can be inspected right
    // afterwards. value() unwraps what block_on puts around the handler's result.
    Result<void> run(State& s, AppMsg m) {
        return std::move(runtime.block_on(handle(s, ch.channels, std::move(m)))).value();
    }

    // Builds the message around a fresh reply port, runs the handler to its end and polls the
    // receiver once. try_recv does not wait, so a port that was moved into pending_start shows as
    // no answer too, and its receiver is gone once this returns.
    template <class R, class Make>
    Asked<R> ask(State& s, Make make) {
        auto [tx, rx] = rt::oneshot::channel<R>();
        AppMsg m{make(std::move(tx))};
        Asked<R> out{run(s, std::move(m)), std::nullopt};
        if (auto got = rx.try_recv()) out.answer.emplace(std::move(*got));
        return out;
    }
    // The answer is optional twice over: the outer level says whether a reply came, the inner one
    // whether this message completed a proposal.
    Asked<std::optional<ProposedValue>> part(State& s, const streaming::StreamMessage& m, std::uint8_t peer = 1) {
        using R = std::optional<ProposedValue>;
        return ask<R>(s, [&](rt::oneshot::Sender<R> p) {
            return AppMsg::ReceivedProposalPart{peer_id(peer), m, std::move(p)};
        });
    }
    /// The value of the last message of the stream (none for every other).
    std::optional<ProposedValue> feed(State& s, const ProposalParts& parts, std::uint8_t peer = 1) {
        std::optional<ProposedValue> last;
        for (const auto& m : streaming::stream_messages(parts)) {
            auto got = part(s, m, peer);
            EXPECT_TRUE(got.handled);
            // Overwritten at each message, so an unanswered port and an answered none both end as
            // none. Tests that must tell them apart call part() themselves.
            last = got.answer ? *got.answer : std::nullopt;
        }
        return last;
    }
    Asked<Next> finalized(State& s, const CommitCertificate& c, cc::effect::Evidence<Ctx> evidence = {}) {
        return ask<Next>(s, [&](rt::oneshot::Sender<Next> p) {
            return AppMsg::Finalized{c, {}, std::move(evidence), std::move(p)};
        });
    }
    // Resizing to 34 keeps the two leading bytes and fills the other 32 with n, so n = 3 gives
    // 0x12, 0x20 and then thirty-two times 0x03. Different numbers therefore stand for different
    // peers.
    static qor_rarodadezuva_peer::PeerId peer_id(std::uint8_t n) {
        Bytes b{0x12, 0x20};
        b.resize(34, n);
        return *qor_rarodadezuva_peer::PeerId::from_bytes(b);
    }
};

/// The round of `h` in which `s`'s own address proposes.
Round own_round(const State& s, Height h) {
    const auto set = *s.validator_set(h);
    // Only rounds 0 to 3 are tried, which relies on the address being selected within them. If it
    // is not, the test is marked failed and the caller gets the nil round.
    for (std::uint32_t r = 0; r < 4; ++r)
        if (TessarilContext{}.select_proposer(set, h, Round::some(r)).address == s.address) return Round::some(r);
    ADD_FAILURE() << "not a validator";
    return Round::nil();
}
std::size_t proposer_of(const State& s, Height h, Round r) {
    // Nodes and keys are made from indexes, so the selected address is mapped back to one. An
    // address outside the four keys would give 4.
    return index_of(TessarilContext{}.select_proposer(*s.validator_set(h), h, r).address);
}

/// Proposes at the node's own round of its next height and finalizes it.
ValueId commit_next(Harness& hs, AppNode& n) {
    const Height h(*n.chain().head_number() + 1);
    const Round r = own_round(*n.state, h);
    // propose() also stores the block, which is why finalizing by a certificate that carries just
    // the id can find it.
    auto v = n.state->propose(h, r);
    EXPECT_TRUE(v) << v.error().message();
    auto next = hs.finalized(*n.state, certificate(h, r, v->value.id(), {0, 1, 2, 3}));
    EXPECT_TRUE(next.handled) << next.handled.error().message();
    return v->value.id();
}

// The chain holds genesis alone, at height 0, so consensus starts at 1. There is no target time
// because AppNode passes target_time_of(0).
TEST(AppConsensusReady, StartsAfterTheHeadWithTheSet) {
    Harness hs;
    AppNode n(hs.g, 0);
    // The log capture is one object for the whole process and keeps growing. The mark limits
    // lines() and fields_of() to later records, and taking it first also makes sure the subscriber
    // is installed before anything is logged.
    const auto from = mark();
    using R = std::pair<Height, HeightParams>;
    auto got = hs.ask<R>(*n.state, [](rt::oneshot::Sender<R> p) { return AppMsg::ConsensusReady{std::move(p)}; });
    ASSERT_TRUE(got.handled);
    ASSERT_TRUE(got.answer);
    EXPECT_EQ(got.answer->first, Height(1));
    EXPECT_EQ(got.answer->second.validator_set.count(), 4u);
    EXPECT_EQ(got.answer->second.timeouts.propose, ct::Duration::from_secs(3));
    EXPECT_EQ(got.answer->second.timeouts.rebroadcast, ct::Duration::from_secs(5));
    EXPECT_FALSE(got.answer->second.target_time);
    EXPECT_EQ(lines(from), std::vector<std::string>{"INFO Consensus is ready"});
    EXPECT_EQ(fields_of("Consensus is ready", from), "start=1");
}

// Milliseconds split into seconds and a rest in nanoseconds: 1500 gives 1 second and 500 *
// 1,000,000 nanoseconds. Zero means no target at all, not a target of zero length.
TEST(AppTargetTime, WholeSecondsAndTheRemainingMillis) {
    EXPECT_FALSE(target_time_of(0));
    EXPECT_EQ(*target_time_of(2000), ct::Duration::from_secs(2));
    EXPECT_EQ(target_time_of(1500)->secs, 1u);
    EXPECT_EQ(target_time_of(1500)->nanos, 500'000'000u);
}

// The set has two sources: the genesis list below the activation height and the stored snapshot
// from that height on. They treat power 0 differently, as the genesis list keeps such a member and
// the snapshot drops it, so both sides of the border at 99 and 100 are checked.
TEST(AppValidatorSet, GenesisBelowActivationSnapshotsFrom) {
    Harness hs;
    GenesisConfig g = genesis(4, "\"activation_height\":100");
    // The genesis list: validator 0 with power 0 stays a member.
    for (std::size_t i = 0; i < 2; ++i) {
        tessaril_consensus::genesis::BftGenesisValidator v;
        v.pubkey.bytes = validator_key(i).public_key().as_bytes();
        v.power = i == 0 ? 0 : 7;
        v.staker = staker(i).address;
        g.bft->validators.push_back(v);
    }
    AppNode n(g, 0);
    auto early = n.state->validator_set(Height(99));
    ASSERT_TRUE(early);
    EXPECT_EQ(early->count(), 2u) << "power 0 kept below the activation height";
    // Height 100 reads the snapshot: none stored there.
    EXPECT_EQ(n.state->validator_set(Height(100)).error().message(), "no validator snapshot for height 100");
    // A snapshot entry of power 0 is left out.
    auto snapshot = n.chain().validator_snapshot(1);
    ASSERT_TRUE(snapshot && *snapshot);
    std::vector<tessaril_types::ValidatorSnapshotEntry> entries = **snapshot;
    ASSERT_EQ(entries.size(), 4u);
    // One of four entries at power 0 leaves a set of 3. The snapshot is copied from height 1,
    // where genesis stored one.
    entries[0].power = 0;
    ASSERT_TRUE(n.chain().state().set_validator_snapshot(100, entries));
    EXPECT_EQ(n.state->validator_set(Height(100))->count(), 3u);

    // A list whose only key is no curve point.
    GenesisConfig bad = genesis(4, "\"activation_height\":100");
    tessaril_consensus::genesis::BftGenesisValidator v;
    // Starts from the default key and, for as long as the bytes still parse as a public key, puts
    // 2, 3, 4 and so on into the first byte. It stops at the first encoding that from_slice
    // refuses.
    for (std::uint8_t b = 2; ed::PublicKey::from_slice(tessaril::ByteView(v.pubkey.bytes)); ++b) v.pubkey.bytes[0] = b;
    v.power = 1;
    bad.bft->validators.push_back(v);
    n.state->genesis = bad;
    // The unusable key is skipped, and a list with nothing left is reported as an error for that
    // height instead of being returned as an empty set.
    EXPECT_EQ(n.state->validator_set(Height(5)).error().message(), "empty validator set at height 5");
}

// start_next has no result to return, so a failure shows in just two places: the error line, and a
// receiver that gets no Next because the port was let go.
TEST(AppStartNext, MissingSnapshotLogsAndDrops) {
    Harness hs;
    AppNode n(hs.g, 0);
    n.state->height = Height(40);
    auto [tx, rx] = rt::oneshot::channel<Next>();
    const auto from = mark();
    n.state->start_next(std::move(tx));
    auto got = rx.try_recv();
    EXPECT_FALSE(got);
    EXPECT_EQ(lines(from), std::vector<std::string>{"ERROR Cannot start height: no validator snapshot for height 40"});
    EXPECT_EQ(fields_of("Cannot start height: no validator snapshot for height 40", from), "height=40");
}

TEST(AppGetValue, ProposesStreamsAndReproposes) {
    Harness hs;
    AppNode n(hs.g, 0);
    const Height h(1);
    const Round r = own_round(*n.state, h);
    const auto from = mark();
    using R = LocallyProposedValue;
    // Asks for the same height and round each time it is called, which is what makes the second
    // call a repeat of the first.
    auto get = [&] {
        return hs.ask<R>(*n.state, [&](rt::oneshot::Sender<R> p) {
            return AppMsg::GetValue{h, r, std::chrono::seconds(3), std::move(p)};
        });
    };
    auto first = get();
    ASSERT_TRUE(first.handled);
    ASSERT_TRUE(first.answer);
    const ValueId id = first.answer->value.id();
    EXPECT_EQ(lines(from), std::vector<std::string>{"INFO Proposing block"});
    EXPECT_EQ(fields_of("Proposing block", from),
              fmt::format("height=1 round={} txs=0 id={}", r.as_i64(), id.to_string()));
    auto streamed = hs.ch.drain();
    // Init, Data and Fin take one message each and the end marker makes the fourth, so the
    // sequence numbers run from 0 to 3.
    ASSERT_EQ(streamed.size(), 4u);
    for (std::uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(streamed[i].sequence, i);
        EXPECT_EQ(streamed[i].stream_id, streaming::stream_id_of(h, r));
    }
    EXPECT_FALSE(streamed[3].content.as_data()) << "the last is the end marker";
    ASSERT_TRUE(n.state->store.parts(h, id)->has_value());

    // Asked again for the same round: the stored value, no new block.
    n.state->clock = [] { return T0 + 99; };
    const auto again_from = mark();
    auto second = get();
    ASSERT_TRUE(second.answer);
    EXPECT_EQ(second.answer->value.id(), id);
    EXPECT_TRUE(lines(again_from).empty()) << "nothing built, nothing logged";
    EXPECT_EQ(hs.ch.drain().size(), 4u) << "streamed again";

    // Once the chain holds the height, building fails and nothing is answered.
    auto next = hs.finalized(*n.state, certificate(h, r, id, {0, 1, 2, 3}));
    ASSERT_TRUE(next.handled);
    // Takes a round this node has not proposed in, so no value stored for the round can stand in
    // for a build. Round 3 wraps to 0.
    const Round r2 = Round::some((r.as_u32() + 1) % 4);
    // Address and key are swapped together so that the node is the rightful proposer of r2. The
    // failure below then comes from the chain's head alone.
    n.state->address = TessarilContext{}.select_proposer(*n.state->validator_set(h), h, r2).address;
    n.state->signing_key = validator_key(index_of(n.state->address));
    const auto late_from = mark();
    auto late = hs.ask<R>(*n.state, [&](rt::oneshot::Sender<R> p) {
        return AppMsg::GetValue{h, r2, std::chrono::seconds(3), std::move(p)};
    });
    EXPECT_TRUE(late.handled) << "a failed build does not end the loop";
    EXPECT_FALSE(late.answer);
    EXPECT_EQ(lines(late_from),
              std::vector<std::string>{"ERROR Could not build a proposal: chain head at 1 while proposing 1"});
    EXPECT_EQ(fields_of("Could not build a proposal: chain head at 1 while proposing 1", late_from),
              fmt::format("height=1 round={}", r2.as_i64()));
    EXPECT_TRUE(hs.ch.drain().empty());
}

// Covers the arms that answer without touching a proposal, and the restream arm when nothing is
// cached.
TEST(AppSmallArms, ExtensionsHistoryAndRestream) {
    Harness hs;
    AppNode n(hs.g, 0);
    using E = std::optional<Bytes>;
    auto ext = hs.ask<E>(*n.state, [](rt::oneshot::Sender<E> p) {
        return AppMsg::ExtendVote{Height(1), Round::some(0), ValueId{}, std::move(p)};
    });
    ASSERT_TRUE(ext.answer);
    // The reply is there, but the extension inside it is none. The verify arm further down accepts
    // the two bytes it is given, although this application adds no extension of its own.
    EXPECT_FALSE(*ext.answer);
    using V = tessaril::Result<void, cc::VoteExtensionError>;
    auto ver = hs.ask<V>(*n.state, [](rt::oneshot::Sender<V> p) {
        return AppMsg::VerifyVoteExtension{Height(1), Round::some(0), ValueId{}, Bytes{1, 2}, std::move(p)};
    });
    ASSERT_TRUE(ver.answer);
    EXPECT_TRUE(*ver.answer);

    struct Case {
        std::string bft;
        std::uint64_t earliest;
        std::uint64_t expected;
    };
    // The expected height is the largest of 1, the activation height and the earliest stored
    // block. Activation 500 gives 500 while the earliest block is 0 and 900 once it is 900, and
    // activation 0 is raised to 1.
    for (const Case& c : {Case{"", 0, 1}, Case{"\"activation_height\":0", 0, 1},
                          Case{"\"activation_height\":500", 0, 500}, Case{"\"activation_height\":500", 900, 900}}) {
        n.state->genesis = genesis(4, c.bft);
        std::array<std::uint8_t, 8> be{};
        // Writes the number with its highest byte first: 900 is 0x0384, so the last two bytes
        // become 0x03 and 0x84 and the six before them stay 0.
        for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(c.earliest >> (56 - 8 * i));
        // The key is put straight into the block store's metadata, so the handler has to read it
        // again at each request for the last case to see 900.
        ASSERT_TRUE(n.chain().blocks().database().put(
            tessaril_storage::blockstore::META_CF,
            tessaril::ByteView(
                reinterpret_cast<const std::uint8_t*>(tessaril_storage::blockstore::EARLIEST_BLOCK_KEY.data()),
                tessaril_storage::blockstore::EARLIEST_BLOCK_KEY.size()),
            be));
        auto min = hs.ask<Height>(
            *n.state, [](rt::oneshot::Sender<Height> p) { return AppMsg::GetHistoryMinHeight{std::move(p)}; });
        ASSERT_TRUE(min.answer);
        EXPECT_EQ(min.answer->as_u64(), c.expected) << c.bft << " earliest " << c.earliest;
    }
    // The earliest block is still 900 from the last case, and just the genesis section goes away.
    n.state->genesis.bft.reset();
    auto none = hs.ask<Height>(*n.state,
                               [](rt::oneshot::Sender<Height> p) { return AppMsg::GetHistoryMinHeight{std::move(p)}; });
    EXPECT_EQ(none.answer->as_u64(), 900u) << "no bft section: the floor is 1, the earliest block wins";

    const auto from = mark();
    ValueId id;
    id.bytes.fill(0xAB);
    // This message carries no reply port, so it goes through run() and not ask(). Having nothing
    // to restream is logged but is no error, since an error from a handler ends the loop.
    ASSERT_TRUE(hs.run(
        *n.state, AppMsg{AppMsg::RestreamProposal{Height(3), Round::some(1), Round::nil(), n.state->address, id}}));
    EXPECT_EQ(lines(from), std::vector<std::string>{"INFO No cached parts to restream"});
    // The log shortens the id to 12 hex digits, that is six bytes of 0xAB.
    EXPECT_EQ(fields_of("No cached parts to restream", from), "height=3 round=1 value_id=abababababab");
    EXPECT_TRUE(hs.ch.drain().empty());
}

/// A proposal of height `h` and round `r` streamed by validator `who` over
/// arbitrary bytes, signed as `build_parts` signs (for the buffering arms).
ProposalParts parts_by(const GenesisConfig&, std::size_t who, Height h, Round r, Bytes data = {'x'}) {
    const auto key = validator_key(who);
    const Address a = Address::from_public_key(key.public_key());
    const SharedBytes bytes(std::move(data));
    const tessaril::ByteView views[] = {bytes.view()};
    // The hash covers height and round as well as the data, so a signature made for one round does
    // not hold for the same bytes in another.
    const auto hash = streaming::proposal_hash(h, r, views);
    return ProposalParts{h,
                         r,
                         a,
                         {ProposalPart{ProposalInit{h, r, Round::nil(), a}}, ProposalPart{ProposalData{bytes}},
                          ProposalPart{ProposalFin{key.sign(tessaril::ByteView(hash))}}}};
}

TEST(AppReceivedPart, HeightsAroundTheRunningOne) {
    Harness hs;
    AppNode proposer(hs.g, 0);
    const Height h(1);
    const Round r = Round::some(0);
    const std::size_t who = proposer_of(*proposer.state, h, r);
    // The builder and the receiver each have a chain of their own from the same genesis. That lets
    // a block built on one be checked and accepted on the other.
    AppNode builder(hs.g, who);
    AppNode n(hs.g, (who + 1) % 4);
    auto value = builder.state->propose(h, r);
    ASSERT_TRUE(value);
    const ProposalParts own = builder.state->build_parts(*value, Round::nil());

    // Height H: the last message completes and is accepted; the others answer none.
    const auto msgs = streaming::stream_messages(own);
    // Writing i + 1 < size leaves out the last message without subtracting from an unsigned size.
    // With four messages it feeds numbers 0 to 2.
    for (std::size_t i = 0; i + 1 < msgs.size(); ++i) {
        auto got = hs.part(*n.state, msgs[i]);
        ASSERT_TRUE(got.handled);
        ASSERT_TRUE(got.answer);
        EXPECT_FALSE(*got.answer);
    }
    auto done = hs.part(*n.state, msgs.back());
    ASSERT_TRUE(done.answer && *done.answer);
    EXPECT_EQ((*done.answer)->validity, ct::Validity::Valid);
    EXPECT_EQ((*done.answer)->value.id(), value->value.id());
    EXPECT_TRUE(n.state->store.undecided_by_id(h, value->value.id())->has_value());
    EXPECT_TRUE(n.state->store.parts(h, value->value.id())->has_value());

    // H - 1 and H + 4 are dropped; H + 1 .. H + 3 buffered.
    n.state->height = Height(5);
    // The running height is now 5, so 4 lies behind it, 9 is one too far ahead and 8 is the last
    // that is buffered.
    EXPECT_FALSE(hs.feed(*n.state, parts_by(hs.g, 0, Height(4), r), 2));
    EXPECT_FALSE(hs.feed(*n.state, parts_by(hs.g, 0, Height(9), r), 2));
    // feed() returns none for a dropped proposal and for a buffered one alike, so the size of
    // pending_parts is what tells them apart.
    EXPECT_TRUE(n.state->pending_parts.empty());
    EXPECT_FALSE(hs.feed(*n.state, parts_by(hs.g, 0, Height(8), r), 2));
    EXPECT_EQ(n.state->pending_parts.size(), 1u);

    // H + 1 while a start is pending: height H starts at once.
    auto [tx, rx] = rt::oneshot::channel<Next>();
    // The deadline is an hour away, so a start seen below can come only from the proposal part and
    // not from the time running out.
    n.state->pending_start.emplace(PendingStart{std::move(tx), rt::Clock::now() + 1h});
    n.state->height = Height(1);
    n.state->pending_parts.clear();
    EXPECT_FALSE(hs.feed(*n.state, parts_by(hs.g, 0, Height(2), r), 3));
    EXPECT_FALSE(n.state->pending_start);
    auto started = rx.try_recv();
    ASSERT_TRUE(started);
    ASSERT_TRUE(std::holds_alternative<Next::Start>(started->next));
    EXPECT_EQ(std::get<Next::Start>(started->next).height, Height(1));

    // The 33rd buffered proposal pushes out the oldest.
    n.state->pending_parts.clear();
    // With the node at height 1, the heights run through 2, 3 and 4, which are all within the
    // buffered range, and the round number makes each proposal distinct. Rounds 0 to 32 are 33
    // proposals for 32 places, so round 0 falls out and round 1 becomes the front.
    for (std::uint32_t i = 0; i < 33; ++i)
        EXPECT_FALSE(hs.feed(*n.state, parts_by(hs.g, 0, Height(2 + i % 3), Round::some(i)), 4));
    ASSERT_EQ(n.state->pending_parts.size(), MAX_PENDING_PARTS);
    EXPECT_EQ(n.state->pending_parts.front().round, Round::some(1));
    EXPECT_EQ(n.state->pending_parts.back().round, Round::some(32));
}

TEST(AppStartedRound, TakesBufferedProposalsOfItsHeight) {
    Harness hs;
    AppNode probe(hs.g, 0);
    const Height h(1);
    const Round r = Round::some(0);
    const std::size_t who = proposer_of(*probe.state, h, r);
    AppNode builder(hs.g, who);
    AppNode n(hs.g, (who + 1) % 4);
    auto value = builder.state->propose(h, r);
    ASSERT_TRUE(value);
    // One proposal lies behind the started height, one is at it and one is ahead. The first is
    // thrown away, the second is judged and returned in the reply, and the third stays buffered
    // for its own height.
    n.state->pending_parts = {parts_by(hs.g, 0, Height(0), r), builder.state->build_parts(*value, Round::nil()),
                              parts_by(hs.g, 0, Height(3), r)};
    const auto from = mark();
    using R = std::vector<ProposedValue>;
    auto got = hs.ask<R>(*n.state, [&](rt::oneshot::Sender<R> p) {
        return AppMsg::StartedRound{h, r, builder.state->address, cc::Role::Validator, std::move(p)};
    });
    ASSERT_TRUE(got.handled);
    ASSERT_TRUE(got.answer);
    ASSERT_EQ(got.answer->size(), 1u);
    EXPECT_EQ((*got.answer)[0].value.id(), value->value.id());
    ASSERT_EQ(n.state->pending_parts.size(), 1u);
    EXPECT_EQ(n.state->pending_parts[0].height, Height(3));
    // The same message also moves the node on to the started height and round, which the checks on
    // received parts measure against.
    EXPECT_EQ(n.state->height, h);
    EXPECT_EQ(n.state->round, r);
    EXPECT_EQ(lines(from), std::vector<std::string>{"INFO Started round"});
    EXPECT_EQ(fields_of("Started round", from),
              fmt::format("height=1 round=0 proposer={} role=Validator", builder.state->address.to_string()));
}

// Feeds accept_parts directly, without streaming, so that malformed lists of parts reach it
// exactly as written. A rejection gives no value at all, while a well-formed proposal with a bad
// block gives a value marked Invalid.
TEST(AppAcceptParts, EachRejectionAndInvalidValue) {
    Harness hs;
    AppNode probe(hs.g, 0);
    const Height h(1);
    const Round r = Round::some(0);
    const std::size_t who = proposer_of(*probe.state, h, r);
    AppNode builder(hs.g, who);
    AppNode n(hs.g, (who + 1) % 4);
    auto value = builder.state->propose(h, r);
    ASSERT_TRUE(value);
    const ProposalParts good = builder.state->build_parts(*value, Round::nil());
    const Address selected = builder.state->address;
    const Address other = Address::from_public_key(validator_key((who + 1) % 4).public_key());

    // Each case changes a copy of a good proposal, so the cases do not affect one another and the
    // logged line can be traced to a single edit.
    auto with = [&](auto edit) {
        ProposalParts p = good;
        edit(p);
        return p;
    };
    // The block is edited first, then encoded and signed again by the right proposer. It therefore
    // passes the checks on parts and signature and fails on the block's content alone.
    auto block_parts = [&](auto edit_block) {
        Block b = *block_codec::block_from_value(value->value);
        edit_block(b);
        LocallyProposedValue v{h, r, block_codec::value_from_block(b)};
        return builder.state->build_parts(v, Round::nil());
    };
    struct Case {
        std::string name;
        ProposalParts parts;
        std::string log;  ///< the one line logged
        // None when the proposal is rejected and no value comes back; otherwise the verdict that
        // the returned value carries.
        std::optional<ct::Validity> validity;
    };
    // The order of the checks matters where an edit breaks more than one rule. At height 30 the
    // Init part no longer matches either, but the missing snapshot is what gets logged, because
    // the set is needed first to know the expected proposer. The reordered case is Valid, so parts
    // are found by their kind and not by their position.
    const std::vector<Case> cases = {
        {"no set", with([](ProposalParts& p) { p.height = Height(30); }),
         "ERROR Rejecting proposal: no validator snapshot for height 30", std::nullopt},
        {"wrong proposer", with([&](ProposalParts& p) { p.proposer = other; }),
         fmt::format("ERROR Rejecting proposal: wrong proposer {} (expected {})", other, selected), std::nullopt},
        {"no fin", with([](ProposalParts& p) { p.parts.pop_back(); }), "ERROR Rejecting proposal: missing Fin part",
         std::nullopt},
        {"no init", with([](ProposalParts& p) { p.parts.erase(p.parts.begin()); }),
         "ERROR Rejecting proposal: missing Init part", std::nullopt},
        {"init mismatch",
         with([](ProposalParts& p) { std::get<ProposalInit>(p.parts[0].part).round = Round::some(1); }),
         "ERROR Rejecting proposal: Init part does not match the stream", std::nullopt},
        {"two data", with([](ProposalParts& p) { p.parts.insert(p.parts.begin() + 1, p.parts[1]); }),
         "ERROR Rejecting proposal: proposal must have exactly one Init, one Data and one Fin part", std::nullopt},
        {"fourth part", with([](ProposalParts& p) { p.parts.push_back(p.parts[0]); }),
         "ERROR Rejecting proposal: proposal must have exactly one Init, one Data and one Fin part", std::nullopt},
        {"bad signature",
         with([](ProposalParts& p) { std::get<ProposalFin>(p.parts[2].part).signature.bytes[0] ^= 1; }),
         "ERROR Rejecting proposal: bad proposal signature", std::nullopt},
        {"undecodable",
         builder.state->build_parts(LocallyProposedValue{h, r, Value{ValueId{}, SharedBytes(Bytes{'{'})}},
                                    Round::nil()),
         "ERROR Rejecting proposal: undecodable block", std::nullopt},
        {"reordered", with([](ProposalParts& p) { std::reverse(p.parts.begin(), p.parts.end()); }), "",
         ct::Validity::Valid},
        {"future", block_parts([](Block& b) { b.header.timestamp = T0 + 1 + 16; }),
         fmt::format("WARN Invalid proposed block: invalid proposer: timestamp {} too far in the future (now {})",
                     T0 + 17, T0 + 1),
         ct::Validity::Invalid},
    };
    // In the future case the block is stamped T0 + 17 while the node's clock stands at T0 + 1.
    // Being 16 seconds ahead makes it Invalid with a warning, not a rejection with an error.
    for (const auto& c : cases) {
        const auto from = mark();
        auto got = n.state->accept_parts(c.parts);
        // The call itself succeeds in every case here, as a bad proposal from a peer is an
        // expected input. Only the optional inside tells whether it was taken.
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->has_value(), c.validity.has_value()) << c.name;
        if (*got && c.validity) {
            EXPECT_EQ((*got)->validity, *c.validity) << c.name;
        }
        const auto logged = lines(from);
        EXPECT_EQ(logged, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log}) << c.name;
        if (!c.log.empty() && c.log.starts_with("ERROR")) {
            // fields_of() looks records up by message alone, so the six characters of the level
            // and its space are cut off. The height comes from the case because the first one uses
            // 30.
            EXPECT_EQ(fields_of(c.log.substr(6), from), fmt::format("height={} round=0", c.parts.height)) << c.name;
        }
    }

    // A block one past the proposal's height that the chain takes (this node
    // already holds the height): Invalid, without a warning.
    commit_next(hs, n);
    // The commit moved the head to 1, so the chain builds block 2, which goes into a proposal for
    // height 1. The chain has nothing against the block itself, so the difference in height alone
    // has to make it Invalid.
    auto ahead = n.chain().bft_build_block(staker(who).address, T0 + 1, 0, BftData{});
    ASSERT_TRUE(ahead) << ahead.error().message();
    ASSERT_EQ(ahead->header.number, 2u);
    const auto from = mark();
    auto got = n.state->accept_parts(
        builder.state->build_parts(LocallyProposedValue{h, r, block_codec::value_from_block(*ahead)}, Round::nil()));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->validity, ct::Validity::Invalid);
    EXPECT_TRUE(lines(from).empty());
}

TEST(AppAcceptParts, FairProposerAtTheLastRound) {
    // Proposer draws by stake from this height on; the highest round must
    // draw at once, not walk four billion rounds.
    Harness hs;
    AppNode n(hs.g, 0);
    const Height h(FAIR1_HEIGHT);
    const Round r = Round::some(std::numeric_limits<std::uint32_t>::max());
    // Nothing was committed up to this height, so its snapshot has to be stored by hand. Without
    // it the proposal would be rejected before any proposer is drawn.
    ASSERT_TRUE(n.chain().state().set_validator_snapshot(h.as_u64(), **n.chain().validator_snapshot(1)));
    n.state->height = h;
    const Address selected = TessarilContext{}.select_proposer(*n.state->validator_set(h), h, r).address;
    // Adding 1 modulo 4 gives a validator other than the selected one. The rejection then names
    // the drawn proposer, which shows that the draw for round 4294967295 came to an end. The data
    // need not decode, since the proposer is checked before the block.
    const std::size_t liar = (index_of(selected) + 1) % 4;
    ProposalParts p = parts_by(hs.g, liar, h, r);
    const auto from = mark();
    EXPECT_FALSE(hs.feed(*n.state, p));
    EXPECT_EQ(lines(from), std::vector<std::string>{fmt::format(
                               "ERROR Rejecting proposal: wrong proposer {} (expected {})", p.proposer, selected)});
}

TEST(AppFinalized, CommitsAndStartsTheNextHeight) {
    Harness hs;
    AppNode n(hs.g, 0);
    const Height h(1);
    const Round r = own_round(*n.state, h);
    auto v = n.state->propose(h, r);
    ASSERT_TRUE(v);
    // Starts from two earlier failures so that the reset to 0 after a good commit is visible.
    n.state->failed_commits = 2;
    // Three of the four validators sign, which is enough for the commit further down to go through
    // with the same set of signers.
    auto decided = hs.ask<std::monostate>(*n.state, [&](rt::oneshot::Sender<std::monostate> p) {
        return AppMsg::Decided{certificate(h, r, v->value.id(), {0, 1, 2}), {}, std::move(p)};
    });
    ASSERT_TRUE(decided.answer);
    EXPECT_EQ(*n.chain().head_number(), 0u) << "Decided commits nothing";
    auto next = hs.finalized(*n.state, certificate(h, r, v->value.id(), {0, 1, 2}));
    ASSERT_TRUE(next.handled);
    ASSERT_TRUE(next.answer);
    ASSERT_TRUE(std::holds_alternative<Next::Start>(next.answer->next));
    EXPECT_EQ(std::get<Next::Start>(next.answer->next).height, Height(2));
    EXPECT_EQ(*n.chain().head_number(), 1u);
    EXPECT_EQ(n.state->height, Height(2));
    EXPECT_EQ(n.state->failed_commits, 0u);
    // The new height has no round yet. One is set when the StartedRound message for it arrives.
    EXPECT_TRUE(n.state->round.is_nil());
    EXPECT_FALSE(n.state->store.undecided_by_id(h, v->value.id())->has_value()) << "pruned";
    EXPECT_FALSE(n.state->store.parts(h, v->value.id())->has_value());
    ASSERT_TRUE(n.chain().commit_certificate(1)->has_value());

    // Served to a syncing peer; an empty range and unknown heights give nothing.
    using R = std::vector<RawDecidedValue>;
    // Both ends are included, so (1, 1) asks for a single height. Heights without a stored
    // certificate are passed over and do not make the request fail.
    auto range = [&](std::uint64_t a, std::uint64_t b) {
        return hs
            .ask<R>(*n.state,
                    [&](rt::oneshot::Sender<R> p) {
                        return AppMsg::GetDecidedValues{{Height(a), Height(b)}, std::move(p)};
                    })
            .answer;
    };
    auto served = range(0, 5);
    ASSERT_TRUE(served);
    ASSERT_EQ(served->size(), 1u) << "genesis has no certificate; 2..5 are not decided";
    EXPECT_EQ((*served)[0].certificate.height, h);
    EXPECT_TRUE(range(3, 2)->empty());
    // A plain counter that steps past this last height would wrap to 0 and never reach its end, so
    // the request must also come back at all.
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    EXPECT_TRUE(range(MAX - 1, MAX)->empty()) << "ends at the last height without wrapping";
}

TEST(AppFinalized, RestartsTwiceThenGivesUp) {
    Harness hs;
    AppNode n(hs.g, 0);
    n.state->restart_pause = 10ms;
    // This id was never proposed, so the store has no block for it and each commit attempt fails
    // in the same way.
    ValueId unknown;
    unknown.bytes.fill(7);
    const CommitCertificate c = certificate(Height(1), Round::some(0), unknown, {0, 1, 2});
    const std::string why = fmt::format("no proposal with id {} at 1", unknown.to_string());
    // failed_commits carries over from call to call. Failures 1 and 2 are answered with a Restart
    // of the same height, while the third makes the handler itself fail and leaves the port
    // unanswered.
    for (std::uint32_t attempt = 1; attempt <= 2; ++attempt) {
        const auto from = mark();
        auto next = hs.finalized(*n.state, c);
        ASSERT_TRUE(next.handled);
        ASSERT_TRUE(next.answer);
        ASSERT_TRUE(std::holds_alternative<Next::Restart>(next.answer->next));
        EXPECT_EQ(std::get<Next::Restart>(next.answer->next).height, Height(1));
        EXPECT_EQ(lines(from), std::vector<std::string>{"ERROR Commit failed: " + why});
        EXPECT_EQ(fields_of("Commit failed: " + why, from), fmt::format("height=1 attempt={}", attempt));
    }
    const auto from = mark();
    auto last = hs.finalized(*n.state, c);
    ASSERT_FALSE(last.handled);
    EXPECT_EQ(last.handled.error().message(), "giving up on height 1 after 3 failed commits: " + why);
    EXPECT_FALSE(last.answer);
    EXPECT_EQ(fields_of("Commit failed: " + why, from), "height=1 attempt=3");
}

TEST(AppFinalized, APruneFailureAfterTheCommitCountsAsDone) {
    Harness hs;
    bool fail = true;
    store::ProposalStore::Options options;
    // The lambda holds fail by reference, so changing the flag later changes what the store does.
    // The flag is declared before the node and so outlives it.
    options.delete_key = [&](const store::Database& db,
                             tessaril::ByteView key) -> tessaril::Result<void, store::StorageError> {
        if (fail) return store::StorageError{store::StorageError::Kind::RocksDb, "disk full"};
        return db.delete_(store::CF, key);
    };
    AppNode n(hs.g, 0, options);
    const auto from = mark();
    const ValueId first = commit_next(hs, n);
    EXPECT_EQ(*n.chain().head_number(), 1u);
    // The block is already in the chain when pruning fails. Counting that as a failed commit would
    // restart a height the chain holds, so the error is logged and the counter stays at 0.
    EXPECT_EQ(n.state->failed_commits, 0u);
    EXPECT_EQ(n.state->height, Height(2)) << "the next height still starts";
    const std::string text = "Failed to prune proposal store: " +
                             store::StorageError{store::StorageError::Kind::RocksDb, "disk full"}.message();
    EXPECT_EQ(fields_of(text, from), "height=1");
    EXPECT_TRUE(n.state->store.undecided_by_id(Height(1), first)->has_value()) << "left over";
    fail = false;
    // Pruning after height 2 reaches back below it, so the leftovers of height 1 go as well and a
    // failed prune needs no retry of its own.
    commit_next(hs, n);
    EXPECT_EQ(*n.chain().head_number(), 2u);
    EXPECT_FALSE(n.state->store.undecided_by_id(Height(1), first)->has_value()) << "the next prune removes it";
}

TEST(AppFinalized, IdleWaitCases) {
    Harness hs;
    AppNode n(hs.g, 0);
    n.state->max_idle = 60s;
    const std::uint64_t head_ts = T0 + 1;  // every block here is stamped with the node's clock
    struct Case {
        std::int64_t age;   ///< clock minus the head's timestamp
        rt::Duration wait;  ///< expected
    };
    // The wait is max_idle less the age of the head, held between 0 and max_idle. An age of 45
    // leaves 15 seconds, 60 and 70 leave nothing, and a clock 5 seconds behind the head counts as
    // age 0 and gives the full 60.
    for (const Case& c : {Case{45, 15s}, Case{70, 0s}, Case{-5, 60s}, Case{60, 0s}}) {
        // Set back before proposing so that each block is stamped T0 + 1. The clock moves to the
        // case's age just before finalizing, which is when the wait is worked out.
        n.state->clock = [] { return T0 + 1; };
        const Height h(*n.chain().head_number() + 1);
        const Round r = own_round(*n.state, h);
        auto v = n.state->propose(h, r);
        ASSERT_TRUE(v);
        // The sum is made with signed numbers because the age can be negative. The lambda refers
        // to this pass's c, so the clock has to be replaced before it is read outside the loop.
        n.state->clock = [&] { return static_cast<std::uint64_t>(static_cast<std::int64_t>(head_ts) + c.age); };
        // The deadline is taken from the runtime's clock at some moment inside the handler, so it
        // is bracketed by the times before and after the call and not compared exactly.
        const auto before = rt::Clock::now();
        auto next = hs.finalized(*n.state, certificate(h, r, v->value.id(), {0, 1, 2, 3}));
        const auto after = rt::Clock::now();
        ASSERT_TRUE(next.handled);
        EXPECT_FALSE(next.answer) << "deferred";
        // A wait of 0 is stored as well, with a deadline that is already due. Answering it is left
        // to run_loop, which this test does not run.
        ASSERT_TRUE(n.state->pending_start) << c.age;
        EXPECT_GE(n.state->pending_start->deadline, before + c.wait) << c.age;
        EXPECT_LE(n.state->pending_start->deadline, after + c.wait) << c.age;
    }
    // A fraction of a second of max_idle is kept.
    n.state->max_idle = 1500ms;
    n.state->clock = [] { return T0 + 1; };
    {
        const Height h(*n.chain().head_number() + 1);
        const Round r = own_round(*n.state, h);
        auto v = n.state->propose(h, r);
        const auto before = rt::Clock::now();
        ASSERT_TRUE(hs.finalized(*n.state, certificate(h, r, v->value.id(), {0, 1, 2, 3})).handled);
        // The clock equals the head's timestamp, so the age is 0 and the whole 1.5 seconds must
        // remain. Cutting max_idle to whole seconds would give 1 second and fail here.
        EXPECT_GE(n.state->pending_start->deadline, before + 1500ms);
    }
    // A transaction still ready after the commit answers at once.
    const Height h(*n.chain().head_number() + 1);
    const Round r = own_round(*n.state, h);
    auto v = n.state->propose(h, r);
    ASSERT_TRUE(v);
    // Submitted after the block was built, so the block does not contain it and it is still
    // waiting once the commit is done. That is work for the next height, so there is no reason to
    // idle.
    ASSERT_TRUE(n.chain().submit_transaction(ts::transfer(alice(), 0, staker(0).address, 1)));
    auto next = hs.finalized(*n.state, certificate(h, r, v->value.id(), {0, 1, 2, 3}));
    ASSERT_TRUE(next.answer) << "answered at once";
    EXPECT_EQ(std::get<Next::Start>(next.answer->next).height, h.increment());
}

TEST(AppFinalized, ASecondWaitDropsTheFirstPort) {
    Harness hs;
    AppNode n(hs.g, 0);
    n.state->max_idle = 60s;
    auto [tx, rx] = rt::oneshot::channel<Next>();
    n.state->pending_start.emplace(PendingStart{std::move(tx), rt::Clock::now() + 1h});
    // With no transactions waiting, this commit stores a start of its own. There is room for one
    // pending start, so the older port is replaced.
    commit_next(hs, n);
    auto first = rx.try_recv();
    ASSERT_FALSE(first);
    // Closed means the sender is gone. A port still held somewhere would also give no value, so
    // the kind of error is what shows that it was dropped.
    EXPECT_EQ(first.error().kind, rt::RecvError::Kind::Closed) << "dropped unanswered";
    EXPECT_TRUE(n.state->pending_start);
}

TEST(AppSyncedValue, NoneInvalidAndValid) {
    Harness hs;
    // Node a commits the block and node b, on its own chain from the same genesis, receives it as
    // a syncing peer would.
    AppNode a(hs.g, 0);
    AppNode b(hs.g, 1);
    const ValueId id = commit_next(hs, a);
    using S = std::vector<RawDecidedValue>;
    auto served = hs.ask<S>(*a.state, [](rt::oneshot::Sender<S> p) {
        return AppMsg::GetDecidedValues{{Height(1), Height(1)}, std::move(p)};
    });
    ASSERT_TRUE(served.answer && served.answer->size() == 1u);
    const RawDecidedValue raw = (*served.answer)[0];
    using R = std::optional<ProposedValue>;
    auto synced = [&](SharedBytes bytes, Round round) {
        return hs.ask<R>(*b.state, [&](rt::oneshot::Sender<R> p) {
            return AppMsg::ProcessSyncedValue{Height(1), round, a.state->address, bytes, std::move(p)};
        });
    };
    auto from = mark();
    auto garbage = synced(SharedBytes(Bytes{0xFF, 0x01}), Round::some(0));
    ASSERT_TRUE(garbage.handled);
    ASSERT_TRUE(garbage.answer) << "an empty answer, not a dropped port";
    EXPECT_FALSE(*garbage.answer);
    EXPECT_EQ(lines(from), std::vector<std::string>{"ERROR Undecodable synced value"});
    EXPECT_EQ(fields_of("Undecodable synced value", from), "height=1 round=0");
    EXPECT_TRUE(b.state->store.undecided(Height(1), Round::some(0))->empty());

    // Decided in a round below the one it was built in: Invalid, stored.
    const Round built = raw.certificate.round;
    // Round 0 has no round below it, and subtracting from it would wrap around, so this step runs
    // only when the block was built in a later round.
    if (built.as_u32() > 0) {
        from = mark();
        auto early = synced(raw.value_bytes, Round::some(built.as_u32() - 1));
        ASSERT_TRUE(early.answer && *early.answer);
        EXPECT_EQ((*early.answer)->validity, ct::Validity::Invalid);
        EXPECT_EQ(lines(from).size(), 1u);
    }
    from = mark();
    // The same bytes now come with the round they were built in. The answer is Valid even if the
    // step above has just stored the value as Invalid.
    auto good = synced(raw.value_bytes, built);
    ASSERT_TRUE(good.answer && *good.answer);
    EXPECT_EQ((*good.answer)->validity, ct::Validity::Valid);
    EXPECT_EQ((*good.answer)->value.id(), id);
    EXPECT_TRUE(lines(from).empty());
    EXPECT_TRUE(b.state->store.undecided_by_id(Height(1), id)->has_value());
    // And the synced node commits it like any decided value.
    ASSERT_TRUE(hs.finalized(*b.state, raw.certificate).answer);
    EXPECT_EQ(*b.chain().head_number(), 1u);
}

TEST(AppEvidence, OnePerKeyHeightRoundPrunedByAgeAndTombstone) {
    Harness hs;
    AppNode n(hs.g, 0);
    // Fills in only the key, height and round, as these three decide whether a piece is already in
    // the pool.
    auto piece = [](std::uint64_t h, std::uint32_t r, std::size_t who) {
        DoubleSignEvidence e;
        e.pubkey.bytes = validator_key(who).public_key().as_bytes();
        e.height = h;
        e.round = r;
        return e;
    };
    const auto from = mark();
    // The first call adds two of its three pieces, since one is repeated. The second adds one, as
    // the other is known from the first call, which makes 3 in the pool and one log line for each
    // piece added.
    n.state->add_evidence({piece(1000, 0, 1), piece(1000, 0, 1), piece(1000, 1, 1)});
    n.state->add_evidence({piece(1000, 0, 1), piece(200'000, 0, 2)});
    EXPECT_EQ(n.state->evidence.size(), 3u);
    EXPECT_EQ(lines(from).size(), 3u);
    EXPECT_EQ(fields_of("double-sign evidence recorded", from), "height=1000 round=0");

    // Age: kept at 101,000, dropped at 101,001 (building fails later for want
    // of a certificate; the pool is pruned first).
    const auto snapshot = **n.chain().validator_snapshot(1);
    // Stores snapshots for the heights just below the two that are asked for next.
    ASSERT_TRUE(n.chain().state().set_validator_snapshot(100'999, snapshot));
    ASSERT_TRUE(n.chain().state().set_validator_snapshot(101'000, snapshot));
    (void)n.state->bft_data_for(Height(101'000));
    // The pieces of height 1000 are exactly 100,000 old at 101,000 and stay. One height later they
    // are 100,001 old and both go, leaving the piece of height 200,000.
    EXPECT_EQ(n.state->evidence.size(), 3u);
    (void)n.state->bft_data_for(Height(101'001));
    EXPECT_EQ(n.state->evidence.size(), 1u) << "the future one counts as age 0";

    // Tombstoned: removed at the next build.
    auto info = **n.chain().state().get_stake(staker(2).address);
    // The one piece left is against validator 2, so marking that validator's stake record must
    // empty the pool.
    info.tombstoned = true;
    ASSERT_TRUE(n.chain().state().set_stake(staker(2).address, info));
    // Height 1 needs no certificate of a parent, so this build succeeds. Height 2 needs the one of
    // height 1, which was never committed here, hence the error at the end.
    auto data = n.state->bft_data_for(Height(1));
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_TRUE(n.state->evidence.empty());
    EXPECT_EQ(n.state->bft_data_for(Height(2)).error().message(), "no commit certificate stored for 1");
}

TEST(AppVerifyBftData, HeightOneAndMissingParent) {
    Harness hs;
    AppNode n(hs.g, 0);
    Block b;
    EXPECT_EQ(n.state->verify_bft_data(Height(1), b).error().message(), "block carries no BFT data");
    b.bft.emplace();
    EXPECT_TRUE(n.state->verify_bft_data(Height(1), b));
    // Height 1 follows genesis, which nobody voted on, so it may not list signers. At height 5
    // signers are allowed in principle, and the same block fails on its absent parent instead.
    b.bft->last_commit_signers.push_back({});
    EXPECT_EQ(n.state->verify_bft_data(Height(1), b).error().message(), "height 1 carries a last commit");
    EXPECT_EQ(n.state->verify_bft_data(Height(5), b).error().message(), "parent 4 not found");
}

TEST(AppSyncedBuilder, ByRound) {
    Harness hs;
    AppNode n(hs.g, 0);
    Block b;
    // The nonce is read as the round in which the block was built, and the certificate's round
    // must not be lower. Equal rounds give the address passed in, and the nil round counts as -1,
    // which is below any real one.
    b.header.nonce = 2;
    const Address given = n.state->address;
    EXPECT_EQ(*n.state->synced_builder(Height(1), Round::some(2), given, b), given);
    EXPECT_EQ(n.state->synced_builder(Height(1), Round::some(1), given, b).error().message(),
              "block built in round 2, after its certificate round 1");
    EXPECT_EQ(n.state->synced_builder(Height(1), Round::nil(), given, b).error().message(),
              "block built in round 2, after its certificate round -1");
    // Built in round 0 but decided in round 2, so the block was proposed again later. Its builder
    // is the proposer of round 0, not the address that came with the value.
    b.header.nonce = 0;
    EXPECT_EQ(*n.state->synced_builder(Height(1), Round::some(2), given, b),
              TessarilContext{}.select_proposer(*n.state->validator_set(Height(1)), Height(1), Round::some(0)).address);
}

}  // namespace

namespace {

using namespace bft_test;
using namespace std::chrono_literals;

// Polls about once a millisecond and checks the condition before the time, so one that already
// holds passes at once. done() is not called again after its first true, which matters when it
// takes a value out of a port.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs the real run_loop on worker threads while the test thread submits transactions, sends
// messages and polls for the result.
struct Loop {
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
    GenesisConfig g = genesis();
    TestChannels ch = TestChannels::make();
    AppNode n{g, 0};
    std::optional<rt::oneshot::Receiver<Next>> next;

    /// A start pending until `deadline` from now.
    void pend(rt::Duration deadline) {
        auto [tx, rx] = rt::oneshot::channel<Next>();
        // The state is written here without a lock, so pend() has to be called before start(),
        // after which the loop works on the same state from another thread.
        n.state->pending_start.emplace(PendingStart{std::move(tx), rt::Clock::now() + deadline});
        next.emplace(std::move(rx));
    }
    rt::JoinHandle<Report> start() { return runtime.spawn(run_loop(*n.state, ch.channels)); }
    // Needs an earlier pend(), since next is empty without it. A successful try_recv takes the
    // value away, so this returns true once only.
    bool answered() {
        auto r = next->try_recv();
        if (!r) return false;
        EXPECT_EQ(std::get<Next::Start>(r->next).height, Height(1));
        return true;
    }
    // Members are destroyed in reverse order, so n and ch would go before runtime. The loop works
    // on both, so the runtime is shut down first, while they still exist.
    ~Loop() { runtime.shutdown(); }
};

TEST(AppLoop, APendingStartFiresAtItsDeadline) {
    Loop l;
    // No message and no transaction arrives in this test, so the deadline alone can bring the
    // answer.
    l.pend(300ms);
    const auto began = std::chrono::steady_clock::now();
    auto job = l.start();
    ASSERT_TRUE(eventually([&] { return l.answered(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
}

TEST(AppLoop, AReadyTransactionStartsItEarly) {
    Loop l;
    // An hour is far beyond the 5 seconds that eventually() waits, so an answer in time can come
    // only from the transaction.
    l.pend(1h);
    auto job = l.start();
    // Gives the loop time to be waiting already, so the transaction has to wake it. The next test
    // covers the opposite order.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(l.n.chain().submit_transaction(ts::transfer(alice(), 0, staker(0).address, 1)));
    ASSERT_TRUE(eventually([&] { return l.answered(); }));
}

TEST(AppLoop, AStoredWorkSignalStartsTheNextPendingAtOnce) {
    Loop l;
    // The transaction comes before the loop runs and before a start is pending. Its signal must be
    // kept until then, or the start would sit out its hour.
    ASSERT_TRUE(l.n.chain().submit_transaction(ts::transfer(alice(), 0, staker(0).address, 1)));
    l.pend(1h);
    auto job = l.start();
    ASSERT_TRUE(eventually([&] { return l.answered(); }));
}

TEST(AppLoop, WithoutAPendingStartOnlyMessagesCount) {
    Loop l;
    auto job = l.start();
    // With no start pending there is nothing for this signal to trigger. The request sent
    // afterwards must still be answered, which shows that the loop neither ended nor got stuck on
    // it.
    ASSERT_TRUE(l.n.chain().submit_transaction(ts::transfer(alice(), 0, staker(0).address, 1)));
    using H = Height;
    auto [tx, rx] = rt::oneshot::channel<H>();
    ASSERT_TRUE(l.ch.app_tx.try_send(AppMsg{AppMsg::GetHistoryMinHeight{std::move(tx)}}));
    // Kept outside the lambda because the port gives its value once, while the lambda may run many
    // times.
    std::optional<H> got;
    ASSERT_TRUE(eventually([&] {
        if (auto r = rx.try_recv()) got = *r;
        return got.has_value();
    }));
    EXPECT_EQ(*got, Height(1));
}

TEST(AppLoop, EndsWithTheHandlersErrorOrAClosedChannel) {
    {
        Loop l;
        // Two failures are preset, so the single Finalized below is the third and ends the loop
        // without going through the restarts.
        l.n.state->failed_commits = 2;
        auto job = l.start();
        auto [tx, rx] = rt::oneshot::channel<Next>();
        ValueId unknown;
        ASSERT_TRUE(l.ch.app_tx.try_send(
            AppMsg{AppMsg::Finalized{certificate(Height(1), Round::some(0), unknown, {0}), {}, {}, std::move(tx)}}));
        // The loop's coroutine returns a Report when it ends, and wait() hands it over. The outer
        // check is that the task itself finished properly.
        auto end = job.wait();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->message(),
                  fmt::format("giving up on height 1 after 3 failed commits: no proposal with id {} at 1", unknown));
    }
    {
        Loop l;
        auto job = l.start();
        { auto gone = std::move(l.ch.app_tx); }
        // The sender was moved into a local that died at its closing brace, which closed the
        // channel. run_loop must then end with a report of its own and not wait for messages that
        // cannot come.
        auto end = job.wait();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->message(), "Consensus channel closed unexpectedly");
    }
}

}  // namespace

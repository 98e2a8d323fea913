// A test engine drives four applications through their Connectors, each on
// its own chain from one genesis: proposals streamed and relayed shuffled,
// duplicated and partly lost; precommits of random signer sets above 2/3
// signed into certificates; silent proposers; a node that catches up from
// another's decided values; an injected double sign that a later proposer
// includes and the chains tombstone; and a node dropped and rebuilt from its
// directory. After every height all chains agree.
//
// TESSARIL_SIM_HEIGHTS raises the heights per seed (default 20).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "app_support.hpp"
#include "tessaril/app_channel/connector.hpp"
#include "tessaril/consensus/stake.hpp"
#include "tessaril/testing/scratch_dir.hpp"

namespace {

using namespace bft_test;
namespace ac = qor_rarodadezuva_app_channel;
namespace actor = tessaril::actor;
using Host = qor_rarodadezuva_engine::host::HostMsg<Ctx>;
using tessaril_storage::db::Database;
using Evidence = cc::effect::Evidence<Ctx>;

// An unset variable and an empty one both give 20; otherwise strtoull reads the leading decimal
// digits.
std::size_t heights_per_seed() {
    if (const char* e = std::getenv("TESSARIL_SIM_HEIGHTS"); e && *e) return std::strtoull(e, nullptr, 10);
    return 20;
}

/// One validator's node: a database in its own directory, the chain over it,
/// the application state, its loop and its Connector.
struct SimNode {
    explicit SimNode(std::size_t w) : who(w) {}
    std::size_t who;
    tessaril::testing::ScratchDir dir{"bft-sim"};
    // The members below can be emptied and filled again, so close() and open() rebuild the node in
    // place while dir, and with it the data on disk, stays.
    std::optional<Database> db;
    std::unique_ptr<Chain> chain;
    std::unique_ptr<State> state;
    std::optional<TestChannels> ch;
    actor::ActorRef<Host> host;
    rt::JoinHandle<Report> loop;
    // Set last in open() and cleared last in close(), so that ~Sim closes just the nodes that are
    // still up.
    bool running = false;

    /// Opens (or reopens) the node from its directory and starts it.
    void open(rt::Runtime& runtime, const GenesisConfig& g, const std::shared_ptr<std::uint64_t>& clock) {
        auto opened = Database::open(dir.path() / "db", Database::Options{.sync_commits = false});
        TESSARIL_CHECK(opened.has_value());
        db.emplace(std::move(*opened));
        const tessaril_storage::state::StateDb st(*db);
        const tessaril_storage::blockstore::BlockStore blocks(*db);
        // Genesis is written only when the directory holds no head block; a reopened node goes on
        // from the chain it already has.
        if (!*blocks.head_hash()) TESSARIL_CHECK(g.initialize(st, blocks).has_value());
        auto pool = std::make_shared<tessaril_mempool::Mempool>(tessaril_consensus::chain::account_source(st));
        chain =
            std::make_unique<Chain>(st, blocks, pool, tessaril_consensus::validator::ValidatorSet{}, g.bft->staking);
        // The chain is built with an empty validator set. The real one is computed from the stored
        // state, so it also fits a node that comes back at a later height, and it must be in place
        // before the loop starts.
        chain->set_validators(*tessaril_consensus::chain::compute_validator_set(st));
        state = std::make_unique<State>(*chain, g, validator_key(who), std::chrono::seconds(0), target_time_of(0));
        // The lambda holds a copy of the shared pointer, so all nodes read one counter and time
        // moves only when run_height() adds to it.
        state->clock = [clock] { return *clock; };
        state->restart_pause = std::chrono::milliseconds(1);
        ch.emplace(TestChannels::make(msgs::NETWORK_MSGS_CAPACITY));
        auto spawned = runtime.block_on(ac::connector::Connector<Ctx>::spawn(runtime.handle(), ch->app_tx));
        host = std::move(spawned).value()->ref;
        { auto moved = std::move(ch->app_tx); }  // the connector holds the only sender
        loop = runtime.spawn(run_loop(*state, ch->channels));
        running = true;
    }
    /// Stops the connector, waits for the loop to end, closes everything.
    void close() {
        // Stopping the connector drops the last sender, which closes the channel and makes
        // run_loop() return the report checked below. Were another sender still alive, the loop
        // would go on waiting for messages and wait() would block.
        host.stop();
        auto end = loop.wait();
        TESSARIL_CHECK(end.has_value());
        EXPECT_EQ(end->message(), "Consensus channel closed unexpectedly");
        // Released in dependency order: the state was built from the chain, and the chain from the
        // database.
        state.reset();
        ch.reset();
        chain.reset();
        db.reset();
        running = false;
    }
};

// Holds the four nodes and plays the engine for them: it sends the host messages, carries parts
// from node to node and signs the certificates. Random choices all draw from the one rng, so
// adding or moving a draw changes what happens in the rest of that seed's run.
struct Sim {
    explicit Sim(std::uint64_t seed) : rng(seed) {
        // Must exist before the nodes open, because each state's clock captures it.
        clock = std::make_shared<std::uint64_t>(T0 + 1);
        for (std::size_t i = 0; i < 4; ++i) nodes.push_back(std::make_unique<SimNode>(i));
        for (auto& n : nodes) n->open(runtime, g, clock);
    }
    ~Sim() {
        // The nodes close first, since close() waits for a task that runs on this runtime.
        for (auto& n : nodes)
            if (n->running) n->close();
        runtime.shutdown();
    }

    // Declared first and so destroyed last, after the nodes whose actor refs and join handles came
    // from it.
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
    GenesisConfig g = genesis();
    std::mt19937_64 rng;
    std::shared_ptr<std::uint64_t> clock;
    std::vector<std::unique_ptr<SimNode>> nodes;
    // One counter serves all four nodes, because each transfer is submitted to all of them with
    // the same nonce.
    std::uint64_t alice_nonce = 0;
    // Totals over the whole run. double_signs is also a switch: once it is 1, run_height() injects
    // no further double sign.
    std::size_t double_signs = 0, syncs = 0, rebuilds = 0, silent = 0, restreams = 0, included_evidence = 0;

    // Draws from [0, 1), so chance(0.2) holds about one time in five and chance(0) does not hold
    // at all.
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

    // Sends one request and blocks for its answer. The caller's make gets the reply port and
    // builds the message around it. recv() returns a result in two layers, and an empty one at
    // either layer becomes nullopt, which the caller has to judge: for a proposal part it is
    // ordinary, for most other requests a failure.
    template <class R, class Make>
    std::optional<R> call(SimNode& n, Make make) {
        auto [tx, rx] = rt::oneshot::channel<R>();
        Host msg{make(std::move(tx))};
        EXPECT_TRUE(n.host.send(std::move(msg)));
        auto got = runtime.block_on(rx.recv());
        if (!got || !*got) return std::nullopt;
        return std::move(**got);
    }
    /// The n stream messages of one proposal the node hands its network.
    std::vector<streaming::StreamMessage> take_stream(SimNode& n) {
        std::vector<streaming::StreamMessage> out;
        // Blocks until the node publishes something, so call this only after a GetValue or
        // RestreamProposal that makes it stream. The end marker is returned as the last element,
        // since the receiving nodes need it too.
        for (;;) {
            auto m = runtime.block_on(n.ch->network_rx.recv());
            EXPECT_TRUE(m && *m);
            if (!m || !*m) return out;
            out.push_back(std::get<0>(std::move(**m).msg).part);
            if (!out.back().content.as_data()) return out;  // the end marker
        }
    }
    // Hands over one message as if peer `from` had sent it. nullopt means that this message
    // brought no value, so callers go through the whole stream and keep the last value they got.
    std::optional<ProposedValue> deliver(SimNode& n, const streaming::StreamMessage& m, std::uint8_t from) {
        using R = cc::ProposedValue<Ctx>;
        auto peer = peer_id(from);
        return call<R>(n, [&](actor::ReplyPort<R> p) { return Host::ReceivedProposalPart{peer, m, std::move(p)}; });
    }
    // Two header bytes and 32 copies of n, 34 bytes in all, so a different n gives a different
    // peer.
    static qor_rarodadezuva_peer::PeerId peer_id(std::uint8_t n) {
        Bytes b{0x12, 0x20};
        b.resize(34, n);
        return *qor_rarodadezuva_peer::PeerId::from_bytes(b);
    }

    /// A signer subset of `set` with more than 2/3 of its power.
    std::vector<std::size_t> signers(const ValidatorSet& set) {
        // Each validator is drawn with probability 0.8, and the draw is repeated until the power
        // suffices. With four validators of power 1, three signers pass because 9 > 8, while two
        // fail because 6 is not above 8.
        for (;;) {
            std::vector<std::size_t> who;
            std::uint64_t power = 0;
            for (const auto& v : set.validators())
                if (chance(0.8)) {
                    // Collects node indexes, not positions in the set, whose order may differ.
                    who.push_back(index_of(v.address));
                    power += v.voting_power;
                }
            // Multiplied in 128 bits, so that tripling a large 64-bit power cannot wrap. The
            // comparison is strict: exactly 2/3 is drawn again.
            if (3 * static_cast<unsigned __int128>(power) >
                2 * static_cast<unsigned __int128>(set.total_voting_power()))
                return who;
        }
    }

    // Asks every node which height it would start at and with which parameters. The answers come
    // in node order, so element i belongs to nodes[i].
    std::vector<std::pair<Height, HeightParams>> ready() {
        using R = std::pair<Height, HeightParams>;
        std::vector<R> out;
        for (auto& n : nodes) {
            auto got = call<R>(*n, [](actor::ReplyPort<R> p) { return Host::ConsensusReady{std::move(p)}; });
            EXPECT_TRUE(got);
            out.push_back(std::move(*got));
        }
        return out;
    }

    // Cleared by the pool test, which submits its own transactions from the same account.
    bool transfers = true;
    // Added up in check() from node 0's head block, once per height.
    std::size_t included_txs = 0;

    void submit_transfers() {
        if (!transfers) return;
        // Zero to two transfers per height. Each goes to every pool, so that whichever node
        // proposes can include it.
        const int k = static_cast<int>(rng() % 3);
        for (int i = 0; i < k; ++i) {
            auto tx = ts::transfer(alice(), alice_nonce++, staker(rng() % 4).address, 1 + rng() % 1000);
            for (auto& n : nodes) EXPECT_TRUE(n->chain->submit_transaction(tx));
        }
    }

    /// Runs one height from its parameters to every node's Next::Start.
    HeightParams run_height(Height h, HeightParams params) {
        submit_transfers();
        // Proposer choice, signers and the double-sign condition all use this height's set; a
        // changed set arrives with the parameters for the next height.
        const ValidatorSet set = params.validator_set;
        // 4 is no node's index and means that nobody falls behind. The pick can also hit the
        // proposer, which then finalizes last like any other node left behind.
        const std::size_t behind = chance(0.15) ? rng() % 4 : 4;  // gets no parts; synced afterwards
        std::uint32_t round = 0;
        Value decided;
        Address proposer;
        // Each pass is one round. A silent round goes on to the next, and a streamed proposal
        // leaves the loop with `round` still at the deciding round.
        for (;; ++round) {
            const Round r = Round::some(round);
            proposer = TessarilContext{}.select_proposer(set, h, r).address;
            const std::size_t p = index_of(proposer);
            // All nodes hear of the round, including the one that gets no parts and including
            // rounds that then stay silent. Only the selected node gets the Proposer role.
            for (auto& n : nodes) {
                using R = std::vector<ProposedValue>;
                const cc::Role role = n->who == p ? cc::Role::Proposer : cc::Role::Validator;
                auto values = call<R>(*n, [&](actor::ReplyPort<R> port) {
                    return Host::StartedRound{h, r, proposer, role, std::move(port)};
                });
                EXPECT_TRUE(values);
            }
            // Only rounds 0 to 2 can be silent, so a height is decided in round 3 at the latest.
            if (round < 3 && chance(0.1)) {  // a silent proposer: the round times out
                ++silent;
                continue;
            }
            using V = cc::LocallyProposedValue<Ctx>;
            // The value built here is the reference for the rest of the height: the other nodes'
            // results, the certificate and the sync are all held against it.
            auto value = call<V>(*nodes[p], [&](actor::ReplyPort<V> port) {
                return Host::GetValue{h, r, std::chrono::seconds(3), std::move(port)};
            });
            EXPECT_TRUE(value);
            // The EXPECT above has already recorded the failure, and run() stops on it, so the
            // returned parameters are not used for another height.
            if (!value) return params;
            decided = value->value;
            {
                // The signed proposal carries the whole value too.
                const Proposal proposal{h, r, decided, Round::nil(), proposer};
                // A default signature is enough, as only the encoded size is measured.
                const codec::proto::SignedConsensusMsg signed_msg{ct::SignedProposal<Ctx>{proposal, ed::Signature{}}};
                EXPECT_LE(codec::proto::ProtobufCodec{}.encode(signed_msg)->size(), PUBSUB_MESSAGE_LIMIT);
            }
            auto stream = take_stream(*nodes[p]);
            // Three messages with content and the end marker at which take_stream() stops.
            EXPECT_EQ(stream.size(), 4u);
            for (const auto& m : stream) {
                auto bytes = codec::proto::ProtobufCodec{}.encode(m);
                EXPECT_LE(bytes->size(), PUBSUB_MESSAGE_LIMIT) << "a stream message past the pub/sub limit";
            }
            // Relay shuffled, duplicated and with losses; a node that misses
            // a part gets the stream again when the proposer restreams it.
            std::vector<std::size_t> missing;
            for (auto& n : nodes) {
                // The proposer has the value from building it, and the node left behind must get
                // it by sync alone.
                if (n->who == p || n->who == behind) continue;
                // Extra copies are appended before the shuffle, so a node sees four to eight
                // messages and the end marker may come ahead of the content.
                std::vector<streaming::StreamMessage> copy = stream;
                for (const auto& m : stream)
                    if (chance(0.2)) copy.push_back(m);
                std::shuffle(copy.begin(), copy.end(), rng);
                bool lost = false;
                std::optional<ProposedValue> got;
                for (const auto& m : copy) {
                    // Loss is drawn per copy, so a dropped message can still get through as its
                    // duplicate. `lost` therefore only allows for a missing value; it does not
                    // prove one.
                    if (chance(0.05)) {
                        lost = true;
                        continue;
                    }
                    // The whole stream, and the restream below, comes from one peer: proposer 0
                    // sends as peer 1.
                    if (auto v = deliver(*n, m, static_cast<std::uint8_t>(p + 1))) got = v;
                }
                if (got) {
                    EXPECT_EQ(got->validity, ct::Validity::Valid) << "height " << h.as_u64();
                    EXPECT_EQ(got->value.id(), decided.id());
                } else {
                    // With nothing lost, every message arrived at least once, and then the node
                    // must have produced a value.
                    EXPECT_TRUE(lost);
                    missing.push_back(n->who);
                }
            }
            if (!missing.empty()) {
                ++restreams;
                // This message has no reply port, so it is sent directly and its effect is read
                // from the network channel.
                Host restream{Host::RestreamProposal{h, r, Round::nil(), proposer, decided.id()}};
                EXPECT_TRUE(nodes[p]->host.send(std::move(restream)));
                auto again = take_stream(*nodes[p]);
                // The second stream must equal the first message for message; parts that already
                // got through are then seen again as plain duplicates.
                EXPECT_EQ(again, stream);
                // This time nothing is dropped or reordered, so each of these nodes has to end up
                // with a valid value.
                for (auto who : missing) {
                    std::optional<ProposedValue> got;
                    for (const auto& m : again)
                        if (auto v = deliver(*nodes[who], m, static_cast<std::uint8_t>(p + 1))) got = v;
                    EXPECT_TRUE(got && got->validity == ct::Validity::Valid);
                }
            }
            break;
        }
        const Round r = Round::some(round);
        // Every node finalizes with this same certificate, which lets check() compare the stored
        // bytes against a single encoding.
        const CommitCertificate cert = certificate(h, r, decided.id(), signers(set));

        // Now and then a validator of the certificate also precommitted
        // another value in the same round; the engine reports the pair.
        Evidence evidence;
        // At most one double sign per run, and only while the set still has all four validators.
        // The test's final count of one tombstoned validator rests on this.
        if (double_signs == 0 && h.as_u64() >= 4 && chance(0.2) && set.count() == 4) {
            const auto& sig = cert.commit_signatures.front();
            const std::size_t w = index_of(sig.address);
            ValueId other;
            other.bytes.fill(0xEE);
            const auto key = validator_key(w);
            // The two votes agree in type, height, round and address and differ only in the value
            // id, which is what makes them a conflicting pair. Both are signed with the
            // validator's own key, so each is valid taken alone.
            const Vote real{VoteType::Precommit, h, r, NilOrVal<ValueId>::val(decided.id()), sig.address, std::nullopt};
            const Vote fake{VoteType::Precommit, h, r, NilOrVal<ValueId>::val(other), sig.address, std::nullopt};
            evidence.votes.add({real, key.sign(real.to_sign_bytes())}, {fake, key.sign(fake.to_sign_bytes())});
            ++double_signs;
        }

        // Filled by the first node that finalizes; the validator set of each later node must match
        // it.
        std::optional<HeightParams> next_params;
        // Decided comes first and Finalized second, with the same certificate. Only Finalized
        // carries the evidence, and its answer says how to go on.
        const auto finalize = [&](SimNode& n) {
            auto ack = call<std::monostate>(n, [&](actor::ReplyPort<std::monostate> port) {
                return Host::Decided{cert, {}, std::move(port)};
            });
            EXPECT_TRUE(ack);
            auto next = call<Next>(n, [&](actor::ReplyPort<Next> port) {
                return Host::Finalized{cert, {}, evidence, std::move(port)};
            });
            EXPECT_TRUE(next) << "height " << h.as_u64() << " node " << n.who;
            if (!next) return;
            EXPECT_TRUE(std::holds_alternative<Next::Start>(next->next));
            // EXPECT does not leave the function, so this return keeps std::get from throwing on
            // another alternative.
            if (!std::holds_alternative<Next::Start>(next->next)) return;
            auto& start = std::get<Next::Start>(next->next);
            EXPECT_EQ(start.height, h.increment());
            if (next_params) {
                EXPECT_EQ(start.params.validator_set.validators(), next_params->validator_set.validators());
            } else {
                next_params = start.params;
            }
        };
        // The node left behind has no value to commit yet, and its sync source must have finalized
        // before it can serve the height.
        for (auto& n : nodes)
            if (n->who != behind) finalize(*n);
        if (behind < 4) {
            ++syncs;
            // Adds 1 to 3 modulo 4 and so cannot pick the node itself: for node 2 the source is 3,
            // 0 or 1.
            const std::size_t source = (behind + 1 + rng() % 3) % 4;
            using D = std::vector<RawDecidedValue>;
            auto served = call<D>(*nodes[source], [&](actor::ReplyPort<D> port) {
                // Both ends of the range are included, so h to h asks for exactly one value.
                return Host::GetDecidedValues{h, h, std::move(port)};
            });
            EXPECT_TRUE(served && served->size() == 1u);
            if (served && served->size() == 1u) {
                using S = std::optional<ProposedValue>;
                const auto& raw = (*served)[0];
                EXPECT_EQ(raw.certificate, cert);
                // The node gets the value's bytes, round and proposer here and must find the value
                // valid. The certificate as a whole reaches it only with the Decided message in
                // finalize().
                auto synced = call<S>(*nodes[behind], [&](actor::ReplyPort<S> port) {
                    return Host::ProcessSyncedValue{h, raw.certificate.round, proposer, raw.value_bytes,
                                                    std::move(port)};
                });
                EXPECT_TRUE(synced && *synced && (**synced).validity == ct::Validity::Valid);
            }
            finalize(*nodes[behind]);
        }
        // Needs all four nodes at height h, so it runs after the sync. The clock moves on only
        // afterwards.
        check(h, cert);
        *clock += 1 + rng() % 2;
        // next_params is empty only if no node answered with Next::Start, and that has already
        // been recorded as a failure.
        return next_params ? *next_params : params;
    }

    /// Equal heads and certificates; the last commit verifies with sorted
    /// signers; no proposal records at or below the committed height.
    void check(Height h, const CommitCertificate& cert) {
        const auto expected = codec::proto::write_commit_certificate(cert);
        for (auto& n : nodes) {
            EXPECT_EQ(*n->chain->head_number(), h.as_u64()) << "node " << n->who;
            EXPECT_EQ(**n->chain->commit_certificate(h.as_u64()), expected);
            EXPECT_EQ(n->chain->head_block()->header.hash(), nodes[0]->chain->head_block()->header.hash());
            for (const std::uint8_t prefix : {store::UNDECIDED_PREFIX, store::PARTS_PREFIX}) {
                const std::array<std::uint8_t, 1> pre{prefix};
                const auto records = n->db->iter_prefix(store::CF, pre);
                // ASSERT leaves only check(); run() notices the failure after the height.
                ASSERT_TRUE(records);
                for (const auto& e : *records) {
                    std::uint64_t at = 0;
                    // The height follows the prefix byte as eight big-endian bytes, so a key with
                    // 01 02 at the end of that field gives 0x0102, or 258.
                    for (std::size_t i = 1; i <= 8; ++i) at = (at << 8) | e.key[i];
                    EXPECT_GT(at, h.as_u64()) << "a record left at or below the committed height";
                }
            }
        }
        // The head hashes were just compared, so node 0's block speaks for all four.
        const Block head = *nodes[0]->chain->head_block();
        EXPECT_TRUE(head.bft);
        if (head.bft) {
            included_evidence += head.bft->evidence.size();
            included_txs += head.transactions.size();
            EXPECT_TRUE(std::is_sorted(head.bft->last_commit_signers.begin(), head.bft->last_commit_signers.end()));
            // The parent of block 1 is genesis, which no validator signed, so there is no commit
            // to verify.
            if (h.as_u64() > 1) {
                const Block parent = **nodes[0]->chain->blocks().get_block_by_number(h.as_u64() - 1);
                // The commit in block h is for its parent, so it is checked against the set of
                // height h - 1, which may differ from the current one.
                auto set = nodes[0]->state->validator_set(Height(h.as_u64() - 1));
                std::optional<ValidatorSet> given(std::move(*set));
                auto verified = bft_data::verify_last_commit(*head.bft, h.as_u64() - 1, parent.header.hash(), given);
                EXPECT_TRUE(verified) << (verified ? "" : verified.error().message());
            }
        }
    }

    void run(std::size_t heights) {
        auto starts = ready();
        for (const auto& s : starts) ASSERT_EQ(s.first, Height(1));
        HeightParams params = starts[0].second;
        // Falls between 2 and heights - 1: with 20 heights, between 2 and 19. At least one height
        // therefore runs after the rebuild and shows that the node still takes part.
        const std::size_t rebuild_at = 2 + rng() % (heights - 2);
        for (std::uint64_t hv = 1; hv <= heights; ++hv) {
            params = run_height(Height(hv), params);
            // Failed EXPECTs in the helpers do not stop the run; without this, one broken height
            // would fail all the later ones too.
            if (::testing::Test::HasFailure()) return;
            if (hv == rebuild_at) {
                // A node stops and comes back from its directory.
                ++rebuilds;
                auto& n = *nodes[rng() % 4];
                n.close();
                n.open(runtime, g, clock);
                using R = std::pair<Height, HeightParams>;
                // The rebuilt node has a new loop and must name the next height from its directory
                // alone. The parameters in its answer are not used; the run goes on with those
                // from run_height().
                auto again = call<R>(n, [](actor::ReplyPort<R> p) { return Host::ConsensusReady{std::move(p)}; });
                ASSERT_TRUE(again);
                EXPECT_EQ(again->first, Height(hv + 1));
            }
        }
    }
};

class BftSim : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(BftSim, FourApplicationsAgreeOverEveryHeight) {
    Sim sim(GetParam());
    const std::size_t heights = heights_per_seed();
    sim.run(heights);
    // Also catches a run that stopped early.
    EXPECT_EQ(*sim.nodes[0]->chain->head_number(), heights);
    // Whether a double sign occurs is left to chance, so some seeds may skip this part.
    if (sim.double_signs > 0) {
        // All four nodes were handed the same evidence, yet it may enter the chain only once.
        EXPECT_EQ(sim.included_evidence, 1u) << "the double sign reaches one block";
        std::size_t tombstoned = 0;
        const auto stakes = sim.nodes[0]->chain->state().all_stakes();
        ASSERT_TRUE(stakes);
        for (const auto& [who, info] : *stakes) tombstoned += info.tombstoned;
        EXPECT_EQ(tombstoned, 1u);
    }
    std::printf("seed %llu: %zu heights, %zu silent, %zu restreams, %zu synced, %zu double signs, %zu rebuilt\n",
                static_cast<unsigned long long>(GetParam()), heights, sim.silent, sim.restreams, sim.syncs,
                sim.double_signs, sim.rebuilds);
}

// The largest transactions per gas the pool admits (122,880 zero bytes of
// calldata): every proposal's messages stay under the pub/sub limit and the
// whole pool is included within a few heights.
TEST(BftSimPool, FiftyEightLargestTransactionsAllArrive) {
    Sim sim(7);
    // Random transfers would start at Alice's nonce 0 and clash with the nonces 0 to 57 used
    // below.
    sim.transfers = false;
    for (std::uint64_t n = 0; n < 58; ++n) {
        // The gas limit of 512,520 is 21,000 plus 4 for each of the 122,880 zero bytes.
        auto tx =
            ts::transfer(alice(), n, staker(0).address, 1, 512'520, Bytes(tessaril_mempool::MAX_TX_INPUT_BYTES, 0));
        for (auto& node : sim.nodes) ASSERT_TRUE(node->chain->submit_transaction(tx));
    }
    auto starts = sim.ready();
    HeightParams params = starts[0].second;
    std::uint64_t h = 1;
    // Drives the heights itself instead of calling run(), because the end depends on what was
    // included. The cap of 12 turns a lost transaction into a failed count instead of an endless
    // loop.
    for (; sim.included_txs < 58 && h <= 12; ++h) {
        params = sim.run_height(Height(h), params);
        ASSERT_FALSE(::testing::Test::HasFailure());
    }
    EXPECT_EQ(sim.included_txs, 58u);
    // h has already moved past the last height that ran: if everything is in by height 8, h is 9.
    EXPECT_LE(h - 1, 10u) << "heights taken";
    // Inclusion has to clear the pools of the nodes that did not propose as well.
    for (auto& node : sim.nodes) EXPECT_EQ(node->chain->mempool()->size(), 0u);
}

// The end of the range is exclusive, so the seeds are 0 to 19.
INSTANTIATE_TEST_SUITE_P(Seeds, BftSim, ::testing::Range<std::uint64_t>(0, 20));

}  // namespace

// The consensus actor's effect handler against doubles of the network, the
// host, the write-ahead log (which fails on command) and the actor itself:
// what each effect sends, how the core is resumed, what is logged, and the
// withholding of own signed messages the log does not durably hold.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "samples.hpp"
#include "tessaril/consensus_bft/signing.hpp"
#include "tessaril/engine/consensus/effects.hpp"
#include "tessaril/metrics/registry.hpp"

namespace {

using namespace engine_test;
namespace ec = qor_rarodadezuva_engine::consensus;
namespace eh = qor_rarodadezuva_engine::host;
namespace en = qor_rarodadezuva_engine::network;
namespace es = qor_rarodadezuva_engine::sync;
namespace ew = qor_rarodadezuva_engine::wal;
namespace eo = qor_rarodadezuva_engine::util::output_port;
namespace tm = qor_rarodadezuva_engine::util::timers;
namespace cc = qor_rarodadezuva_core_consensus;
namespace rt = tessaril::runtime;
namespace actor = tessaril::actor;
using Effect = cc::Effect<Ctx>;
using Resume = cc::Resume<Ctx>;
using CMsg = ec::Msg<Ctx>;
using Host = eh::HostMsg<Ctx>;
using namespace std::chrono_literals;

// Polls about once a millisecond until done() holds or the limit passes. It holds no lock while
// calling done(), so the condition must do its own locking, as the size() helpers do.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The deadline is looked at after done() has failed, so a condition that already holds
        // succeeds even with a limit of zero.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Keeps every message it gets.
template <class M>
struct Recorder final : actor::Actor<M> {
    // Shared between the test thread and the actor on the runtime. mu guards got, and the shared
    // pointer keeps the log readable whatever happens to the actor.
    struct Log {
        std::mutex mu;
        std::vector<M> got;
        // Takes mu itself, and std::mutex is not recursive: code that already holds mu must read
        // got.size() directly.
        std::size_t size() {
            std::lock_guard l(mu);
            return got.size();
        }
    };
    explicit Recorder(std::shared_ptr<Log> log) : log(std::move(log)) {}
    // Does all the work on this path. The message is moved into the log, so m is left in a
    // moved-from state.
    std::optional<tessaril::Result<void, actor::ActorError>> handle_now(const actor::ActorRef<M>&, M& m) override {
        std::lock_guard l(log->mu);
        log->got.push_back(std::move(m));
        return tessaril::Result<void, actor::ActorError>{};
    }
    // Drops its message without recording it, so the counts in the tests rest on messages going
    // through handle_now.
    rt::Task<tessaril::Result<void, actor::ActorError>> handle(actor::ActorRef<M>, M) override {
        co_return tessaril::Result<void, actor::ActorError>{};
    }
    std::shared_ptr<Log> log;
};

// A log that writes nothing and fails appends or flushes on command.
struct FakeWal final : actor::Actor<ew::Msg<Ctx>> {
    // The flags are atomic because the test flips them while the actor may be reading them. The
    // list of operations needs the mutex instead.
    struct Control {
        std::atomic<bool> fail_append{false};
        std::atomic<bool> fail_flush{false};
        std::mutex mu;
        std::vector<std::string> seen;
    };
    explicit FakeWal(std::shared_ptr<Control> c) : c(std::move(c)) {}
    // Notes the operation before sending the reply. Once an effect has its answer from the log,
    // the matching name is therefore already in seen, and a test can compare the list without
    // waiting.
    std::optional<tessaril::Result<void, actor::ActorError>> handle_now(const actor::ActorRef<ew::Msg<Ctx>>&,
                                                                        ew::Msg<Ctx>& m) override {
        using W = ew::Msg<Ctx>;
        // Held until the function returns, so the note and the reply form one step for anyone
        // reading seen under the same mutex.
        std::lock_guard l(c->mu);
        if (auto* a = std::get_if<W::Append>(&m.msg)) {
            // Noted even when the append is set to fail, so seen lists attempts, not successes.
            c->seen.push_back("Append");
            (void)std::move(a->reply).send(c->fail_append ? ew::Reply(ew::WalError{"disk full", std::nullopt}) : ew::Reply{});
        } else if (auto* f = std::get_if<W::Flush>(&m.msg)) {
            c->seen.push_back("Flush");
            (void)std::move(f->reply).send(c->fail_flush ? ew::Reply(ew::WalError{"fsync failed", std::nullopt}) : ew::Reply{});
        }
        // Messages other than Append and Flush are accepted without a note or a reply.
        return tessaril::Result<void, actor::ActorError>{};
    }
    rt::Task<tessaril::Result<void, actor::ActorError>> handle(actor::ActorRef<ew::Msg<Ctx>>, ew::Msg<Ctx>) override {
        co_return tessaril::Result<void, actor::ActorError>{};
    }
    std::shared_ptr<Control> c;
};

// A host that answers with values fixed by height and round, and notes
// the index of each request.
struct FakeHost final : actor::Actor<Host> {
    struct Log {
        std::mutex mu;
        std::vector<std::size_t> got;
        // Returns a copy made under the lock, so callers can index and iterate over it while the
        // actor goes on adding.
        std::vector<std::size_t> seen() {
            std::lock_guard l(mu);
            return got;
        }
    };
    explicit FakeHost(std::shared_ptr<Log> log = std::make_shared<Log>()) : log(std::move(log)) {}
    std::shared_ptr<Log> log;
    std::optional<tessaril::Result<void, actor::ActorError>> handle_now(const actor::ActorRef<Host>&, Host& m) override {
        {
            // The index goes in before the answer is sent, so an effect that has received its
            // answer can count on the request being listed. The inner scope releases the lock
            // before the reply goes out.
            std::lock_guard l(log->mu);
            log->got.push_back(m.msg.index());
        }
        // Request types without a branch below are noted by index and get no reply from here.
        std::visit(
            [](auto& v) {
                using V = std::decay_t<decltype(v)>;
                // Answers with two values that depend on the height alone, not on the round asked
                // for: height 4 gives the entries for (4, 0) and (4, 1), in that order.
                if constexpr (std::is_same_v<V, Host::StartedRound>) {
                    (void)std::move(v.reply).send({std::get<2>(value_entry(v.height.as_u64(), 0).entry),
                                                   std::get<2>(value_entry(v.height.as_u64(), 1).entry)});
                } else if constexpr (std::is_same_v<V, Host::GetValue>) {
                    (void)std::move(v.reply).send(cc::LocallyProposedValue<Ctx>{
                        v.height, v.round, Value{vid(1), SharedBytes(Bytes{'{', '}'})}});
                } else if constexpr (std::is_same_v<V, Host::Decided>) {
                    (void)std::move(v.reply).send(std::monostate{});
                } else if constexpr (std::is_same_v<V, Host::Finalized>) {
                    // The answer starts the height after the certificate's, with an empty
                    // validator set: a certificate for height 3 yields a start at height 4.
                    const auto h = v.certificate.height;
                    auto set = tessaril_bft::validator_set::Builder::make({}, 0);
                    (void)std::move(v.reply).send(eh::Next<Ctx>{eh::Next<Ctx>::Start{Height(h.as_u64() + 1), {set, {}, std::nullopt}}});
                } else if constexpr (std::is_same_v<V, Host::ExtendVote>) {
                    (void)std::move(v.reply).send(std::nullopt);
                } else if constexpr (std::is_same_v<V, Host::ProcessSyncedValue>) {
                    // The bytes are the value's id byte; none: undecodable.
                    if (v.value_bytes.empty())
                        (void)std::move(v.reply).send(std::nullopt);
                    else
                        (void)std::move(v.reply).send(cc::ProposedValue<Ctx>{
                            v.height, v.round, Round::nil(), v.proposer,
                            Value{vid(v.value_bytes.data()[0]), SharedBytes(Bytes{'{', '}'})}, ct::Validity::Valid});
                } else if constexpr (std::is_same_v<V, Host::VerifyVoteExtension>) {
                    (void)std::move(v.reply).send(tessaril::Result<void, cc::VoteExtensionError>{});
                }
            },
            m.msg);
        return tessaril::Result<void, actor::ActorError>{};
    }
    rt::Task<tessaril::Result<void, actor::ActorError>> handle(actor::ActorRef<Host>, Host) override {
        co_return tessaril::Result<void, actor::ActorError>{};
    }
};

// Fills the whole seed with one byte, so the same argument gives the same key pair in every run
// and different tests can rely on a stable address.
ed::PrivateKey key(std::uint8_t b) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(b);
    return ed::PrivateKey::from_seed(seed);
}

// Wires one handler environment. Declaration order matters: members are destroyed in reverse, so
// the runtime outlives the actors, port and timers built on it. The state keeps raw pointers to
// sibling members, so a fixture must stay where it was constructed.
struct Fixture {
    rt::Runtime runtime{rt::RuntimeOptions{2, 2}};
    ed::PrivateKey own_key = key(1);
    // Derived from own_key, which must therefore be declared before it. Votes carrying this
    // address count as the node's own.
    Address own = Address::from_public_key(own_key.public_key());
    // Each recorder gets a log that the fixture also holds, which lets tests inspect messages
    // without asking the actor for them.
    std::shared_ptr<Recorder<en::Msg<Ctx>>::Log> net = std::make_shared<Recorder<en::Msg<Ctx>>::Log>();
    std::shared_ptr<Recorder<CMsg>::Log> mine = std::make_shared<Recorder<CMsg>::Log>();
    std::shared_ptr<Recorder<es::Msg<Ctx>>::Log> synced = std::make_shared<Recorder<es::Msg<Ctx>>::Log>();
    std::shared_ptr<FakeWal::Control> wal = std::make_shared<FakeWal::Control>();
    std::shared_ptr<FakeHost::Log> host = std::make_shared<FakeHost::Log>();
    // Optional because an actor can be spawned only once the runtime is up; the constructor fills
    // all five.
    std::optional<actor::Spawned<en::Msg<Ctx>>> net_actor;
    std::optional<actor::Spawned<CMsg>> my_actor;
    std::optional<actor::Spawned<es::Msg<Ctx>>> sync_actor;
    std::optional<actor::Spawned<ew::Msg<Ctx>>> wal_actor;
    std::optional<actor::Spawned<Host>> host_actor;
    ec::EffectPorts<Ctx> ports;
    ec::OwnRecord<Ctx> record;
    ec::Durability<Ctx> durability;
    // Must precede timers, which takes this port in its initializer.
    eo::OutputPortRef<tm::TimeoutElapsed<ct::Timeout>> timer_port = eo::make_port<tm::TimeoutElapsed<ct::Timeout>>(runtime.handle(), 32);
    tm::TimerScheduler<ct::Timeout> timers{runtime.handle(), timer_port};
    ec::EffectState<Ctx> state;
    qor_rarodadezuva_metrics::SharedRegistry registry;

    template <class M, class A>
    actor::Spawned<M> spawn(std::unique_ptr<A> a) {
        // Waits for the spawn to finish. The two value() calls peel two layers: the outcome of
        // block_on, then that of the spawn itself.
        return std::move(runtime.block_on(actor::spawn(runtime.handle(), std::move(a)))).value().value();
    }

    Fixture() {
        // The captured log is shared across fixtures, so lines left by an earlier one would
        // otherwise satisfy a later check for a logged line.
        log_capture().clear();
        net_actor.emplace(spawn<en::Msg<Ctx>>(std::make_unique<Recorder<en::Msg<Ctx>>>(net)));
        my_actor.emplace(spawn<CMsg>(std::make_unique<Recorder<CMsg>>(mine)));
        sync_actor.emplace(spawn<es::Msg<Ctx>>(std::make_unique<Recorder<es::Msg<Ctx>>>(synced)));
        wal_actor.emplace(spawn<ew::Msg<Ctx>>(std::make_unique<FakeWal>(wal)));
        host_actor.emplace(spawn<Host>(std::make_unique<FakeHost>(host)));
        ports.address = own;
        ports.host = host_actor->ref;
        ports.network = net_actor->ref;
        ports.wal = wal_actor->ref;
        ports.sync_port = eo::make_port<es::Msg<Ctx>>(runtime.handle(), 16);
        // Value sync is reached through a port rather than an actor reference, so the recorder
        // subscribes with a pass-through mapping. This happens before any effect runs, so no
        // message goes out without a listener.
        ports.sync_port->subscribe(sync_actor->ref, [](es::Msg<Ctx> m) { return m; });
        ports.signer = std::make_shared<tessaril_bft::signing::Ed25519Signer>(own_key);
        ports.verifier = std::make_shared<tessaril_bft::signing::Ed25519Verifier>();
        ports.metrics = cc::Metrics::register_in(registry);
        ports.myself = my_actor->ref;
        // The signing record, the durability tracker and the state all have to be at the same
        // starting height. A test that moves on to another height moves the first two itself.
        record.start_height(Height(1));
        durability.moved_to(Height(1));
        // The defaults describe a running validator, the case in which the log is written. Tests
        // for replay or for a non-validator change one of these two fields.
        state.phase = ec::Phase::Running;
        state.is_validator = true;
        // A plain pointer into this fixture, like own and durability below; the state does not own
        // what it points to.
        state.timers = &timers;
        state.height = Height(1);
        state.own = &record;
        state.durability = &durability;
    }

    // Builds a new handler for each effect, so whatever must last between effects lives in ports
    // and state: armed timers, messages signed so far, a failed log. It returns once the effect is
    // done, but messages to other actors may still be on their way, which is why tests wait with
    // eventually().
    ec::EffectResult<Ctx> run(const Effect& e) {
        ec::EffectHandler<Ctx> handler(ports, state);
        return std::move(runtime.block_on(handler(e))).value();
    }
    std::vector<std::string> wal_seen() {
        std::lock_guard l(wal->mu);
        return wal->seen;
    }
    std::size_t published() { return net->size(); }
};

// A vote at height 1 from the fixture's own address. The value byte becomes the value id, and an
// absent value makes the vote nil.
Vote own_vote(const Fixture& f, std::uint32_t round, std::optional<std::uint8_t> value, VoteType t = VoteType::Prevote) {
    return Vote{t, Height(1), Round::some(round),
                value ? NilOrVal<ValueId>::val(vid(*value)) : NilOrVal<ValueId>::nil(), f.own, std::nullopt};
}

TEST(Effects, TimersFollowTheHeightsTimeouts) {
    Fixture f;
    // Round 4: propose 3 + 4 x 0.5 = 5 s, rebroadcast 5 + 4 x 1.5 = 11 s.
    EXPECT_EQ(ec::to_runtime(f.state.timeouts.duration_for(ct::Timeout::propose(Round::some(4)))), rt::Duration(5s));
    EXPECT_EQ(ec::to_runtime(f.state.timeouts.duration_for(ct::Timeout{ct::TimeoutKind::rebroadcast(), Round::some(4)})),
              rt::Duration(11s));
    const auto t = ct::Timeout::propose(Round::some(0));
    // make<N> selects the effect by its position in the variant, so the indices throughout these
    // tests depend on the order of the effect alternatives.
    EXPECT_EQ(f.run(Effect::make<2>(cc::effect::ScheduleTimeout{t}))->kind(), Resume::Kind::Continue);
    // A round 0 propose timeout lasts 3 s, far longer than the test needs, so the timer is still
    // armed here unless something cancels it.
    EXPECT_TRUE(f.timers.is_armed(t));
    EXPECT_TRUE(f.run(Effect::make<1>(cc::effect::CancelTimeout{t})));
    EXPECT_FALSE(f.timers.is_armed(t));
    (void)f.run(Effect::make<2>(cc::effect::ScheduleTimeout{t}));
    (void)f.run(Effect::make<2>(cc::effect::ScheduleTimeout{ct::Timeout::prevote(Round::some(0))}));
    // Two timers of different kinds are armed at this point, so cancelling just one of them would
    // leave a count of 1.
    EXPECT_TRUE(f.run(Effect::make<0>(cc::effect::CancelAllTimeouts{})));
    EXPECT_EQ(f.timers.armed_count(), 0u);
}

TEST(Effects, SigningRecordsOwnMessagesAndRefusesConflictingOnes) {
    Fixture f;
    // All the cases below share this fixture, so they are judged against this prevote for value 9
    // at round 0.
    auto first = f.run(Effect::make<14>(own_vote(f, 0, 9)));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->kind(), Resume::Kind::SignedVote);
    // The signature is real: the verifier accepts it.
    const auto& sv = std::get<4>(first->value);
    auto valid = f.run(Effect::make<16>(cc::effect::VerifySignature<Ctx>{SignedConsensusMsg::vote(sv), f.own_key.public_key()}));
    ASSERT_TRUE(valid);
    // Verification reports its verdict in the resume value. The effect succeeding does not by
    // itself mean the signature is good, so the flag is checked separately.
    EXPECT_TRUE(std::get<3>(valid->value));

    struct Case {
        const char* name;
        Vote vote;
        bool refused;
    };
    // A conflict needs the same vote type, height and round with different content. The precommit
    // for 8 passes although the prevote was for 9, and repeating the identical vote is allowed.
    const Case cases[] = {
        {"the same vote again", own_vote(f, 0, 9), false},
        {"a nil prevote in the same round", own_vote(f, 0, std::nullopt), true},
        {"another value", own_vote(f, 0, 8), true},
        {"a precommit", own_vote(f, 0, 8, VoteType::Precommit), false},
        {"the next round", own_vote(f, 1, std::nullopt), false},
    };
    // Order matters: every accepted vote is added to the same record before the next case runs.
    for (const auto& c : cases) {
        auto r = f.run(Effect::make<14>(c.vote));
        ASSERT_EQ(!r, c.refused) << c.name;
        if (c.refused) {
            EXPECT_EQ(r.error().text, "Refusing to sign a message conflicting with one signed at height 1 round 0") << c.name;
            // A refusal is an ordinary error that the node can carry on from, unlike the missing
            // signer tested further down.
            EXPECT_FALSE(r.error().internal_fault);
        }
    }
}

// Each row lists the exact log operations. A vote that the core logged needs one flush. A vote
// that is not logged costs a flush, an append and a second flush. A failing append ends the
// sequence before that second flush.
TEST(Effects, AnOwnVoteLeavesOnlyWhenTheLogHoldsItDurably) {
    struct Case {
        const char* name;
        bool fail_append;
        bool fail_flush;
        bool logged_first;
        bool leaves;
        std::vector<std::string> wal;
    };
    const Case cases[] = {
        {"logged by the core, flushed", false, false, true, true, {"Append", "Flush"}},
        {"not logged yet: appended and flushed here", false, false, false, true, {"Flush", "Append", "Flush"}},
        {"append fails", true, false, false, false, {"Flush", "Append"}},
        {"flush fails", false, true, true, false, {"Append", "Flush"}},
    };
    for (const auto& c : cases) {
        Fixture f;
        // Signing touches the log in none of the rows: the expected lists begin with the first
        // append or flush that follows.
        auto signed_vote = f.run(Effect::make<14>(own_vote(f, 0, 9)));
        ASSERT_TRUE(signed_vote) << c.name;
        const auto msg = SignedConsensusMsg::vote(std::get<4>(signed_vote->value));
        // Set before the optional logging step below, while the flush failure is set after it, so
        // in the last row the entry is appended normally and the failure strikes when the vote is
        // about to leave.
        f.wal->fail_append = c.fail_append;
        // Plays the core's own logging of the vote. It appends without flushing, which leaves the
        // flush to the publishing step.
        if (c.logged_first) (void)f.run(Effect::make<20>(cc::WalEntry<Ctx>{msg}));
        f.wal->fail_flush = c.fail_flush;
        auto r = f.run(Effect::make<4>(msg));
        EXPECT_EQ(bool(r), c.leaves) << c.name;
        if (!c.leaves) {
            EXPECT_EQ(r.error().text, "Withholding own signed message: write-ahead log not durable at height 1") << c.name;
        }
        // Can be compared at once, because the effect has waited for the log's replies by the time
        // run() returns.
        EXPECT_EQ(f.wal_seen(), c.wal) << c.name;
        if (c.leaves) {
            EXPECT_TRUE(eventually([&] { return f.published() == 1; })) << c.name;
        } else {
            // The absence of a message cannot be waited for, so a stray one is given 20 ms to show
            // up.
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(f.published(), 0u) << c.name;
            // Later own messages of the height stay withheld, even with a healthy log.
            f.wal->fail_append = false;
            f.wal->fail_flush = false;
            // Sends the same vote through the republish effect, which shows that the failure is
            // remembered by the durability tracker for the height and is not tied to one message
            // or one effect.
            EXPECT_FALSE(f.run(Effect::make<6>(std::get<4>(signed_vote->value)))) << c.name;
            // The next height votes again.
            f.record.start_height(Height(2));
            // Entering a new height is what clears the failure; a healthy log alone did not, as
            // the check above shows.
            f.durability.moved_to(Height(2));
            Vote next = own_vote(f, 0, 9);
            next.height = Height(2);
            auto sv2 = f.run(Effect::make<14>(next));
            ASSERT_TRUE(sv2);
            // This vote was never logged by the core, so publishing it appends and flushes it
            // first.
            EXPECT_TRUE(f.run(Effect::make<4>(SignedConsensusMsg::vote(std::get<4>(sv2->value))))) << c.name;
            // A count of exactly 1 also confirms that neither attempt at height 1 got out late.
            EXPECT_TRUE(eventually([&] { return f.published() == 1; })) << c.name;
        }
    }
}

TEST(Effects, TheLogIsLeftAloneWhileReplayingOrForANonValidator) {
    // The two conditions are tried one at a time: first a validator that is replaying, then a
    // running node that is not a validator. Either one is enough to skip the log.
    for (const bool recovering : {true, false}) {
        Fixture f;
        if (recovering) {
            f.state.phase = ec::Phase::Recovering;
        } else {
            f.state.is_validator = false;
        }
        EXPECT_TRUE(f.run(Effect::make<20>(vote_entry(1, 0, 3))));
        // For a running validator this effect flushes the log, so an empty list here shows the
        // flush being skipped while the effect still succeeds.
        EXPECT_TRUE(f.run(Effect::make<3>(cc::effect::StartRound<Ctx>{Height(1), Round::some(0), addr(3), cc::Role::Validator})));
        EXPECT_TRUE(f.wal_seen().empty()) << recovering;
    }
}

TEST(Effects, StartRoundForwardsTheHostsValuesInOrder) {
    Fixture f;
    // Subscribed before the effect runs, so that the event it publishes has a receiver.
    auto events = f.ports.tx_event.subscribe();
    EXPECT_TRUE(f.run(Effect::make<3>(cc::effect::StartRound<Ctx>{Height(4), Round::some(0), addr(3), cc::Role::Proposer})));
    // One flush and no append: starting a round makes earlier entries durable but adds none.
    EXPECT_EQ(f.wal_seen(), (std::vector<std::string>{"Flush"}));
    ASSERT_TRUE(eventually([&] { return f.mine->size() == 2; }));
    // Held while got is read directly. The size() calls in the wait above have released the lock
    // by now.
    std::lock_guard l(f.mine->mu);
    for (std::uint32_t i = 0; i < 2; ++i) {
        // Position i must hold the i-th value of the host's answer, so a forwarder that reordered
        // them would fail here.
        const auto& m = std::get<CMsg::ReceivedProposedValue>(f.mine->got[i].msg);
        EXPECT_EQ(m.value, std::get<2>(value_entry(4, i).entry));
        EXPECT_EQ(m.origin, cc::ValueOrigin::Consensus);
    }
    auto ev = events.try_recv();
    ASSERT_TRUE(ev);
    EXPECT_TRUE(std::holds_alternative<qor_rarodadezuva_engine::events::Event<Ctx>::StartedRound>(ev->event));
}

TEST(Effects, DecisionsWithoutSignaturesAndSigningWithoutASignerAreInternalFaults) {
    Fixture f;
    // The last field is the list of signatures, left empty; it is what turns both effects below
    // into faults.
    ct::CommitCertificate<Ctx> empty{Height(1), Round::some(0), vid(1), {}};
    auto decide = f.run(Effect::make<12>(cc::effect::Decide<Ctx>{empty, {}}));
    ASSERT_FALSE(decide);
    EXPECT_TRUE(decide.error().internal_fault);
    auto finalize = f.run(Effect::make<13>(cc::effect::Finalize<Ctx>{empty, {}, {}}));
    ASSERT_FALSE(finalize);
    EXPECT_TRUE(finalize.error().internal_fault);
    // Takes effect at the next run(), which builds its handler from ports again.
    f.ports.signer.reset();
    auto sign = f.run(Effect::make<14>(own_vote(f, 0, 9)));
    ASSERT_FALSE(sign);
    EXPECT_TRUE(sign.error().internal_fault);
    EXPECT_EQ(sign.error().text, "BUG: signing effect produced but no signer configured; this node should not be a validator");
    // Covers all three effects: each one stops before touching the log, whereas a decision with a
    // signature flushes it.
    EXPECT_TRUE(f.wal_seen().empty());
}

TEST(Effects, DecideAndFinalizeReachTheHostAndComeBackAsMessages) {
    Fixture f;
    // The same shape as the certificate in the previous test but with one signature, which is
    // enough for both effects to go ahead.
    ct::CommitCertificate<Ctx> cert{Height(3), Round::some(0), vid(1), {{f.own, sig(1)}}};
    EXPECT_TRUE(f.run(Effect::make<12>(cc::effect::Decide<Ctx>{cert, {}})));
    EXPECT_EQ(f.wal_seen(), (std::vector<std::string>{"Flush"}));
    EXPECT_TRUE(f.run(Effect::make<13>(cc::effect::Finalize<Ctx>{cert, {}, {}})));
    EXPECT_EQ(f.wal_seen(), (std::vector<std::string>{"Flush"}));  // no flush on finalization
    ASSERT_TRUE(eventually([&] { return f.mine->size() == 2; }));
    std::lock_guard l(f.mine->mu);
    // The two answers travel on separate replies, so either may arrive first.
    const auto& got = f.mine->got;
    // Finds the decision by its text and takes the other position for the second message: if the
    // decision is at 0 the start is at 1, and the reverse.
    const std::size_t decided = got[0].text() == "DecisionCommitted(height=3)" ? 0 : 1;
    EXPECT_EQ(got[decided].text(), "DecisionCommitted(height=3)");
    const auto* next = std::get_if<CMsg::StartHeight>(&got[1 - decided].msg);
    ASSERT_NE(next, nullptr);
    // The certificate is for height 3 and the host double answers with the next height, 4.
    EXPECT_EQ(next->height, Height(4));
    EXPECT_TRUE(record("Height finalized with extended certificate"));
    // No evidence was passed to finalization, so nothing may be logged about it.
    EXPECT_FALSE(record("Equivocation evidence observed at finalization"));
}

}  // namespace

namespace {

// The remaining effects, one row each: what the handler answers the core,
// what reaches the network, the host, value sync and the actor itself, the
// event published, and the line logged.
// The variant positions of the two value-sync messages these effects send.
template <class T, class... Ts>
constexpr std::size_t alternative_index(const std::variant<Ts...>*) {
    // Counts the types that differ from T until the fold stops at the first match: if T is third,
    // two mismatches raise the count to 2. The pointer parameter serves type deduction and is not
    // dereferenced, so null is fine.
    std::size_t i = 0;
    (void)((std::is_same_v<T, Ts> ? true : (++i, false)) || ...);
    // If T is not in the variant, no match stops the fold and the result equals the number of
    // alternatives, which is not a valid index.
    return i;
}
using SyncVariant = decltype(es::Msg<Ctx>{}.msg);
// Looked up by type, so it follows the variant when alternatives move. The network, host and event
// indices in the table are plain numbers and would need editing by hand.
constexpr std::size_t SYNC_INVALID_VALUE =
    alternative_index<es::Msg<Ctx>::InvalidValue>(static_cast<const SyncVariant*>(nullptr));
constexpr std::size_t SYNC_PROCESSING_ERROR =
    alternative_index<es::Msg<Ctx>::ValueProcessingError>(static_cast<const SyncVariant*>(nullptr));

TEST(Effects, WhatEachEffectSendsAndHowTheCoreIsResumed) {
    using Ev = qor_rarodadezuva_engine::events::Event<Ctx>;
    using NetMsg = en::Msg<Ctx>;
    using RC = ct::RoundCertificate<Ctx>;
    // The value id here is 4, and the host double turns a synced byte into an id: bytes {4} match
    // this certificate, while bytes {5} produce another value.
    const ct::CommitCertificate<Ctx> cert{Height(1), Round::some(0), vid(4), {{addr(3), sig(3)}}};
    Bytes peer_bytes{0x12, 0x20};
    peer_bytes.resize(34, 0x12);
    // Dereferenced without a check, so the bytes above have to form an id that from_bytes accepts.
    const auto peer = *qor_rarodadezuva_peer::PeerId::from_bytes(peer_bytes);
    struct Case {
        const char* name;
        // Runs before the effect is built and may be empty. It puts the fixture into the condition
        // the row names, such as replaying or a failed log.
        std::function<void(Fixture&)> setup;
        // A function rather than a ready effect, because some effects need a vote signed by the
        // row's own fixture, and building one may run further effects.
        std::function<Effect(Fixture&)> effect;
        std::string error;                 ///< empty: the effect succeeds
        // Compared only for rows that succeed; a failing row leaves the default in place and it is
        // not looked at.
        Resume::Kind resume = Resume::Kind::Continue;
        std::vector<std::size_t> net;      ///< network::Msg variant indices
        std::vector<std::size_t> host;     ///< host request indices
        std::vector<std::size_t> sync;     ///< sync::Msg variant indices
        std::vector<std::string> mine;     ///< messages back to the actor
        std::vector<std::size_t> events;   ///< Event variant indices
        // An empty string means that the log lines are not checked, not that nothing may be
        // logged.
        std::string line;                  ///< a line logged, if any
    };
    // Goes through the signing effect, so the vote also enters the fixture's signing record. It is
    // not logged, and a row that wants it in the log must add it.
    auto own_signed = [](Fixture& f) { return std::get<4>(f.run(Effect::make<14>(own_vote(f, 0, 9)))->value); };
    // Differs from others_round_cert in the signer's address and signature. With the log not
    // durable, a certificate with our address is withheld, while one signed by others still goes
    // out.
    auto own_round_cert = [](Fixture& f) {
        return RC{Height(1), Round::some(0), ct::RoundCertificateType::Precommit,
                  {{VoteType::Precommit, NilOrVal<ValueId>::nil(), f.own, sig(1)}}};
    };
    auto others_round_cert = [](Fixture&) {
        return RC{Height(1), Round::some(0), ct::RoundCertificateType::Precommit,
                  {{VoteType::Precommit, NilOrVal<ValueId>::nil(), addr(3), sig(3)}}};
    };
    // Marks the height as failed directly, without making the log double fail.
    auto not_durable = [](Fixture& f) { f.durability.failed(); };
    const std::string withheld = "Withholding own signed message: write-ahead log not durable at height 1";
    const Case cases[] = {
        {"liveness: own logged vote", {},
         [&](Fixture& f) {
             // Signed and then logged while the effect is being built, so the liveness message
             // finds the vote already appended.
             auto v = own_signed(f);
             (void)f.run(Effect::make<20>(cc::WalEntry<Ctx>{SignedConsensusMsg::vote(v)}));
             return Effect::make<5>(cc::LivenessMsg<Ctx>{v});
         },
         "", Resume::Kind::Continue, {2}, {}, {}, {}, {8}, ""},
        {"liveness: polka certificate", {},
         [](Fixture&) {
             // Carries only another validator's signature, so it needs no log entry of ours.
             return Effect::make<5>(cc::LivenessMsg<Ctx>{PolkaCertificate{Height(1), Round::some(0), vid(4), {{addr(3), sig(3)}}}});
         },
         "", Resume::Kind::Continue, {2}, {}, {}, {}, {11}, ""},
        {"liveness: round certificate signed by others, log not durable", not_durable,
         [&](Fixture& f) { return Effect::make<5>(cc::LivenessMsg<Ctx>{others_round_cert(f)}); },
         "", Resume::Kind::Continue, {2}, {}, {}, {}, {10}, ""},
        {"liveness: round certificate carrying our signature, log not durable", not_durable,
         [&](Fixture& f) { return Effect::make<5>(cc::LivenessMsg<Ctx>{own_round_cert(f)}); },
         withheld, Resume::Kind::Continue, {}, {}, {}, {}, {}, ""},
        {"republish round certificate", {}, [&](Fixture& f) { return Effect::make<7>(own_round_cert(f)); },
         "", Resume::Kind::Continue, {2}, {}, {}, {}, {9}, ""},
        {"republish round certificate carrying our signature, log not durable", not_durable,
         [&](Fixture& f) { return Effect::make<7>(own_round_cert(f)); },
         withheld, Resume::Kind::Continue, {}, {}, {}, {}, {}, ""},
        {"republish an own vote the log lacks, while replaying: appended and flushed first",
         [](Fixture& f) { f.state.phase = ec::Phase::Recovering; },
         [&](Fixture& f) { return Effect::make<6>(own_signed(f)); },
         "", Resume::Kind::Continue, {2}, {}, {}, {}, {8}, ""},
        {"get value: the host's answer comes back as ProposeValue", {},
         [](Fixture&) { return Effect::make<8>(cc::effect::GetValue<Ctx>{Height(1), Round::some(0), ct::Timeout::propose(Round::some(0))}); },
         "", Resume::Kind::Continue, {}, {2}, {}, {"ProposeValue(height=1 round=0)"}, {}, ""},
        {"restream proposal", {},
         [](Fixture&) {
             // The host request is all that is expected; the effect completes without any message
             // back to the actor.
             return Effect::make<9>(cc::effect::RestreamProposal<Ctx>{Height(1), Round::some(1), Round::some(0), addr(3), vid(4)});
         },
         "", Resume::Kind::Continue, {}, {5}, {}, {}, {}, ""},
        {"synced value matching its certificate", {},
         [&](Fixture&) { return Effect::make<10>(cc::effect::SyncValue<Ctx>{ct::ValueResponse<Ctx>{peer, Bytes{4}, cert}, addr(3)}); },
         "", Resume::Kind::Continue, {}, {11}, {}, {"ReceivedProposedValue(height=1 round=0 origin=Sync)"}, {}, ""},
        {"synced value with another id", {},
         [&](Fixture&) { return Effect::make<10>(cc::effect::SyncValue<Ctx>{ct::ValueResponse<Ctx>{peer, Bytes{5}, cert}, addr(3)}); },
         "", Resume::Kind::Continue, {}, {11}, {SYNC_INVALID_VALUE}, {}, {}, "Synced value id does not match commit certificate, rejecting"},
        {"synced value the host cannot read", {},
         [&](Fixture&) { return Effect::make<10>(cc::effect::SyncValue<Ctx>{ct::ValueResponse<Ctx>{peer, Bytes{}, cert}, addr(3)}); },
         "", Resume::Kind::Continue, {}, {11}, {SYNC_PROCESSING_ERROR}, {}, {}, ""},
        {"invalid synced value: bad certificate", {},
         [&](Fixture&) {
             ct::CertificateError<Ctx> e;
             // This kind and the three numbers below are what the expected log line spells out:
             // signed=1, total=4, expected=3.
             e.kind = ct::CertificateError<Ctx>::Kind::NotEnoughVotingPower;
             e.signed_power = 1;
             e.total = 4;
             e.expected = 3;
             return Effect::make<11>(cc::effect::InvalidSyncValue<Ctx>{peer, Height(1), cc::Error<Ctx>::invalid_commit_certificate(cert, e)});
         },
         "", Resume::Kind::Continue, {}, {}, {SYNC_INVALID_VALUE}, {}, {},
         "Invalid certificate received: Not enough voting power has signed the certificate: signed=1, total=4, expected=3"},
        {"invalid synced value: another error", {},
         [&](Fixture&) {
             // An error other than a bad certificate takes the processing-error message instead of
             // the invalid-value one.
             return Effect::make<11>(cc::effect::InvalidSyncValue<Ctx>{peer, Height(1), cc::Error<Ctx>::at(cc::Error<Ctx>::Kind::DecisionNotFound, Height(1))});
         },
         "", Resume::Kind::Continue, {}, {}, {SYNC_PROCESSING_ERROR}, {}, {}, ""},
        {"sign proposal", {},
         [](Fixture& f) {
             return Effect::make<15>(Proposal{Height(1), Round::some(0), Value{vid(4), SharedBytes(Bytes{'{', '}'})}, Round::nil(), f.own});
         },
         "", Resume::Kind::SignedProposal, {}, {}, {}, {}, {}, ""},
        {"sign a proposal conflicting with an earlier one",
         [](Fixture& f) {
             (void)f.run(Effect::make<15>(Proposal{Height(1), Round::some(0), Value{vid(4), SharedBytes(Bytes{'{', '}'})}, Round::nil(), f.own}));
         },
         [](Fixture& f) {
             // Same height and round as the proposal signed in the setup, but value id 5 instead
             // of 4, which makes it a conflict.
             return Effect::make<15>(Proposal{Height(1), Round::some(0), Value{vid(5), SharedBytes(Bytes{'{', '}'})}, Round::nil(), f.own});
         },
         "Refusing to sign a message conflicting with one signed at height 1 round 0", Resume::Kind::Continue, {}, {}, {}, {}, {}, ""},
        {"verify a commit certificate of unknown validators", {},
         [&](Fixture&) {
             using VC = cc::effect::VerifyCertificate<ct::CommitCertificate<Ctx>, validator_set::ValidatorSet>;
             // The set is empty, so the certificate's signer is not in it. The effect still
             // succeeds, since the verdict travels in the resume value; this row checks the kind
             // of the answer, not the verdict.
             return Effect::make<17>(VC{cert, validator_set::Builder::make({}, 0), ct::ThresholdParams{}});
         },
         "", Resume::Kind::CertificateValidity, {}, {}, {}, {}, {}, ""},
        {"extend vote: the host has no extension", {},
         [](Fixture&) { return Effect::make<21>(cc::effect::ExtendVote<Ctx>{Height(1), Round::some(0), vid(4)}); },
         "", Resume::Kind::VoteExtension, {}, {3}, {}, {}, {}, ""},
        {"verify a vote extension with a bad signature: the host is not asked", {},
         [](Fixture& f) {
             // The signature is a sample that does not belong to this extension. The empty host
             // list shows that it is checked before the host would be asked.
             return Effect::make<22>(cc::effect::VerifyVoteExtension<Ctx>{Height(1), Round::some(0), vid(4),
                                                                         cc::ExtensionOf<Ctx>{Bytes{1}, sig(1)}, f.own_key.public_key()});
         },
         "", Resume::Kind::VoteExtensionValidity, {}, {}, {}, {}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a new fixture, so a signed message or a failed log in one row
        // cannot influence the next.
        Fixture f;
        if (c.setup) c.setup(f);
        const auto effect = c.effect(f);
        // Taken after the setup and the building of the effect, so traffic they cause towards the
        // network or the host is left out. Value sync and the actor need no such mark, as no row
        // sends to them before this point.
        const auto sent_before = f.net->size();
        const auto host_before = f.host->seen().size();
        // Subscribed after the setup, so that events from preparing the row are not counted.
        auto events = f.ports.tx_event.subscribe();
        auto r = f.run(effect);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(r->kind(), c.resume);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, c.error);
            // The failing rows are refusals or withheld messages, and neither kind may be reported
            // as a bug in the node.
            EXPECT_FALSE(r.error().internal_fault);
        }
        const auto expected_total = c.net.size() + c.host.size() + c.sync.size() + c.mine.size();
        (void)eventually([&] {
            // Uses at least rather than equal, so surplus messages also end the wait. The result
            // is dropped because the exact comparisons below give a more telling failure.
            return f.net->size() - sent_before + f.host->seen().size() - host_before + f.synced->size() + f.mine->size() >=
                   expected_total;
        }, 2s);
        // Matters most for rows that expect nothing, where the wait above ends at once and an
        // unwanted message would otherwise be missed.
        std::this_thread::sleep_for(10ms);  // nothing more arrives
        {
            std::lock_guard l(f.net->mu);
            std::vector<std::size_t> net;
            // Reads got directly because the lock is already held here; calling the log's size()
            // would try to take it again.
            for (std::size_t i = sent_before; i < f.net->got.size(); ++i) net.push_back(f.net->got[i].msg.index());
            EXPECT_EQ(net, c.net);
        }
        const auto host = f.host->seen();
        // Skips the requests made before the effect ran and compares the rest in order.
        EXPECT_EQ(std::vector<std::size_t>(host.begin() + static_cast<long>(host_before), host.end()), c.host);
        {
            std::lock_guard l(f.synced->mu);
            std::vector<std::size_t> sync;
            for (const auto& m : f.synced->got) sync.push_back(m.msg.index());
            EXPECT_EQ(sync, c.sync);
        }
        {
            std::lock_guard l(f.mine->mu);
            std::vector<std::string> mine;
            // Compared by text, so a row can state height, round and origin in one string.
            for (const auto& m : f.mine->got) mine.push_back(m.text());
            EXPECT_EQ(mine, c.mine);
        }
        std::vector<std::size_t> got_events;
        while (auto ev = events.try_recv()) got_events.push_back(ev->event.index());
        // Also fails on surplus events, since the loop above drains everything received.
        EXPECT_EQ(got_events, c.events);
        if (!c.line.empty()) {
            // Searches what was captured since this row's fixture cleared the log, including lines
            // from the row's own setup.
            EXPECT_TRUE(record(c.line));
        }
        (void)sizeof(Ev);
        (void)sizeof(NetMsg);
    }
}

}  // namespace

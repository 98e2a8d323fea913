/*
 * Runs small actors on real runtimes and judges them by what shows from outside: lines in
 * unbounded channels, replies, refused sends, supervision events and live task counts. A test
 * starts its actors, acts on them from a coroutine given to block_on, and then mostly reads the
 * channel with take, so the order of the lines is the evidence. Runtimes with eight workers let
 * actors run in parallel; those with one make a blocked or monopolised thread show up as a hang.
 * The tests join an actor before relying on its end, because stop is a request and not a wait.
 */
#include "tessaril/actor/actor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tessaril/runtime/mpsc.hpp"

namespace {

using namespace tessaril;
using namespace tessaril::actor;
using namespace std::chrono_literals;
using runtime::Runtime;

// Several workers give a broken one-at-a-time rule a real chance to show as overlapping handlers.
constexpr runtime::RuntimeOptions EIGHT{.worker_threads = 8};

// Constructors on every message type: gcc 12 destroys an aggregate temporary
// inside a co_await expression twice.
struct Note {
    explicit Note(std::string t) : text(std::move(t)) {}
    std::string text;
};
// The port travels inside the message, so whoever destroys the message without answering also
// closes the caller's channel.
struct Get {
    explicit Get(ReplyPort<std::string> p) : port(std::move(p)) {}
    ReplyPort<std::string> port;
};
struct Ignore {
    explicit Ignore(ReplyPort<std::string> p) : port(std::move(p)) {}
    ReplyPort<std::string> port;
};
struct Fail {};
struct Hang {};
using Msg = std::variant<Note, Get, Ignore, Fail, Hang>;

// Records every hook into an unbounded channel the test reads.
struct Recorder : Actor<Msg> {
    runtime::mpsc::UnboundedSender<std::string> log;
    bool refuse_start = false;
    // Counts handlers in progress when a test supplies it; null turns the check off. The counter
    // belongs to the test and must outlive the actor.
    std::atomic<int>* inside = nullptr;
    // Needs no lock, because the actor runs one handler at a time, even across awaits.
    std::string seen;

    Recorder(runtime::mpsc::UnboundedSender<std::string> l, bool refuse = false, std::atomic<int>* in = nullptr)
        : log(std::move(l)), refuse_start(refuse), inside(in) {}

    Task<Result<void, ActorError>> pre_start(ActorRef<Msg>) override {
        (void)log.send("pre_start");
        // An error here makes spawn itself fail, so post_start and handle are not reached.
        if (refuse_start) co_return ActorError{"no database"};
        co_return Result<void, ActorError>{};
    }
    Task<Result<void, ActorError>> post_start(ActorRef<Msg>) override {
        (void)log.send("post_start");
        co_return Result<void, ActorError>{};
    }
    Task<Result<void, ActorError>> handle(ActorRef<Msg>, Msg msg) override {
        // fetch_add returns the old value, so anything but 0 means another handler is still
        // between its start and its end. The extra "overlap" line then breaks the exact comparison
        // of the log.
        if (inside && inside->fetch_add(1) != 0) (void)log.send("overlap");
        // A default-constructed result means success; the Fail branch is the one that replaces it.
        Result<void, ActorError> out;
        if (auto* n = std::get_if<Note>(&msg)) {
            co_await runtime::sleep_for(100us);  // a handler that awaits keeps the actor
            // Appended after the await: if a second message were let in during the sleep, the text
            // could come out in a different order.
            seen += n->text;
            (void)log.send("note " + n->text);
        } else if (auto* g = std::get_if<Get>(&msg)) {
            (void)std::move(g->port).send(seen);
        } else if (std::holds_alternative<Ignore>(msg)) {
            // the port is dropped unanswered
        } else if (std::holds_alternative<Fail>(msg)) {
            out = ActorError{"disk full"};
        } else {
            // The count is given back before hanging, since this branch does not get to the
            // decrement below.
            if (inside) inside->fetch_sub(1);
            co_await hang_forever();
        }
        if (inside) inside->fetch_sub(1);
        co_return out;
    }
    Task<void> post_stop(ActorRef<Msg>) override {
        co_await runtime::sleep_for(0ms);  // may await
        (void)log.send("post_stop");
    }
};

// Collects n lines, or fewer if the channel closes first. The tests keep a sender of their own, so
// a line that does not come makes take wait instead of returning short. rx is a reference and must
// outlive the coroutine.
Task<std::vector<std::string>> take(runtime::mpsc::Receiver<std::string>& rx, std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
        auto v = co_await rx.recv();
        if (!v) break;
        out.push_back(*v);
    }
    co_return out;
}

// The reference is taken by value so that the coroutine frame owns it while the reply is pending.
// The lambda wraps the port that call creates into the actor's own message type.
Task<Result<std::string, MessagingError>> get(ActorRef<Msg> ref) {
    co_return co_await call<std::string>(ref, [](ReplyPort<std::string> p) { return Msg(Get(std::move(p))); });
}

TEST(Actor, LifeCycleRunsHooksInOrderOneMessageAtATime) {
    Runtime rt(EIGHT);
    auto [ltx, lrx] = runtime::mpsc::unbounded_channel<std::string>();
    std::atomic<int> inside{0};
    // The closure captures nothing; what it needs comes in as parameters, which are kept in the
    // coroutine frame across its suspensions.
    auto out = rt.block_on([](runtime::Handle h, runtime::mpsc::UnboundedSender<std::string> l,
                              std::atomic<int>* in) -> Task<std::string> {
        auto spawned = co_await spawn(h, std::make_unique<Recorder>(l, false, in), SpawnOptions().named("recorder"));
        if (!spawned) co_return "spawn failed";
        auto ref = spawned->ref;
        for (const char* t : {"a", "b", "c"}) (void)ref.send(Msg(Note(t)));
        // The question is queued behind the three notes, so its answer shows what they left in
        // seen: "abc". Waiting for it also means that nothing is pending when stop is called.
        auto seen = co_await get(ref);
        ref.stop();
        // Joining makes the checks below certain: without it the late send could still find an
        // open mailbox.
        auto ended = co_await spawned->handle.join();
        if (!ended) co_return "ended badly";
        // Stopped: sends are refused and hand the message back.
        auto refused = ref.send(Msg(Note("late")));
        // A refused push leaves its arguments unmoved, which is how the error can carry the Note
        // back; the variant must still hold that alternative.
        if (refused || !std::holds_alternative<Note>(*refused.error().value)) co_return "late send accepted";
        if (ref.is_alive()) co_return "still alive";
        co_return seen ? *seen : seen.error().message();
    }(rt.handle(), ltx, &inside));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "abc");
    // Six lines are expected: two start hooks, three notes and post_stop. Get writes no line of
    // its own.
    auto log = rt.block_on(take(lrx, 6));
    ASSERT_TRUE(log);
    EXPECT_EQ(*log, (std::vector<std::string>{"pre_start", "post_start", "note a", "note b", "note c", "post_stop"}));
}

TEST(Actor, SpawnFailsWithPreStartsError) {
    Runtime rt(EIGHT);
    auto [ltx, lrx] = runtime::mpsc::unbounded_channel<std::string>();
    auto out = rt.block_on([](runtime::Handle h, runtime::mpsc::UnboundedSender<std::string> l) -> Task<std::string> {
        auto spawned = co_await spawn(h, std::make_unique<Recorder>(l, true));
        co_return spawned ? std::string("started") : spawned.error().message();
    }(rt.handle(), ltx));
    ASSERT_TRUE(out);
    // pre_start supplied just "no database"; the words before it come with the spawn error.
    EXPECT_EQ(*out, "actor failed to start: no database");
}

TEST(Actor, CallsFailWhenThePortIsDroppedOrTheActorStopped) {
    Runtime rt(EIGHT);
    auto [ltx, lrx] = runtime::mpsc::unbounded_channel<std::string>();
    auto out = rt.block_on([](runtime::Handle h, runtime::mpsc::UnboundedSender<std::string> l)
                               -> Task<std::vector<std::string>> {
        std::vector<std::string> texts;
        auto spawned = co_await spawn(h, std::make_unique<Recorder>(l));
        auto ref = spawned->ref;
        // The Ignore message dies at the end of its handler with the port unanswered, which the
        // waiting call sees as a closed channel. The actor itself is still running at this point.
        auto dropped = co_await call<std::string>(ref, [](ReplyPort<std::string> p) { return Msg(Ignore(std::move(p))); });
        texts.push_back(dropped ? "answered" : dropped.error().message());
        ref.stop();
        (void)co_await spawned->handle.join();
        // Now the request cannot be queued at all, so the error is of the other kind, "actor
        // stopped".
        auto stopped = co_await get(ref);
        texts.push_back(stopped ? "answered" : stopped.error().message());
        co_return texts;
    }(rt.handle(), ltx));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (std::vector<std::string>{"channel closed", "actor stopped"}));
}

// A sink that forwards what it receives to a channel the test reads.
struct Sink : Actor<std::string> {
    runtime::mpsc::UnboundedSender<std::string> out;
    explicit Sink(runtime::mpsc::UnboundedSender<std::string> o) : out(std::move(o)) {}
    Task<Result<void, ActorError>> handle(ActorRef<std::string>, std::string msg) override {
        (void)out.send(std::move(msg));
        co_return Result<void, ActorError>{};
    }
};

TEST(Actor, ForwardedCallsDeliverTheMappedAnswerLater) {
    Runtime rt(EIGHT);
    auto [ltx, lrx] = runtime::mpsc::unbounded_channel<std::string>();
    auto [stx, srx] = runtime::mpsc::unbounded_channel<std::string>();
    auto out = rt.block_on([](runtime::Handle h, runtime::mpsc::UnboundedSender<std::string> l,
                              runtime::mpsc::UnboundedSender<std::string> s) -> Task<bool> {
        auto host = co_await spawn(h, std::make_unique<Recorder>(l));
        auto sink = co_await spawn(h, std::make_unique<Sink>(s));
        (void)host->ref.send(Msg(Note("x")));
        // Runs on the answer before it goes to the sink, whose message type is std::string: "x"
        // becomes "forwarded x".
        auto map = [](std::string v) { return "forwarded " + v; };
        auto a = call_and_forward<std::string>(host->ref, [](ReplyPort<std::string> p) { return Msg(Get(std::move(p))); },
                                               sink->ref, map);
        // A dropped port forwards nothing; the next answer shows nothing came before it.
        auto b = call_and_forward<std::string>(host->ref, [](ReplyPort<std::string> p) { return Msg(Ignore(std::move(p))); },
                                               sink->ref, map);
        // Neither call was awaited, so these values say that the requests were accepted, not that
        // they were answered.
        co_return a.has_value() && b.has_value();
    }(rt.handle(), ltx, stx));
    ASSERT_TRUE(out);
    EXPECT_TRUE(*out);
    auto got = rt.block_on(take(srx, 1));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::vector<std::string>{"forwarded x"});
    // Gives a wrongly forwarded second answer time to arrive before the channel is checked.
    std::this_thread::sleep_for(2ms);
    // Empty, not closed, is the expected state because the test still holds stx.
    EXPECT_EQ(srx.try_recv().error().kind, runtime::RecvError::Kind::Empty);
}

// A supervisor that reports every event as a line like "Actor 7 has failed: ...".
struct Supervisor : Actor<int> {
    runtime::mpsc::UnboundedSender<std::string> out;
    explicit Supervisor(runtime::mpsc::UnboundedSender<std::string> o) : out(std::move(o)) {}
    Task<Result<void, ActorError>> handle(ActorRef<int>, int) override {
        (void)out.send("message");
        co_return Result<void, ActorError>{};
    }
    // The fields used depend on the kind: reason belongs to Terminated and may be absent, which
    // leaves the line ending in ": "; error belongs to Failed.
    Task<Result<void, ActorError>> handle_supervision(ActorRef<int>, SupervisionEvent e) override {
        switch (e.kind) {
        case SupervisionEvent::Kind::Started: (void)out.send("started " + e.child_name); break;
        case SupervisionEvent::Kind::Terminated:
            (void)out.send("Actor " + e.child_name + " has terminated: " + e.reason.value_or(""));
            break;
        case SupervisionEvent::Kind::Failed:
            (void)out.send("Actor " + e.child_name + " has failed: " + e.error);
            break;
        }
        co_return Result<void, ActorError>{};
    }
};

TEST(Actor, SupervisorHearsStartTerminationAndFailureOfLinkedChildren) {
    Runtime rt(EIGHT);
    auto [ltx, lrx] = runtime::mpsc::unbounded_channel<std::string>();
    auto [etx, erx] = runtime::mpsc::unbounded_channel<std::string>();
    auto out = rt.block_on([](runtime::Handle h, runtime::mpsc::UnboundedSender<std::string> l,
                              runtime::mpsc::UnboundedSender<std::string> e) -> Task<std::string> {
        auto sup = co_await spawn(h, std::make_unique<Supervisor>(e), SpawnOptions().named("node"));
        // Supervised from the spawn options, so the supervisor is in place before the start and
        // hears the Started event.
        auto failing = co_await spawn(h, std::make_unique<Recorder>(l), SpawnOptions().named("consensus").supervised_by(sup->ref));
        auto quiet = co_await spawn(h, std::make_unique<Recorder>(l), SpawnOptions().named("wal"));
        quiet->ref.link(sup->ref);  // linked after start: no Started event
        auto stopped = co_await spawn(h, std::make_unique<Recorder>(l), SpawnOptions().named("sync").supervised_by(sup->ref));
        (void)failing->ref.send(Msg(Fail{}));
        (void)co_await failing->handle.join();
        // The failed child was joined first, and this one is joined before quiet is stopped.
        // Ending them one after another fixes the order of the supervisor's lines; the reason
        // given here ends up in the event.
        stopped->ref.stop("shutting down");
        (void)co_await stopped->handle.join();
        quiet->ref.stop();
        (void)co_await quiet->handle.join();
        (void)sup->ref.send(1);  // the supervisor is still running
        // The sibling of the failed child keeps working.
        co_return "";
    }(rt.handle(), ltx, etx));
    ASSERT_TRUE(out);
    // Two starts, three endings and the supervisor's own "message". The last one shows that a
    // failed child did not take its supervisor down.
    auto events = rt.block_on(take(erx, 6));
    ASSERT_TRUE(events);
    EXPECT_EQ(*events, (std::vector<std::string>{"started consensus", "started sync",
                                                 "Actor consensus has failed: disk full",
                                                 "Actor sync has terminated: shutting down",
                                                 "Actor wal has terminated: ", "message"}));
}

TEST(Actor, HangingHandlerHoldsNoThreadAndShutdownEndsIt) {
    auto [ltx, lrx] = runtime::mpsc::unbounded_channel<std::string>();
    // With a single worker, a handler that blocked its thread would leave the second actor without
    // one, and the question below would go unanswered.
    Runtime rt({.worker_threads = 1});
    auto out = rt.block_on([](runtime::Handle h, runtime::mpsc::UnboundedSender<std::string> l) -> Task<std::string> {
        auto stuck = co_await spawn(h, std::make_unique<Recorder>(l));
        auto other = co_await spawn(h, std::make_unique<Recorder>(l));
        (void)stuck->ref.send(Msg(Hang{}));
        (void)stuck->ref.send(Msg(Note("never handled")));
        (void)other->ref.send(Msg(Note("y")));
        auto v = co_await get(other->ref);  // one worker thread, and it is free
        co_return v ? *v : v.error().message();
    }(rt.handle(), ltx));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "y");
    rt.shutdown();
    // The hung handler cannot finish by itself, so a count of zero means that shutdown ended its
    // task along with the idle actor's.
    EXPECT_EQ(rt.handle().live_tasks(), 0u);
}

TEST(Actor, LivesOnWhenItsReferencesAndHandleAreDropped) {
    Runtime rt(EIGHT);
    auto [ltx, lrx] = runtime::mpsc::unbounded_channel<std::string>();
    auto [htx, hrx] = runtime::mpsc::unbounded_channel<AnyActorRef>();
    auto ok = rt.block_on([](runtime::Handle h, runtime::mpsc::UnboundedSender<std::string> l) -> Task<bool> {
        auto spawned = co_await spawn(h, std::make_unique<Recorder>(l));
        if (!spawned) co_return false;
        // A task keeps the only reference and uses it later.
        (void)h.spawn([](ActorRef<Msg> ref) -> Task<void> {
            // ref is a parameter and not a capture: the lambda object is gone by the time the
            // sleep ends, but the parameter lives in the coroutine frame. The delay lets the
            // spawning coroutine finish and drop the join handle first.
            co_await runtime::sleep_for(1ms);
            (void)ref.send(Msg(Note("later")));
        }(std::move(spawned->ref)));
        co_return true;
    }(rt.handle(), ltx));
    ASSERT_TRUE(ok && *ok);
    // pre_start and post_start fill the first two places, so the third line is the late note.
    auto log = rt.block_on(take(lrx, 3));
    ASSERT_TRUE(log);
    EXPECT_EQ(log->back(), "note later");
}

TEST(OutputPort, LaggingSubscriberIsWarnedAndGetsTheKeptMessages) {
    Runtime rt({.worker_threads = 1});  // the forwarder cannot run while the test task publishes
    auto [stx, srx] = runtime::mpsc::unbounded_channel<std::string>();
    std::atomic<std::uint64_t> lagged{0};
    auto out = rt.block_on([](runtime::Handle h, runtime::mpsc::UnboundedSender<std::string> s,
                              std::atomic<std::uint64_t>* lag) -> Task<bool> {
        auto sink = co_await spawn(h, std::make_unique<Sink>(s));
        // The port keeps 16 messages for a subscriber that falls behind. on_lag stores the number
        // instead of adding to it, so the final check expects a single report of the whole loss.
        auto port = std::make_shared<OutputPort<int>>(h, 16, OutputPort<int>::Hooks{
            .on_lag = [lag](std::uint64_t n) { lag->store(n); }, .on_closed = {}});
        // Being sent before the subscription, it must not count as lag either; if it did, the
        // report would be 5 and not 4.
        port->send(-1);  // nobody subscribed: lost
        port->subscribe(sink->ref, [](int v) { return std::to_string(v); });
        // Twenty sends into room for 16 push out the 20 - 16 = 4 oldest, 0 to 3, and leave 4 to
        // 19.
        for (int i = 0; i < 20; ++i) port->send(i);
        // Suspends the publishing task, which frees the one worker for the forwarder.
        co_await runtime::sleep_for(0ms);
        co_return true;
    }(rt.handle(), stx, &lagged));
    ASSERT_TRUE(out);
    auto got = rt.block_on(take(srx, 16));
    ASSERT_TRUE(got);
    std::vector<std::string> expect;
    for (int i = 4; i < 20; ++i) expect.push_back(std::to_string(i));
    EXPECT_EQ(*got, expect);
    EXPECT_EQ(lagged.load(), 4u);
}

std::string tagged(char tag, int v) {
    // The count comes first in this constructor, giving a one-character string; tagged('a', 1)
    // yields "a1".
    std::string s(1, tag);
    s += std::to_string(v);
    return s;
}

TEST(OutputPort, SubscriptionsEndWithTheActorOrThePort) {
    Runtime rt(EIGHT);
    auto [stx, srx] = runtime::mpsc::unbounded_channel<std::string>();
    auto out = rt.block_on([](runtime::Handle h, runtime::mpsc::UnboundedSender<std::string> s,
                              runtime::mpsc::Receiver<std::string>& seen) -> Task<std::vector<std::string>> {
        auto a = co_await spawn(h, std::make_unique<Sink>(s));
        auto b = co_await spawn(h, std::make_unique<Sink>(s));
        std::vector<std::string> got;
        {
            // The inner scope sets the moment at which the port is destroyed while b and c are
            // still running.
            OutputPort<int> port(h, 8);
            port.subscribe(a->ref, [](int v) { return tagged('a', v); });
            port.subscribe(b->ref, [](int v) { return tagged('b', v); });
            port.send(1);
            // Two forwarders race here, so a1 and b1 may come in either order. Both are read
            // before a is stopped, so that neither gets lost.
            got = co_await take(seen, 2);  // each subscriber has its own copy
            a->ref.stop();
            (void)co_await a->handle.join();
            port.send(2);  // a's forwarder ends quietly on this one
            for (auto& v : co_await take(seen, 1)) got.push_back(v);
            // Leaves a's forwarder time to try its send, be refused and end before the
            // subscriptions are counted.
            co_await runtime::sleep_for(1ms);
            auto c = co_await spawn(h, std::make_unique<Sink>(s));
            port.subscribe(c->ref, [](int v) { return tagged('c', v); });
            // b and c remain, hence "2". c joined after both sends and so adds no line of its own.
            got.push_back(std::to_string(port.subscription_count()));  // a's ended subscription is gone
        }
        // The port is released: its forwarders are aborted, b hears nothing more.
        co_await runtime::sleep_for(1ms);
        got.push_back(seen.try_recv() ? "more" : "none");
        co_return got;
    }(rt.handle(), stx, srx));
    ASSERT_TRUE(out);
    // Sorts just the pair whose order is open; "b2", "2" and "none" are produced one after another
    // and keep their places.
    std::sort(out->begin(), out->begin() + 2);
    EXPECT_EQ(*out, (std::vector<std::string>{"a1", "b1", "b2", "2", "none"}));
}


// Steps for an actor that handles some messages synchronously and some in a
// coroutine that awaits: 'n' now, 'a' awaiting, 'f' fails now, 'q' a question
// answered now with what was seen so far, 's' a stop request.
struct Step {
    Step(char k, int i) : kind(k), index(i) {}
    // Questions have their own constructor, so kind 'q' comes with a port and handle_now can
    // dereference it without a check.
    Step(int i, ReplyPort<std::string> p) : kind('q'), index(i), port(std::move(p)) {}
    char kind;
    int index;
    std::optional<ReplyPort<std::string>> port;
};

struct Mixed : Actor<Step> {
    runtime::mpsc::UnboundedSender<std::string> log;
    std::string seen;
    explicit Mixed(runtime::mpsc::UnboundedSender<std::string> l) : log(std::move(l)) {}
    // Records which handler took the message and its position in the script. For "nanaqn" that
    // gives n0 a1 n2 a3 n5: the gap at 4 is the question, which notes nothing.
    void note(char path, int index) {
        seen += tagged(path, index);
        seen += ' ';
    }

    // An empty optional declines the message and passes it on to handle. A value settles it here,
    // and an error in that value ends the actor as a failure would in handle.
    std::optional<Result<void, ActorError>> handle_now(const ActorRef<Step>&, Step& s) override {
        switch (s.kind) {
        case 'a': return std::nullopt;  // the coroutine handler takes it, untouched
        case 'f': return Result<void, ActorError>(ActorError{"vote rejected"});
        case 'q': (void)std::move(*s.port).send(seen); break;
        default: note('n', s.index); break;
        }
        return Result<void, ActorError>{};
    }
    Task<Result<void, ActorError>> handle(ActorRef<Step>, Step s) override {
        // Turns a message that was settled in handle_now but delivered a second time into a
        // failure whose text no case expects.
        if (s.kind != 'a') co_return ActorError{"declined message reached handle"};
        // The actor is suspended here while later messages wait. If handle_now took one of them
        // meanwhile, "nanaqn" would log n2 before a1.
        co_await runtime::sleep_for(50us);
        note('a', s.index);
        co_return Result<void, ActorError>{};
    }
    Task<void> post_stop(ActorRef<Step>) override {
        co_await runtime::sleep_for(0ms);
        (void)log.send(seen + "post_stop");
    }
};

TEST(Actor, HandleNowKeepsMailboxOrderWithAwaitingHandlersAndStopRules) {
    struct Case {
        const char* name;
        // One letter per step; its position is the index that appears in the log.
        const char* steps;
        const char* log;        // what post_stop saw
        const char* answers;    // one letter per question: 'v' answered, 'x' port closed
        const char* event;      // the supervisor's line
    };
    // In "naqsnq", n0 and a1 are noted, the question at 2 is answered (v), the stop at 3 discards
    // the note at 4, and the question at 5 loses its port (x). In "nafnq" the failure at 2 does
    // the same to the note at 3 and the question at 4.
    const Case cases[] = {
        {"mixed paths keep order", "nanaqn", "n0 a1 n2 a3 n5 post_stop", "v", "Actor m has terminated: "},
        {"stop drops later messages", "naqsnq", "n0 a1 post_stop", "vx", "Actor m has terminated: "},
        {"failure now skips the rest", "nafnq", "n0 a1 post_stop", "x", "Actor m has failed: vote rejected"},
        {"awaiting first, then now", "aaanq", "a0 a1 a2 n3 post_stop", "v", "Actor m has terminated: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime rt(EIGHT);
        auto [ltx, lrx] = runtime::mpsc::unbounded_channel<std::string>();
        auto [etx, erx] = runtime::mpsc::unbounded_channel<std::string>();
        auto answers = rt.block_on([](runtime::Handle h, runtime::mpsc::UnboundedSender<std::string> l,
                                      runtime::mpsc::UnboundedSender<std::string> e,
                                      std::string steps) -> Task<std::string> {
            auto sup = co_await spawn(h, std::make_unique<Supervisor>(e));
            auto m = co_await spawn(h, std::make_unique<Mixed>(l), SpawnOptions().named("m").supervised_by(sup->ref));
            std::vector<runtime::oneshot::Receiver<std::string>> questions;
            bool stopped = false;
            for (std::size_t i = 0; i < steps.size(); ++i) {
                const int index = static_cast<int>(i);
                if (steps[i] == 's') {
                    // A stop is made through the reference, not sent as a Step, yet what was
                    // queued before it is still handled.
                    m->ref.stop();
                    stopped = true;
                } else if (steps[i] == 'q') {
                    // The channel is opened by hand instead of through call, so that the loop can
                    // go on queueing steps without waiting for an answer.
                    auto [port, answer] = runtime::oneshot::channel<std::string>();
                    questions.push_back(std::move(answer));
                    (void)m->ref.send(Step(index, std::move(port)));
                } else {
                    (void)m->ref.send(Step(steps[i], index));
                }
            }
            // Scripts with 's' or 'f' end the actor themselves; without this stop the others would
            // leave the join below waiting.
            if (!stopped && steps.find('f') == std::string::npos) m->ref.stop();
            (void)co_await m->handle.join();
            std::string out;
            // After the join no port can still be open, so a receiver yields either the answer
            // sent earlier or nothing, and the loop cannot hang.
            for (auto& q : questions) out += (co_await q.recv()) ? 'v' : 'x';
            co_return out;
        }(rt.handle(), ltx, etx, c.steps));
        ASSERT_TRUE(answers);
        EXPECT_EQ(*answers, c.answers);
        // Mixed logs once, in post_stop, with everything it has seen in one line.
        auto log = rt.block_on(take(lrx, 1));
        ASSERT_TRUE(log);
        EXPECT_EQ(*log, std::vector<std::string>{c.log});
        auto events = rt.block_on(take(erx, 2));
        ASSERT_TRUE(events);
        EXPECT_EQ(*events, (std::vector<std::string>{"started m", c.event}));
    }
}

// Every message sends the next one to the actor itself, so its mailbox is
// never empty and no handler suspends.
struct Perpetual : Actor<int> {
    // Chooses the path under test: true handles messages in handle_now, false declines them all so
    // that the coroutine handler runs.
    bool synchronous;
    std::atomic<int>* handled;
    Perpetual(bool sync, std::atomic<int>* n) : synchronous(sync), handled(n) {}
    std::optional<Result<void, ActorError>> handle_now(const ActorRef<int>& myself, int& v) override {
        if (!synchronous) return std::nullopt;
        // Relaxed is enough for a bare count that no other data depends on.
        handled->fetch_add(1, std::memory_order_relaxed);
        (void)myself.send(v + 1);
        return Result<void, ActorError>{};
    }
    Task<Result<void, ActorError>> handle(ActorRef<int> myself, int v) override {
        handled->fetch_add(1, std::memory_order_relaxed);
        (void)myself.send(v + 1);
        co_return Result<void, ActorError>{};
    }
};

TEST(Actor, AnActorThatNeverRunsDryLeavesItsThreadToOthersAndStillEnds) {
    struct Case {
        const char* name;
        bool synchronous;
        bool kill;  // else runtime shutdown
    };
    const Case cases[] = {
        {"handle_now, kill", true, true},
        {"handle_now, shutdown", true, false},
        {"coroutine handler, kill", false, true},
        {"coroutine handler, shutdown", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [ltx, lrx] = runtime::mpsc::unbounded_channel<std::string>();
        // Declared before the runtime and so destroyed after it, which matters if a failed
        // assertion leaves the loop body while the actor is still counting.
        std::atomic<int> handled{0};
        Runtime rt({.worker_threads = 1});
        // Both actors are started before the first number is sent, so the endless one is idle
        // until then.
        auto busy = rt.block_on(spawn(rt.handle(), std::make_unique<Perpetual>(c.synchronous, &handled)));
        ASSERT_TRUE(busy && *busy);
        auto other = rt.block_on(spawn(rt.handle(), std::make_unique<Recorder>(ltx)));
        ASSERT_TRUE(other && *other);
        (void)(*busy)->ref.send(0);
        // The single worker thread still serves a timer and another actor.
        auto answer = rt.block_on([](ActorRef<Msg> ref) -> Task<std::string> {
            // The sleep needs the timer to be served, and the question after it needs the other
            // actor to get a turn. An actor that kept the worker until its mailbox was empty would
            // block both.
            co_await runtime::sleep_for(1ms);
            (void)ref.send(Msg(Note("z")));
            auto v = co_await get(ref);
            co_return v ? *v : v.error().message();
        }((*other)->ref));
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, "z");
        // Makes sure that the busy actor was really running, since otherwise the answer would
        // prove nothing.
        EXPECT_GT(handled.load(), 0);
        if (c.kill) {
            (*busy)->ref.kill();
            // Called from the test thread, outside any coroutine, so it blocks until the actor is
            // gone. A kill is reported as Cancelled, unlike the successful join that follows a
            // stop.
            auto ended = (*busy)->handle.wait();
            ASSERT_FALSE(ended);
            EXPECT_EQ(ended.error().kind, runtime::JoinError::Kind::Cancelled);
            EXPECT_FALSE((*busy)->ref.is_alive());
        }
        // In the shutdown cases the busy actor is still sending to itself here, so reaching zero
        // tasks means that shutdown can break into an endless run.
        rt.shutdown();
        EXPECT_EQ(rt.handle().live_tasks(), 0u);
    }
}

}  // namespace

// The Sync actor's per-message logic in a deterministic simulation: one
// lagging node (a Machine with a consensus stand-in) fetches an honest
// chain from honest and Byzantine peers over a network that loses, delays
// and refuses requests, on a virtual clock. Every seed checks that the node
// reaches the honest tip deciding only honest values, that misbehaving
// peers end with lower scores than honest ones, that no honest request is
// purged for another peer's value, and that the buffer never refuses or
// evicts a value. A failing seed is printed.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <queue>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaril/core_types/testing/test_context.hpp"
#include "tessaril/engine/sync/machine.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace {

namespace ct = qor_rarodadezuva_core_types;
namespace es = qor_rarodadezuva_engine::sync;
namespace vs = qor_rarodadezuva_sync;
namespace rt = tessaril::runtime;
using Ctx = ct::testing::TestContext;
using M = es::Msg<Ctx>;
using Ev = es::SyncNetworkEvent<Ctx>;
using PeerId = qor_rarodadezuva_peer::PeerId;
using namespace std::chrono_literals;
using Nanos = std::chrono::nanoseconds;

// The ids differ only in their last byte, so each n gives a distinct peer. The result is
// dereferenced unchecked, so the four bytes must stay a form that from_bytes accepts.
PeerId peer(std::uint8_t n) {
    const std::uint8_t bytes[] = {0x00, 0x02, 0x71, n};
    return *PeerId::from_bytes(tessaril::ByteView(bytes, sizeof bytes));
}

// A small seeded generator (a SplitMix64 step) whose whole state is s, so equal seeds replay equal
// runs. A draw added or removed anywhere shifts the ones after it and changes what a known seed
// plays out.
struct Rand {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // For n == 0 this returns 0 without drawing, so the state does not advance in that case.
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
    // The top 53 bits scaled by 2^-53 give a double from 0 up to but not including 1, so p = 0
    // never hits and p = 1 always does.
    bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }
};

// The honest chain.
tessaril::Bytes honest_bytes(std::uint64_t h) {
    return {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8), 0x01};
}
ct::CommitCertificate<Ctx> honest_cert(std::uint64_t h) {
    ct::CommitCertificate<Ctx> c;
    c.height = h;
    c.round = ct::Round::some(0);
    c.value_id = ct::testing::TestValueId{h * 7 + 1};
    ct::CommitSignature<Ctx> s;
    s.address = ct::testing::TestAddress::of(1);
    s.signature.bytes[0] = static_cast<std::uint8_t>(h * 7 + 1);
    s.signature.bytes[1] = 0xAA;
    c.commit_signatures.push_back(s);
    return c;
}
vs::RawDecidedValue<Ctx> honest_value(std::uint64_t h) {
    return {tessaril::proto::SharedBytes(honest_bytes(h)), honest_cert(h)};
}

// The order matters twice: kind_name indexes its table by these values, and setup draws Byzantine
// kinds as 2 to 9, so Honest and Flaky must stay first and a new kind must widen that draw.
enum class Kind : std::uint8_t {
    Honest,      // answers in 20-300 ms
    Flaky,       // honest, but loses some answers and sends some late
    Silent,      // never answers
    LieTip,      // claims a far tip, answers every request empty
    WrongStart,  // answers one height off
    Gap,         // skips a height inside its answer
    Forged,      // honest bytes, certificate with a flipped signature
    OtherValue,  // certificate and bytes of another value
    Undecodable, // bytes the host cannot decode, under the honest certificate
    JunkAhead,   // values far ahead of what was asked
};
const char* kind_name(Kind k) {
    static const char* names[] = {"Honest", "Flaky", "Silent", "LieTip", "WrongStart", "Gap", "Forged", "OtherValue",
                                  "Undecodable", "JunkAhead"};
    return names[static_cast<int>(k)];
}
// Flaky counts as well-behaved here: the log checks protect it from being charged, though the
// score comparison in run_seed leaves it out because its lost and late answers may cost it.
bool is_byzantine(Kind k) { return k != Kind::Honest && k != Kind::Flaky; }

struct SimPeer {
    PeerId id;
    Kind kind;
    std::uint64_t tip;
    std::uint64_t history_min = 0;
};

struct Event {
    Nanos at;
    std::uint64_t seq;
    std::function<void()> fire;  // queues machine messages or acts on the stand-ins
    // Used through std::greater, this turns the priority queue into one that yields the earliest
    // event first. Events at the same instant fire in the order they were queued, by seq, which
    // keeps a run repeatable.
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
};

struct Sim;

// The machine's only way out: each hook either acts on the simulation's state or queues a later
// event, and none calls back into the machine, so its messages are handled one at a time.
struct SimIo final : es::Io<Ctx> {
    Sim* sim;
    explicit SimIo(Sim* s) : sim(s) {}
    rt::Task<tessaril::Result<std::uint64_t, std::string>> get_history_min_height() override;
    tessaril::Result<void, std::string> broadcast_status(std::uint64_t, std::uint64_t) override;
    rt::Task<tessaril::Result<vs::OutboundRequestId, std::string>> send_request(PeerId p, vs::Request<Ctx> r) override;
    tessaril::Result<void, std::string> send_response(vs::InboundRequestId id, vs::Response<Ctx> r) override;
    tessaril::Result<void, std::string> get_decided_values(vs::InboundRequestId id, vs::HeightRange<Ctx> range) override;
    tessaril::Result<void, std::string> process_sync_response(ct::ValueResponse<Ctx> v) override;
    void start_timer(const es::Timeout& t, rt::Duration d) override;
    void cancel_timer(const es::Timeout& t) override;
    std::optional<es::Timeout> intercept_timer_msg(qor_rarodadezuva_engine::util::timers::TimeoutElapsed<es::Timeout> m) override;
};

struct Sim {
    std::uint64_t seed;
    // Shared with the machine's and the metrics' clock functions, which read the time through this
    // cell. It must be set together with now whenever time advances.
    std::shared_ptr<Nanos> clock_cell = std::make_shared<Nanos>(0);
    Rand rnd;
    Nanos now{0};
    std::uint64_t seq = 0;
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
    std::vector<SimPeer> peers;
    std::uint64_t honest_tip = 0;
    std::uint64_t next_request = 1;
    std::uint64_t next_inbound = 1;
    // timers
    std::map<std::string, std::uint64_t> armed;  // request id -> generation
    std::uint64_t generation = 1;
    // consensus stand-in
    std::uint64_t consensus_height = 1;
    // What the node has decided so far. It serves two readers: run_seed compares it with the
    // honest chain, and get_decided_values answers other peers' requests from it.
    std::map<std::uint64_t, tessaril::Bytes> decided;
    // the node's own served requests
    std::set<std::string> served_open;
    std::size_t served_answers = 0;
    std::vector<std::string> failures;
    // Holds a pointer to this Sim, as do the queued closures, so a Sim must stay where it was
    // built and not be copied or moved.
    SimIo io{this};
    vs::Metrics metrics;
    // Built from io, metrics and clock_cell, so it has to be declared after them: members are
    // initialised in declaration order.
    es::Machine<Ctx> machine;
    std::deque<M> inbox;

    static es::Machine<Ctx>::Args args(std::uint64_t seed, const std::shared_ptr<Nanos>& clock_cell,
                                       const vs::Metrics& metrics) {
        es::Machine<Ctx>::Args a;
        a.config.inactive_threshold = std::chrono::milliseconds(60'000);
        a.metrics = metrics;
        // The machine draws from its own stream, seeded apart from the network's, so a change in
        // how often the machine draws does not by itself use up the network's numbers.
        auto r = std::make_shared<Rand>(Rand{seed ^ 0x5eed});
        a.rng = [r] { return r->next(); };
        a.clock = [clock_cell] { return *clock_cell; };
        // A flat 100 bytes per value, so three values measure 300 whatever they hold, and no codec
        // is needed.
        a.response_size = [](const vs::Response<Ctx>& resp) -> tessaril::Result<std::size_t, std::string> {
            return resp.value_response.values.size() * 100;
        };
        return a;
    }

    explicit Sim(std::uint64_t s)
        : seed(s), rnd{s}, metrics(vs::Metrics::make(10s, [c = clock_cell] { return *c; })),
          machine(args(s, clock_cell, metrics), io) {}

    void at(Nanos delay, std::function<void()> f) { events.push(Event{now + delay, seq++, std::move(f)}); }
    // The message is queued for the inbox rather than handled on the spot; run picks it up once
    // the event has fired. The closure is stored in a std::function, so M has to be copyable.
    void deliver(Nanos delay, M m) {
        at(delay, [this, m = std::move(m)]() mutable { inbox.push_back(std::move(m)); });
    }
    // Both ends are included: delay(1, 3) draws below(3) and gives 1, 2 or 3 ms. hi_ms must not be
    // less than lo_ms, or the unsigned difference wraps.
    Nanos delay(std::uint64_t lo_ms, std::uint64_t hi_ms) { return std::chrono::milliseconds(lo_ms + rnd.below(hi_ms - lo_ms + 1)); }

    const SimPeer* find(const PeerId& p) const {
        for (const auto& x : peers)
            if (x.id == p) return &x;
        return nullptr;
    }

    // A peer's answer to a request, or none (silence).
    std::optional<vs::ValueResponse<Ctx>> answer(const SimPeer& p, const vs::HeightRange<Ctx>& r) {
        const std::uint64_t a = r.start, b = std::min<std::uint64_t>(r.end, p.tip);
        vs::ValueResponse<Ctx> out{r.start, {}};
        auto honest_run = [&] {
            for (std::uint64_t h = a; h <= b && h >= a; ++h) out.values.push_back(honest_value(h));
        };
        switch (p.kind) {
        case Kind::Silent: return std::nullopt;
        case Kind::LieTip: return out;
        case Kind::Honest:
        case Kind::Flaky: honest_run(); return out;
        // Asked for 5 to 7, it answers with start 6 and heights 6, 7 and 8. Each value is honest
        // in itself, so only the heights give it away.
        case Kind::WrongStart:
            out.start_height = r.start + 1;
            for (std::uint64_t h = a + 1; h <= b + 1; ++h) out.values.push_back(honest_value(h));
            return out;
        // Asked for 5 to 7, it sends 5 and 7. A request for 5 alone has nothing in the middle to
        // remove, so 7 is appended to leave the same hole.
        case Kind::Gap:
            honest_run();
            if (out.values.size() >= 2) out.values.erase(out.values.begin() + 1);
            else out.values.push_back(honest_value(a + 2));
            return out;
        case Kind::Forged:
            honest_run();
            // Only the second signature byte changes, from 0xAA to 0x55; bytes and value id remain
            // honest, so the certificate comparison alone has to catch it.
            for (auto& v : out.values) v.certificate.commit_signatures[0].signature.bytes[1] ^= 0xFF;
            return out;
        case Kind::OtherValue:
            honest_run();
            for (auto& v : out.values) {
                v.certificate.value_id.value += 1000;
                v.value_bytes = tessaril::proto::SharedBytes(tessaril::Bytes{0x42, static_cast<std::uint8_t>(v.certificate.height)});
            }
            return out;
        case Kind::Undecodable:
            honest_run();
            for (auto& v : out.values) v.value_bytes = tessaril::proto::SharedBytes(tessaril::Bytes{0xFF, 0xFF});
            return out;
        case Kind::JunkAhead:
            out.start_height = r.start;
            for (std::uint64_t h = a + 1000; h <= a + 1004; ++h) out.values.push_back(honest_value(h));
            return out;
        }
        return std::nullopt;
    }

    // The consensus stand-in takes a synced value for its current height.
    void consensus_takes(ct::ValueResponse<Ctx> v) {
        const std::uint64_t h = v.certificate.height;
        // Each value travels to consensus with its own delay, so one may arrive after its height
        // was decided from another answer. It is ignored without a verdict and its peer is not
        // charged.
        if (h != consensus_height) return;  // the height moved on: dropped, as consensus does
        const bool cert_ok = v.certificate == honest_cert(h);
        if (!cert_ok) {
            // The height stays undecided after a refusal, so the machine must fetch it again, and
            // the verdict names the peer that supplied the value. Certificate faults are reported
            // before undecodable bytes are looked at.
            deliver(delay(1, 5), M{typename M::InvalidValue{v.peer, h}});
            return;
        }
        if (v.value_bytes.size() >= 1 && v.value_bytes[0] == 0xFF) {
            deliver(delay(1, 5), M{typename M::ValueProcessingError{v.peer, h}});
            return;
        }
        if (v.value_bytes != honest_bytes(h)) {
            deliver(delay(1, 5), M{typename M::InvalidValue{v.peer, h}});
            return;
        }
        decided[h] = v.value_bytes;
        consensus_height = h + 1;
        // The two delay ranges do not overlap, so the machine hears that h was decided before it
        // hears that h + 1 started.
        deliver(delay(1, 3), M{typename M::Decided{h}});
        deliver(delay(4, 6), M{typename M::StartedHeight{h + 1, false}});
    }

    // Each firing queues the next one 10 s later, so the event queue does not run dry and run has
    // to stop on time. Only LieTip claims more than it has: 500 heights above its real tip.
    void schedule_statuses(const SimPeer& p, Nanos first) {
        at(first, [this, p] {
            const std::uint64_t claimed = p.kind == Kind::LieTip ? p.tip + 500 : p.tip;
            inbox.push_back(M{Ev(typename Ev::Status{p.id, claimed, p.history_min})});
            schedule_statuses(p, 10s);
        });
    }

    // Draws the whole scenario from the seed: a tip from 30 to 79, one to three honest peers, at
    // most one flaky and one to four Byzantine. The order of the draws is part of what a seed
    // means.
    void setup() {
        honest_tip = 30 + rnd.below(50);
        const int honest = 1 + static_cast<int>(rnd.below(3));
        const int flaky = static_cast<int>(rnd.below(2));
        const int byz = 1 + static_cast<int>(rnd.below(4));
        std::uint8_t n = 1;
        // The first honest peer advertises history from 0, so at least one honest peer offers
        // every height, while the others may claim to start as late as 19.
        for (int i = 0; i < honest; ++i) peers.push_back({peer(n++), Kind::Honest, honest_tip, i == 0 ? 0 : rnd.below(20)});
        for (int i = 0; i < flaky; ++i) peers.push_back({peer(n++), Kind::Flaky, honest_tip - rnd.below(10), rnd.below(2)});
        for (int i = 0; i < byz; ++i) {
            // 2 + below(8) covers Silent (2) to JunkAhead (9).
            const auto k = static_cast<Kind>(2 + rnd.below(8));
            peers.push_back({peer(n++), k, honest_tip, 0});
        }
        // Placed straight in the inbox, so the machine learns its height before any event fires.
        // The 1 matches the starting consensus_height.
        inbox.push_back(M{typename M::StartedHeight{1, false}});
        for (const auto& p : peers) {
            at(delay(1, 50), [this, id = p.id] { inbox.push_back(M{Ev(typename Ev::PeerConnected{id})}); });
            schedule_statuses(p, delay(5, 3000));
        }
        // Peers drop off and come back: their statuses are forgotten meanwhile.
        for (int i = 0; i < 3; ++i) {
            // The same peer may be drawn more than once, so its absences can overlap. Each return
            // comes at least 1 ms after its own departure.
            const PeerId id = peers[rnd.below(peers.size())].id;
            const Nanos gone = delay(1000, 60000);
            at(gone, [this, id] { inbox.push_back(M{Ev(typename Ev::PeerDisconnected{id})}); });
            at(gone + delay(1, 15000), [this, id] { inbox.push_back(M{Ev(typename Ev::PeerConnected{id})}); });
        }
        // The node's own status ticks.
        schedule_ticks(delay(9900, 10100));
        // A Byzantine client asks the node for odd ranges now and then.
        for (int i = 0; i < 6; ++i) {
            at(delay(100, 20000), [this] {
                const std::uint64_t a = rnd.below(honest_tip + 10);
                // Now and then the range runs to the very end: a + (UINT64_MAX - a) is UINT64_MAX
                // with no wrap. Otherwise it spans one to seven heights. The start may be 0 or
                // past the tip, where the node has nothing to serve.
                const std::uint64_t len = rnd.chance(0.3) ? UINT64_MAX - a : rnd.below(7);
                const std::uint64_t id = next_inbound++;
                inbox.push_back(M{Ev(typename Ev::SyncRequest{vs::InboundRequestId(id), peer(200),
                                                               vs::Request<Ctx>{vs::ValueRequest<Ctx>{{a, a + len}}}})});
            });
        }
    }
    void schedule_ticks(Nanos first) {
        at(first, [this] {
            inbox.push_back(M{typename M::Tick{}});
            schedule_ticks(10s);
        });
    }

    // Judges the machine by the messages it logged, matched by exact text and field name.
    // Rewording one of them in the sync code makes its check here pass without testing anything,
    // so both must change together.
    void check_logs(const std::shared_ptr<tessaril::log::CaptureSubscriber>& cap) {
        std::set<std::string> honest;
        for (const auto& p : peers)
            if (!is_byzantine(p.kind)) honest.insert(p.id.to_base58());
        for (const auto& r : cap->records()) {
            if (r.message == "Removed buffered values from invalidated request" ||
                r.message == "Received invalid value" || r.message == "Error while processing value")
                for (const auto& f : r.fields)
                    if ((f.key == "peer" || f.key == "peer_id") && honest.contains(f.value))
                        failures.push_back("an honest peer was charged: " + r.message);
            // Only another peer's value re-requests a request away from its
            // peer here: no response in this network goes astray.
            if (r.message == "Received response from different peer than expected")
                for (const auto& f : r.fields)
                    if (f.key == "peer.expected" && honest.contains(f.value) && r.level == tessaril::log::Level::Warn)
                        failures.push_back("an honest request was given up for another peer's value");
            if (r.message == "Bounded queue is full, evicting highest index" ||
                r.message == "Bounded queue is full, rejecting value" ||
                r.message == "Per-key capacity reached, rejecting value" ||
                r.message == "Failed to buffer sync response, queue is full")
                failures.push_back("buffer refused or evicted: " + r.message);
        }
    }

    // Alternates between emptying the inbox and firing the earliest event. Virtual time stands
    // still while messages are handled and then jumps to the next event, so minutes of network
    // time cost only the work done in them.
    rt::Task<void> run(Nanos limit) {
        setup();
        Nanos end = limit;
        while (now < end) {
            // Caught up: run on a little so what is in flight settles.
            if (consensus_height > honest_tip && end == limit) end = now + 30s;
            while (!inbox.empty()) {
                M m = std::move(inbox.front());
                inbox.pop_front();
                auto r = co_await machine.handle(std::move(m));
                if (!r) failures.push_back("core error: " + r.error());
            }
            if (events.empty()) break;
            // Copied out and popped before it fires, because fire may push new events and reorder
            // the queue.
            Event e = events.top();
            events.pop();
            now = e.at;
            *clock_cell = now;
            e.fire();
        }
        while (!inbox.empty()) {  // drain what the last event queued
            M m = std::move(inbox.front());
            inbox.pop_front();
            auto r = co_await machine.handle(std::move(m));
            if (!r) failures.push_back("core error: " + r.error());
        }
    }

};

rt::Task<tessaril::Result<std::uint64_t, std::string>> SimIo::get_history_min_height() { co_return std::uint64_t{0}; }
tessaril::Result<void, std::string> SimIo::broadcast_status(std::uint64_t, std::uint64_t) { return {}; }
rt::Task<tessaril::Result<vs::OutboundRequestId, std::string>> SimIo::send_request(PeerId p, vs::Request<Ctx> r) {
    Sim& s = *sim;
    // A refusal uses up no request id and schedules nothing, so the machine learns of it only from
    // this error.
    if (s.rnd.chance(0.03)) co_return std::string("network actor stopped");
    vs::OutboundRequestId id(s.next_request++);
    const SimPeer* target = s.find(p);
    if (!target) co_return id;
    auto resp = s.answer(*target, r.value_request.range);
    // Silence still returns an id, as if the request had gone out. No response event is queued, so
    // only the request's timer can end the wait.
    if (!resp) co_return id;
    Nanos d = s.delay(20, 300);
    if (target->kind == Kind::Flaky) {
        if (s.rnd.chance(0.2)) co_return id;        // lost
        if (s.rnd.chance(0.2)) d = s.delay(10500, 14000);  // late: after its time-out
    }
    // For a Byzantine peer one answer in ten arrives as an empty optional, the form of a response
    // that could not be decoded. The kind is tested first, so honest and flaky peers use no draw
    // here.
    const bool undecodable = target->kind != Kind::Honest && target->kind != Kind::Flaky && s.rnd.chance(0.1);
    std::optional<vs::Response<Ctx>> travel;
    if (!undecodable) travel = vs::Response<Ctx>{std::move(*resp)};
    s.deliver(d, M{Ev(typename Ev::SyncResponse{id, p, std::move(travel)})});
    co_return id;
}
tessaril::Result<void, std::string> SimIo::send_response(vs::InboundRequestId id, vs::Response<Ctx>) {
    sim->served_open.erase(id.text());
    sim->served_answers += 1;
    return {};
}
// Opens an entry that send_response closes; an entry still open at the end of the run fails the
// seed. A host that drops its reply, one time in five, still sends the message, only with no
// values.
tessaril::Result<void, std::string> SimIo::get_decided_values(vs::InboundRequestId id, vs::HeightRange<Ctx> range) {
    Sim& s = *sim;
    s.served_open.insert(id.text());
    std::vector<vs::RawDecidedValue<Ctx>> vals;
    const bool dropped = s.rnd.chance(0.2);
    if (!dropped)
        for (std::uint64_t h = range.start; h <= range.end && s.decided.contains(h); ++h) vals.push_back(honest_value(h));
    s.deliver(s.delay(1, 50), M{typename M::GotDecidedValues{id, range, std::move(vals)}});
    return {};
}
// Hands the value on 1 to 20 ms later instead of at once, so the machine has finished its current
// message before consensus gives a verdict.
tessaril::Result<void, std::string> SimIo::process_sync_response(ct::ValueResponse<Ctx> v) {
    Sim& s = *sim;
    s.at(s.delay(1, 20), [&s, v = std::move(v)]() mutable { s.consensus_takes(std::move(v)); });
    return {};
}
// The expiry message is queued at once and cannot be withdrawn. Each start takes a new generation
// and records it as the armed one for the request, so starting again makes the earlier message
// stale.
void SimIo::start_timer(const es::Timeout& t, rt::Duration d) {
    Sim& s = *sim;
    const std::uint64_t g = s.generation++;
    s.armed[t.request_id.text()] = g;
    s.deliver(std::chrono::duration_cast<Nanos>(d), M{typename M::TimeoutElapsed{t, g}});
}
void SimIo::cancel_timer(const es::Timeout& t) { sim->armed.erase(t.request_id.text()); }
std::optional<es::Timeout> SimIo::intercept_timer_msg(qor_rarodadezuva_engine::util::timers::TimeoutElapsed<es::Timeout> m) {
    auto it = sim->armed.find(m.key.request_id.text());
    // Lets an expiry through only if its request is still armed under the same generation. After a
    // cancel there is no entry, and after a restart the numbers differ; either way the stale
    // message is swallowed.
    if (it == sim->armed.end() || it->second != m.generation) return std::nullopt;
    sim->armed.erase(it);
    return m.key;
}

// One capturing subscriber for the process: the runtime's thread logs too.
const std::shared_ptr<tessaril::log::CaptureSubscriber>& capture() {
    static const std::shared_ptr<tessaril::log::CaptureSubscriber> c = [] {
        // Chosen once, on first use, for every seed in the process. check_logs sees only what this
        // filter lets through, so narrowing it would silence checks rather than fail them. Setting
        // the variable to anything raises all seeds to debug.
        const char* filter = std::getenv("TESSARIL_SYNC_SIM_TRACE")
                                 ? "debug"
                                 : "warn,qor_rarodadezuva_core_consensus::util::bounded_queue=debug,"
                                   "qor_rarodadezuva_engine::sync=debug";
        auto s = std::make_shared<tessaril::log::CaptureSubscriber>(*tessaril::log::Filter::parse(filter));
        (void)tessaril::log::set_global_subscriber(s);
        return s;
    }();
    return c;
}

// Runs one seed for at most 30 virtual minutes and returns its complaints, empty when it passed.
// The log is shared by all seeds in the process, so it is cleared first, or an earlier seed's
// lines would be charged to this one.
std::vector<std::string> run_seed(std::uint64_t seed) {
    auto& cap = capture();
    cap->clear();
    Sim sim(seed);
    // Declared after sim, so it is destroyed first, while the simulation its task referred to
    // still exists.
    rt::Runtime runtime({.worker_threads = 1});
    // The lambda takes the simulation as a parameter, not a capture: a coroutine keeps its
    // parameters in its frame, while captures stay in the closure object.
    auto done = runtime.block_on([](Sim& s) -> rt::Task<void> { co_await s.run(std::chrono::minutes(30)); }(sim));
    EXPECT_TRUE(done);
    std::vector<std::string> out = sim.failures;
    if (const char* t = std::getenv("TESSARIL_SYNC_SIM_TRACE"); t && std::strtoull(t, nullptr, 10) == seed) {
        for (const auto& p : sim.peers) std::printf("peer %s %s tip=%llu\n", p.id.to_base58().c_str(), kind_name(p.kind),
                                                    static_cast<unsigned long long>(p.tip));
        for (const auto& r : cap->records()) std::printf("%s\n", r.line.c_str());
    }
    sim.check_logs(cap);
    for (auto& f : sim.failures) out.push_back(f);
    // Deciding the tip moves consensus_height to honest_tip + 1, so a height equal to the tip
    // still means one value is missing.
    if (sim.consensus_height <= sim.honest_tip)
        out.push_back("stuck at height " + std::to_string(sim.consensus_height) + " of " + std::to_string(sim.honest_tip));
    for (const auto& [h, bytes] : sim.decided)
        if (bytes != honest_bytes(h)) out.push_back("decided a dishonest value at " + std::to_string(h));
    if (!sim.served_open.empty()) out.push_back("served requests left unanswered: " + std::to_string(sim.served_open.size()));
    // Scores: every misbehaving peer that answered ends below every honest
    // peer that answered fast and often.
    const auto& scores = sim.machine.core().scorer.scores();
    // Starts at 2 as a mark for "no honest peer was scored"; the comparison below runs only once
    // this has dropped to 1 or less.
    double lowest_honest = 2;
    for (const auto& p : sim.peers)
        if (p.kind == Kind::Honest)
            if (auto it = scores.find(p.id); it != scores.end()) lowest_honest = std::min(lowest_honest, it->second.score);
    for (const auto& p : sim.peers)
        if (is_byzantine(p.kind) && p.kind != Kind::Silent)
            if (auto it = scores.find(p.id); it != scores.end() && lowest_honest <= 1 && !(it->second.score < lowest_honest))
                out.push_back(std::string(kind_name(p.kind)) + " scored " + std::to_string(it->second.score) +
                              ", an honest peer " + std::to_string(lowest_honest));
    return out;
}

// Seeds in blocks, so that ctest runs them side by side; fewer under the
// sanitizers. TESSARIL_SYNC_SIM_SEEDS sets the seeds of each block.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t BLOCK = 50;
#else
constexpr std::uint64_t BLOCK = 500;
#endif

// Blocks cover adjoining seed ranges from 1 up: with 500 per block, block 0 runs 1 to 500 and
// block 1 runs 501 to 1000. Changing the count moves seeds between blocks, so to trace a seed, run
// the block that holds it.
void run_block(std::uint64_t block) {
    const char* env = std::getenv("TESSARIL_SYNC_SIM_SEEDS");
    const std::uint64_t seeds = env ? std::strtoull(env, nullptr, 10) : BLOCK;
    std::size_t failed = 0;
    for (std::uint64_t seed = block * seeds + 1; seed <= (block + 1) * seeds; ++seed) {
        auto failures = run_seed(seed);
        if (!failures.empty()) {
            ++failed;
            // Every failing seed is counted, but only the first ten are printed in full.
            if (failed <= 10) {
                std::string all;
                for (const auto& f : failures) all += "\n  " + f;
                ADD_FAILURE() << "seed " << seed << ":" << all;
            }
        }
    }
    EXPECT_EQ(failed, 0u);
}

TEST(SyncSim, LaggardCatchesUpAmongByzantinePeersBlock0) { run_block(0); }
TEST(SyncSim, LaggardCatchesUpAmongByzantinePeersBlock1) { run_block(1); }
TEST(SyncSim, LaggardCatchesUpAmongByzantinePeersBlock2) { run_block(2); }
TEST(SyncSim, LaggardCatchesUpAmongByzantinePeersBlock3) { run_block(3); }

}  // namespace

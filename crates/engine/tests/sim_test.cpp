// Seeded simulated nets of consensus actors (real Ed25519 keys, real
// write-ahead logs on disk, short timeouts): a router that delays, drops,
// duplicates and reorders every message and splits the net for a while, one
// validator killed and restarted on its log at random points, and a stand-in
// for value sync that hands a lagging node the net's commit certificate.
// Every signed message that leaves a node goes through ProtobufCodec and is
// collected: no validator signs two conflicting ones, each height decides
// one value everywhere, and once the faults heal each height decides within
// a few rounds. At the end one node is cut off, its state dumped, killed,
// restarted on the same log, and dumped again: the replay gives the same
// state when every input of the height was logged.
//
// The router's choices are a pure function of the seed and the message, not
// of thread timing, so a seed keeps its faults; the actors still run on real
// threads and timers. Seeds 1..100 per net run in CI; TESSARIL_SIM_SEEDS
// sets the count and TESSARIL_SIM_SEED_BASE the first.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <queue>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "net_harness.hpp"
#include "tessaril/testing/scratch_dir.hpp"

namespace {

using namespace engine_test;
using Clock = std::chrono::steady_clock;
using Dump = ec::StateDump<Ctx>;
namespace sm = qor_rarodadezuva_core_state_machine;
using namespace std::chrono_literals;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}
std::uint64_t hash_bytes(const Bytes& b) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (auto c : b) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

PeerId peer(std::size_t n) { return peer_id(static_cast<std::uint8_t>(n + 1)); }
ed::PrivateKey key(std::size_t b) { return seeded_key(static_cast<std::uint8_t>(0x40 + b)); }

/// What a seed does to the net.
struct Faults {
    double drop = 0;
    double duplicate = 0;
    int max_delay_ms = 0;
    std::vector<bool> side;  ///< the two sides of the partition
    int split_at_ms = 0;
    int split_for_ms = 0;
    std::size_t victim = 0;
    std::vector<std::pair<int, int>> kills;  ///< (at, down for) in ms
    int heal_at_ms = 300;                    ///< no drops, splits or kills from here on

    static Faults of(std::uint64_t seed, std::size_t n, std::optional<std::size_t> victim) {
        std::mt19937_64 rng(mix(seed));
        auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<std::uint64_t>(hi - lo + 1)); };
        Faults f;
        f.drop = pick(0, 15) / 100.0;
        f.duplicate = pick(0, 10) / 100.0;
        f.max_delay_ms = pick(0, 12);
        f.side.resize(n);
        bool any = false;
        for (std::size_t i = 0; i < n; ++i) any |= (f.side[i] = rng() % 3 == 0);
        if (!any) f.side[rng() % n] = true;
        f.split_at_ms = pick(0, 100);
        f.split_for_ms = pick(0, 200);
        f.victim = victim ? *victim : rng() % n;
        int at = pick(0, 100);
        for (int k = pick(1, 2); k > 0; --k) {
            const int down = pick(0, 50);
            f.kills.emplace_back(at, down);
            at += down + pick(20, 80);
        }
        return f;
    }
};

/// The simulated network: one subscriber per node, a delivery thread, the
/// collected signed messages and decisions, and the certificates a
/// lagging node is handed.
struct World {
    struct Pending {
        Clock::time_point at;
        std::uint64_t seq;
        std::size_t to;
        bool liveness;
        Bytes bytes;
        bool operator>(const Pending& o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };

    explicit World(std::uint64_t seed, std::size_t n, Faults faults)
        : seed(seed), faults(std::move(faults)), subscribers(n), down(n, true), isolated(n, false), highest(n, 0),
          moved(n, Clock::now()), round_certificates(n) {
        pump = std::thread([this] { run(); });
    }
    ~World() {
        {
            std::lock_guard l(mu);
            stopping = true;
        }
        cv.notify_all();
        pump.join();
    }

    std::uint64_t seed;
    Faults faults;
    Codec codec;
    Clock::time_point t0 = Clock::now();
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<en::Subscriber<Ctx>>> subscribers;
    std::vector<bool> down;
    std::vector<bool> isolated;  ///< receives nothing (the replay check)
    bool open = false;
    bool stopping = false;
    std::uint64_t seq = 0;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue;
    std::thread pump;

    std::vector<std::pair<std::size_t, SignedConsensusMsg>> signed_msgs;  // (sender, message)
    std::map<std::uint64_t, std::set<ValueId>> decided;
    std::map<std::uint64_t, ct::CommitCertificate<Ctx>> certificates;
    std::map<std::uint64_t, std::int64_t> decided_round;  // highest round a height was decided in
    std::map<std::uint64_t, Clock::time_point> first_start;
    std::vector<std::uint64_t> highest;  // per node: highest decided height
    std::vector<Clock::time_point> moved;
    std::vector<std::set<std::uint64_t>> round_certificates;  // per node: heights it got one for
    std::size_t sync_handoffs = 0;

    [[nodiscard]] int elapsed_ms() const {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    }
    [[nodiscard]] bool healed() const { return elapsed_ms() >= faults.heal_at_ms; }
    [[nodiscard]] bool split() const {
        const int t = elapsed_ms();
        return t >= faults.split_at_ms && t < faults.split_at_ms + faults.split_for_ms && !healed();
    }

    static Event listening() { return listening_event(); }

    void subscribe(std::size_t me, en::Subscriber<Ctx> s) {
        std::lock_guard l(mu);
        subscribers[me] = s;
        if (open) s.send(listening());
    }
    void open_net() {
        std::lock_guard l(mu);
        open = true;
        for (auto& s : subscribers)
            if (s) s->send(listening());
    }

    // Encodes once; each receiver's copy has its own fate, drawn from the
    // seed, the link and the bytes.
    void send(std::size_t from, bool liveness, Bytes bytes) {
        std::lock_guard l(mu);
        const auto h = hash_bytes(bytes);
        const bool faulty = !healed();
        const bool cut = split();
        for (std::size_t to = 0; to < subscribers.size(); ++to) {
            if (to == from) continue;
            std::uint64_t fate = mix(seed ^ mix(h ^ (from << 8) ^ (to << 16)));
            auto draw = [&] {
                fate = mix(fate);
                return static_cast<double>(fate >> 11) / static_cast<double>(1ull << 53);
            };
            if (faulty && (cut && faults.side[from] != faults.side[to])) continue;
            if (faulty && draw() < faults.drop) continue;
            const int copies = draw() < faults.duplicate ? 2 : 1;
            for (int c = 0; c < copies; ++c) {
                const auto delay = std::chrono::microseconds(static_cast<std::int64_t>(draw() * faults.max_delay_ms * 1000));
                queue.push(Pending{Clock::now() + delay, seq++, to, liveness, bytes});
            }
        }
        cv.notify_all();
    }

    void run() {
        std::unique_lock l(mu);
        while (!stopping) {
            if (queue.empty()) {
                cv.wait(l);
                continue;
            }
            if (queue.top().at > Clock::now()) {
                const auto at = queue.top().at;
                cv.wait_until(l, at);
                continue;
            }
            auto p = queue.top();
            queue.pop();
            if (down[p.to] || isolated[p.to] || !subscribers[p.to]) continue;
            const auto from = peer(p.to);  // only logged
            auto ev = decode_event(codec, p.liveness, SharedBytes(std::move(p.bytes)), from);
            if (!ev) continue;
            if (const auto* rc = std::get_if<Event::RoundCertificate>(&ev->event))
                round_certificates[p.to].insert(rc->certificate.height.as_u64());
            subscribers[p.to]->send(std::move(*ev));
        }
    }
};

// The network actor of one node: every signed message it is given is
// collected, encoded and routed.
struct SimNetwork final : NetworkDouble {
    SimNetwork(std::shared_ptr<World> w, std::size_t me) : w(std::move(w)), me(me) {}
    void subscribe(const en::Subscriber<Ctx>& s) override { w->subscribe(me, s); }
    void publish(const SignedConsensusMsg& m) override {
        {
            std::lock_guard l(w->mu);
            w->signed_msgs.emplace_back(me, m);
        }
        auto bytes = w->codec.encode(m);
        if (bytes) w->send(me, false, std::move(*bytes));
    }
    void publish_liveness(const cc::LivenessMsg<Ctx>& m) override {
        if (const auto* v = std::get_if<0>(&m.msg)) {
            std::lock_guard g(w->mu);
            w->signed_msgs.emplace_back(me, SignedConsensusMsg::vote(*v));
        }
        auto bytes = w->codec.encode(m);
        if (bytes) w->send(me, true, std::move(*bytes));
    }
    std::shared_ptr<World> w;
    std::size_t me;
};

// The application: values fixed by height and round (a restarted proposer
// proposes the same value), decisions recorded, the next height after each
// finalization up to `last`. A node starts at the height after the net's
// highest decision (what value sync would have brought it), or after its
// own for the replay check.
struct TestHost final : HostDouble {
    TestHost(std::shared_ptr<World> w, std::size_t me, ec::HeightParams<Ctx> params, std::uint64_t last, bool own_chain)
        : w(std::move(w)), me(me), params(std::move(params)), last(last), own_chain(own_chain) {}
    void ready(Host::ConsensusReady& v) override {
        std::uint64_t start = 1;
        {
            std::lock_guard l(w->mu);
            if (own_chain)
                start = w->highest[me] + 1;
            else
                for (auto h : w->highest) start = std::max(start, h + 1);
            w->highest[me] = start - 1;
            w->moved[me] = Clock::now();
            w->first_start.emplace(start, Clock::now());
        }
        (void)std::move(v.reply).send({Height(start), params});
    }
    void synced_value(Host::ProcessSyncedValue& v) override { answer_synced_value(w->codec, v); }
    void decided(const ct::CommitCertificate<Ctx>& c) override {
        std::lock_guard l(w->mu);
        const auto h = c.height.as_u64();
        w->decided[h].insert(c.value_id);
        w->certificates.emplace(h, c);
        auto& r = w->decided_round[h];
        r = std::max(r, c.round.as_i64());
        if (h > w->highest[me]) {
            w->highest[me] = h;
            w->moved[me] = Clock::now();
        }
    }
    void finalized(Host::Finalized& v) override {
        const auto next = v.certificate.height.as_u64() + 1;
        if (next <= last) {
            {
                std::lock_guard l(w->mu);
                w->first_start.emplace(next, Clock::now());
            }
            (void)std::move(v.reply).send(eh::Next<Ctx>{eh::Next<Ctx>::Start{Height(next), params}});
        }
    }
    std::shared_ptr<World> w;
    std::size_t me;
    ec::HeightParams<Ctx> params;
    std::uint64_t last;
    bool own_chain;
};

struct SimNet {
    rt::Runtime runtime{rt::RuntimeOptions{3, 1}};
    tessaril::testing::ScratchDir dir{"consensus-sim"};
    std::shared_ptr<World> world;
    std::vector<ed::PrivateKey> keys;
    ec::HeightParams<Ctx> params;
    std::vector<Node> nodes;
    std::uint64_t last;
    qor_rarodadezuva_metrics::SharedRegistry registry;

    SimNet(std::uint64_t seed, const std::vector<std::uint64_t>& powers, std::uint64_t last, Faults faults)
        : world(std::make_shared<World>(seed, powers.size(), std::move(faults))),
          params{make_set(powers), timeouts(), std::nullopt},
          last(last) {
        nodes.resize(powers.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) start(i);
        world->open_net();
    }
    ~SimNet() {
        for (std::size_t i = 0; i < nodes.size(); ++i) stop(i);
    }

    validator_set::ValidatorSet make_set(const std::vector<std::uint64_t>& powers) {
        for (std::size_t i = 0; i < powers.size(); ++i) keys.push_back(key(i));
        return validators_of(keys, powers);
    }
    static ct::LinearTimeouts timeouts() { return timeouts_ms(80, 30, 40, 20, 40, 20, 100); }

    void start(std::size_t i, bool own_chain = false) {
        auto& node = nodes[i];
        node.net.emplace(spawn_actor<Net>(runtime, std::make_unique<SimNetwork>(world, i)));
        node.host.emplace(spawn_actor<Host>(runtime, std::make_unique<TestHost>(world, i, params, last, own_chain)));
        node.wal.emplace(open_wal(runtime, dir.path() / ("node-" + std::to_string(i) + ".wal")));
        {
            std::lock_guard l(world->mu);
            world->down[i] = false;
        }
        node.start_consensus(runtime, keys[i], registry);
    }

    // Kills the node's actors; its log file stays.
    void stop(std::size_t i) {
        {
            std::lock_guard l(world->mu);
            world->down[i] = true;
            world->subscribers[i].reset();
        }
        nodes[i].stop(runtime);
    }

    // Hands each node that lags behind the net's decisions for a while the
    // next commit certificate and its value, as value sync would.
    void sync_laggards() {
        std::vector<std::pair<std::size_t, ct::ValueResponse<Ctx>>> out;
        {
            std::lock_guard l(world->mu);
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                if (world->down[i] || world->isolated[i]) continue;
                auto it = world->certificates.find(world->highest[i] + 1);
                if (it == world->certificates.end() || Clock::now() - world->moved[i] < 250ms) continue;
                auto bytes = world->codec.encode(Value{it->second.value_id, SharedBytes(Bytes{'{', '}'})});
                out.emplace_back(i, ct::ValueResponse<Ctx>{peer(99), std::move(*bytes), it->second});
                world->moved[i] = Clock::now();
                ++world->sync_handoffs;
            }
        }
        for (auto& [i, response] : out) (void)nodes[i].consensus->ref.send(CMsg{CMsg::ProcessSyncResponse{std::move(response)}});
    }

    std::optional<Dump> dump(std::size_t i) {
        auto ref = nodes[i].consensus->ref;
        auto r = runtime.block_on([](actor::ActorRef<CMsg> ref) -> rt::Task<std::optional<std::optional<Dump>>> {
            auto got = co_await actor::call<std::optional<Dump>>(
                ref, [](actor::ReplyPort<std::optional<Dump>> port) { return CMsg{CMsg::DumpState{std::move(port)}}; });
            if (!got) co_return std::nullopt;
            co_return std::move(*got);
        }(ref));
        if (!r || !*r || !**r) return std::nullopt;
        return std::move(**r);
    }

    [[nodiscard]] std::uint64_t lowest() {
        std::lock_guard l(world->mu);
        return *std::min_element(world->highest.begin(), world->highest.end());
    }
};

// Equal when a replay of the log rebuilt the same state.
bool same_state(const Dump& a, const Dump& b) {
    return a.round_state == b.round_state && a.validator_set == b.validator_set && a.last_prevote == b.last_prevote &&
           a.last_precommit == b.last_precommit && a.tallies == b.tallies;
}
// Equal as a replay must rebuild it. The replay feeds the node's own votes
// first, so a prevote quorum can be met while the node still proposes; on
// entering Prevote it then sees the nil quorum at once and precommits nil
// without first scheduling the prevote timeout, where the first run, meeting
// the quorum vote by vote, scheduled it. That once-flag is dead past the
// Prevote step (it is cleared with the round), so it is not compared there.
bool same_replayed_state(Dump a, Dump b) {
    for (auto* d : {&a, &b})
        if (d->round_state.step > sm::Step::Prevote)
            d->round_state.flags &= static_cast<std::uint8_t>(~sm::RoundState<Ctx>::PREVOTE_TIMEOUT_SCHEDULED);
    return same_state(a, b);
}
std::string describe(const Dump& d) {
    std::string s = fmt::format(
        "height={} round={} step={} flags={} locked={} valid={} decided={} prevote={} precommit={} rounds={}",
        d.round_state.height, d.round_state.round, static_cast<int>(d.round_state.step), d.round_state.flags,
        d.round_state.locked.has_value(), d.round_state.valid.has_value(), d.round_state.decision.has_value(),
        d.last_prevote.has_value(), d.last_precommit.has_value(), d.tallies.size());
    for (const auto& [r, t] : d.tallies)
        s += fmt::format(" [r{} prevotes={} precommits={}]", r, t.prevotes.voters.size(), t.precommits.voters.size());
    return s;
}
// Which parts of two dumps differ, for a failure message.
std::string differing_parts(const Dump& a, const Dump& b) {
    std::string s;
    const auto note = [&](bool same, const char* what) {
        if (!same) s += s.empty() ? what : std::string(", ") + what;
    };
    note(a.round_state == b.round_state, "round state");
    note(a.validator_set == b.validator_set, "validator set");
    note(a.last_prevote == b.last_prevote, "last prevote");
    note(a.last_precommit == b.last_precommit, "last precommit");
    for (const auto& [r, t] : a.tallies) {
        const auto it = b.tallies.find(r);
        note(it != b.tallies.end() && it->second.prevotes == t.prevotes, "prevote tally");
        note(it != b.tallies.end() && it->second.precommits == t.precommits, "precommit tally");
    }
    note(a.tallies.size() == b.tallies.size(), "tallied rounds");
    return s;
}

struct Outcome {
    std::string failure;  // empty: the seed passed
    bool replay_compared = false;
    std::size_t kills = 0;
};

// One seed: faults until they heal, decisions up to `heights` everywhere,
// then the replay check on one node.
Outcome run_seed(std::uint64_t seed, const std::vector<std::uint64_t>& powers, std::optional<std::size_t> victim,
                 bool strict_replay) {
    const std::uint64_t heights = 3;
    Outcome out;
    auto faults = Faults::of(seed, powers.size(), victim);
    const auto kills = faults.kills;
    const std::size_t v = faults.victim;
    SimNet net(seed, powers, heights + 3, faults);
    auto& w = *net.world;
    auto sleep_until_ms = [&](int ms) {
        const auto wait = ms - w.elapsed_ms();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    };
    for (const auto& [at, down_for] : kills) {
        sleep_until_ms(at);
        net.stop(v);
        sleep_until_ms(at + down_for);
        net.start(v);
        ++out.kills;
    }
    sleep_until_ms(w.faults.heal_at_ms);
    std::uint64_t decided_at_heal = 0;
    {
        std::lock_guard l(w.mu);
        for (auto h : w.highest) decided_at_heal = std::max(decided_at_heal, h);
    }
    const auto limit = Clock::now() + 30s;
    while (net.lowest() < heights) {
        if (Clock::now() > limit) {
            std::lock_guard l(w.mu);
            std::string at;
            for (auto h : w.highest) at += std::to_string(h) + " ";
            out.failure = "no progress after healing; nodes at " + at;
            return out;
        }
        net.sync_laggards();
        std::this_thread::sleep_for(10ms);
    }
    const auto healed_at = w.t0 + std::chrono::milliseconds(w.faults.heal_at_ms);
    {
        std::lock_guard l(w.mu);
        for (const auto& [h, round] : w.decided_round) {
            // A height first started after the faults healed decides within
            // a bounded number of rounds (round 0 unless a timeout raced a
            // slow message; a loaded machine makes timeouts race more).
            if (h > decided_at_heal + 1 && w.first_start.contains(h) && w.first_start[h] > healed_at && round > 7)
                out.failure = fmt::format("height {} decided in round {} after the faults healed", h, round);
        }
    }

    // The replay check: cut one node off, wait until its state rests,
    // dump, kill, restart on the same log, dump again.
    const std::size_t r = victim ? *victim : mix(seed ^ 0x5eed) % powers.size();
    {
        std::lock_guard l(w.mu);
        w.isolated[r] = true;
    }
    std::optional<Dump> before;
    for (int tries = 0; tries < 6 && !before; ++tries) {
        std::this_thread::sleep_for(150ms);
        auto a = net.dump(r);
        std::this_thread::sleep_for(120ms);
        auto b = net.dump(r);
        if (a && b && same_state(*a, *b)) before = std::move(b);
    }
    // The log's length shows whether any logged input (a timer's expiry
    // on a slow machine) came between the dump and the kill, or between
    // the restart and the second dump: then the states may rightly differ.
    const auto log_path = net.dir.path() / ("node-" + std::to_string(r) + ".wal");
    const auto log_size = [&] {
        std::error_code ec;
        const auto n = std::filesystem::file_size(log_path, ec);
        return ec ? std::uintmax_t{0} : n;
    };
    const auto at_dump = log_size();
    std::uint64_t own_height = 0;
    bool unlogged = false;
    {
        std::lock_guard l(w.mu);
        own_height = w.highest[r];
        if (before) unlogged = w.round_certificates[r].contains(before->round_state.height.as_u64());
    }
    net.stop(r);
    const auto at_kill = log_size();
    net.start(r, true);
    // Settled as `before` was: on a loaded machine the first answer can
    // come before the restarted node has handled all it replays.
    std::optional<Dump> after;
    for (int tries = 0; tries < 6 && !after; ++tries) {
        auto a = net.dump(r);
        std::this_thread::sleep_for(120ms);
        auto b = net.dump(r);
        if (a && b && same_state(*a, *b)) after = std::move(b);
    }
    const bool quiet = at_dump == at_kill && log_size() == at_kill;
    if (before && after && before->round_state.height.as_u64() == own_height + 1 && !unlogged && quiet) {
        if (strict_replay) {
            out.replay_compared = true;
            if (!same_replayed_state(*before, *after))
                out.failure += "replay differs (" + differing_parts(*before, *after) + "):\n  before " + describe(*before) +
                               "\n  after  " + describe(*after);
        } else {
            out.replay_compared = true;
            if (before->round_state.decision != after->round_state.decision)
                out.failure += "replay changed the decision";
        }
    }
    {
        std::lock_guard l(w.mu);
        w.isolated[r] = false;
    }
    std::this_thread::sleep_for(50ms);
    for (std::size_t i = 0; i < net.nodes.size(); ++i) net.stop(i);

    // No validator signed two conflicting votes or proposals; each height
    // decided one value.
    std::lock_guard l(w.mu);
    std::map<SignatureSlot, std::string> seen;
    for (const auto& [from, m] : w.signed_msgs) {
        const auto [k, val] = signature_of(m);
        auto [it, fresh] = seen.emplace(k, val);
        if (!fresh && it->second != val)
            out.failure += fmt::format("node {} signed conflicting messages at height {} round {}: {} / {}\n", from,
                                       std::get<1>(k), std::get<2>(k), it->second, val);
    }
    for (const auto& [h, values] : w.decided)
        if (values.size() != 1) out.failure += fmt::format("height {} decided {} values\n", h, values.size());
    return out;
}

struct NetCase {
    const char* name;
    std::vector<std::uint64_t> powers;
    std::optional<std::size_t> victim;  ///< fixed victim, else drawn per seed
    bool strict_replay;
    std::uint64_t salt;
};

void PrintTo(const NetCase& c, std::ostream* os) { *os << c.name; }

class SimulatedNet : public ::testing::TestWithParam<NetCase> {};

TEST_P(SimulatedNet, AgreesSignsNothingConflictingAndProgressesOverManySeeds) {
    const auto& c = GetParam();
    const std::uint64_t base = env_or("TESSARIL_SIM_SEED_BASE", 1);
    const std::uint64_t count = env_or("TESSARIL_SIM_SEEDS", 100);
    // Several seeds at a time, each on its own runtime.
    const std::size_t parallel = 10;
    std::mutex mu;
    std::vector<std::pair<std::uint64_t, std::string>> failures;
    std::size_t compared = 0;
    std::size_t kills = 0;
    std::atomic<std::uint64_t> next{0};
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < parallel; ++t)
        workers.emplace_back([&] {
            for (std::uint64_t i; (i = next++) < count;) {
                const std::uint64_t seed = mix((base + i) ^ c.salt);
                auto o = run_seed(seed, c.powers, c.victim, c.strict_replay);
                std::lock_guard l(mu);
                compared += o.replay_compared ? 1 : 0;
                kills += o.kills;
                if (!o.failure.empty()) failures.emplace_back(base + i, o.failure);
            }
        });
    for (auto& t : workers) t.join();
    for (const auto& [s, f] : failures)
        ADD_FAILURE() << "seed " << s << " (replay with TESSARIL_SIM_SEED_BASE=" << s << " TESSARIL_SIM_SEEDS=1): " << f;
    RecordProperty("replays_compared", static_cast<int>(compared));
    RecordProperty("kills", static_cast<int>(kills));
    std::printf("%s: %llu seeds, %zu kills, %zu replay checks compared\n", c.name, static_cast<unsigned long long>(count),
                kills, compared);
    // The replay check has to bite in many seeds, not be skipped.
    EXPECT_GE(compared * 3, count);
}

INSTANTIATE_TEST_SUITE_P(
    Nets, SimulatedNet,
    ::testing::Values(NetCase{"FourEqual", {1, 1, 1, 1}, std::nullopt, true, 0x4},
                      NetCase{"SevenEqual", {1, 1, 1, 1, 1, 1, 1}, std::nullopt, true, 0x7},
                      // Node 0 holds more than a third: feeding its own
                      // messages first may change the replay's path, so
                      // only the decision and its signatures are compared.
                      NetCase{"OneAboveAThird", {2, 1, 1, 1}, 0, false, 0x2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// A validator in a child process (its log on disk, its network relayed over
// a Unix socket) with three validators in this process, SIGKILLed at random
// moments and started again on its log, many times: across all its runs it
// never signs two conflicting messages, and the net keeps deciding. It
// holds two of five votes, so nothing is decided without it and every kill
// lands inside a height it comes back to.
//
// TESSARIL_VICTIM_KILLS sets the number of kills (100 by default).

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tessaril/testing/scratch_dir.hpp"
#include "tessaril/testing/seed.hpp"
#include "victim_wire.hpp"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;

PeerId peer(std::size_t n) { return peer_id(static_cast<std::uint8_t>(n + 1)); }

// Routes every message to every other validator: the in-process ones by
// their subscribers, the victim over its socket.
struct World {
    std::mutex mu;
    Codec codec;
    std::vector<std::optional<en::Subscriber<Ctx>>> subscribers = std::vector<std::optional<en::Subscriber<Ctx>>>(victim::VALIDATORS);
    std::vector<std::pair<std::size_t, SignedConsensusMsg>> signed_msgs;
    std::map<std::uint64_t, std::set<ValueId>> decided;
    std::uint64_t highest = 0;
    // Each in-process validator's last decision and when it came or when it
    // was last handed a certificate; the victim's certificates by height.
    std::vector<std::uint64_t> node_highest = std::vector<std::uint64_t>(victim::VALIDATORS);
    std::vector<std::chrono::steady_clock::time_point> moved =
        std::vector<std::chrono::steady_clock::time_point>(victim::VALIDATORS, std::chrono::steady_clock::now());
    std::map<std::uint64_t, ct::CommitCertificate<Ctx>> certificates;
    bool open = false;

    std::mutex write_mu;
    int victim_fd = -1;

    static Event listening() { return listening_event(); }

    void deliver(std::size_t from, const victim::Frame& f) {
        auto ev = decode_event(codec, f.kind != 0, SharedBytes{Bytes(f.bytes)}, peer(from));
        if (!ev) return;
        if (const auto* v = std::get_if<Event::Vote>(&ev->event))
            signed_msgs.emplace_back(from, SignedConsensusMsg::vote(v->vote));
        else if (const auto* p = std::get_if<Event::Proposal>(&ev->event))
            signed_msgs.emplace_back(from, SignedConsensusMsg::proposal(p->proposal));
        for (std::size_t i = 1; i < subscribers.size(); ++i)
            if (i != from && subscribers[i]) subscribers[i]->send(*ev);
    }

    // From an in-process validator.
    void publish(std::size_t from, victim::Frame f) {
        {
            std::lock_guard l(mu);
            deliver(from, f);
        }
        std::lock_guard w(write_mu);
        if (victim_fd >= 0) (void)victim::write_frame(victim_fd, f);  // a killed victim loses it
    }
    // From the victim, until its socket closes.
    void read_victim(int fd) {
        while (auto f = victim::read_frame(fd)) {
            std::lock_guard l(mu);
            if (f->kind != victim::CERTIFICATE) {
                deliver(0, *f);
            } else if (auto c = codec.decode<ct::CommitCertificate<Ctx>>(SharedBytes{Bytes(f->bytes)})) {
                certificates.emplace(c->height.as_u64(), *c);
            }
        }
    }
};

struct SimNetwork final : NetworkDouble {
    SimNetwork(std::shared_ptr<World> w, std::size_t me) : w(std::move(w)), me(me) {}
    void subscribe(const en::Subscriber<Ctx>& s) override {
        std::lock_guard l(w->mu);
        w->subscribers[me] = s;
        s.send(World::listening());
    }
    void publish(const SignedConsensusMsg& m) override {
        if (auto b = w->codec.encode(m)) w->publish(me, {0, std::move(*b)});
    }
    void publish_liveness(const cc::LivenessMsg<Ctx>& m) override {
        if (auto b = w->codec.encode(m)) w->publish(me, {1, std::move(*b)});
    }
    std::shared_ptr<World> w;
    std::size_t me;
};

// Starts height 1, records each decision and takes the values sync brings.
struct TestHost final : victim::ChainHost {
    TestHost(std::shared_ptr<World> w, std::size_t me) : ChainHost(1), w(std::move(w)), me(me) {}
    void decided(const ct::CommitCertificate<Ctx>& c) override {
        std::lock_guard l(w->mu);
        w->decided[c.height.as_u64()].insert(c.value_id);
        w->highest = std::max(w->highest, c.height.as_u64());
        w->node_highest[me] = std::max(w->node_highest[me], c.height.as_u64());
        w->moved[me] = std::chrono::steady_clock::now();
    }
    void synced_value(Host::ProcessSyncedValue& v) override { answer_synced_value(w->codec, v); }
    std::shared_ptr<World> w;
    std::size_t me;
};

struct Victim {
    pid_t pid = -1;
    int fd = -1;
    std::thread reader;
};

struct Net3 {
    rt::Runtime runtime{rt::RuntimeOptions{3, 1}};
    tessaril::testing::ScratchDir dir{"consensus-victim"};
    std::shared_ptr<World> world = std::make_shared<World>();
    qor_rarodadezuva_metrics::SharedRegistry registry;
    std::vector<actor::Spawned<Net>> nets;
    std::vector<actor::Spawned<Host>> hosts;
    std::vector<actor::Spawned<ew::Msg<Ctx>>> wals;
    std::vector<actor::Spawned<CMsg>> consensus;

    Net3() {
        for (std::size_t i = 1; i < victim::VALIDATORS; ++i) {
            nets.push_back(spawn_actor<Net>(runtime, std::make_unique<SimNetwork>(world, i)));
            hosts.push_back(spawn_actor<Host>(runtime, std::make_unique<TestHost>(world, i)));
            wals.push_back(std::move(runtime.block_on(ew::spawn<Ctx>(runtime.handle(), dir.path() / ("node-" + std::to_string(i) + ".wal"), Codec{})))
                               .value()
                               .value());
            consensus.push_back(spawn_consensus(
                runtime, consensus_args(runtime, victim::key(i), nets.back().ref, hosts.back().ref, wals.back().ref, registry)));
        }
    }
    ~Net3() {
        {
            std::lock_guard l(world->mu);
            for (auto& s : world->subscribers) s.reset();
        }
        for (auto& c : consensus) c.ref.kill();
        for (auto& w : wals) w.ref.stop();
    }

    // Starts the victim at the height after the net's last decision: the
    // one the others wait on.
    Victim start_victim() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        std::uint64_t start = 0;
        {
            std::lock_guard l(world->mu);
            start = world->highest + 1;
        }
        const std::string log = (dir.path() / "victim.wal").string();
        const std::string height = std::to_string(start);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
            const char* args[] = {VICTIM_CHILD, log.c_str(), height.c_str(), nullptr};
            ::execv(VICTIM_CHILD, const_cast<char* const*>(args));
            ::_exit(127);
        }
        ::close(fds[1]);
        Victim v;
        v.pid = pid;
        v.fd = fds[0];
        {
            std::lock_guard w(world->write_mu);
            world->victim_fd = v.fd;
        }
        v.reader = std::thread([w = world, fd = v.fd] { w->read_victim(fd); });
        return v;
    }
    void kill_victim(Victim& v) {
        ::kill(v.pid, SIGKILL);
        int status = 0;
        ::waitpid(v.pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the victim ended by itself with status " << status;
        {
            std::lock_guard w(world->write_mu);
            world->victim_fd = -1;
        }
        v.reader.join();
        ::close(v.fd);
    }
    std::uint64_t highest() {
        std::lock_guard l(world->mu);
        return world->highest;
    }

    // Hands an in-process validator that has stayed a while below a height
    // the victim decided that height's certificate and value, as value sync
    // would. The victim can decide, then be killed before its last precommit
    // leaves it; it comes back at the next height, and without sync the
    // others would wait forever for that precommit.
    void sync_laggards() {
        for (std::size_t i = 1; i < victim::VALIDATORS; ++i) {
            std::optional<ct::ValueResponse<Ctx>> response;
            {
                std::lock_guard l(world->mu);
                const auto it = world->certificates.find(world->node_highest[i] + 1);
                const bool waited = std::chrono::steady_clock::now() - world->moved[i] >= 250ms;
                if (it != world->certificates.end() && waited) {
                    response = synced_response(world->codec, it->second);
                    world->moved[i] = std::chrono::steady_clock::now();
                }
            }
            if (response) (void)consensus[i - 1].ref.send(CMsg{CMsg::ProcessSyncResponse{std::move(*response)}});
        }
    }
};

TEST(VictimProcess, KilledAtRandomMomentsItNeverSignsTwoConflictingMessagesAndTheNetDecides) {
    const std::uint64_t seed = tessaril::testing::test_seed("victim");
    std::mt19937_64 rng(seed);
    int kills = 100;
    if (const char* env = std::getenv("TESSARIL_VICTIM_KILLS")) kills = std::atoi(env);
    Net3 net;
    for (int k = 0; k < kills; ++k) {
        auto v = net.start_victim();
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 80));
        net.kill_victim(v);
        net.sync_laggards();
    }
    // Once it runs undisturbed the net goes on deciding.
    const auto before = net.highest();
    auto v = net.start_victim();
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (net.highest() < before + 3 && std::chrono::steady_clock::now() < limit) {
        net.sync_laggards();
        std::this_thread::sleep_for(10ms);
    }
    net.kill_victim(v);
    // A certificate handed over just now is still being taken in; the
    // validators are stopped once it is.
    std::this_thread::sleep_for(300ms);
    EXPECT_GE(net.highest(), before + 3) << "seed " << seed;
    RecordProperty("heights", static_cast<int>(net.highest()));

    std::lock_guard l(net.world->mu);
    std::map<SignatureSlot, std::string> seen;
    std::size_t victim_msgs = 0;
    for (const auto& [from, m] : net.world->signed_msgs) {
        victim_msgs += from == 0 ? 1 : 0;
        const auto [key, val] = signature_of(m);
        auto [it, fresh] = seen.emplace(key, val);
        EXPECT_TRUE(fresh || it->second == val) << "seed " << seed << ": validator " << from << " signed " << it->second
                                                << " and " << val << " at height " << std::get<1>(key) << " round "
                                                << std::get<2>(key);
    }
    EXPECT_GT(victim_msgs, 0u);
    for (const auto& [h, values] : net.world->decided) EXPECT_EQ(values.size(), 1u) << "height " << h;
}

}  // namespace

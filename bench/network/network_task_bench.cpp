// The network task end to end on loopback TCP, each node with its own
// registry, every node dialling every earlier one (a full mesh of
// connections; gossipsub at its defaults: D 6, D_lo 4, D_hi 12, D_out 2,
// strict signing, flood publishing, 4 MiB messages).
//
// BM_PublishToEvent: a 250-byte vote on the consensus channel and 1 MiB and
// 4 MiB (4194304-byte) parts on the proposal-parts channel across 4 and 10
// nodes. Each iteration is one publication by node 0, timed until every
// other node has it as a network event; the next one follows after a gap
// (so the message caches of ten nodes stay within memory and late copies
// settle). Counters: p50_us/p99_us over every delivery (publish to that
// node's event), all_p50_us/all_p99_us until the last node has it, and
// duplicates_per_delivery, gossipsub's duplicate counter over its
// first-receipt counter, summed over the nodes. bench/network/compare_js.sh
// sets these beside the pinned js gossipsub in the same shape.
//
// BM_CpuPer1000Votes: one receiving node in a process of its own (forked
// before any runtime starts), its getrusage CPU time (user and system, all
// its threads) over 1,000 received votes after 100 to warm up, 250 bytes each,
// published by one peer in this process in groups of ten 2 ms apart (at
// most 5,000 a second); beside it
// the CPU time of 1,000 libsodium Ed25519 verifications of 250-byte
// messages in this thread, in the same run. Counters in milliseconds and
// their ratio.
//
// BM_StartToListeningAndFirstPeer: spawn to Listening and to the first
// PeerConnected of a node with one persistent peer.

#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "tessaril/log.hpp"
#include "tessaril/metrics.hpp"
#include "tessaril/network/network.hpp"
#include "tessaril/network/task.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace {

namespace net = qor_rarodadezuva_network;
namespace lp = tessaril::libp2p;
namespace rt = tessaril::runtime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MIB = 1024 * 1024;

lp::Keypair keypair(std::uint8_t seed) {
    std::array<std::uint8_t, 32> secret{};
    secret[0] = seed;
    secret[31] = 0x6b;
    return lp::Keypair::ed25519_from_secret(secret);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

/// The sum of the samples of one metric in a text exposition.
double sample_sum(const std::string& text, std::string_view name) {
    double sum = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(name)) continue;
        const auto rest = std::string_view(line).substr(name.size());
        if (!rest.empty() && rest[0] != ' ' && rest[0] != '{') continue;
        sum += std::stod(line.substr(line.rfind(' ') + 1));
    }
    return sum;
}

/// Receipts of numbered publications: how many nodes have seen each number,
/// and the delay from its publish to each node's event.
struct Receipts {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::uint64_t, std::size_t> seen;
    std::map<std::uint64_t, Clock::time_point> published;
    std::vector<double> delivery_us;
    std::size_t connected = 0;
    std::vector<std::string> addrs;

    void note(std::uint64_t n) {
        const auto at = Clock::now();
        {
            std::lock_guard l(mu);
            ++seen[n];
            if (auto p = published.find(n); p != published.end())
                delivery_us.push_back(std::chrono::duration<double, std::micro>(at - p->second).count());
        }
        cv.notify_all();
    }
};

rt::Task<void> collect(net::RecvHandle recv, Receipts* r, std::size_t index, lp::PeerId self) {
    for (;;) {
        auto e = co_await recv.recv();
        if (!e) co_return;
        if (auto* m = std::get_if<net::Event::ConsensusMessage>(&e->event)) {
            std::uint64_t n = 0;
            if (m->data.view().size() >= sizeof n) std::memcpy(&n, m->data.view().data(), sizeof n);
            r->note(n);
        } else if (std::holds_alternative<net::Event::PeerConnected>(e->event)) {
            std::lock_guard l(r->mu);
            ++r->connected;
            r->cv.notify_all();
        } else if (auto* l = std::get_if<net::Event::Listening>(&e->event)) {
            std::lock_guard g(r->mu);
            r->addrs[index] = l->address.to_string() + "/p2p/" + self.to_base58();
            r->cv.notify_all();
        }
    }
}

net::Config loopback_config() {
    net::Config config;
    config.listen_addr = *lp::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
    return config;
}

/// `n` nodes on one runtime, connected each to each, meshes formed.
struct Net {
    rt::Runtime runtime{{.worker_threads = 4}};
    Receipts receipts;
    std::vector<net::CtrlHandle> ctrls;
    std::vector<tessaril::metrics::SharedRegistry> registries;
    std::vector<rt::JoinHandle<void>> collectors;

    explicit Net(std::size_t n, std::uint8_t first_seed = 1) {
        receipts.addrs.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            auto kp = keypair(static_cast<std::uint8_t>(first_seed + i));
            const auto self = kp.public_key().to_peer_id();
            registries.emplace_back();
            auto s = net::spawn(runtime.handle(), net::NetworkIdentity{kp, std::to_string(i), {}}, loopback_config(),
                                registries.back());
            ctrls.push_back(std::move(s.value().first));
            collectors.push_back(runtime.handle().spawn(collect(std::move(s->second), &receipts, i, self)));
        }
        {
            std::unique_lock l(receipts.mu);
            receipts.cv.wait(l, [&] {
                return std::all_of(receipts.addrs.begin(), receipts.addrs.end(), [](auto& a) { return !a.empty(); });
            });
        }
        for (std::size_t i = 1; i < n; ++i)
            for (std::size_t j = 0; j < i; ++j) {
                auto a = *lp::Multiaddr::parse(receipts.addrs[j]);
                (void)runtime.block_on(ctrls[i].add_persistent_peer(a));
            }
        std::unique_lock l(receipts.mu);
        receipts.cv.wait(l, [&] { return receipts.connected >= n * (n - 1); });
        l.unlock();
        std::this_thread::sleep_for(2500ms);  // two heartbeats: the meshes form
    }
    ~Net() {
        for (auto& c : ctrls) (void)runtime.block_on(c.wait_shutdown());
    }

    /// Gossipsub's duplicate and first-receipt counters summed over the nodes.
    [[nodiscard]] std::pair<double, double> copies() const {
        double duplicate = 0, received = 0;
        for (const auto& r : registries) {
            const auto text = r.encode();
            duplicate += sample_sum(text, "rarodadezuva_network_gossipsub_messages_duplicate_total");
            received += sample_sum(text, "rarodadezuva_network_gossipsub_messages_received_total");
        }
        return {duplicate, received};
    }
};

/// The gap after each publication: large parts sit in every node's message
/// cache for five heartbeats.
std::chrono::milliseconds gap_after(std::size_t size) {
    if (size >= 4 * MIB) return 200ms;
    if (size >= MIB) return 100ms;
    return 10ms;
}

void BM_PublishToEvent(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto nodes = static_cast<std::size_t>(state.range(1));
    const auto channel = size >= MIB ? net::Channel::ProposalParts : net::Channel::Consensus;
    Net n(nodes);
    const auto before = n.copies();
    std::vector<double> all_us;
    std::uint64_t number = 0;
    for (auto _ : state) {
        ++number;
        tessaril::Bytes data(size, 0x5a);
        std::memcpy(data.data(), &number, sizeof number);
        const auto start = Clock::now();
        {
            std::lock_guard l(n.receipts.mu);
            n.receipts.published[number] = start;
        }
        auto sent = n.runtime.block_on(n.ctrls[0].publish(channel, net::SharedBytes(std::move(data))));
        if (!sent || !*sent) {
            state.SkipWithError("publish failed");
            break;
        }
        std::unique_lock l(n.receipts.mu);
        if (!n.receipts.cv.wait_for(l, 30s, [&] { return n.receipts.seen[number] >= nodes - 1; })) {
            state.SkipWithError("a node did not receive the message within 30 s");
            break;
        }
        const auto took = std::chrono::duration<double>(Clock::now() - start).count();
        l.unlock();
        state.SetIterationTime(took);
        all_us.push_back(took * 1e6);
        std::this_thread::sleep_for(gap_after(size));
    }
    // Late copies still on their way count too.
    auto after = n.copies();
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(100ms);
        const auto again = n.copies();
        if (again == after) break;
        after = again;
    }
    std::vector<double> delivery;
    {
        std::lock_guard l(n.receipts.mu);
        delivery = n.receipts.delivery_us;
    }
    state.counters["p50_us"] = percentile(delivery, 0.50);
    state.counters["p99_us"] = percentile(delivery, 0.99);
    state.counters["all_p50_us"] = percentile(all_us, 0.50);
    state.counters["all_p99_us"] = percentile(all_us, 0.99);
    const double received = after.second - before.second;
    state.counters["duplicates_per_delivery"] = received > 0 ? (after.first - before.first) / received : 0;
    state.counters["deliveries"] = static_cast<double>(delivery.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size * (nodes - 1)));
}
BENCHMARK(BM_PublishToEvent)
    ->ArgNames({"bytes", "nodes"})
    ->Args({250, 4})->Args({1 << 20, 4})->Args({4 << 20, 4})
    ->Args({250, 10})->Args({1 << 20, 10})->Args({4 << 20, 10})
    ->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

constexpr std::uint64_t WARM_UP_VOTES = 100;
constexpr std::uint64_t MEASURED_VOTES = 1000;
constexpr std::size_t VOTE_BYTES = 250;

bool write_line(int fd, const std::string& line) {
    const auto text = line + "\n";
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

/// The receiving node's process: writes its address; once WARM_UP_VOTES
/// votes have arrived, "warm"; once MEASURED_VOTES more have, its CPU
/// seconds over those (or "failed"); then waits for the end of its input.
/// It polls the count rather than waking on each vote, so the waiting
/// costs it next to nothing.
[[noreturn]] void receiving_node(int out, int in) {
    {
        Net node(1, 200);
        if (!write_line(out, node.receipts.addrs[0])) _exit(1);
        auto until = [&](std::size_t count) {
            const auto end = Clock::now() + 60s;
            for (;;) {
                {
                    std::lock_guard l(node.receipts.mu);
                    if (node.receipts.seen.size() >= count) return true;
                }
                if (Clock::now() > end) return false;
                std::this_thread::sleep_for(5ms);
            }
        };
        bool ok = until(WARM_UP_VOTES);
        const double start = cpu_seconds(RUSAGE_SELF);
        ok = ok && write_line(out, "warm");
        ok = ok && until(WARM_UP_VOTES + MEASURED_VOTES);
        const double took = cpu_seconds(RUSAGE_SELF) - start;
        (void)write_line(out, ok ? std::to_string(took) : std::string("failed"));
        (void)read_line(in);
    }
    _exit(0);
}

/// Signed 250-byte messages under 64 keys, as received votes are.
struct Signed {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::vector<unsigned char> msg;
    std::array<unsigned char, crypto_sign_BYTES> sig{};
};

std::vector<Signed> signed_votes() {
    std::vector<Signed> v(64);
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
        seed.fill(static_cast<unsigned char>(i + 1));
        std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
        crypto_sign_seed_keypair(v[i].pk.data(), sk.data(), seed.data());
        v[i].msg.assign(VOTE_BYTES, static_cast<unsigned char>(i * 7 + 3));
        crypto_sign_detached(v[i].sig.data(), nullptr, v[i].msg.data(), v[i].msg.size(), sk.data());
    }
    return v;
}

void BM_CpuPer1000Votes(benchmark::State& state) {
    if (sodium_init() < 0) {
        state.SkipWithError("sodium_init failed");
        return;
    }
    const auto votes = signed_votes();
    std::vector<double> node_ms, verify_ms;
    std::uint8_t seed = 150;
    for (auto _ : state) {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) {
            state.SkipWithError("pipe failed");
            break;
        }
        // No runtime runs in this process here, so the child starts from one thread.
        const pid_t child = fork();
        if (child < 0) {
            state.SkipWithError("fork failed");
            break;
        }
        if (child == 0) {
            close(down[1]);
            close(up[0]);
            receiving_node(up[1], down[0]);
        }
        close(down[0]);
        close(up[1]);
        const auto addr = read_line(up[0]);
        std::string result = "failed";
        {
            Net publisher(1, seed++);
            auto a = lp::Multiaddr::parse(addr);
            if (a) {
                (void)publisher.runtime.block_on(publisher.ctrls[0].add_persistent_peer(*a));
                std::unique_lock l(publisher.receipts.mu);
                publisher.receipts.cv.wait_for(l, 30s, [&] { return publisher.receipts.connected >= 1; });
            }
            std::this_thread::sleep_for(2500ms);  // its subscriptions arrive, the mesh forms
            auto publish = [&](std::uint64_t from, std::uint64_t to) {
                for (std::uint64_t k = from; k <= to; ++k) {
                    tessaril::Bytes data(VOTE_BYTES, 0x33);
                    std::memcpy(data.data(), &k, sizeof k);
                    (void)publisher.runtime.block_on(
                        publisher.ctrls[0].publish(net::Channel::Consensus, net::SharedBytes(std::move(data))));
                    if (k % 10 == 0) std::this_thread::sleep_for(2ms);
                }
            };
            publish(1, WARM_UP_VOTES);
            if (read_line(up[0]) == "warm") {
                publish(WARM_UP_VOTES + 1, WARM_UP_VOTES + MEASURED_VOTES);
                result = read_line(up[0]);
            }
            (void)write_line(down[1], "end");
        }
        close(down[1]);
        close(up[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (result == "failed" || result.empty()) {
            state.SkipWithError("the receiving node did not get every vote");
            break;
        }
        const double node_s = std::stod(result);
        state.SetIterationTime(node_s);
        node_ms.push_back(node_s * 1e3);

        std::size_t valid = 0;
        const double start = cpu_seconds(RUSAGE_THREAD);
        for (std::size_t i = 0; i < MEASURED_VOTES; ++i) {
            const auto& v = votes[i % votes.size()];
            valid += crypto_sign_verify_detached(v.sig.data(), v.msg.data(), v.msg.size(), v.pk.data()) == 0;
        }
        verify_ms.push_back((cpu_seconds(RUSAGE_THREAD) - start) * 1e3);
        if (valid != MEASURED_VOTES) {
            state.SkipWithError("a signature did not verify");
            break;
        }
    }
    const double node = percentile(node_ms, 0.5), verify = percentile(verify_ms, 0.5);
    state.counters["node_cpu_ms_per_1000_votes"] = node;
    state.counters["ed25519_cpu_ms_per_1000"] = verify;
    state.counters["ratio"] = verify > 0 ? node / verify : 0;
}
BENCHMARK(BM_CpuPer1000Votes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StartToListeningAndFirstPeer(benchmark::State& state) {
    Net base(1);
    std::vector<double> listening_us, connected_us;
    std::uint8_t seed = 100;
    for (auto _ : state) {
        Receipts r;
        r.addrs.resize(1);
        auto config = loopback_config();
        config.persistent_peers.push_back(*lp::Multiaddr::parse(base.receipts.addrs[0]));
        auto kp = keypair(seed++);
        const auto self = kp.public_key().to_peer_id();
        const auto start = Clock::now();
        auto s = net::spawn(base.runtime.handle(), net::NetworkIdentity{kp, "s", {}}, config, tessaril::metrics::SharedRegistry{});
        auto ctrl = std::move(s.value().first);
        auto c = base.runtime.handle().spawn(collect(std::move(s->second), &r, 0, self));
        std::unique_lock l(r.mu);
        r.cv.wait(l, [&] { return !r.addrs[0].empty(); });
        listening_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        r.cv.wait(l, [&] { return r.connected >= 1; });
        const auto took = Clock::now() - start;
        connected_us.push_back(std::chrono::duration<double, std::micro>(took).count());
        l.unlock();
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        (void)base.runtime.block_on(ctrl.wait_shutdown());
        (void)base.runtime.block_on(c.join());
    }
    state.counters["listening_p50_us"] = percentile(listening_us, 0.50);
    state.counters["listening_p99_us"] = percentile(listening_us, 0.99);
    state.counters["first_peer_p50_us"] = percentile(connected_us, 0.50);
    state.counters["first_peer_p99_us"] = percentile(connected_us, 0.99);
}
BENCHMARK(BM_StartToListeningAndFirstPeer)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace

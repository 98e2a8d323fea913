// A validator in a process of its own, killed by the test at random
// moments: a consensus actor with its log on disk, its network the Unix
// socket on descriptor 3 (frames of victim_wire.hpp), a host that starts at
// the height given, or past the last one it committed, and follows each
// finalization with the next.
//
//   victim_child <log path> <start height>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "victim_wire.hpp"

namespace {

using namespace engine_test;
constexpr int SOCKET = 3;

PeerId relay() { return peer_id(0x77); }

// The socket's two directions: frames read become network events.
struct Wire {
    std::mutex mu;
    std::optional<en::Subscriber<Ctx>> subscriber;
    Codec codec;

    void send(std::uint8_t kind, ProtoResult<Bytes> bytes) {
        if (!bytes) return;
        std::lock_guard l(mu);
        if (!victim::write_frame(SOCKET, {kind, std::move(*bytes)})) std::_Exit(0);  // the test is gone
    }
    void read_loop() {
        while (auto f = victim::read_frame(SOCKET)) {
            auto ev = decode_event(codec, f->kind != 0, SharedBytes(std::move(f->bytes)), relay());
            std::lock_guard l(mu);
            if (ev && subscriber) subscriber->send(std::move(*ev));
        }
        std::_Exit(0);
    }
};

struct SocketNetwork final : NetworkDouble {
    explicit SocketNetwork(std::shared_ptr<Wire> w) : w(std::move(w)) {}
    void subscribe(const en::Subscriber<Ctx>& s) override {
        std::lock_guard l(w->mu);
        w->subscriber = s;
        s.send(listening_event());
    }
    void publish(const SignedConsensusMsg& m) override { w->send(0, w->codec.encode(m)); }
    void publish_liveness(const cc::LivenessMsg<Ctx>& m) override { w->send(1, w->codec.encode(m)); }
    std::shared_ptr<Wire> w;
};

// The validator's chain: the last height it committed, kept in a file beside
// its log and replaced whole (a new file renamed over the old), before the
// next height starts. A node's application starts from its own chain, never
// below it; started lower, the log, which has already moved past that
// height, would be emptied for it, and the validator would vote there again
// without its first votes. Each certificate goes to the test first, which
// hands it, as value sync would, to validators whose last precommit of the
// height this one never received before it was killed.
struct StoredChainHost final : victim::ChainHost {
    StoredChainHost(std::uint64_t start, std::string path, std::shared_ptr<Wire> wire)
        : ChainHost(start), path(std::move(path)), wire(std::move(wire)) {}
    void finalized(Host::Finalized& v) override {
        wire->send(victim::CERTIFICATE, wire->codec.encode(v.certificate));
        const std::string fresh = path + ".new";
        {
            std::ofstream out(fresh, std::ios::trunc);
            out << v.certificate.height.as_u64();
        }
        std::filesystem::rename(fresh, path);
        ChainHost::finalized(v);
    }
    static std::uint64_t committed(const std::string& path) {
        std::ifstream in(path);
        std::uint64_t h = 0;
        in >> h;
        return h;
    }
    std::string path;
    std::shared_ptr<Wire> wire;
};

template <class M, class A>
actor::Spawned<M> spawn(rt::Runtime& runtime, std::unique_ptr<A> a) {
    auto s = runtime.block_on(actor::spawn(runtime.handle(), std::move(a)));
    if (!s || !*s) std::_Exit(3);
    return std::move(**s);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 1;
    rt::Runtime runtime(rt::RuntimeOptions{2, 1});
    auto wire = std::make_shared<Wire>();
    auto opened = runtime.block_on(ew::spawn<Ctx>(runtime.handle(), argv[1], Codec{}));
    if (!opened || !*opened) {
        std::fprintf(stderr, "log: %s\n", opened ? opened->error().text.c_str() : "runtime");
        return 2;
    }
    auto wal = std::move(**opened);
    auto net = spawn<Net>(runtime, std::make_unique<SocketNetwork>(wire));
    const std::string chain = std::string(argv[1]) + ".chain";
    const std::uint64_t start =
        std::max<std::uint64_t>(std::strtoull(argv[2], nullptr, 10), StoredChainHost::committed(chain) + 1);
    auto host = spawn<Host>(runtime, std::make_unique<StoredChainHost>(start, chain, wire));
    qor_rarodadezuva_metrics::SharedRegistry registry;
    auto args = consensus_args(runtime, victim::key(0), net.ref, host.ref, wal.ref, registry);
    auto consensus = runtime.block_on(ec::spawn<Ctx>(runtime.handle(), std::move(args)));
    if (!consensus || !*consensus) return 4;
    wire->read_loop();  // until killed, or the socket closes
}

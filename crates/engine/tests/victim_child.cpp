// A validator in a process of its own, killed by the test at random
// moments: a consensus actor with its log on disk, its network the Unix
// socket on descriptor 3 (frames of victim_wire.hpp), a host that starts at
// the height given and follows each finalization with the next.
//
//   victim_child <log path> <start height>

#include <cstdio>
#include <cstdlib>
#include <mutex>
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
    auto host = spawn<Host>(runtime, std::make_unique<victim::ChainHost>(std::strtoull(argv[2], nullptr, 10)));
    qor_rarodadezuva_metrics::SharedRegistry registry;
    auto args = consensus_args(runtime, victim::key(0), net.ref, host.ref, wal.ref, registry);
    auto consensus = runtime.block_on(ec::spawn<Ctx>(runtime.handle(), std::move(args)));
    if (!consensus || !*consensus) return 4;
    wire->read_loop();  // until killed, or the socket closes
}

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

#include "tessaril/consensus_bft/signing.hpp"
#include "tessaril/engine/consensus/actor.hpp"
#include "tessaril/metrics/registry.hpp"
#include "victim_wire.hpp"

namespace {

using namespace engine_test;
namespace ec = qor_rarodadezuva_engine::consensus;
namespace eh = qor_rarodadezuva_engine::host;
namespace en = qor_rarodadezuva_engine::network;
namespace es = qor_rarodadezuva_engine::sync;
namespace ew = qor_rarodadezuva_engine::wal;
namespace eo = qor_rarodadezuva_engine::util::output_port;
namespace cc = qor_rarodadezuva_core_consensus;
namespace rt = tessaril::runtime;
namespace actor = tessaril::actor;
using CMsg = ec::Msg<Ctx>;
using Host = eh::HostMsg<Ctx>;
using Net = en::Msg<Ctx>;
using Event = en::NetworkEvent<Ctx>;
using ActorResult = tessaril::Result<void, actor::ActorError>;
constexpr int SOCKET = 3;

qor_rarodadezuva_peer::PeerId relay() {
    tessaril::Bytes b{0x12, 0x20};
    b.resize(34, 0x77);
    return *qor_rarodadezuva_peer::PeerId::from_bytes(b);
}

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
            const SharedBytes bytes(std::move(f->bytes));
            std::optional<Event> ev;
            if (f->kind == 0) {
                if (auto m = codec.decode<SignedConsensusMsg>(bytes)) {
                    if (const auto* v = m->as_vote())
                        ev = Event{Event::Vote{relay(), *v}};
                    else
                        ev = Event{Event::Proposal{relay(), *m->as_proposal()}};
                }
            } else if (auto m = codec.decode<cc::LivenessMsg<Ctx>>(bytes)) {
                if (const auto* v = std::get_if<0>(&m->msg))
                    ev = Event{Event::Vote{relay(), *v}};
                else if (const auto* c = std::get_if<1>(&m->msg))
                    ev = Event{Event::PolkaCertificate{relay(), *c}};
                else
                    ev = Event{Event::RoundCertificate{relay(), std::get<2>(m->msg)}};
            }
            std::lock_guard l(mu);
            if (ev && subscriber) subscriber->send(std::move(*ev));
        }
        std::_Exit(0);
    }
};

struct SocketNetwork final : actor::Actor<Net> {
    explicit SocketNetwork(std::shared_ptr<Wire> w) : w(std::move(w)) {}
    std::optional<ActorResult> handle_now(const actor::ActorRef<Net>&, Net& m) override {
        if (auto* s = std::get_if<Net::Subscribe>(&m.msg)) {
            std::lock_guard l(w->mu);
            w->subscriber = s->subscriber;
            s->subscriber.send(Event{Event::Listening{*tessaril::libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/1")}});
        } else if (auto* p = std::get_if<Net::PublishConsensusMsg>(&m.msg)) {
            w->send(0, w->codec.encode(p->msg));
        } else if (auto* l = std::get_if<Net::PublishLivenessMsg>(&m.msg)) {
            w->send(1, w->codec.encode(l->msg));
        }
        return ActorResult{};
    }
    rt::Task<ActorResult> handle(actor::ActorRef<Net>, Net) override { co_return ActorResult{}; }
    std::shared_ptr<Wire> w;
};

struct VictimHost final : actor::Actor<Host> {
    explicit VictimHost(std::uint64_t start) : start(start) {}
    std::optional<ActorResult> handle_now(const actor::ActorRef<Host>&, Host& m) override {
        std::visit(
            [&](auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, Host::ConsensusReady>) {
                    (void)std::move(v.reply).send({Height(start), victim::params()});
                } else if constexpr (std::is_same_v<V, Host::StartedRound>) {
                    (void)std::move(v.reply).send({});
                } else if constexpr (std::is_same_v<V, Host::GetValue>) {
                    (void)std::move(v.reply).send(
                        cc::LocallyProposedValue<Ctx>{v.height, v.round, victim::value_for(v.height, v.round)});
                } else if constexpr (std::is_same_v<V, Host::Decided>) {
                    (void)std::move(v.reply).send(std::monostate{});
                } else if constexpr (std::is_same_v<V, Host::Finalized>) {
                    (void)std::move(v.reply).send(
                        eh::Next<Ctx>{eh::Next<Ctx>::Start{Height(v.certificate.height.as_u64() + 1), victim::params()}});
                } else if constexpr (std::is_same_v<V, Host::ExtendVote>) {
                    (void)std::move(v.reply).send(std::nullopt);
                }
            },
            m.msg);
        return ActorResult{};
    }
    rt::Task<ActorResult> handle(actor::ActorRef<Host>, Host) override { co_return ActorResult{}; }
    std::uint64_t start;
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
    auto host = spawn<Host>(runtime, std::make_unique<VictimHost>(std::strtoull(argv[2], nullptr, 10)));
    qor_rarodadezuva_metrics::SharedRegistry registry;
    typename ec::Consensus<Ctx>::Args args{
        TessarilContext{},
        ec::ConsensusConfig{},
        cc::Params<Ctx>{{}, victim::address(0), cc::ValuePayload::ProposalOnly, 1},
        std::make_shared<signing::Ed25519Verifier>(),
        std::make_shared<signing::Ed25519Signer>(victim::key(0)),
        net.ref,
        host.ref,
        wal.ref,
        eo::make_port<es::Msg<Ctx>>(runtime.handle(), 16),
        cc::Metrics::register_in(registry),
        {},
        {}};
    auto consensus = runtime.block_on(ec::spawn<Ctx>(runtime.handle(), std::move(args)));
    if (!consensus || !*consensus) return 4;
    wire->read_loop();  // until killed, or the socket closes
}

#pragma once
// Stand-ins around Sync actors of this chain's context, all in one process:
// a decided chain of four Ed25519 validators with real commit certificates,
// a host serving it (which can drop its replies), a consensus actor that
// checks every synced value's certificate against the validator set before
// it decides, and a mesh that carries statuses, requests and responses
// between Sync actors and scripted peers as the network actor would.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tessaril/consensus_bft/codec/proto.hpp"
#include "tessaril/consensus_bft/context.hpp"
#include "tessaril/consensus_bft/signing.hpp"
#include "tessaril/consensus_bft/validator_set.hpp"
#include "tessaril/engine/sync/actor.hpp"
#include "tessaril/hashes/sha2.hpp"
#include "tessaril/signing/signing.hpp"

namespace sync_stand_ins {

namespace ct = qor_rarodadezuva_core_types;
namespace es = qor_rarodadezuva_engine::sync;
namespace ecm = qor_rarodadezuva_engine::consensus;
namespace eh = qor_rarodadezuva_engine::host;
namespace eu = qor_rarodadezuva_engine::util;
namespace vs = qor_rarodadezuva_sync;
namespace sg = qor_rarodadezuva_signing;
namespace rt = tessaril::runtime;
namespace actor = tessaril::actor;
namespace bft = tessaril_bft;
namespace ed = bft::ed;
using Ctx = bft::TessarilContext;
using H = bft::Height;
using M = es::Msg<Ctx>;
using Ev = es::SyncNetworkEvent<Ctx>;
using Host = eh::HostMsg<Ctx>;
using CMsg = ecm::Msg<Ctx>;
using PeerId = qor_rarodadezuva_peer::PeerId;
using Cert = ct::CommitCertificate<Ctx>;
using Raw = vs::RawDecidedValue<Ctx>;
using tessaril::Bytes;

inline PeerId peer(std::uint8_t n) {
    Bytes b{0x12, 0x20};
    b.resize(34, n);
    return *PeerId::from_bytes(b);
}

/// The id a value's bytes decode to in these tests: their SHA-256.
inline bft::ValueId id_of_bytes(tessaril::ByteView bytes) {
    bft::ValueId id;
    id.bytes = tessaril::hashes::sha256(bytes);
    return id;
}

/// Four validators of power 1 and their keys.
struct Validators {
    std::vector<ed::PrivateKey> keys;
    bft::validator_set::ValidatorSet set;

    static Validators make() {
        std::vector<ed::PrivateKey> keys;
        std::vector<bft::validator_set::Validator> list;
        for (std::uint8_t i = 0; i < 4; ++i) {
            std::array<std::uint8_t, 32> seed{};
            seed.fill(static_cast<std::uint8_t>(0x51 + i));
            keys.push_back(ed::PrivateKey::from_seed(seed));
            const auto pk = keys.back().public_key();
            list.push_back(bft::validator_set::Validator{bft::Address::from_public_key(pk), pk, 1, {}});
        }
        return Validators{std::move(keys), bft::validator_set::Builder::make(std::move(list), 4)};
    }

    /// The precommits of `signers` (indices) for the value at h, round 0.
    [[nodiscard]] Cert certificate(std::uint64_t h, const bft::ValueId& id, const std::vector<std::size_t>& signers) const {
        Cert c{H(h), ct::Round::some(0), id, {}};
        for (auto i : signers) {
            const auto& validator = set.validators()[i];
            const auto vote = Ctx{}.new_precommit(H(h), c.round, ct::NilOrVal<bft::ValueId>::val(id), validator.address);
            c.commit_signatures.push_back({validator.address, keys[i].sign(vote.to_sign_bytes())});
        }
        return c;
    }
};

/// Heights 1..=tip, each value signed by three of the four validators (a
/// different one left out at each height).
struct FixtureChain {
    Validators validators = Validators::make();
    std::vector<Raw> values;  // values[h - 1]

    /// `bytes(h)` is the value of height h; its id is `id(bytes)`.
    static std::shared_ptr<const FixtureChain> make(std::uint64_t tip, const std::function<Bytes(std::uint64_t)>& bytes,
                                                    const std::function<bft::ValueId(const Bytes&)>& id = {}) {
        auto c = std::make_shared<FixtureChain>();
        for (std::uint64_t h = 1; h <= tip; ++h) {
            Bytes b = bytes(h);
            const auto vid = id ? id(b) : id_of_bytes(b);
            std::vector<std::size_t> signers;
            for (std::size_t i = 0; i < 4; ++i)
                if (i != h % 4) signers.push_back(i);
            c->values.push_back(Raw{tessaril::proto::SharedBytes(std::move(b)), c->validators.certificate(h, vid, signers)});
        }
        return c;
    }
    static std::shared_ptr<const FixtureChain> small(std::uint64_t tip) {
        return make(tip, [](std::uint64_t h) {
            Bytes b(40, static_cast<std::uint8_t>(h));
            b[0] = static_cast<std::uint8_t>(h >> 8);
            return b;
        });
    }
    [[nodiscard]] std::uint64_t tip() const { return values.size(); }
    [[nodiscard]] const Raw& at(std::uint64_t h) const { return values.at(h - 1); }
};

/// Serves the chain up to its tip; drops its replies while `drop` is set.
struct ChainHost final : actor::Actor<Host> {
    std::shared_ptr<const FixtureChain> chain;
    std::shared_ptr<std::atomic<bool>> drop;
    ChainHost(std::shared_ptr<const FixtureChain> c, std::shared_ptr<std::atomic<bool>> d)
        : chain(std::move(c)), drop(std::move(d)) {}
    rt::Task<tessaril::Result<void, actor::ActorError>> handle(actor::ActorRef<Host>, Host m) override {
        if (auto* g = std::get_if<Host::GetHistoryMinHeight>(&m.msg)) (void)std::move(g->reply).send(H(1));
        if (auto* d = std::get_if<Host::GetDecidedValues>(&m.msg)) {
            if (!*drop) {
                std::vector<Raw> out;
                for (auto h = d->from.as_u64(); h <= d->to.as_u64() && h <= chain->tip(); ++h) out.push_back(chain->at(h));
                (void)std::move(d->reply).send(std::move(out));
            }
            // A dropped reply port: the Sync actor answers empty all the same.
        }
        co_return tessaril::Result<void, actor::ActorError>{};
    }
};

/// What the consensus stand-in saw; shared with the test thread.
struct Ledger {
    std::mutex mutex;
    std::uint64_t height = 1;             // the height being worked on
    std::map<std::uint64_t, Bytes> decided;
    std::size_t verified = 0;             // certificates that passed the check
    std::vector<std::pair<PeerId, std::string>> rejected;  // peer, why
    std::uint64_t at() {
        std::lock_guard lock(mutex);
        return height;
    }
    std::size_t rejections() {
        std::lock_guard lock(mutex);
        return rejected.size();
    }
    /// Waits until height `h` is being worked on; false after `limit`.
    bool wait_for(std::uint64_t h, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return moved.wait_for(lock, limit, [&] { return height >= h; });
    }
    std::condition_variable moved;
};

/// The application's part of a synced value: `decode` reads the bytes
/// (none: not a value) and gives the id they decode to; `commit` stores the
/// decided value last decoded (false: refused). By default the id is the
/// bytes' SHA-256 and nothing is stored.
struct App {
    std::function<std::optional<bft::ValueId>(const Bytes& bytes)> decode;
    std::function<bool(std::uint64_t height, const Cert& cert)> commit;
};

/// Takes synced values for its height as the consensus actor does: the
/// certificate is checked against the validator set (a failure is
/// InvalidValue), the bytes must decode (else ValueProcessingError) to the
/// certificate's value id (else InvalidValue), and only then is the value
/// committed, decided and the next height started, both published on the
/// value-sync port.
struct VerifyingConsensus final : actor::Actor<CMsg> {
    eu::output_port::OutputPortRef<M> port;
    bft::validator_set::ValidatorSet set;
    std::shared_ptr<Ledger> ledger;
    App app;
    bft::signing::Ed25519Verifier verifier;

    VerifyingConsensus(eu::output_port::OutputPortRef<M> p, bft::validator_set::ValidatorSet s, std::shared_ptr<Ledger> l,
                       App a = {})
        : port(std::move(p)), set(std::move(s)), ledger(std::move(l)), app(std::move(a)) {}

    rt::Task<tessaril::Result<void, actor::ActorError>> handle(actor::ActorRef<CMsg>, CMsg m) override {
        using R = tessaril::Result<void, actor::ActorError>;
        auto* s = std::get_if<CMsg::ProcessSyncResponse>(&m.msg);
        if (s == nullptr) co_return R{};
        const std::uint64_t h = s->response.certificate.height.as_u64();
        if (h != ledger->at()) co_return R{};  // the core drops values for other heights
        const PeerId from = s->response.peer;
        Cert cert = s->response.certificate;
        bft::validator_set::ValidatorSet vset = set;
        auto check = sg::verify_commit_certificate<Ctx>(verifier, Ctx{}, cert, std::move(vset), ct::ThresholdParams{});
        auto verdict = co_await std::move(check);
        if (!verdict) {
            reject(from, h, verdict.error().message(), false);
            co_return R{};
        }
        {
            std::lock_guard lock(ledger->mutex);
            ++ledger->verified;
        }
        const auto decoded = app.decode ? app.decode(s->response.value_bytes)
                                        : std::optional<bft::ValueId>(id_of_bytes(s->response.value_bytes));
        if (!decoded) {
            reject(from, h, "not a value", true);
            co_return R{};
        }
        if (!(*decoded == cert.value_id)) {
            reject(from, h, "value id does not match the certificate", false);
            co_return R{};
        }
        if (app.commit && !app.commit(h, cert)) {
            reject(from, h, "commit refused", true);
            co_return R{};
        }
        {
            std::lock_guard lock(ledger->mutex);
            ledger->decided[h] = s->response.value_bytes;
            ledger->height = h + 1;
        }
        ledger->moved.notify_all();
        port->send(M{M::Decided{H(h)}});
        port->send(M{M::StartedHeight{H(h + 1), false}});
        co_return R{};
    }

    void reject(const PeerId& from, std::uint64_t h, std::string why, bool processing) {
        {
            std::lock_guard lock(ledger->mutex);
            ledger->rejected.emplace_back(from, std::move(why));
        }
        if (processing)
            port->send(M{M::ValueProcessingError{from, H(h)}});
        else
            port->send(M{M::InvalidValue{from, H(h)}});
    }
};

/// Carries value-sync traffic between the Sync actors and scripted peers
/// that joined it. A scripted peer answers each request at once from its
/// function (no answer: silent).
class Mesh : public std::enable_shared_from_this<Mesh> {
public:
    using Script = std::function<std::optional<vs::Response<Ctx>>(const vs::Request<Ctx>&)>;

    void join(const PeerId& id, actor::ActorRef<M> sync) {
        std::lock_guard lock(m_mutex);
        m_actors.insert_or_assign(id, std::move(sync));
    }
    void join_scripted(const PeerId& id, Script script) {
        std::lock_guard lock(m_mutex);
        m_scripts.insert_or_assign(id, std::move(script));
    }
    /// Tells every Sync actor of `id`'s status, as its broadcast would.
    void announce(const PeerId& id, std::uint64_t tip) {
        for (auto& to : actors_but(id)) (void)to.send(M{Ev(Ev::Status{id, H(tip), H(1)})});
    }
    struct Served {
        PeerId server;
        vs::HeightRange<Ctx> asked;
        vs::ValueResponse<Ctx> response;
    };
    /// Every answer of a Sync actor to a request of another, in order.
    std::vector<Served> served() {
        std::lock_guard lock(m_mutex);
        return m_served;
    }
    std::size_t requests_to(const PeerId& id) {
        std::lock_guard lock(m_mutex);
        return m_requests[id];
    }

    /// The port of the Sync actor `me`.
    std::shared_ptr<es::NetworkPort<Ctx>> port_for(const PeerId& me) { return std::make_shared<Port>(shared_from_this(), me); }

private:
    struct Open {
        PeerId client;
        vs::OutboundRequestId id;
        vs::HeightRange<Ctx> range;
    };
    struct Port final : es::NetworkPort<Ctx> {
        Port(std::shared_ptr<Mesh> m, PeerId id) : mesh(std::move(m)), me(std::move(id)) {}
        std::shared_ptr<Mesh> mesh;
        PeerId me;
        tessaril::Result<void, std::string> subscribe(qor_rarodadezuva_engine::network::Subscriber<Ctx>) override { return {}; }
        tessaril::Result<void, std::string> broadcast_status(H tip, H) override {
            mesh->announce(me, tip.as_u64());
            return {};
        }
        rt::Task<tessaril::Result<vs::OutboundRequestId, std::string>> outgoing_request(PeerId to, vs::Request<Ctx> r) override {
            co_return mesh->request(me, to, std::move(r));
        }
        tessaril::Result<void, std::string> outgoing_response(vs::InboundRequestId id, vs::Response<Ctx> r) override {
            return mesh->respond(me, id, std::move(r));
        }
    };

    std::vector<actor::ActorRef<M>> actors_but(const PeerId& id) {
        std::lock_guard lock(m_mutex);
        std::vector<actor::ActorRef<M>> out;
        for (const auto& [p, a] : m_actors)
            if (!(p == id)) out.push_back(a);
        return out;
    }

    tessaril::Result<vs::OutboundRequestId, std::string> request(const PeerId& from, const PeerId& to, vs::Request<Ctx> r) {
        std::optional<actor::ActorRef<M>> client;
        std::optional<actor::ActorRef<M>> server;
        std::optional<Script> script;
        vs::OutboundRequestId id(0);
        vs::InboundRequestId in(0);
        {
            std::lock_guard lock(m_mutex);
            id = vs::OutboundRequestId(m_next_out++);
            ++m_requests[to];
            if (auto a = m_actors.find(from); a != m_actors.end()) client = a->second;
            if (auto s = m_scripts.find(to); s != m_scripts.end()) script = s->second;
            if (auto a = m_actors.find(to); a != m_actors.end()) {
                server = a->second;
                in = vs::InboundRequestId(m_next_in++);
                m_open.insert_or_assign(in.text(), Open{from, id, r.value_request.range});
            }
        }
        if (script && client) {
            if (auto answer = (*script)(r)) (void)client->send(M{Ev(Ev::SyncResponse{id, to, std::move(*answer)})});
        } else if (server) {
            (void)server->send(M{Ev(Ev::SyncRequest{in, from, std::move(r)})});
        }
        return id;
    }

    tessaril::Result<void, std::string> respond(const PeerId& server, const vs::InboundRequestId& in, vs::Response<Ctx> r) {
        std::optional<actor::ActorRef<M>> client;
        std::optional<Open> open;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_open.find(in.text());
            if (it == m_open.end()) return std::string("unknown request");
            open = it->second;
            m_served.push_back(Served{server, open->range, r.value_response});
            m_open.erase(it);
            if (auto a = m_actors.find(open->client); a != m_actors.end()) client = a->second;
        }
        if (client) (void)client->send(M{Ev(Ev::SyncResponse{open->id, server, std::move(r)})});
        return {};
    }

    std::mutex m_mutex;
    std::map<PeerId, actor::ActorRef<M>> m_actors;
    std::map<PeerId, Script> m_scripts;
    std::map<std::string, Open> m_open;
    std::map<PeerId, std::size_t> m_requests;
    std::vector<Served> m_served;
    std::uint64_t m_next_out = 1;
    std::uint64_t m_next_in = 1;
};

/// A response's encoded size by the chain's protobuf codec.
inline es::Machine<Ctx>::ResponseSize codec_size() {
    return [](const vs::Response<Ctx>& r) -> tessaril::Result<std::size_t, std::string> {
        auto n = bft::codec::proto::ProtobufCodec{}.encoded_len(r);
        if (!n) return n.error().message();
        return *n;
    };
}

/// One node's Sync actor with its host, its consensus stand-in and its
/// value-sync port, joined to a mesh.
struct SyncNode {
    PeerId id;
    std::shared_ptr<std::atomic<bool>> drop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Ledger> ledger = std::make_shared<Ledger>();
    eu::output_port::OutputPortRef<M> sync_port;
    std::optional<actor::Spawned<Host>> host;
    std::optional<actor::Spawned<CMsg>> consensus;
    std::optional<actor::Spawned<M>> sync;

    /// A node whose host holds `chain` up to `tip` and whose consensus is
    /// about to start `tip + 1`.
    SyncNode(rt::Runtime& runtime, Mesh& mesh, PeerId me, std::shared_ptr<const FixtureChain> chain, std::uint64_t tip,
             rt::Duration status_interval, App app = {})
        : id(std::move(me)), sync_port(eu::output_port::make_port<M>(runtime.handle(), 16)) {
        ledger->height = tip + 1;
        auto served = std::make_shared<FixtureChain>(*chain);
        served->values.resize(std::min<std::uint64_t>(tip, chain->tip()));
        host.emplace(spawn<Host>(runtime, std::make_unique<ChainHost>(std::move(served), drop)));
        consensus.emplace(
            spawn<CMsg>(runtime, std::make_unique<VerifyingConsensus>(sync_port, chain->validators.set, ledger, std::move(app))));
        es::Sync<Ctx>::Args args;
        args.status_update_interval = status_interval;
        args.network = mesh.port_for(id);
        args.host = host->ref;
        args.consensus = consensus->ref;
        args.response_size = codec_size();
        args.make_rng = [seed = id.to_bytes().back()] {
            auto s = std::make_shared<std::uint64_t>(seed);
            return tessaril::Result<std::function<std::uint64_t()>, std::string>(
                std::function<std::uint64_t()>([s] { return *s = *s * 6364136223846793005ULL + 1442695040888963407ULL; }));
        };
        sync.emplace(spawn<M>(runtime, std::make_unique<es::Sync<Ctx>>(std::move(args))));
        es::subscribe_to_consensus(*sync_port, sync->ref);
        mesh.join(id, sync->ref);
        sync_port->send(M{M::StartedHeight{H(tip + 1), false}});
    }

    template <class Msg, class A>
    static actor::Spawned<Msg> spawn(rt::Runtime& runtime, std::unique_ptr<A> a) {
        return std::move(runtime.block_on(actor::spawn(runtime.handle(), std::move(a)))).value().value();
    }
};

}  // namespace sync_stand_ins

#pragma once
// What the tests of consensus actors over network doubles share: the names
// they use, keys and validator sets, values fixed by height and round,
// timeouts, the network events a peer's encoded message becomes, network
// and host doubles, the spawning of a validator's actors and their stop, and the slot
// a signed message fills (two messages in one slot with different contents are a
// conflicting signature).

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "samples.hpp"
#include "tessaril/consensus_bft/app.hpp"
#include "tessaril/consensus_bft/signing.hpp"
#include "tessaril/engine/consensus/actor.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/metrics/registry.hpp"

namespace engine_test {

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
using PeerId = qor_rarodadezuva_peer::PeerId;
using ActorResult = tessaril::Result<void, actor::ActorError>;

/// Polls `done` until it holds (true) or `limit` has passed (false).
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

/// A peer id whose digest is 32 bytes of `fill`.
inline PeerId peer_id(std::uint8_t fill) {
    tessaril::Bytes b{0x12, 0x20};
    b.resize(34, fill);
    return *PeerId::from_bytes(b);
}

/// The Ed25519 key whose seed is 32 bytes of `fill`.
inline ed::PrivateKey seeded_key(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(fill);
    return ed::PrivateKey::from_seed(seed);
}

/// The validator set of `keys`, with `powers` (1 each when empty).
inline validator_set::ValidatorSet validators_of(const std::vector<ed::PrivateKey>& keys,
                                                 const std::vector<std::uint64_t>& powers = {}) {
    std::vector<validator_set::Validator> list;
    for (std::size_t i = 0; i < keys.size(); ++i)
        list.push_back(validator_set::Validator{Address::from_public_key(keys[i].public_key()), keys[i].public_key(),
                                                powers.empty() ? 1 : powers[i], {}});
    return std::move(*app::ordered_vset(std::move(list)));
}

/// Linear timeouts, in milliseconds.
inline ct::LinearTimeouts timeouts_ms(int propose, int propose_delta, int prevote, int prevote_delta, int precommit,
                                      int precommit_delta, int rebroadcast) {
    ct::LinearTimeouts t;
    t.propose = ct::Duration::from_millis(propose);
    t.propose_delta = ct::Duration::from_millis(propose_delta);
    t.prevote = ct::Duration::from_millis(prevote);
    t.prevote_delta = ct::Duration::from_millis(prevote_delta);
    t.precommit = ct::Duration::from_millis(precommit);
    t.precommit_delta = ct::Duration::from_millis(precommit_delta);
    t.rebroadcast = ct::Duration::from_millis(rebroadcast);
    return t;
}

/// The value proposed at a height and round: the same on every run, so a
/// restarted proposer proposes what it proposed before.
inline Value value_for(Height h, Round r) {
    ValueId id;
    id.bytes.fill(0);
    id.bytes[0] = static_cast<std::uint8_t>(h.as_u64());
    id.bytes[1] = static_cast<std::uint8_t>(r.as_i64() + 1);
    return Value{id, SharedBytes(Bytes{'{', '}'})};
}

/// The event a network announces once it listens.
inline Event listening_event() {
    return Event{Event::Listening{*tessaril::libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/1")}};
}

/// The event `from`'s encoded message becomes: a signed vote or proposal, or
/// with `liveness` a liveness message (a vote, a polka certificate or a round
/// certificate); nothing for bytes that do not decode.
inline std::optional<Event> decode_event(const Codec& codec, bool liveness, const SharedBytes& bytes, const PeerId& from) {
    if (!liveness) {
        auto m = codec.decode<SignedConsensusMsg>(bytes);
        if (!m) return std::nullopt;
        if (const auto* v = m->as_vote()) return Event{Event::Vote{from, *v}};
        return Event{Event::Proposal{from, *m->as_proposal()}};
    }
    auto m = codec.decode<cc::LivenessMsg<Ctx>>(bytes);
    if (!m) return std::nullopt;
    if (const auto* v = std::get_if<0>(&m->msg)) return Event{Event::Vote{from, *v}};
    if (const auto* c = std::get_if<1>(&m->msg)) return Event{Event::PolkaCertificate{from, *c}};
    return Event{Event::RoundCertificate{from, std::get<2>(m->msg)}};
}

/// A network double: a test says what becomes of a subscription and of each
/// message published; anything else is dropped.
struct NetworkDouble : actor::Actor<Net> {
    virtual void subscribe(const en::Subscriber<Ctx>& s) = 0;
    virtual void publish(const SignedConsensusMsg& m) = 0;
    virtual void publish_liveness(const cc::LivenessMsg<Ctx>& m) = 0;

    std::optional<ActorResult> handle_now(const actor::ActorRef<Net>&, Net& m) final {
        if (const auto* s = std::get_if<Net::Subscribe>(&m.msg))
            subscribe(s->subscriber);
        else if (const auto* p = std::get_if<Net::PublishConsensusMsg>(&m.msg))
            publish(p->msg);
        else if (const auto* l = std::get_if<Net::PublishLivenessMsg>(&m.msg))
            publish_liveness(l->msg);
        return ActorResult{};
    }
    rt::Task<ActorResult> handle(actor::ActorRef<Net>, Net) final { co_return ActorResult{}; }
};

/// A host double: it proposes `proposal(height, round)`, acknowledges round
/// starts and decisions and extends no vote; a test says how it starts,
/// what it keeps of each round start and decision, and what follows a
/// finalization. A request it has no answer for is dropped unanswered (by
/// default a finalization, so the height never moves on).
struct HostDouble : actor::Actor<Host> {
    /// Answers with the first height and its parameters.
    virtual void ready(Host::ConsensusReady& m) = 0;
    virtual void started_round(const Host::StartedRound&) {}
    virtual void decided(const ct::CommitCertificate<Ctx>&) {}
    virtual void finalized(Host::Finalized&) {}
    virtual void synced_value(Host::ProcessSyncedValue&) {}
    virtual Value proposal(Height h, Round r) { return value_for(h, r); }

    std::optional<ActorResult> handle_now(const actor::ActorRef<Host>&, Host& m) final {
        std::visit(
            [&](auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, Host::ConsensusReady>) {
                    ready(v);
                } else if constexpr (std::is_same_v<V, Host::StartedRound>) {
                    started_round(v);
                    (void)std::move(v.reply).send({});
                } else if constexpr (std::is_same_v<V, Host::GetValue>) {
                    (void)std::move(v.reply).send(cc::LocallyProposedValue<Ctx>{v.height, v.round, proposal(v.height, v.round)});
                } else if constexpr (std::is_same_v<V, Host::Decided>) {
                    decided(v.certificate);
                    (void)std::move(v.reply).send(std::monostate{});
                } else if constexpr (std::is_same_v<V, Host::Finalized>) {
                    finalized(v);
                } else if constexpr (std::is_same_v<V, Host::ProcessSyncedValue>) {
                    synced_value(v);
                } else if constexpr (std::is_same_v<V, Host::ExtendVote>) {
                    (void)std::move(v.reply).send(std::nullopt);
                }
            },
            m.msg);
        return ActorResult{};
    }
    rt::Task<ActorResult> handle(actor::ActorRef<Host>, Host) final { co_return ActorResult{}; }
};

/// A host's answer to a value that sync brought: the value decoded, or none
/// for bytes that do not decode.
inline void answer_synced_value(const Codec& codec, Host::ProcessSyncedValue& v) {
    auto value = codec.decode<Value>(v.value_bytes);
    if (!value)
        (void)std::move(v.reply).send(std::nullopt);
    else
        (void)std::move(v.reply).send(
            cc::ProposedValue<Ctx>{v.height, v.round, Round::nil(), v.proposer, *value, ct::Validity::Valid});
}

/// What value sync brings a node for a height the net decided: the
/// certificate with the bytes of its value (every value's data is "{}").
inline ct::ValueResponse<Ctx> synced_response(const Codec& codec, const ct::CommitCertificate<Ctx>& c) {
    auto bytes = codec.encode(Value{c.value_id, SharedBytes(Bytes{'{', '}'})});
    return ct::ValueResponse<Ctx>{peer_id(99), std::move(*bytes), c};
}

template <class M, class A>
actor::Spawned<M> spawn_actor(rt::Runtime& runtime, std::unique_ptr<A> a) {
    return std::move(runtime.block_on(actor::spawn(runtime.handle(), std::move(a)))).value().value();
}

inline void join(rt::Runtime& runtime, rt::JoinHandle<void> h) {
    (void)runtime.block_on([](rt::JoinHandle<void> h) -> rt::Task<void> { (void)co_await h.join(); }(std::move(h)));
}

/// Opens the log at `path`; a stopped log's writer thread lets go of the
/// file's lock a moment after its actor ends, so a busy lock is tried again.
inline actor::Spawned<ew::Msg<Ctx>> open_wal(rt::Runtime& runtime, const std::filesystem::path& path) {
    auto wal = runtime.block_on(ew::spawn<Ctx>(runtime.handle(), path, Codec{}));
    for (int tries = 0; tries < 200 && wal && !*wal; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        wal = runtime.block_on(ew::spawn<Ctx>(runtime.handle(), path, Codec{}));
    }
    if (!wal || !*wal) {
        std::fprintf(stderr, "wal spawn failed: %s\n", wal ? wal->error().message().c_str() : "runtime");
        std::abort();
    }
    return std::move(**wal);
}

/// The consensus actor's arguments for the validator holding `key`, over
/// the given network, host and log.
inline ec::Consensus<Ctx>::Args consensus_args(rt::Runtime& runtime, const ed::PrivateKey& key,
                                               actor::ActorRef<Net> net, actor::ActorRef<Host> host,
                                               actor::ActorRef<ew::Msg<Ctx>> wal,
                                               qor_rarodadezuva_metrics::SharedRegistry& registry,
                                               ec::ConsensusConfig config = {}) {
    return ec::Consensus<Ctx>::Args{
        TessarilContext{},
        config,
        cc::Params<Ctx>{{}, Address::from_public_key(key.public_key()), cc::ValuePayload::ProposalOnly, 1},
        std::make_shared<signing::Ed25519Verifier>(),
        std::make_shared<signing::Ed25519Signer>(key),
        std::move(net),
        std::move(host),
        std::move(wal),
        eo::make_port<es::Msg<Ctx>>(runtime.handle(), 16),
        cc::Metrics::register_in(registry),
        {},
        {}};
}

inline actor::Spawned<CMsg> spawn_consensus(rt::Runtime& runtime, ec::Consensus<Ctx>::Args args) {
    return std::move(runtime.block_on(ec::spawn<Ctx>(runtime.handle(), std::move(args)))).value().value();
}

/// The actors of one validator: its network and host doubles, its log and
/// its consensus actor.
struct Node {
    std::optional<actor::Spawned<Net>> net;
    std::optional<actor::Spawned<Host>> host;
    std::optional<actor::Spawned<ew::Msg<Ctx>>> wal;
    std::optional<actor::Spawned<CMsg>> consensus;

    /// Spawns the consensus actor of the validator holding `key` over the
    /// node's network, host and log.
    void start_consensus(rt::Runtime& runtime, const ed::PrivateKey& key,
                         qor_rarodadezuva_metrics::SharedRegistry& registry) {
        consensus.emplace(spawn_consensus(runtime, consensus_args(runtime, key, net->ref, host->ref, wal->ref, registry)));
    }

    /// Kills the actors; the log file stays.
    void stop(rt::Runtime& runtime) {
        if (consensus) {
            consensus->ref.kill();
            join(runtime, std::move(consensus->handle));
            consensus.reset();
        }
        if (wal) {
            wal->ref.stop();
            join(runtime, std::move(wal->handle));
            wal.reset();
        }
        if (net) {
            net->ref.kill();
            net.reset();
        }
        if (host) {
            host->ref.kill();
            host.reset();
        }
    }
};

/// Where a signed message commits its signer: validator, height, round and
/// kind (0 prevote, 1 precommit, 2 proposal), and what it commits to there.
using SignatureSlot = std::tuple<Address, std::uint64_t, std::int64_t, int>;
struct Signature {
    SignatureSlot slot;
    std::string content;
};
inline Signature signature_of(const SignedConsensusMsg& m) {
    if (const auto* v = m.as_vote())
        return {{v->message.validator_address, v->message.height.as_u64(), v->message.round.as_i64(),
                 v->message.typ == VoteType::Prevote ? 0 : 1},
                ct::debug_string(v->message.value)};
    const auto& p = m.as_proposal()->message;
    return {{p.validator_address, p.height.as_u64(), p.round.as_i64(), 2},
            tessaril::hex::encode(p.value.value_id.bytes) + "/" + std::to_string(p.pol_round.as_i64())};
}

}  // namespace engine_test

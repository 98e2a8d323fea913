/*
 * Runs the value-sync Machine behind an actor mailbox. pre_start subscribes to the network, picks
 * a random source, starts the status ticker and the timer port, and builds the Machine last,
 * because handle dereferences it. handle then awaits the Machine on one message, and the effects
 * leave through ActorIo as host calls, consensus messages, network calls or timers. Answers that
 * come later, such as decided values and timer expiries, return as further messages to the same
 * mailbox, so other tasks do not touch the Machine's state. post_stop ends the ticker and the
 * timers.
 */
#pragma once
// The Sync actor: the engine's owner of the value-sync core. Status ticks,
// network events, the consensus actor's notices, the host's decided values
// and request timer expiries reach it as sync::Msg, one at a time; each
// becomes core inputs that the Machine runs, performing the effects through
// the network port, the host and the consensus actor.
//
//   auto spawned = co_await actor::spawn(rt, std::make_unique<sync::Sync<Ctx>>(std::move(args)));
//   sync::subscribe_to_consensus(*consensus_sync_port, spawned->ref);
//
// The network side is reached through NetworkPort, a small interface: the
// network actor's value-sync messages (status broadcast, outgoing request
// and response) plug in there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tessaril/actor/actor.hpp"
#include "tessaril/engine/consensus/msg.hpp"
#include "tessaril/engine/host.hpp"
#include "tessaril/engine/network.hpp"
#include "tessaril/engine/sync.hpp"
#include "tessaril/engine/sync/machine.hpp"
#include "tessaril/engine/util/output_port.hpp"
#include "tessaril/engine/util/ticker.hpp"
#include "tessaril/engine/util/timers.hpp"
#include "tessaril/log.hpp"
#include "tessaril/runtime/in_span.hpp"
#include "tessaril/runtime/random.hpp"

namespace qor_rarodadezuva_engine::sync {

namespace actor = tessaril::actor;

// Log target for network events that cannot be handed to the mailbox; the actor's other log lines
// use TARGET from machine.hpp.
inline constexpr const char* NETWORK_TARGET = "qor_rarodadezuva_engine::network";

/// What the Sync actor needs of the network actor.
template <ct::Context C>
class NetworkPort {
public:
    using Height = typename C::Height;
    virtual ~NetworkPort() = default;
    /// Hands the subscriber the events of the moment, then subscribes it.
    virtual tessaril::Result<void, std::string> subscribe(network::Subscriber<C> subscriber) = 0;
    /// Broadcasts this node's status on the sync channel.
    virtual tessaril::Result<void, std::string> broadcast_status(Height tip_height, Height history_min_height) = 0;
    /// The request's id; an error when the network could not take it.
    virtual rt::Task<tessaril::Result<vs::OutboundRequestId, std::string>> outgoing_request(PeerId peer,
                                                                                             vs::Request<C> request) = 0;
    // Not a task, unlike outgoing_request, so the Machine does not suspend on it; an error text is
    // logged there and the core goes on.
    virtual tessaril::Result<void, std::string> outgoing_response(vs::InboundRequestId id,
                                                                   vs::Response<C> response) = 0;
};

/// Delivers the consensus actor's value-sync notices to the Sync actor.
template <ct::Context C>
void subscribe_to_consensus(util::output_port::OutputPort<Msg<C>>& port, const actor::ActorRef<Msg<C>>& sync) {
    // The port already carries Msg<C>, so the mapping is the identity and notices reach the
    // mailbox as published.
    port.subscribe(sync, [](Msg<C> m) { return m; });
}

// The Machine and its Io exist only once pre_start has got to its end; handle and machine()
// dereference them without a check, so neither may be used before that.
template <ct::Context C>
class Sync final : public actor::Actor<Msg<C>> {
public:
    using Message = Msg<C>;
    using M = Msg<C>;
    using Height = typename C::Height;
    using Ref = actor::ActorRef<M>;
    using ActorResult = tessaril::Result<void, actor::ActorError>;
    using Scheduler = util::timers::TimerScheduler<Timeout>;
    /// A source of 64-bit draws, or why there is none.
    using MakeRng = std::function<tessaril::Result<std::function<std::uint64_t()>, std::string>()>;

    // Kept for the actor's whole life. network must not be null, since pre_start calls it without
    // a test; an empty make_rng selects the default named below.
    struct Args {
        log::Span span;
        vs::Config sync_config;
        // Zero means eager mode: no ticker is spawned, and the Machine sends a status after a
        // decided height instead.
        rt::Duration status_update_interval{std::chrono::seconds(10)};
        // Counted from the moment the network has returned a request id, not from when the core
        // asked for the request.
        rt::Duration request_timeout{std::chrono::seconds(10)};
        std::shared_ptr<NetworkPort<C>> network;
        actor::ActorRef<host::HostMsg<C>> host;
        actor::ActorRef<consensus::Msg<C>> consensus;
        vs::Metrics metrics = vs::Metrics::make(std::chrono::seconds(10));
        // When empty, the Machine counts a value as 0 bytes, so max_response_size does not shorten
        // a response.
        typename Machine<C>::ResponseSize response_size;
        /// Default: the operating system's random source.
        MakeRng make_rng;
        /// Default: the runtime's clock (tests pass a virtual one).
        util::timers::Sleep sleep;
        vs::Clock clock = vs::monotonic_clock();
    };

    explicit Sync(Args args) : m_args(std::move(args)) {}

    // An error from the subscription or from the random source fails the start before the ticker
    // has been spawned or a timer could be armed, so those two exits leave no task to stop.
    rt::Task<ActorResult> pre_start(Ref myself) override {
        network::Subscriber<C> subscriber{
            [myself](network::NetworkEvent<C> e) {
                // A failed send loses this one event: it is logged here and the network actor is
                // not told.
                if (!myself.send(M{SyncNetworkEvent<C>(e)}))
                    TESSARIL_ERROR(NETWORK_TARGET, "Failed to send message to subscriber: {}", "ActorStopped");
            },
            [myself](util::output_port::OutputPort<network::NetworkEvent<C>>& port) {
                // Wraps later events in the same SyncNetworkEvent as the first callback does, so
                // the Machine cannot tell the initial events from the ones that follow.
                port.subscribe(myself, [](network::NetworkEvent<C> e) { return M{SyncNetworkEvent<C>(e)}; });
            }};
        if (auto s = m_args.network->subscribe(std::move(subscriber)); !s) co_return actor::ActorError{s.error()};

        std::function<std::uint64_t()> rng;
        if (m_args.make_rng) {
            auto r = m_args.make_rng();
            if (!r) co_return actor::ActorError{r.error()};
            rng = std::move(*r);
        } else {
            auto r = rt::Rng::from_os();
            if (!r) co_return actor::ActorError{r.error().message()};
            // std::function needs a copyable target, and the shared pointer also makes copies of
            // the function draw from one generator instead of repeating the same sequence.
            auto shared = std::make_shared<rt::Rng>(std::move(*r));
            rng = [shared] { return shared->next_u64(); };
        }

        if (m_args.status_update_interval == rt::Duration::zero()) {
            TESSARIL_INFO(TARGET, "Using status update mode: Eager");
        } else {
            TESSARIL_INFO(TARGET, "Using status update mode: Interval");
            // Must come before rng is moved into the Machine's arguments. In interval mode the
            // first draw goes to the ticker and the core gets those after it; in eager mode the
            // core gets the first one.
            const double factor = util::ticker::adjustment_factor(rng());
            auto tick = util::ticker::ticker(m_args.status_update_interval, myself, factor,
                                             [] { return M{typename M::Tick{}}; }, m_args.sleep);
            auto in_span = rt::in_span(m_args.span, std::move(tick));
            // The handle is kept so that post_stop can abort the ticker; in eager mode m_ticker
            // stays empty.
            m_ticker.emplace(myself.runtime().spawn(std::move(in_span)));
        }

        // Expiries go through this port into the actor's own mailbox, so they are handled in turn
        // with other messages. The actor subscribes before the scheduler is given the port, so an
        // expiry cannot be published with nobody listening.
        m_timer_port = util::output_port::make_port<typename M::TimeoutElapsed>(myself.runtime(), 32);
        util::output_port::subscribe_to_port(myself, *m_timer_port);
        m_io = std::make_unique<ActorIo>(myself, m_args.host, m_args.consensus, m_args.network,
                                         std::make_unique<Scheduler>(myself.runtime(), m_timer_port, m_args.sleep));
        typename Machine<C>::Args margs;
        margs.config = m_args.sync_config;
        margs.status_update_interval = m_args.status_update_interval;
        margs.request_timeout = m_args.request_timeout;
        margs.metrics = m_args.metrics;
        margs.rng = std::move(rng);
        margs.clock = m_args.clock;
        margs.response_size = m_args.response_size;
        // The Machine stores a reference to *m_io, so m_io has to be built first and must not be
        // replaced while the Machine lives.
        m_machine = std::make_unique<Machine<C>>(std::move(margs), *m_io);
        co_return ActorResult{};
    }

    // The span shows the heights as they were before this message, even when handling it moves
    // them. Awaiting the Machine here means that a slow host or network reply holds up the
    // messages behind it.
    rt::Task<ActorResult> handle(Ref, M msg) override {
        const auto& core = m_machine->core();
        const auto span = TESSARIL_INFO_SPAN(TARGET, "sync", log::kv("tip_height", vs::height_u64(core.tip_height)),
                                             log::kv("sync_height", vs::height_u64(core.sync_height)));
        auto step = m_machine->handle(std::move(msg));
        auto r = co_await rt::in_span(span, std::move(step));
        // A failed handling is logged; the actor goes on with the next message.
        if (!r) TESSARIL_ERROR(TARGET, "Error handling message: {}", r.error());
        co_return ActorResult{};
    }

    // Both pointers are tested because m_ticker is empty in eager mode and m_io is null when
    // pre_start failed early. Tasks still waiting for decided values are not aborted; they ignore
    // the result of their send.
    rt::Task<void> post_stop(Ref) override {
        if (m_ticker) m_ticker->abort();
        if (m_io) m_io->timers->cancel_all();
        co_return;
    }

    // --- read by tests --------------------------------------------------------
    [[nodiscard]] const Machine<C>& machine() const { return *m_machine; }

private:
    // Turns the Machine's Io calls into messages to the host and consensus actors, network port
    // calls and timer operations, with failures given back as texts.
    struct ActorIo final : Io<C> {
        ActorIo(Ref myself, actor::ActorRef<host::HostMsg<C>> host, actor::ActorRef<consensus::Msg<C>> consensus,
                std::shared_ptr<NetworkPort<C>> network, std::unique_ptr<Scheduler> timers)
            : myself(std::move(myself)), host(std::move(host)), consensus(std::move(consensus)),
              network(std::move(network)), timers(std::move(timers)) {}

        rt::Task<tessaril::Result<Height, std::string>> get_history_min_height() override {
            using H = host::HostMsg<C>;
            // actor::call creates the reply port and this function builds the host message around
            // it; the call ends when the host answers or the call fails.
            auto make = [](actor::ReplyPort<Height> port) { return H{typename H::GetHistoryMinHeight{std::move(port)}}; };
            auto r = co_await actor::call<Height>(host, make);
            if (!r) co_return r.error().message();
            co_return *r;
        }
        tessaril::Result<void, std::string> broadcast_status(Height tip, Height min) override {
            return network->broadcast_status(tip, min);
        }
        rt::Task<tessaril::Result<vs::OutboundRequestId, std::string>> send_request(PeerId peer,
                                                                                     vs::Request<C> request) override {
            // The Machine needs the id from this answer before it can arm the timer and record the
            // request, so the call is awaited rather than left to a later message.
            auto step = network->outgoing_request(std::move(peer), std::move(request));
            co_return co_await std::move(step);
        }
        tessaril::Result<void, std::string> send_response(vs::InboundRequestId id, vs::Response<C> response) override {
            return network->outgoing_response(std::move(id), std::move(response));
        }
        tessaril::Result<void, std::string> get_decided_values(vs::InboundRequestId id,
                                                                vs::HeightRange<C> range) override {
            using H = host::HostMsg<C>;
            using Values = std::vector<vs::RawDecidedValue<C>>;
            auto [port, answer] = rt::oneshot::channel<Values>();
            if (!host.send(H{typename H::GetDecidedValues{range.start, range.end, std::move(port)}})) {
                // Answered all the same (empty), so the request's slot is freed.
                (void)myself.send(M{typename M::GotDecidedValues{std::move(id), range, {}}});
                // The Machine logs this text now, while the empty answer queued just above is
                // handled as a later message.
                return std::string("actor stopped");
            }
            (void)myself.runtime().spawn(
                [](rt::oneshot::Receiver<Values> answer, Ref to, vs::InboundRequestId id,
                   vs::HeightRange<C> range) -> rt::Task<void> {
                    // The channel, the id and the range are parameters and not captures:
                    // parameters are copied into the coroutine's frame, whereas captures would
                    // live in the temporary lambda object, which is gone once spawn returns.
                    auto r = co_await answer.recv();
                    Values values;
                    // A closed channel leaves values empty, so a dropped reply takes the same path
                    // as a host that has nothing to give.
                    if (r) values = std::move(r).value();
                    (void)to.send(M{typename M::GotDecidedValues{std::move(id), range, std::move(values)}});
                }(std::move(answer), myself, std::move(id), range));
            // Success means that the host was asked, not that it has answered; the mailbox is free
            // for other messages meanwhile.
            return {};
        }
        tessaril::Result<void, std::string> process_sync_response(ct::ValueResponse<C> value) override {
            using CM = consensus::Msg<C>;
            if (!consensus.send(CM{typename CM::ProcessSyncResponse{std::move(value)}})) return std::string("actor stopped");
            return {};
        }
        void start_timer(const Timeout& t, rt::Duration d) override { timers->start_timer(t, d); }
        void cancel_timer(const Timeout& t) override { timers->cancel(t); }
        // A timer can be cancelled while its expiry already waits in the mailbox, so the scheduler
        // has to judge an expiry when it is handled, not when it fires.
        std::optional<Timeout> intercept_timer_msg(util::timers::TimeoutElapsed<Timeout> m) override {
            return timers->intercept_timer_msg(std::move(m));
        }

        Ref myself;
        actor::ActorRef<host::HostMsg<C>> host;
        actor::ActorRef<consensus::Msg<C>> consensus;
        std::shared_ptr<NetworkPort<C>> network;
        std::unique_ptr<Scheduler> timers;
    };

    Args m_args;
    std::optional<rt::JoinHandle<void>> m_ticker;
    util::output_port::OutputPortRef<typename M::TimeoutElapsed> m_timer_port;
    // Declared before m_machine so that it is destroyed after it, since the Machine refers to it.
    std::unique_ptr<ActorIo> m_io;
    std::unique_ptr<Machine<C>> m_machine;
};

}  // namespace qor_rarodadezuva_engine::sync

#pragma once
// The Connector: the engine's host actor. It relays each HostMsg as the
// AppMsg of the same name over the bounded application channel, waits for
// the application's answer on a fresh one-shot channel and passes it back on
// the engine's reply port. It never looks into a payload.
//
// An inline request holds the connector until the application answers, so
// the application sees at most one of them at a time. The answers to Decided
// and Finalized are relayed by short detached tasks, leaving the connector
// free at once: the application may hold a Finalized for a long time while
// it paces the next height.
//
// A failed request is logged ("Error processing message: {}") and its engine
// port dropped; the actor itself never stops over one.

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "tessaril/actor/actor.hpp"
#include "tessaril/app_channel/msgs.hpp"
#include "tessaril/engine/host.hpp"
#include "tessaril/log.hpp"
#include "tessaril/runtime/mpsc.hpp"
#include "tessaril/runtime/oneshot.hpp"

namespace qor_rarodadezuva_app_channel::connector {

inline constexpr const char* TARGET = "qor_rarodadezuva_app_channel::connector";

namespace actor = tessaril::actor;
namespace ct = qor_rarodadezuva_core_types;
namespace cc = qor_rarodadezuva_core_consensus;
namespace rt = tessaril::runtime;
using msgs::AppMsg;

/// Why a relayed request ended without an answer.
struct ConnectorError {
    enum class Kind : std::uint8_t {
        AppChannelClosed,  ///< "application channel closed": the application loop has ended
        ReplyDropped,      ///< "application dropped the reply": it answered nothing
        EngineGone,        ///< "engine no longer waits for the reply"
    };
    Kind kind = Kind::AppChannelClosed;
    [[nodiscard]] std::string message() const {
        switch (kind) {
        case Kind::AppChannelClosed: return "application channel closed";
        case Kind::ReplyDropped: return "application dropped the reply";
        case Kind::EngineGone: return "engine no longer waits for the reply";
        }
        return "application channel closed";
    }
};

template <ct::Context C>
class Connector final : public actor::Actor<qor_rarodadezuva_engine::host::HostMsg<C>> {
public:
    using HostMsg = qor_rarodadezuva_engine::host::HostMsg<C>;
    using App = AppMsg<C>;

    explicit Connector(rt::mpsc::Sender<App> app) : m_app(std::move(app)) {}

    /// Spawns the connector over the sending end of the application channel.
    [[nodiscard]] static rt::Task<tessaril::Result<actor::Spawned<HostMsg>, actor::SpawnError>> spawn(
        rt::Handle runtime, rt::mpsc::Sender<App> app) {
        auto me = std::make_unique<Connector>(std::move(app));
        auto options = actor::SpawnOptions().named("connector");
        co_return co_await actor::spawn(runtime, std::move(me), std::move(options));
    }

    rt::Task<tessaril::Result<void, actor::ActorError>> handle(actor::ActorRef<HostMsg> myself, HostMsg msg) override {
        auto relayed = co_await relay(myself, std::move(msg));
        if (!relayed) TESSARIL_ERROR(TARGET, "Error processing message: {}", relayed.error().message());
        co_return tessaril::Result<void, actor::ActorError>{};
    }

private:
    using H = HostMsg;
    using Status = tessaril::Result<void, ConnectorError>;

    rt::Task<bool> send_app(App msg) {
        auto sent = co_await m_app.send(std::move(msg));
        co_return sent.has_value();
    }

    /// Steps 1 to 4 of an inline request: the application's answer.
    template <class R, class Make>
    rt::Task<tessaril::Result<R, ConnectorError>> ask(Make make) {
        auto [port, answer] = rt::oneshot::channel<R>();
        App msg{make(std::move(port))};
        const bool sent = co_await send_app(std::move(msg));
        if (!sent) co_return ConnectorError{ConnectorError::Kind::AppChannelClosed};
        auto got = co_await answer.recv();
        if (!got) co_return ConnectorError{ConnectorError::Kind::ReplyDropped};
        co_return std::move(*got);
    }

    template <class R, class Make>
    rt::Task<Status> inline_request(actor::ReplyPort<R> engine, Make make) {
        auto answer = co_await ask<R>(std::move(make));
        if (!answer) co_return answer.error();
        if (!std::move(engine).send(std::move(*answer))) co_return ConnectorError{ConnectorError::Kind::EngineGone};
        co_return Status{};
    }

    /// Decided and Finalized: queue the message, then hand the answer to a
    /// detached task that logs when the engine has gone.
    template <class R, class Make>
    rt::Task<Status> deferred_request(actor::ActorRef<HostMsg> myself, actor::ReplyPort<R> engine, Make make,
                                      bool finalized) {
        auto [port, answer] = rt::oneshot::channel<R>();
        App msg{make(std::move(port))};
        const bool sent = co_await send_app(std::move(msg));
        if (!sent) co_return ConnectorError{ConnectorError::Kind::AppChannelClosed};
        auto task = relay_later<R>(std::move(answer), std::move(engine), finalized);
        (void)myself.runtime().spawn(std::move(task));
        co_return Status{};
    }

    template <class R>
    static rt::Task<void> relay_later(rt::oneshot::Receiver<R> answer, actor::ReplyPort<R> engine, bool finalized) {
        auto got = co_await answer.recv();
        if (!got) co_return;  // the application dropped it: the engine's port goes unanswered
        auto sent = std::move(engine).send(std::move(*got));
        if (sent) co_return;
        const std::string why = ConnectorError{ConnectorError::Kind::EngineGone}.message();
        if (finalized)
            TESSARIL_ERROR(TARGET, "Finalized: connector failed to send StartHeight: {}", why);
        else
            TESSARIL_ERROR(TARGET, "Decided: connector failed to send ack: {}", why);
    }

    rt::Task<Status> relay(actor::ActorRef<HostMsg> myself, HostMsg msg) {
        using A = App;
        if (auto* m = std::get_if<typename H::ConsensusReady>(&msg.msg)) {
            using R = std::pair<typename C::Height, typename A::HeightParams>;
            auto make = [](actor::ReplyPort<R> p) { return typename A::ConsensusReady{std::move(p)}; };
            co_return co_await inline_request<R>(std::move(m->reply), make);
        }
        if (auto* m = std::get_if<typename H::StartedRound>(&msg.msg)) {
            using R = std::vector<cc::ProposedValue<C>>;
            auto make = [m](actor::ReplyPort<R> p) {
                return typename A::StartedRound{m->height, m->round, std::move(m->proposer), m->role, std::move(p)};
            };
            co_return co_await inline_request<R>(std::move(m->reply), make);
        }
        if (auto* m = std::get_if<typename H::GetValue>(&msg.msg)) {
            using R = cc::LocallyProposedValue<C>;
            auto make = [m](actor::ReplyPort<R> p) {
                return typename A::GetValue{m->height, m->round, m->timeout, std::move(p)};
            };
            co_return co_await inline_request<R>(std::move(m->reply), make);
        }
        if (auto* m = std::get_if<typename H::ExtendVote>(&msg.msg)) {
            using R = std::optional<typename C::Extension>;
            auto make = [m](actor::ReplyPort<R> p) {
                return typename A::ExtendVote{m->height, m->round, std::move(m->value_id), std::move(p)};
            };
            co_return co_await inline_request<R>(std::move(m->reply), make);
        }
        if (auto* m = std::get_if<typename H::VerifyVoteExtension>(&msg.msg)) {
            using R = tessaril::Result<void, cc::VoteExtensionError>;
            auto make = [m](actor::ReplyPort<R> p) {
                return typename A::VerifyVoteExtension{m->height, m->round, std::move(m->value_id),
                                                       std::move(m->extension), std::move(p)};
            };
            co_return co_await inline_request<R>(std::move(m->reply), make);
        }
        if (auto* m = std::get_if<typename H::RestreamProposal>(&msg.msg)) {
            App out{typename A::RestreamProposal{m->height, m->round, m->valid_round, std::move(m->proposer),
                                                 std::move(m->value_id)}};
            const bool sent = co_await send_app(std::move(out));
            if (!sent) co_return ConnectorError{ConnectorError::Kind::AppChannelClosed};
            co_return Status{};
        }
        if (auto* m = std::get_if<typename H::GetHistoryMinHeight>(&msg.msg)) {
            using R = typename C::Height;
            auto make = [](actor::ReplyPort<R> p) { return typename A::GetHistoryMinHeight{std::move(p)}; };
            co_return co_await inline_request<R>(std::move(m->reply), make);
        }
        if (auto* m = std::get_if<typename H::ReceivedProposalPart>(&msg.msg)) {
            using R = std::optional<cc::ProposedValue<C>>;
            auto make = [m](actor::ReplyPort<R> p) {
                return typename A::ReceivedProposalPart{std::move(m->from), std::move(m->part), std::move(p)};
            };
            auto answer = co_await ask<R>(make);
            if (!answer) co_return answer.error();
            // No value: the engine's port is dropped without a word.
            if (!*answer) co_return Status{};
            if (!std::move(m->reply).send(std::move(**answer)))
                co_return ConnectorError{ConnectorError::Kind::EngineGone};
            co_return Status{};
        }
        if (auto* m = std::get_if<typename H::Decided>(&msg.msg)) {
            using R = std::monostate;
            auto make = [m](actor::ReplyPort<R> p) {
                return typename A::Decided{std::move(m->certificate), std::move(m->extensions), std::move(p)};
            };
            co_return co_await deferred_request<R>(myself, std::move(m->reply), make, false);
        }
        if (auto* m = std::get_if<typename H::Finalized>(&msg.msg)) {
            using R = qor_rarodadezuva_engine::host::Next<C>;
            auto make = [m](actor::ReplyPort<R> p) {
                return typename A::Finalized{std::move(m->certificate), std::move(m->extensions),
                                             std::move(m->evidence), std::move(p)};
            };
            co_return co_await deferred_request<R>(myself, std::move(m->reply), make, true);
        }
        if (auto* m = std::get_if<typename H::GetDecidedValues>(&msg.msg)) {
            using R = std::vector<qor_rarodadezuva_sync::RawDecidedValue<C>>;
            auto make = [m](actor::ReplyPort<R> p) {
                return
                    typename A::GetDecidedValues{msgs::HeightRange<typename C::Height>{m->from, m->to}, std::move(p)};
            };
            co_return co_await inline_request<R>(std::move(m->reply), make);
        }
        auto* m = std::get_if<typename H::ProcessSyncedValue>(&msg.msg);
        using R = std::optional<cc::ProposedValue<C>>;
        auto make = [m](actor::ReplyPort<R> p) {
            return typename A::ProcessSyncedValue{m->height, m->round, std::move(m->proposer),
                                                  std::move(m->value_bytes), std::move(p)};
        };
        co_return co_await inline_request<R>(std::move(m->reply), make);
    }

    rt::mpsc::Sender<App> m_app;
};

}  // namespace qor_rarodadezuva_app_channel::connector

#pragma once
// The root of the engine's actor tree. At start the Node becomes the
// supervisor of the network, consensus, host, WAL and (if running) sync
// actors, and from then on only logs what the framework reports of them: it
// restarts nothing and stops nothing. The children have started before the
// Node links them, so their start is not reported, only their end.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tessaril/actor/actor.hpp"
#include "tessaril/log.hpp"

namespace qor_rarodadezuva_engine::node {

namespace actor = tessaril::actor;
namespace log = tessaril::log;
namespace rt = tessaril::runtime;

inline constexpr const char* TARGET = "qor_rarodadezuva_engine::node";

/// The Node takes no messages of its own; one sent to it does nothing.
struct Msg {};

struct Children {
    actor::AnyActorRef network;
    actor::AnyActorRef consensus;
    actor::AnyActorRef host;
    actor::AnyActorRef wal;
    std::optional<actor::AnyActorRef> sync;
};

class Node final : public actor::Actor<Msg> {
public:
    Node(log::Span span, Children children) : m_span(std::move(span)), m_children(std::move(children)) {}

    rt::Task<tessaril::Result<void, actor::ActorError>> pre_start(actor::ActorRef<Msg> myself) override {
        m_children.network.link(myself);
        m_children.consensus.link(myself);
        m_children.host.link(myself);
        m_children.wal.link(myself);
        if (m_children.sync) m_children.sync->link(myself);
        co_return tessaril::Result<void, actor::ActorError>{};
    }

    std::optional<tessaril::Result<void, actor::ActorError>> handle_now(const actor::ActorRef<Msg>&, Msg&) override {
        return tessaril::Result<void, actor::ActorError>{};
    }
    rt::Task<tessaril::Result<void, actor::ActorError>> handle(actor::ActorRef<Msg>, Msg) override {
        co_return tessaril::Result<void, actor::ActorError>{};
    }

    rt::Task<tessaril::Result<void, actor::ActorError>> handle_supervision(actor::ActorRef<Msg>,
                                                                           actor::SupervisionEvent e) override {
        const auto span = log::enabled(log::Level::Info, TARGET)
                              ? log::Span::make_child(m_span, log::Level::Info, TARGET, "node", {})
                              : log::Span();
        const auto entered = span.enter();
        using K = actor::SupervisionEvent::Kind;
        switch (e.kind) {
        case K::Started: TESSARIL_INFO(TARGET, "Actor has started", log::kv("actor", e.child.to_string())); break;
        case K::Terminated:
            TESSARIL_WARN(TARGET, "Actor {} has terminated: {}", e.child.to_string(), e.reason.value_or(""));
            break;
        case K::Failed: TESSARIL_ERROR(TARGET, "Actor {} has failed: {}", e.child.to_string(), e.error); break;
        }
        co_return tessaril::Result<void, actor::ActorError>{};
    }

private:
    log::Span m_span;
    Children m_children;
};

/// Spawns the Node over children already running; the reference and the
/// actor's task handle.
inline rt::Task<tessaril::Result<actor::Spawned<Msg>, actor::SpawnError>> spawn(rt::Handle runtime, log::Span span,
                                                                                 Children children) {
    co_return co_await actor::spawn(runtime, std::make_unique<Node>(std::move(span), std::move(children)),
                                    actor::SpawnOptions().named("node"));
}

}  // namespace qor_rarodadezuva_engine::node

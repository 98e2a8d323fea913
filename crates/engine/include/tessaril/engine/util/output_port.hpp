#pragma once
// An output port: one stream of messages fanned out to subscribed actors,
// each through a forwarding task of its own. Publishing never waits; a
// subscriber that falls more than the capacity behind loses the oldest
// messages and says so. Shared (by a timer scheduler and its sleeping tasks,
// for instance) through OutputPortRef; released with its last holder, which
// aborts every forwarding task.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "tessaril/actor/actor.hpp"
#include "tessaril/log.hpp"

namespace qor_rarodadezuva_engine::util::output_port {

namespace actor = tessaril::actor;
namespace rt = tessaril::runtime;

inline constexpr const char* TARGET = "qor_rarodadezuva_engine::util::output_port";

template <class T>
class OutputPort {
public:
    OutputPort(rt::Handle runtime, std::size_t capacity) : m_port(runtime, capacity, hooks()) {}

    /// Publishes to the subscribers of this moment; lost when there are none.
    void send(T msg) { m_port.send(std::move(msg)); }

    /// `target` receives `convert(msg)` for every message published from now on.
    template <class M, class F>
    void subscribe(actor::ActorRef<M> target, F convert) {
        m_port.subscribe(std::move(target), std::move(convert));
    }

    /// Subscriptions whose forwarding task had not ended at the last subscribe.
    [[nodiscard]] std::size_t subscription_count() const { return m_port.subscription_count(); }

private:
    static typename actor::OutputPort<T>::Hooks hooks() {
        typename actor::OutputPort<T>::Hooks h;
        h.on_lag = [](std::uint64_t missed) {
            TESSARIL_WARN(TARGET, "Output port is lagging, we've dropped {} messages!", missed);
        };
        h.on_closed = [] { TESSARIL_WARN(TARGET, "Subscription is dying due to closed channel!"); };
        return h;
    }
    actor::OutputPort<T> m_port;
};

template <class T>
using OutputPortRef = std::shared_ptr<OutputPort<T>>;

template <class T>
[[nodiscard]] OutputPortRef<T> make_port(rt::Handle runtime, std::size_t capacity) {
    return std::make_shared<OutputPort<T>>(runtime, capacity);
}

/// An actor that takes a port's messages by wrapping each in its own
/// message type (the message type is constructible from the port's).
template <class M, class T>
concept OutputPortSubscriberTrait = std::constructible_from<M, T>;

/// Subscribes the referenced actor to `port`, each message wrapped in M.
template <class M, class T>
    requires OutputPortSubscriberTrait<M, T>
void subscribe_to_port(const actor::ActorRef<M>& ref, OutputPort<T>& port) {
    port.subscribe(ref, [](T msg) { return M{std::move(msg)}; });
}

}  // namespace qor_rarodadezuva_engine::util::output_port

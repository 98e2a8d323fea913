/*
 * Routes callbacks, streams and events between a swarm and a fixed tuple of behaviours. When a
 * connection is established, the present behaviours build their handlers, which go into a vector
 * with the same positions as the tuple. That shared index links the two sides: the handler's poll
 * wraps events and stream requests with it, the behaviour's poll wraps notices, and the receiving
 * side removes one layer to find the member. Compositions can therefore nest, since each level
 * adds and removes its own layer.
 */
#pragma once
// Composing behaviours: `Composed<B1, B2, ...>` presents several behaviours
// to the swarm as one.
//
//   using Behaviour = Composed<connection_limits::Behaviour, identify::Behaviour, ping::Behaviour>;
//   Behaviour b(connection_limits::Behaviour(limits), std::nullopt /* no identify */, ping::Behaviour({}));
//   // events: Behaviour::OutEvent = std::variant<NoEvent, identify::Event, ping::Event>
//
// Each member is optional, decided at construction: an absent member takes
// part in no callback, offers no protocol and emits nothing. Every callback
// visits the present members in declaration order; the first denial wins
// and the offered dial addresses are concatenated. `poll` asks the members
// in order and returns the first that is ready; its event becomes the
// member's alternative of the variant (same position). Handler events and
// notices carry their member's position (`Tagged`), so they reach exactly
// the member whose handler made them.

#include <any>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "tessaril/libp2p/swarm.hpp"

namespace tessaril::libp2p {

/// A handler event, notice or stream info of one member of a composition.
struct Tagged {
    // Position in both the behaviour tuple and the handler vector; the two must stay in the same
    // order.
    std::size_t member = 0;
    std::any inner;
};

/// The handlers of one connection, one per member (null for an absent one).
class ComposedHandler final : public ConnectionHandler {
public:
    explicit ComposedHandler(std::vector<std::unique_ptr<ConnectionHandler>> members) : m_members(std::move(members)) {}

    // A protocol offered by two members is listed once. Its streams go to the earlier member,
    // because on_inbound_stream searches in the same order.
    [[nodiscard]] std::vector<std::string> inbound_protocols() const override {
        std::vector<std::string> out;
        for (const auto& h : m_members) {
            if (!h) continue;
            for (auto& p : h->inbound_protocols())
                if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
        }
        return out;
    }
    void on_inbound_stream(NegotiatedStream stream) override {
        for (auto& h : m_members) {
            if (!h) continue;
            // The list is asked for again on each stream, so a member that has since stopped
            // offering the protocol is passed over.
            const auto p = h->inbound_protocols();
            if (std::find(p.begin(), p.end(), stream.protocol) != p.end()) return h->on_inbound_stream(std::move(stream));
        }
        stream.stream->reset();  // no member takes it any more
    }
    void on_outbound_stream(NegotiatedStream stream, std::any info) override {
        // This cast throws std::bad_any_cast unless info holds a Tagged, so every request has to
        // leave through poll, which adds it.
        auto t = std::any_cast<Tagged>(std::move(info));
        if (auto* h = at(t.member)) return h->on_outbound_stream(std::move(stream), std::move(t.inner));
        stream.stream->reset();
    }
    void on_outbound_failure(TransportError error, std::any info) override {
        auto t = std::any_cast<Tagged>(std::move(info));
        if (auto* h = at(t.member)) h->on_outbound_failure(std::move(error), std::move(t.inner));
    }
    void on_behaviour_event(std::any notice) override {
        // The pointer form of any_cast gives null on a type mismatch, so a foreign notice is
        // dropped without an exception.
        auto* t = std::any_cast<Tagged>(&notice);
        if (!t) return;
        if (auto* h = at(t->member)) h->on_behaviour_event(std::move(t->inner));
    }
    void on_local_protocols(const std::vector<std::string>& protocols) override {
        for (auto& h : m_members)
            if (h) h->on_local_protocols(protocols);
    }
    // One member wanting the connection is enough to keep it; with no members present the answer
    // is false.
    [[nodiscard]] bool keep_alive() const override {
        for (const auto& h : m_members)
            if (h && h->keep_alive()) return true;
        return false;
    }
    std::optional<HandlerAction> poll(PollContext& cx) override {
        // Returns at the first ready member, leaving later ones unpolled in that call. Only a
        // nullopt result means that all present members were polled and had nothing.
        for (std::size_t i = 0; i < m_members.size(); ++i) {
            if (!m_members[i]) continue;
            auto a = m_members[i]->poll(cx);
            if (!a) continue;
            if (auto* ev = std::get_if<std::any>(&*a)) return HandlerAction(std::any(Tagged{i, std::move(*ev)}));
            auto& req = std::get<OutboundStreamRequest>(*a);
            // The member's own info is moved into the new tag before the assignment replaces it.
            // on_outbound_stream or on_outbound_failure later hands it back unwrapped.
            req.info = Tagged{i, std::move(req.info)};
            return a;
        }
        return std::nullopt;
    }

private:
    // Null covers both an absent member and an index out of range, so callers need one check.
    ConnectionHandler* at(std::size_t i) { return i < m_members.size() ? m_members[i].get() : nullptr; }
    std::vector<std::unique_ptr<ConnectionHandler>> m_members;
};

template <class... B>
class Composed final : public NetworkBehaviour<std::variant<typename B::OutEvent...>> {
public:
    using OutEvent = std::variant<typename B::OutEvent...>;
    static constexpr std::size_t SIZE = sizeof...(B);

    explicit Composed(std::optional<B>... members) : m_members(std::move(members)...) {}

    /// Member I, or null when absent.
    template <std::size_t I>
    [[nodiscard]] auto* get() noexcept {
        // The pointer refers to storage inside this object: it must not outlive it and does not
        // follow a move.
        auto& m = std::get<I>(m_members);
        return m ? &*m : nullptr;
    }

    Result<void, ConnectionDenied> handle_pending_inbound_connection(ConnectionId id, const Multiaddr& local,
                                                                     const Multiaddr& remote) override {
        Result<void, ConnectionDenied> out;
        // The result starts as success, so a composition with no members present accepts the
        // connection.
        each([&](auto& b, auto) {
            if (out) out = b.handle_pending_inbound_connection(id, local, remote);
        });
        return out;
    }
    Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> handle_established_inbound_connection(
        ConnectionId id, const PeerId& peer, const Multiaddr& local, const Multiaddr& remote) override {
        return established([&](auto& b) { return b.handle_established_inbound_connection(id, peer, local, remote); });
    }
    Result<std::vector<Multiaddr>, ConnectionDenied> handle_pending_outbound_connection(
        ConnectionId id, const std::optional<PeerId>& peer, const std::vector<Multiaddr>& addresses) override {
        std::vector<Multiaddr> out;
        std::optional<ConnectionDenied> denied;
        // Members all receive the original address list, not what earlier ones added, and
        // duplicates are kept: offers {a} and {a, b} give {a, a, b}. A denial discards everything
        // collected so far.
        each([&](auto& b, auto) {
            if (denied) return;
            auto r = b.handle_pending_outbound_connection(id, peer, addresses);
            if (!r) denied = r.error();
            else out.insert(out.end(), r->begin(), r->end());
        });
        if (denied) return *denied;
        return out;
    }
    Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> handle_established_outbound_connection(
        ConnectionId id, const PeerId& peer, const Multiaddr& address) override {
        return established([&](auto& b) { return b.handle_established_outbound_connection(id, peer, address); });
    }
    void on_swarm_event(const FromSwarm& event) override {
        each([&](auto& b, auto) { b.on_swarm_event(event); });
    }
    void on_connection_handler_event(const PeerId& peer, ConnectionId id, std::any event) override {
        auto* t = std::any_cast<Tagged>(&event);
        if (!t) return;
        each([&](auto& b, auto idx) {
            // At most one index matches, so the payload is moved from only once; a tag for an
            // absent member reaches nobody.
            if (decltype(idx)::value == t->member) b.on_connection_handler_event(peer, id, std::move(t->inner));
        });
    }
    std::optional<ToSwarm<OutEvent>> poll(PollContext& cx) override {
        std::optional<ToSwarm<OutEvent>> out;
        each([&](auto& b, auto idx) {
            // each cannot stop early, so this check keeps later members from being polled and
            // overwriting the action already found.
            if (out) return;
            constexpr std::size_t I = decltype(idx)::value;
            auto a = b.poll(cx);
            if (!a) return;
            out = std::visit(
                [&](auto&& v) -> ToSwarm<OutEvent> {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, GenerateEvent<std::variant_alternative_t<I, OutEvent>>>) {
                        // Built by index, not by type, because two members may share an event type
                        // such as NoEvent, which would make a choice by type ambiguous. The second
                        // member's event always has index 1.
                        return GenerateEvent<OutEvent>{OutEvent(std::in_place_index<I>, std::move(v.event))};
                    } else if constexpr (std::is_same_v<T, NotifyHandler>) {
                        v.notice = Tagged{I, std::move(v.notice)};
                        return std::move(v);
                    } else {
                        // Other actions carry no member event and pass through unchanged, so they
                        // must convert to ToSwarm of the combined event type.
                        return std::move(v);
                    }
                },
                std::move(*a));
        });
        return out;
    }

private:
    // Calls f with each present member and its position. The position is an integral_constant, so
    // callbacks can read it from the type and use it as a template argument.
    template <class F>
    void each(F&& f) {
        each_impl(f, std::index_sequence_for<B...>{});
    }
    template <class F, std::size_t... I>
    void each_impl(F& f, std::index_sequence<I...>) {
        (
            [&] {
                auto& m = std::get<I>(m_members);
                if (m) f(*m, std::integral_constant<std::size_t, I>{});
            }(),
            ...);
    }
    template <class Make>
    Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> established(Make make) {
        // All slots start null and absent members leave theirs so, which keeps positions aligned:
        // with the second of three absent, the third still fills slot 2.
        std::vector<std::unique_ptr<ConnectionHandler>> handlers(SIZE);
        std::optional<ConnectionDenied> denied;
        each([&](auto& b, auto idx) {
            if (denied) return;
            auto r = make(b);
            if (!r) denied = r.error();
            else handlers[decltype(idx)::value] = std::move(*r);
        });
        // Handlers already built by earlier members are destroyed with the vector here, and
        // members after the denying one were never asked.
        if (denied) return *denied;
        return std::unique_ptr<ConnectionHandler>(std::make_unique<ComposedHandler>(std::move(handlers)));
    }

    std::tuple<std::optional<B>...> m_members;
};

}  // namespace tessaril::libp2p

#pragma once
// The Sync actor's messages: the consensus actor's notices (started and
// decided heights, rejected synced values), the status ticker, network
// events, the host's decided values and request timer expiries.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tessaril/core_consensus/types.hpp"
#include "tessaril/engine/network.hpp"
#include "tessaril/engine/util/timers.hpp"
#include "tessaril/peer/peer_id.hpp"
#include "tessaril/sync/behaviour.hpp"
#include "tessaril/sync/types.hpp"

namespace qor_rarodadezuva_engine::sync {

namespace ct = qor_rarodadezuva_core_types;
namespace cc = qor_rarodadezuva_core_consensus;
namespace vs = qor_rarodadezuva_sync;
using PeerId = qor_rarodadezuva_peer::PeerId;

/// The time-out of one value request.
struct Timeout {
    vs::OutboundRequestId request_id;
    friend bool operator==(const Timeout&, const Timeout&) = default;
};
/// "Request(OutboundRequestId(\"3\"))".
[[nodiscard]] inline std::string debug_string(const Timeout& t) { return "Request(" + t.request_id.debug() + ")"; }

/// The network events the Sync actor reads; every other event is Ignored.
template <ct::Context C>
struct SyncNetworkEvent {
    struct PeerConnected { PeerId peer; };
    struct PeerDisconnected { PeerId peer; };
    struct Status { PeerId peer; typename C::Height tip_height; typename C::Height history_min_height; };
    struct SyncRequest { vs::InboundRequestId request_id; PeerId peer; vs::Request<C> request; };
    struct SyncResponse { vs::OutboundRequestId request_id; PeerId peer; std::optional<vs::Response<C>> response; };
    struct Ignored {};
    using Variant = std::variant<PeerConnected, PeerDisconnected, Status, SyncRequest, SyncResponse, Ignored>;
    Variant event;

    SyncNetworkEvent(Variant v) : event(std::move(v)) {}  // NOLINT: every payload is an event
    template <class T>
        requires std::constructible_from<Variant, T&&> && (!std::same_as<std::decay_t<T>, SyncNetworkEvent>)
    SyncNetworkEvent(T&& v) : event(std::forward<T>(v)) {}  // NOLINT
    /// The network actor's event, as the Sync actor reads it.
    SyncNetworkEvent(const network::NetworkEvent<C>& e) : event(read(e)) {}  // NOLINT

private:
    static Variant read(const network::NetworkEvent<C>& e) {
        using N = network::NetworkEvent<C>;
        if (const auto* c = std::get_if<typename N::PeerConnected>(&e.event)) return PeerConnected{c->peer};
        if (const auto* d = std::get_if<typename N::PeerDisconnected>(&e.event)) return PeerDisconnected{d->peer};
        if (const auto* s = std::get_if<typename N::Status>(&e.event))
            return Status{s->from, s->status.tip_height, s->status.history_min_height};
        if (const auto* q = std::get_if<typename N::SyncRequest>(&e.event))
            return SyncRequest{q->request_id, q->from, q->request};
        if (const auto* r = std::get_if<typename N::SyncResponse>(&e.event))
            return SyncResponse{r->request_id, r->from, r->response};
        return Ignored{};
    }
};

template <ct::Context C>
struct Msg {
    using Height = typename C::Height;
    /// The status ticker fired.
    struct Tick {};
    using NetworkEvent = SyncNetworkEvent<C>;
    /// The height was decided.
    struct Decided { typename C::Height height; };
    /// A height started (or restarted).
    struct StartedHeight { typename C::Height height; bool is_restart; };
    /// The host's answer to a peer's request (empty when it dropped its reply).
    struct GotDecidedValues {
        vs::InboundRequestId request_id;
        vs::HeightRange<C> range;
        std::vector<vs::RawDecidedValue<C>> values;
    };
    using TimeoutElapsed = util::timers::TimeoutElapsed<Timeout>;
    /// A synced value from `peer` failed its checks.
    struct InvalidValue { qor_rarodadezuva_peer::PeerId peer; typename C::Height height; };
    /// The host could not process a synced value.
    struct ValueProcessingError { qor_rarodadezuva_peer::PeerId peer; typename C::Height height; };
    std::variant<Tick, NetworkEvent, Decided, StartedHeight, GotDecidedValues, TimeoutElapsed, InvalidValue,
                 ValueProcessingError>
        msg;
};

}  // namespace qor_rarodadezuva_engine::sync

template <>
struct std::hash<qor_rarodadezuva_engine::sync::Timeout> {
    std::size_t operator()(const qor_rarodadezuva_engine::sync::Timeout& t) const noexcept {
        return std::hash<qor_rarodadezuva_sync::OutboundRequestId>{}(t.request_id);
    }
};

/*
 * Translates the sync side's calls into messages for the network actor. Subscribe, broadcast and
 * response calls share one send helper, and their success means that the message was accepted, not
 * that the network acted on it. A request instead suspends its coroutine until an answer comes
 * back through a reply port. Failures on both paths reach the caller as plain text.
 */
#pragma once
// The Sync actor's NetworkPort over the engine's Network actor: each call
// becomes one network message. Only an outgoing request waits, for the id
// the network gives it.
//
//   args.network = std::make_shared<sync::ActorNetworkPort<Ctx>>(network_ref);

#include <string>
#include <utility>

#include "tessaril/actor/actor.hpp"
#include "tessaril/engine/network.hpp"
#include "tessaril/engine/sync/actor.hpp"

namespace qor_rarodadezuva_engine::sync {

template <ct::Context C>
class ActorNetworkPort final : public NetworkPort<C> {
public:
    using Height = typename C::Height;
    using Net = network::Msg<C>;

    explicit ActorNetworkPort(actor::ActorRef<Net> network) : m_network(std::move(network)) {}

    tessaril::Result<void, std::string> subscribe(network::Subscriber<C> subscriber) override {
        return send(Net{typename Net::Subscribe{std::move(subscriber)}});
    }

    tessaril::Result<void, std::string> broadcast_status(Height tip_height, Height history_min_height) override {
        return send(Net{typename Net::BroadcastStatus{network::Status<C>{tip_height, history_min_height}}});
    }

    rt::Task<tessaril::Result<vs::OutboundRequestId, std::string>> outgoing_request(PeerId peer,
                                                                                     vs::Request<C> request) override {
        // The captured peer and request are parameters kept in the coroutine frame, so the
        // references outlive the wait. request is moved out, so make must run at most once.
        auto make = [&](tessaril::actor::ReplyPort<vs::OutboundRequestId> port) {
            return Net{typename Net::OutgoingRequest{peer, std::move(request), std::move(port)}};
        };
        auto answer = co_await actor::call<vs::OutboundRequestId>(m_network, make);
        // The port's error type is a string, so only the message of the call's error is passed on.
        if (!answer) co_return answer.error().message();
        co_return std::move(*answer);
    }

    tessaril::Result<void, std::string> outgoing_response(vs::InboundRequestId id, vs::Response<C> response) override {
        return send(Net{typename Net::OutgoingResponse{std::move(id), std::move(response)}});
    }

private:
    tessaril::Result<void, std::string> send(Net msg) {
        if (!m_network.send(std::move(msg))) return std::string("actor stopped");
        return {};
    }

    actor::ActorRef<Net> m_network;
};

}  // namespace qor_rarodadezuva_engine::sync

// The Sync actor's view of the Network actor: the port adapter turns each
// call into one network message (an outgoing request waits for its id), and
// the network's status and value-sync events reach the Sync actor as its
// own events rather than being ignored.

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "tessaril/consensus_bft/context.hpp"
#include "tessaril/engine/sync/network_port.hpp"

namespace {

namespace es = qor_rarodadezuva_engine::sync;
namespace en = qor_rarodadezuva_engine::network;
namespace vs = qor_rarodadezuva_sync;
namespace rt = tessaril::runtime;
namespace actor = tessaril::actor;
using Ctx = tessaril_bft::TessarilContext;
using H = tessaril_bft::Height;
using Net = en::Msg<Ctx>;
using Event = en::NetworkEvent<Ctx>;
using SyncEvent = es::SyncNetworkEvent<Ctx>;

// The secret is fixed, so every call yields the same peer id and tests can compare ids for
// equality.
qor_rarodadezuva_peer::PeerId peer() {
    std::array<std::uint8_t, 32> secret{};
    secret[0] = 3;
    return qor_rarodadezuva_peer::PeerId::from_libp2p_bytes(
        tessaril::libp2p::Keypair::ed25519_from_secret(secret).public_key().to_peer_id().to_bytes());
}

/// Records the index of each message; answers outgoing requests with id 9
/// unless told to drop their port.
struct Recorder final : actor::Actor<Net> {
    // Shared between the test and the actor, which runs on the runtime's threads; the mutex guards
    // the fields once the actor has started.
    struct Log {
        std::mutex mu;
        // Positions in the network message variant, in order of arrival. Reordering that variant's
        // alternatives changes the numbers expected below.
        std::vector<std::size_t> kinds;
        std::vector<vs::Request<Ctx>> requests;
        bool drop = false;
    };
    explicit Recorder(std::shared_ptr<Log> log) : log(std::move(log)) {}
    // Does all the work and returns a filled result for every message, which leaves the coroutine
    // handler below with nothing to do.
    std::optional<tessaril::Result<void, actor::ActorError>> handle_now(const actor::ActorRef<Net>&, Net& m) override {
        std::lock_guard l(log->mu);
        log->kinds.push_back(m.msg.index());
        if (auto* r = std::get_if<Net::OutgoingRequest>(&m.msg)) {
            log->requests.push_back(r->request);
            // When drop is set, the reply port is destroyed unsent along with the message, and the
            // waiting caller sees a closed channel in place of an id.
            if (!log->drop) (void)std::move(r->reply).send(vs::OutboundRequestId(9));
        }
        return tessaril::Result<void, actor::ActorError>{};
    }
    rt::Task<tessaril::Result<void, actor::ActorError>> handle(actor::ActorRef<Net>, Net) override {
        co_return tessaril::Result<void, actor::ActorError>{};
    }
    std::shared_ptr<Log> log;
};

TEST(SyncNetworkPort, EachCallIsOneNetworkMessageAndAStoppedNetworkIsAnError) {
    rt::Runtime runtime(rt::RuntimeOptions{2, 1});
    auto log = std::make_shared<Recorder::Log>();
    // Two results are unwrapped: the outer from block_on, the inner from the spawn itself.
    auto spawned = std::move(runtime.block_on(actor::spawn(runtime.handle(), std::make_unique<Recorder>(log)))).value().value();
    es::ActorNetworkPort<Ctx> port(spawned.ref);
    const vs::Request<Ctx> request{vs::ValueRequest<Ctx>{vs::HeightRange<Ctx>{H(4), H(8)}}};

    // A true result here means the message was handed over. Neither this call nor the next waits
    // for an answer, unlike outgoing_request.
    EXPECT_TRUE(port.broadcast_status(H(12), H(1)));
    EXPECT_TRUE(port.outgoing_response(vs::InboundRequestId(5), vs::Response<Ctx>{vs::ValueResponse<Ctx>{H(4), {}}}));
    auto id = runtime.block_on(port.outgoing_request(peer(), request));
    // The outer level is block_on's result and the inner one the port's, hence the double check
    // and the double dereference below.
    ASSERT_TRUE(id && *id);
    EXPECT_EQ(**id, vs::OutboundRequestId(9));
    {
        // The lock must be released before the next request: the recorder takes the same mutex to
        // handle it, and block_on would otherwise wait forever.
        std::lock_guard l(log->mu);
        log->drop = true;
    }
    auto dropped = runtime.block_on(port.outgoing_request(peer(), request));
    ASSERT_TRUE(dropped);
    // The port turns the lost reply into an error value; the coroutine itself still completes
    // normally.
    ASSERT_FALSE(*dropped);
    EXPECT_EQ(dropped->error(), "channel closed");
    {
        // Both outgoing requests have completed by now, and the recorder logs before it replies or
        // drops, so the four entries are all in place.
        std::lock_guard l(log->mu);
        const std::vector<std::size_t> kinds{4, 6, 5, 5};  // BroadcastStatus, OutgoingResponse, OutgoingRequest x2
        EXPECT_EQ(log->kinds, kinds);
        // The dropped request is counted as well, because recording comes before the drop check.
        ASSERT_EQ(log->requests.size(), 2u);
        EXPECT_EQ(log->requests[0], request);
    }

    // Kill is followed by a join so that the actor has ended before the port is used again;
    // without the wait, the calls below could race with its shutdown.
    spawned.ref.kill();
    (void)runtime.block_on(spawned.handle.join());
    // A stopped actor gives a different error from a dropped reply: the message can't be delivered
    // at all, so there is no reply channel to close.
    EXPECT_EQ(port.broadcast_status(H(12), H(1)).error(), "actor stopped");
    auto after = runtime.block_on(port.outgoing_request(peer(), request));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->error(), "actor stopped");
}

TEST(SyncNetworkPort, StatusAndValueSyncEventsReachTheSyncActor) {
    const auto p = peer();
    const vs::Request<Ctx> request{vs::ValueRequest<Ctx>{vs::HeightRange<Ctx>{H(2), H(3)}}};
    const vs::Response<Ctx> response{vs::ValueResponse<Ctx>{H(2), {}}};

    // Converting the network's event selects the matching sync event and flattens the status:
    // heights 40 and 1 become the tip and the minimum history height.
    SyncEvent status(Event{Event::Status{p, en::Status<Ctx>{H(40), H(1)}}});
    const auto* s = std::get_if<SyncEvent::Status>(&status.event);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->peer, p);
    EXPECT_EQ(s->tip_height, H(40));
    EXPECT_EQ(s->history_min_height, H(1));

    SyncEvent in(Event{Event::SyncRequest{vs::InboundRequestId(7), p, request}});
    // get_if gives null when the conversion chose another alternative, so the assertion after it
    // also guards the field reads.
    const auto* q = std::get_if<SyncEvent::SyncRequest>(&in.event);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->request_id, vs::InboundRequestId(7));
    EXPECT_EQ(q->peer, p);
    EXPECT_EQ(q->request, request);

    // Runs once with a response and once with an empty optional. The empty one must still arrive
    // as a SyncResponse under its request id, and not be ignored.
    for (const auto& body : {std::optional<vs::Response<Ctx>>(response), std::optional<vs::Response<Ctx>>()}) {
        SyncEvent out(Event{Event::SyncResponse{vs::OutboundRequestId(8), p, body}});
        const auto* r = std::get_if<SyncEvent::SyncResponse>(&out.event);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->request_id, vs::OutboundRequestId(8));
        EXPECT_EQ(r->response, body);
    }

    // An event with no meaning for sync still converts, but to Ignored, so the actor can be handed
    // every network event without filtering first.
    SyncEvent listening(Event{Event::Listening{*tessaril::libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/1")}});
    EXPECT_TRUE(std::holds_alternative<SyncEvent::Ignored>(listening.event));
}

}  // namespace

#pragma once
// Validator proofs: the local proof goes once to each peer on its first
// connection, and each peer's proof is read from the streams it opens and
// handed up as opaque bytes. A peer whose proof stream fails, or that sends
// a second proof while connected, loses all its connections.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "tessaril/libp2p/protocol.hpp"
#include "tessaril/libp2p/streams.hpp"
#include "tessaril/libp2p/swarm.hpp"
#include "tessaril/network/validator_proof/codec.hpp"
#include "tessaril/proto/shared_bytes.hpp"
#include "tessaril/runtime/task_group.hpp"

namespace qor_rarodadezuva_network::validator_proof {

using tessaril::libp2p::PeerId;

struct ProofSent {
    PeerId peer;
};
struct ProofReceived {
    PeerId peer;
    tessaril::proto::SharedBytes bytes;
};
struct ProofSendFailed {
    PeerId peer;
    Error error;
};
struct ProofReceiveFailed {
    PeerId peer;
    Error error;
};
using Event = std::variant<ProofSent, ProofReceived, ProofSendFailed, ProofReceiveFailed>;

namespace protocol {
/// Opens a stream to the peer and writes the frame.
tessaril::runtime::Task<tessaril::Result<void, Error>> send_proof(tessaril::libp2p::streams::Control control,
                                                                 PeerId peer, std::string protocol,
                                                                 tessaril::Bytes proof);
/// Reads one frame and logs the outcome.
tessaril::runtime::Task<tessaril::Result<tessaril::proto::SharedBytes, Error>> recv_proof(
    PeerId peer, std::unique_ptr<tessaril::libp2p::Stream> stream, tessaril::runtime::Duration timeout = READ_TIMEOUT);
}  // namespace protocol

class Behaviour final : public tessaril::libp2p::NetworkBehaviour<Event> {
public:
    /// Stream tasks run on `rt`, in a group that ends with the behaviour.
    Behaviour(tessaril::libp2p::StreamProtocol protocol, tessaril::runtime::Handle rt);
    Behaviour(Behaviour&&) noexcept;
    Behaviour& operator=(Behaviour&&) noexcept;
    ~Behaviour() override;

    /// The local node's encoded proof, sent on every later first connection.
    void set_proof(tessaril::Bytes proof);
    void send_proof(const PeerId& peer);
    void start_listening();
    /// Shorter read deadline for tests of a silent peer.
    void set_read_timeout(tessaril::runtime::Duration timeout);

    /// Where the stream tasks report their outcomes (any thread); poll takes them.
    void report(Event event);
    [[nodiscard]] bool has_received(const PeerId& peer) const;
    [[nodiscard]] tessaril::libp2p::streams::Control control() const;

    tessaril::Result<std::unique_ptr<tessaril::libp2p::ConnectionHandler>, tessaril::libp2p::ConnectionDenied>
    handle_established_inbound_connection(tessaril::libp2p::ConnectionId id, const PeerId& peer,
                                          const tessaril::libp2p::Multiaddr& local,
                                          const tessaril::libp2p::Multiaddr& remote) override;
    tessaril::Result<std::unique_ptr<tessaril::libp2p::ConnectionHandler>, tessaril::libp2p::ConnectionDenied>
    handle_established_outbound_connection(tessaril::libp2p::ConnectionId id, const PeerId& peer,
                                           const tessaril::libp2p::Multiaddr& address) override;
    void on_swarm_event(const tessaril::libp2p::FromSwarm& event) override;
    void on_connection_handler_event(const PeerId& peer, tessaril::libp2p::ConnectionId id, std::any event) override;
    std::optional<tessaril::libp2p::ToSwarm<Event>> poll(tessaril::libp2p::PollContext& cx) override;

private:
    struct Inner;
    std::unique_ptr<Inner> m;
};

}  // namespace qor_rarodadezuva_network::validator_proof

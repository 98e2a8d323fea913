#pragma once
// The engine's event bus: announcements of what the consensus actor does.
// Nothing in the engine reads it; an announcement is built only when the
// bus has a receiver, so an unobserved bus costs one lock and a comparison.

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

#include "tessaril/core_consensus/effect.hpp"
#include "tessaril/core_consensus/error.hpp"
#include "tessaril/core_consensus/types.hpp"
#include "tessaril/engine/wal/thread.hpp"
#include "tessaril/runtime/broadcast.hpp"
#include "tessaril/wal/log.hpp"

namespace qor_rarodadezuva_engine::events {

namespace ct = qor_rarodadezuva_core_types;
namespace cc = qor_rarodadezuva_core_consensus;
namespace rt = tessaril::runtime;

inline constexpr std::size_t CAPACITY = 128;

template <ct::Context C>
struct Event {
    using Height = typename C::Height;
    struct StartedHeight { Height height; bool is_restart; };
    struct StartedRound { Height height; ct::Round round; typename C::Address proposer; cc::Role role; };
    struct Published { cc::SignedConsensusMsg<C> msg; };
    struct Received { cc::SignedConsensusMsg<C> msg; };
    struct ProposeValue { cc::LocallyProposedValue<C> value; };
    struct ReceivedProposedValue { cc::ProposedValue<C> value; cc::ValueOrigin origin; };
    struct Decided { ct::CommitCertificate<C> certificate; };
    struct Finalized { ct::CommitCertificate<C> certificate; cc::effect::Evidence<C> evidence; };
    struct RepublishVote { ct::SignedVote<C> vote; };
    struct RepublishRoundCertificate { ct::RoundCertificate<C> certificate; };
    struct RoundCertificate { ct::RoundCertificate<C> certificate; };
    struct PolkaCertificate { ct::PolkaCertificate<C> certificate; };
    struct WalReplayBegin { Height height; std::size_t entries; };
    struct WalReplayEntry { cc::WalEntry<C> entry; };
    struct WalReplayDone { Height height; };
    struct WalReplayError { std::shared_ptr<const cc::Error<C>> error; };
    struct WalFetchError { std::shared_ptr<const wal::thread::WalError> error; };
    struct WalCorrupted { std::shared_ptr<const qor_rarodadezuva_wal::IoError> error; };

    std::variant<StartedHeight, StartedRound, Published, Received, ProposeValue, ReceivedProposedValue, Decided,
                 Finalized, RepublishVote, RepublishRoundCertificate, RoundCertificate, PolkaCertificate,
                 WalReplayBegin, WalReplayEntry, WalReplayDone, WalReplayError, WalFetchError, WalCorrupted>
        event;
};

/// The sending side of the bus. Copies share the channel.
template <ct::Context C>
class TxEvent {
public:
    /// A bus of capacity 128 with no receiver.
    TxEvent() : m_tx(rt::broadcast::channel<Event<C>>(CAPACITY).first) {}

    /// Calls `build` and broadcasts its event only when someone listens.
    /// Never waits, never fails.
    template <class F>
    void send(F&& build) {
        if (m_tx.receiver_count() == 0) return;
        (void)m_tx.send(Event<C>{std::forward<F>(build)()});
    }

    /// A receiver of the events sent from now on.
    [[nodiscard]] rt::broadcast::Receiver<Event<C>> subscribe() const { return m_tx.subscribe(); }

private:
    rt::broadcast::Sender<Event<C>> m_tx;
};

}  // namespace qor_rarodadezuva_engine::events

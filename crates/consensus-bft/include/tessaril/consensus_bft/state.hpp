#pragma once
// The BFT application's state and loop: everything needed to answer the
// engine's requests for one node. `State` turns chain data into what the
// engine needs (validator sets, height parameters, proposals, decided values)
// and back (accepted proposals, commits). `handle` answers one AppMsg;
// `run_loop` takes one message at a time and starts a deferred height when its
// deadline passes or the chain signals work.
//
// Thread safety: `State` belongs to the application loop's task alone; the
// chain and the database handle inside the store take their own locks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessaril/app_channel/msgs.hpp"
#include "tessaril/consensus/chain.hpp"
#include "tessaril/consensus/genesis.hpp"
#include "tessaril/consensus_bft/app.hpp"
#include "tessaril/consensus_bft/bft_data.hpp"
#include "tessaril/consensus_bft/context.hpp"
#include "tessaril/consensus_bft/report.hpp"
#include "tessaril/consensus_bft/store.hpp"
#include "tessaril/consensus_bft/streaming.hpp"
#include "tessaril/engine/host.hpp"
#include "tessaril/network/ctrl.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace tessaril_bft::app {

inline constexpr const char* LOG_TARGET = "tessaril_bft::app";

namespace cc = qor_rarodadezuva_core_consensus;
namespace rt = tessaril::runtime;
namespace msgs = qor_rarodadezuva_app_channel::msgs;

using Ctx = TessarilContext;
using Chain = tessaril_consensus::chain::Chain;
using GenesisConfig = tessaril_consensus::genesis::GenesisConfig;
using Block = tessaril_types::block::Block;
using BftData = tessaril_types::block::BftData;
using DoubleSignEvidence = tessaril_types::block::DoubleSignEvidence;
using AccountAddress = tessaril_types::AccountAddress;
using Next = qor_rarodadezuva_engine::host::Next<Ctx>;
using HeightParams = qor_rarodadezuva_engine::host::HeightParams<Ctx>;
using ProposedValue = cc::ProposedValue<Ctx>;
using LocallyProposedValue = cc::LocallyProposedValue<Ctx>;
using CommitCertificate = ct::CommitCertificate<Ctx>;
using RawDecidedValue = qor_rarodadezuva_sync::RawDecidedValue<Ctx>;
using ValidatorSet = validator_set::ValidatorSet;
using streaming::ProposalParts;
using AppMsg = msgs::AppMsg<Ctx>;
using NetworkMsg = msgs::NetworkMsg<Ctx>;
/// Requests to the Network actor with the network task's dump and
/// peer-change refusal; nothing in the application sends either.
using NetworkRequest = msgs::NetworkRequest<std::optional<qor_rarodadezuva_network::NetworkStateDump>,
                                            qor_rarodadezuva_network::PersistentPeerError>;
using Channels = msgs::Channels<Ctx, NetworkRequest>;
template <class T>
using Result = tessaril::Result<T, Report>;

/// A complete proposal more than this many heights ahead is dropped.
inline constexpr std::uint64_t MAX_PENDING_AHEAD = 3;
/// Proposals held back for later heights, the oldest pushed out first.
inline constexpr std::size_t MAX_PENDING_PARTS = 32;
/// Consecutive failed commits of one height that end the application.
inline constexpr std::uint32_t MAX_FAILED_COMMITS = 3;
/// The pub/sub limit that caps the signed proposal and the Data part, each of
/// which carries the whole block.
inline constexpr std::size_t PUBSUB_MESSAGE_LIMIT = 4u << 20;
/// What the two messages add around the block's JSON, generously.
inline constexpr std::size_t MESSAGE_FRAMING = 64u << 10;

/// The timeouts of every height (no setting changes them).
[[nodiscard]] ct::LinearTimeouts height_timeouts();
/// `finalize_wait_ms` as whole seconds plus the remaining milliseconds; none for 0.
[[nodiscard]] std::optional<ct::Duration> target_time_of(std::uint64_t finalize_wait_ms);

/// A deferred answer to Finalized: the next height starts at `deadline` at
/// the latest.
struct PendingStart {
    tessaril::actor::ReplyPort<Next> reply;
    rt::Instant deadline;
};

struct State {
    State(Chain chain, GenesisConfig genesis, ed::PrivateKey signing_key, rt::Duration max_idle,
          std::optional<ct::Duration> target_time, store::ProposalStore::Options store_options = {});

    Chain chain;
    GenesisConfig genesis;
    store::ProposalStore store;
    streaming::PartStreamsMap streams;
    std::vector<ProposalParts> pending_parts;
    std::optional<PendingStart> pending_start;
    std::vector<DoubleSignEvidence> evidence;
    ed::PrivateKey signing_key;
    Address address;
    Height height{1};
    Round round;
    std::uint32_t failed_commits = 0;
    rt::Duration max_idle;
    std::optional<ct::Duration> target_time;

    /// Default: the pub/sub limit less the framing, so every proposal reaches
    /// the peers whatever the pool holds.
    std::size_t max_block_bytes = PUBSUB_MESSAGE_LIMIT - MESSAGE_FRAMING;
    /// Default 1 s: the pause before a failed height is run again.
    rt::Duration restart_pause = std::chrono::seconds(1);
    /// Default `unix_now`: the wall clock in whole seconds.
    std::function<std::uint64_t()> clock = unix_now;

    // --- validator sets, heights, rewards --------------------------------

    /// Below the genesis `activation_height` from its list (power 0 kept),
    /// else from the chain's snapshot of the height (power 0 left out).
    [[nodiscard]] Result<ValidatorSet> validator_set(Height h) const;
    [[nodiscard]] Result<HeightParams> height_params(Height h) const;
    /// Answers Next::Start of `height`, or logs and drops the port.
    void start_next(tessaril::actor::ReplyPort<Next> reply) const;
    /// The chain account that staked for the validator `who` at `h`.
    [[nodiscard]] Result<AccountAddress> beneficiary(Height h, const Address& who) const;
    /// Who built a block decided in `round`, from the round it was built in.
    [[nodiscard]] Result<Address> synced_builder(Height h, Round round, const Address& proposer,
                                                 const Block& block) const;
    /// The block and certificate of a committed height; none on any failure.
    [[nodiscard]] std::optional<RawDecidedValue> decided_value(Height h) const;
    /// Commits the decided value with its certificate, then prunes the store.
    /// A failed prune after the commit is logged, not returned: the height is
    /// on the chain and the next prune removes what is left.
    [[nodiscard]] Result<void> commit(const CommitCertificate& certificate) const;

    // --- proposals --------------------------------------------------------

    /// The value this node proposes at (h, r): its own stored one, or a new block.
    [[nodiscard]] Result<LocallyProposedValue> propose(Height h, Round r);
    [[nodiscard]] ProposalParts build_parts(const LocallyProposedValue& value, Round pol_round) const;
    /// None for a rejected proposal (logged); an error only when storing fails.
    [[nodiscard]] Result<std::optional<ProposedValue>> accept_parts(ProposalParts parts);

    // --- BFT data ---------------------------------------------------------

    void add_evidence(std::vector<DoubleSignEvidence> pieces);
    [[nodiscard]] Result<BftData> bft_data_for(Height h);
    [[nodiscard]] Result<void> verify_bft_data(Height h, const Block& block) const;

private:
    [[nodiscard]] std::vector<DoubleSignEvidence> evidence_to_include(Height h);
};

/// Answers one engine request; an error ends the application loop.
[[nodiscard]] rt::Task<Result<void>> handle(State& state, Channels& channels, AppMsg message);

/// Takes one message at a time until `handle` fails or the channel closes
/// ("Consensus channel closed unexpectedly"); between messages, while a start
/// is pending, its deadline or the chain's work signal starts the next height.
[[nodiscard]] rt::Task<Report> run_loop(State& state, Channels& channels);

}  // namespace tessaril_bft::app

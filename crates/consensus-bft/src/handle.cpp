// The application loop: one AppMsg at a time, each handled to its end.

#include <chrono>

#include "tessaril/consensus_bft/block_codec.hpp"
#include "tessaril/consensus_bft/state.hpp"
#include "tessaril/log.hpp"
#include "tessaril/runtime/select.hpp"

namespace tessaril_bft::app {

namespace log = tessaril::log;
using codec::proto::ProtobufCodec;

namespace {

// Sends a reply and tells whether it went through. The port is used up through the reference, so
// it can be answered once. Callers log a false result and carry on: a reply that nobody takes does
// not stop the loop.
template <class R>
bool answer(tessaril::actor::ReplyPort<R>& port, R value) {
    return std::move(port).send(std::move(value)).has_value();
}

/// Hands the stream of `parts` to the network one message at a time.
rt::Task<Result<void>> stream(const ProposalParts& parts, Channels& channels) {
    // Each send is awaited before the next message goes out, which keeps the parts in order. A
    // failed send ends the stream with an error, and run_loop ends on it; messages already sent
    // are not taken back.
    for (auto& m : streaming::stream_messages(parts)) {
        NetworkMsg out{typename NetworkMsg::PublishProposalPart{std::move(m)}};
        auto sent = co_await channels.network_msgs.send(std::move(out));
        if (!sent) co_return Report::of("channel closed");
    }
    co_return Result<void>{};
}

// Lower bound for on_history_min. A genesis without a bft section and an activation height of 0
// both give 1, so the result is never 0.
std::uint64_t floor_height(const State& s) {
    if (!s.genesis.bft || s.genesis.bft->activation_height == 0) return 1;
    return s.genesis.bft->activation_height;
}

Result<void> on_consensus_ready(State& s, AppMsg::ConsensusReady m) {
    auto head = s.chain.head_number();
    if (!head) return Report::of(head.error().message());
    // Consensus works on the block after the stored head: a head of 41 starts it at 42.
    s.height = Height(*head + 1);
    TESSARIL_INFO(LOG_TARGET, "Consensus is ready", log::kv("start", s.height));
    auto params_r = s.height_params(s.height);
    if (!params_r) return std::move(params_r).error();
    auto params = std::move(*params_r);
    if (!answer(m.reply, std::pair<Height, HeightParams>{s.height, std::move(params)}))
        TESSARIL_ERROR(LOG_TARGET, "Failed to send ConsensusReady reply");
    return {};
}

// Moves the state to the new round, then replays proposals that arrived before their height began,
// and answers with what the store holds for the round.
Result<void> on_started_round(State& s, AppMsg::StartedRound m) {
    TESSARIL_INFO(LOG_TARGET, "Started round", log::kv("height", m.height), log::kv("round", m.round),
                  log::kv("proposer", m.proposer), log::kv("role", cc::name(m.role)));
    s.height = m.height;
    s.round = m.round;
    // Waiting parts split three ways: this height is taken, later heights are kept, earlier ones
    // are dropped. Starting height 10 with parts for 9, 10 and 12 waiting accepts 10, keeps 12 and
    // forgets 9.
    std::vector<ProposalParts> taken, kept;
    for (auto& p : s.pending_parts) {
        if (p.height == m.height)
            taken.push_back(std::move(p));
        else if (p.height > m.height)
            kept.push_back(std::move(p));
    }
    // The old list now holds moved-from elements, so it is replaced before accept_parts gets to
    // see the state.
    s.pending_parts = std::move(kept);
    for (auto& p : taken)
        if (auto r = s.accept_parts(std::move(p)); !r) return std::move(r).error();
    // Read only after the early parts went through accept_parts, so that whatever it stores for
    // this round is in the reply.
    auto values_r = s.store.undecided(m.height, m.round);
    if (!values_r) return std::move(values_r).error();
    auto values = std::move(*values_r);
    if (!answer(m.reply, std::move(values))) TESSARIL_ERROR(LOG_TARGET, "Failed to send undecided proposals");
    return {};
}

/// The parts to stream for a GetValue, none when nothing was proposed. The
/// answer goes out before the parts are built, stored and streamed.
Result<std::optional<ProposalParts>> propose_and_answer(State& s, AppMsg::GetValue& m) {
    auto proposed = s.propose(m.height, m.round);
    if (!proposed) {
        TESSARIL_ERROR(LOG_TARGET, "Could not build a proposal: {}", proposed.error().message(),
                       log::kv("height", m.height), log::kv("round", m.round));
        // A failed build is no error for the loop: the request stays unanswered and on_get_value
        // streams nothing.
        return std::optional<ProposalParts>();
    }
    if (!answer(m.reply, *proposed)) TESSARIL_ERROR(LOG_TARGET, "Failed to send GetValue reply");
    ProposalParts parts = s.build_parts(*proposed, Round::nil());
    // Stored under the value's id, which is how stored_parts finds them for a later restream. A
    // store failure returns after the reply has gone out but before any part is streamed.
    TESSARIL_TRY(s.store.store_parts(m.height, proposed->value.id(), parts));
    return std::optional<ProposalParts>(std::move(parts));
}

rt::Task<Result<void>> on_get_value(State& s, Channels& channels, AppMsg::GetValue m) {
    auto parts = propose_and_answer(s, m);
    if (!parts) co_return std::move(parts).error();
    if (!*parts) co_return Result<void>{};
    // The parts live in this coroutine's frame, so the reference handed to stream stays valid
    // while it is suspended.
    co_return co_await stream(**parts, channels);
}

Result<std::optional<ProposalParts>> stored_parts(State& s, const AppMsg::RestreamProposal& m) {
    // The lookup uses height and value id; the round only appears in the log line.
    auto parts = TESSARIL_TRY(s.store.parts(m.height, m.value_id));
    if (!parts)
        TESSARIL_INFO(LOG_TARGET, "No cached parts to restream", log::kv("height", m.height), log::kv("round", m.round),
                      log::kv("value_id", m.value_id));
    return parts;
}

// Sends stored parts again without building anything. A value with no stored parts is skipped and
// the loop goes on.
rt::Task<Result<void>> on_restream(State& s, Channels& channels, AppMsg::RestreamProposal m) {
    auto parts = stored_parts(s, m);
    if (!parts) co_return std::move(parts).error();
    if (!*parts) co_return Result<void>{};
    co_return co_await stream(**parts, channels);
}

// gcc 12 at -O1 reads the moved-from empty optional's vector as possibly
// uninitialised; it is never engaged, so nothing is read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Replies with an empty optional, so votes from this node carry no extension.
Result<void> on_extend_vote(AppMsg::ExtendVote m) {
    if (!answer(m.reply, std::optional<tessaril::Bytes>()))
        TESSARIL_ERROR(LOG_TARGET, "Failed to send ExtendVote reply");
    return {};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The counterpart of on_extend_vote: the default-built result is the success case, whatever
// extension the message carries.
Result<void> on_verify_extension(AppMsg::VerifyVoteExtension m) {
    if (!answer(m.reply, tessaril::Result<void, cc::VoteExtensionError>{}))
        TESSARIL_ERROR(LOG_TARGET, "Failed to send VerifyVoteExtension reply");
    return {};
}

Result<void> on_history_min(State& s, AppMsg::GetHistoryMinHeight m) {
    const std::uint64_t floor = floor_height(s);
    auto earliest = s.chain.blocks().earliest_block();
    const std::uint64_t first = earliest ? *earliest : 0;
    // The later of the two bounds wins: activation at 100 with an earliest block of 250 answers
    // 250. With no earliest block the floor alone decides.
    if (!answer(m.reply, Height(std::max(floor, first))))
        TESSARIL_ERROR(LOG_TARGET, "Failed to send GetHistoryMinHeight reply");
    return {};
}

// Feeds one part into its stream and, once a full proposal comes out, accepts it, parks it for
// later or drops it by height. It can also end the idle wait that finalize_commit set up. An error
// from accept_parts leaves the message unanswered.
Result<void> on_part(State& s, AppMsg::ReceivedProposalPart m) {
    std::optional<ProposedValue> value;
    bool wake = false;
    if (auto parts = s.streams.insert(m.from, std::move(m.part))) {
        const Height p = parts->height;
        const Height h = s.height;
        // Only the current height is accepted now. Greater heights wait if they are at most
        // MAX_PENDING_AHEAD away, and testing p > h first keeps the unsigned subtraction from
        // wrapping; lower heights fall through and are dropped.
        if (p == h) {
            auto accepted = s.accept_parts(std::move(*parts));
            if (!accepted) return std::move(accepted).error();
            value = std::move(*accepted);
            wake = value.has_value();
        } else if (p > h && p.as_u64() - h.as_u64() <= MAX_PENDING_AHEAD) {
            s.pending_parts.push_back(std::move(*parts));
            // One element was just added, so removing one restores the limit. The earliest arrival
            // goes, whatever its height.
            if (s.pending_parts.size() > MAX_PENDING_PARTS) s.pending_parts.erase(s.pending_parts.begin());
        }
    }
    if (!wake) {
        // During an idle wait s.height is already the height waiting to start. With 11 waiting, a
        // value accepted for 11 wakes it, and so do parked parts for 12.
        const Height next = s.height.increment();
        wake = std::any_of(s.pending_parts.begin(), s.pending_parts.end(),
                           [&](const ProposalParts& p) { return p.height == next; });
    }
    if (wake && s.pending_start) {
        // The pending start is taken out and cleared before start_next runs, so the same reply
        // port cannot be used again by the timer branch in run_loop.
        auto pending = std::move(*s.pending_start);
        s.pending_start.reset();
        s.start_next(std::move(pending.reply));
    }
    if (!answer(m.reply, std::move(value))) TESSARIL_ERROR(LOG_TARGET, "Failed to send ReceivedProposalPart reply");
    return {};
}

// Only acknowledges the decision; the block is committed when Finalized arrives, in
// finalize_commit.
Result<void> on_decided(AppMsg::Decided m) {
    TESSARIL_DEBUG(LOG_TARGET, "Decided", log::kv("height", m.certificate.height),
                   log::kv("round", m.certificate.round));
    if (!answer(m.reply, std::monostate{})) TESSARIL_ERROR(LOG_TARGET, "Failed to send Decided reply");
    return {};
}

/// How long to wait before an empty next height: what is left of `max_idle`
/// after the head block's time, its fraction of a second kept.
rt::Duration idle_wait(const State& s) {
    auto head = s.chain.head_timestamp();
    if (!head) return s.max_idle;
    const std::uint64_t now = s.clock();
    // A clock behind the head block's time counts as no time elapsed, where the unsigned
    // subtraction would wrap to a huge value.
    const std::uint64_t elapsed = now > *head ? now - *head : 0;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(s.max_idle);
    // Comparing whole seconds with > keeps the fraction. With max_idle at 2.5 s, 2 s elapsed
    // leaves 0.5 s, while 3 s elapsed returns zero instead of a negative wait.
    if (elapsed > static_cast<std::uint64_t>(whole.count())) return rt::Duration::zero();
    return s.max_idle - std::chrono::seconds(elapsed);
}

/// Records the evidence and commits. True when the height must run again
/// (after the pause); on success the next height is answered or deferred.
Result<bool> finalize_commit(State& s, AppMsg::Finalized& m) {
    const Height h = m.certificate.height;
    if (!m.evidence.votes.empty()) {
        // Evidence is built against the validator set of this height. When that set cannot be had,
        // the evidence is skipped and the commit still goes ahead.
        if (auto set = s.validator_set(h)) {
            std::vector<DoubleSignEvidence> pieces;
            for (const auto& [who, pairs] : m.evidence.votes.entries()) {
                auto made = bft_data::evidence_from(pairs, *set);
                pieces.insert(pieces.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
            }
            s.add_evidence(std::move(pieces));
        }
    }
    auto committed = s.commit(m.certificate);
    if (!committed) {
        // The count lives in State and is cleared after a successful commit, so it runs on across
        // restarts of the height. If the limit were 3, two failures would each ask for a restart
        // and the third would end the loop with a Report.
        ++s.failed_commits;
        const std::string why = committed.error().message();
        TESSARIL_ERROR(LOG_TARGET, "Commit failed: {}", why, log::kv("height", h),
                       log::kv("attempt", s.failed_commits));
        if (s.failed_commits >= MAX_FAILED_COMMITS)
            return Report::of(
                fmt::format("giving up on height {} after {} failed commits: {}", h, s.failed_commits, why));
        return true;
    }
    s.failed_commits = 0;
    s.height = h.increment();
    s.round = Round::nil();
    // With transactions ready or idling switched off, the next height starts at once. Otherwise
    // the reply is parked, and run_loop answers it on the deadline or on new work, or on_part does
    // when proposal parts call for it.
    if (s.chain.mempool()->has_ready() || s.max_idle == rt::Duration::zero()) {
        s.start_next(std::move(m.reply));
        return false;
    }
    const rt::Instant deadline = rt::Clock::now() + idle_wait(s);
    s.pending_start.reset();  // an earlier waiting reply goes unanswered
    s.pending_start.emplace(PendingStart{std::move(m.reply), deadline});
    return false;
}

// Asks for height h again, with parameters fetched anew. The reply port is still unused here,
// because finalize_commit leaves it alone when a commit fails.
Result<void> answer_restart(State& s, AppMsg::Finalized& m) {
    const Height h = m.certificate.height;
    auto params = TESSARIL_TRY(s.height_params(h));
    Next next{Next::Restart{h, std::move(params)}};
    if (!answer(m.reply, std::move(next))) TESSARIL_ERROR(LOG_TARGET, "Failed to send Next::Restart");
    return {};
}

rt::Task<Result<void>> on_finalized(State& s, AppMsg::Finalized m) {
    auto again = finalize_commit(s, m);
    if (!again) co_return std::move(again).error();
    if (!*again) co_return Result<void>{};
    const rt::Duration pause = s.restart_pause;
    // The wait happens inside the handler, so no other message is handled until the restart has
    // been answered.
    co_await rt::sleep_for(pause);
    co_return answer_restart(s, m);
}

Result<void> on_decided_values(State& s, AppMsg::GetDecidedValues m) {
    std::vector<RawDecidedValue> out;
    if (m.range.start <= m.range.end) {
        // The range is inclusive, so 5 to 7 looks up 5, 6 and 7. The end is tested after the body
        // because a condition of h <= end could never fail for an end at the largest u64.
        for (std::uint64_t h = m.range.start.as_u64();; ++h) {
            // Heights without a decided value are left out with no gap marked, so the reply can be
            // shorter than the range.
            if (auto v = s.decided_value(Height(h))) out.push_back(std::move(*v));
            if (h == m.range.end.as_u64()) break;
        }
    }
    if (!answer(m.reply, std::move(out))) TESSARIL_ERROR(LOG_TARGET, "Failed to send GetDecidedValues reply");
    return {};
}

// Each result feeds the next step: the proposer leads to the builder, the builder to the fee
// recipient, and the block is verified against that recipient. The first failure ends the check.
Result<void> check_synced(State& s, Height h, Round r, const Address& proposer, const Block& block) {
    TESSARIL_TRY(s.verify_bft_data(h, block));
    const Address builder = TESSARIL_TRY(s.synced_builder(h, r, proposer, block));
    const AccountAddress recipient = TESSARIL_TRY(s.beneficiary(h, builder));
    if (auto c = s.chain.bft_verify_block(block, recipient, false, 0); !c) return Report::of(c.error().message());
    return {};
}

// Bytes that do not decode get an empty reply and nothing is stored. A block that decodes but
// fails check_synced is still stored and returned, marked Invalid, so consensus sees the verdict.
Result<void> on_synced_value(State& s, AppMsg::ProcessSyncedValue m) {
    auto value = ProtobufCodec{}.decode<Value>(m.value_bytes);
    std::optional<Block> block;
    if (value) block = block_codec::block_from_value(*value);
    if (!block) {
        TESSARIL_ERROR(LOG_TARGET, "Undecodable synced value", log::kv("height", m.height), log::kv("round", m.round));
        if (!answer(m.reply, std::optional<ProposedValue>()))
            TESSARIL_ERROR(LOG_TARGET, "Failed to send ProcessSyncedValue reply");
        return {};
    }
    ct::Validity validity = ct::Validity::Valid;
    if (auto checked = check_synced(s, m.height, m.round, m.proposer, *block); !checked) {
        TESSARIL_WARN(LOG_TARGET, "Invalid synced block: {}", checked.error().message(), log::kv("height", m.height));
        validity = ct::Validity::Invalid;
    }
    ProposedValue proposed{m.height, m.round, Round::nil(), m.proposer, std::move(*value), validity};
    // Stored first, because the reply below moves the value away.
    if (auto r = s.store.store_undecided(proposed); !r) return std::move(r).error();
    if (!answer(m.reply, std::optional<ProposedValue>(std::move(proposed))))
        TESSARIL_ERROR(LOG_TARGET, "Failed to send ProcessSyncedValue reply");
    return {};
}

}  // namespace

// Case numbers are positions in the AppMsg variant, so reordering its alternatives means
// renumbering here. The default branch expects index 11; any other index reaching it makes
// std::get throw.
rt::Task<Result<void>> handle(State& state, Channels& channels, AppMsg message) {
    switch (message.msg.index()) {
    case 0: co_return on_consensus_ready(state, std::get<0>(std::move(message.msg)));
    case 1: co_return on_started_round(state, std::get<1>(std::move(message.msg)));
    case 2: co_return co_await on_get_value(state, channels, std::get<2>(std::move(message.msg)));
    case 3: co_return on_extend_vote(std::get<3>(std::move(message.msg)));
    case 4: co_return on_verify_extension(std::get<4>(std::move(message.msg)));
    case 5: co_return co_await on_restream(state, channels, std::get<5>(std::move(message.msg)));
    case 6: co_return on_history_min(state, std::get<6>(std::move(message.msg)));
    case 7: co_return on_part(state, std::get<7>(std::move(message.msg)));
    case 8: co_return on_decided(std::get<8>(std::move(message.msg)));
    case 9: co_return co_await on_finalized(state, std::get<9>(std::move(message.msg)));
    case 10: co_return on_decided_values(state, std::get<10>(std::move(message.msg)));
    default: co_return on_synced_value(state, std::get<11>(std::move(message.msg)));
    }
}

// Runs until something fails, so the result is always the reason for stopping. Errors returned by
// handlers end it, as does a closed channel.
rt::Task<Report> run_loop(State& state, Channels& channels) {
    for (;;) {
        const bool pending = state.pending_start.has_value();
        // With nothing pending the deadline is a mere filler, since when(pending) disables both
        // the timer and the work notice and leaves only messages to wait for.
        const rt::Instant deadline = pending ? state.pending_start->deadline : rt::Clock::now();
        auto messages = rt::on_recv_or_closed(channels.app_msgs);
        auto timer = rt::on_deadline(deadline).when(pending);
        auto work = rt::on_notified(state.chain.work()).when(pending);
        auto chosen = co_await rt::select(std::move(messages), std::move(timer), std::move(work));
        if (!chosen) co_return Report::of("Consensus channel closed unexpectedly");
        if (chosen->index() == 0) {
            auto& got = std::get<0>(*chosen);
            if (!got) co_return Report::of("Consensus channel closed unexpectedly");
            AppMsg message = std::move(*got);
            // The handler finishes before the next select is built, so a pending start it sets
            // gets its timer on the following turn.
            auto handled = co_await handle(state, channels, std::move(message));
            if (!handled) co_return handled.error();
            continue;
        }
        // The deadline and the work notice end the same way: the parked reply is answered and the
        // next height begins.
        if (state.pending_start) {
            auto start = std::move(*state.pending_start);
            state.pending_start.reset();
            state.start_next(std::move(start.reply));
        }
    }
}

}  // namespace tessaril_bft::app

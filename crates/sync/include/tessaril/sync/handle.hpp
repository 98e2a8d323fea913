/*
 * Turns each sync input into changes of the shared State and a sequence of effects, both to catch
 * this node up and to serve peers that lag behind. On the way in, sync_height says where asking
 * resumes, pending_requests holds what was asked of whom, and an answer is matched to its entry,
 * checked, then passed on or asked of another peer. On the way out, an accepted request takes a
 * serving slot and yields a read; a later input with the values sends the response and frees the
 * slot. An error in a nested step travels up and ends the run.
 */
#pragma once
// The value-sync core's input handling: one effect coroutine per input,
// every handler and request step a nested Step of the same run. The core
// never vouches for a value: it checks ranges, heights and contiguity and
// hands what passes towards consensus, which verifies each certificate.
//
// Peers' requests are served within two bounds (per peer and in all),
// counted from acceptance until the response has been performed; one beyond
// either gets the empty response at once, so a few peers cannot queue
// unbounded host reads ahead of consensus's own.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tessaril/log.hpp"
#include "tessaril/sync/core.hpp"
#include "tessaril/sync/metrics.hpp"
#include "tessaril/sync/state.hpp"

namespace qor_rarodadezuva_sync::handle {

namespace log = tessaril::log;

template <class C>
using Res = CoreResult<C>;
// A nested coroutine whose yields reach the driver through the enclosing run and whose result goes
// to the step awaiting it.
template <class C>
using Step = CoreStep<C, CoreResult<C>>;

// Builds the failed result that ends a run; the resume is moved into the error so that its message
// can show what was received.
template <class C>
[[nodiscard]] Res<C> unexpected(Resume<C> r, const char* expected) {
    Error<C> e{Error<C>::Kind::UnexpectedResume, std::move(r), expected};
    return Res<C>(std::move(e));
}

template <class H>
[[nodiscard]] H next_height(const H& h) {
    // Saturates at the top: wrapping to 0 would turn the highest height into the lowest in later
    // comparisons.
    const auto v = height_u64(h);
    return height_of<H>(v == UINT64_MAX ? v : v + 1);
}

/// "Some(PeerId(\"...\"))" or "None".
[[nodiscard]] inline std::string option_debug(const std::optional<PeerId>& p) {
    return p ? "Some(" + debug_string(*p) + ")" : std::string("None");
}

// Yields `effect` and ends the step with UnexpectedResume unless answered
// with Continue. The effect is named before the yield (gcc 12).
#define TESSARIL_SYNC_PERFORM_CONTINUE(...)                                                      \
    do {                                                                                         \
        ::qor_rarodadezuva_sync::Effect<C> sync_effect_ = (__VA_ARGS__);                         \
        ::qor_rarodadezuva_sync::Resume<C> sync_resume_ = co_yield std::move(sync_effect_);      \
        if (sync_resume_.kind() != ::qor_rarodadezuva_sync::Resume<C>::Kind::Continue)           \
            co_return ::qor_rarodadezuva_sync::handle::unexpected<C>(                            \
                std::move(sync_resume_), ::qor_rarodadezuva_sync::EXPECT_CONTINUE);              \
    } while (false)

// --- request steps --------------------------------------------------------

/// Asks `peer` for `range` (less what this node already has) and records it.
template <class C>
Step<C> send_and_track_request_to_peer(State<C>& state, const Metrics& metrics, PeerId peer, HeightRange<C> range,
                                       std::set<PeerId> excluded) {
    using H = typename C::Height;
    // The original start is kept apart from the clipped one, because the fallback at the end moves
    // sync_height back to it.
    const H a = range.start;
    const H b = range.end;
    // Stays false when the range is empty, when the tip already covers it and when the network
    // gives no id; all three meet in the common fallback below.
    bool sent = false;
    if (b < a) {
        TESSARIL_DEBUG(HANDLE_TARGET, "Range is empty, skipping request", log::kv("peer", peer));
    } else {
        // Cuts off what lies at or below the tip: with the tip at 12, the range 10..=15 becomes
        // 13..=15.
        const H a2 = std::max(a, next_height(state.tip_height));
        const HeightRange<C> asked{a2, b};
        const std::string text = range_text(asked);
        // The tip has passed the whole range: with the tip at 20, 10..=15 becomes 21..=15, which
        // is empty.
        if (b < a2) {
            TESSARIL_WARN(HANDLE_TARGET, "All values in range have been validated, skipping request",
                          log::kv("range", text), log::kv("peer", peer));
        } else {
            TESSARIL_INFO(HANDLE_TARGET, "Requesting sync from peer", log::kv("range", text), log::kv("peer", peer));
            Effect<C> fx(effect::SendValueRequest<C>{peer, ValueRequest<C>{asked}});
            Resume<C> r = co_yield std::move(fx);
            // This effect is answered with an id, so the macro for Continue does not fit. A wrong
            // kind ends the run before this step has touched the state.
            if (r.kind() != Resume<C>::Kind::ValueRequestId) co_return unexpected<C>(std::move(r), EXPECT_VALUE_REQUEST_ID);
            if (!r.request_id()) {
                TESSARIL_WARN(HANDLE_TARGET, "Failed to send sync request to peer", log::kv("range", text),
                              log::kv("peer", peer));
            } else {
                const OutboundRequestId id = *r.request_id();
                metrics->value_requests_sent.inc();
                // Keyed by the clipped start, which an acceptable response has to repeat;
                // on_valid_value_response looks the time up by that height.
                metrics->request_sent_times.insert(height_u64(a2), metrics.now());
                TESSARIL_DEBUG(HANDLE_TARGET, "Sent sync request to peer", log::kv("request_id", id.text()),
                               log::kv("range", text), log::kv("peer", peer));
                // Stores the clipped range, since the answer is later compared with what the peer
                // was really asked. The excluded peers travel with the entry so that a further
                // failure adds to them.
                state.pending_requests.insert_or_assign(id, PendingRequestEntry<C>{peer, std::move(excluded), asked});
                // A range asked again above a hole (a re-request) leaves
                // sync_height at the hole, so the hole is asked for later.
                set_sync_height(state, state.sync_height < a2 ? state.sync_height : next_height(b));
                sent = true;
            }
        }
    }
    // Nothing went out: the heights are asked for again later.
    if (!sent) set_sync_height(state, std::min(a, state.sync_height));
    co_return Res<C>{};
}

/// Takes the request out and asks its range of another peer, leaving out
/// every peer that already failed it.
template <class C>
Step<C> re_request_values_from_peer_except(State<C>& state, const Metrics& metrics, OutboundRequestId request_id,
                                           std::optional<PeerId> except) {
    TESSARIL_INFO(HANDLE_TARGET, "Re-requesting values from peer", log::kv("request_id", request_id.text()),
                  log::kv("except_peer_id", option_debug(except)));
    auto it = state.pending_requests.find(request_id);
    // An earlier re-request may have erased this id already. A late event for it then ends quietly
    // and asks for nothing.
    if (it == state.pending_requests.end()) {
        TESSARIL_WARN(HANDLE_TARGET, "Unknown request ID when re-requesting values",
                      log::kv("request_id", request_id.text()));
        co_return Res<C>{};
    }
    // The entry leaves the map before a new peer is asked, so its range no longer counts as
    // pending and a late answer under the old id finds nothing. A successful new request is
    // recorded under its own id.
    PendingRequestEntry<C> entry = std::move(it->second);
    state.pending_requests.erase(it);
    std::set<PeerId> excluded = std::move(entry.excluded_peers);
    if (except) {
        if (*except == entry.peer_id) {
            excluded.insert(*except);
        } else {
            TESSARIL_WARN(HANDLE_TARGET, "Received response from different peer than expected",
                          log::kv("request_id", request_id.text()), log::kv("peer.actual", *except),
                          log::kv("peer.expected", entry.peer_id));
            // Neither peer is asked again for this range: the one that was asked, and the one that
            // answered in its place.
            excluded.insert(entry.peer_id);
            excluded.insert(*except);
        }
    }
    // The choice brings both a peer and the range to ask it for; the latter is what gets sent, not
    // the entry's range as such.
    auto choice = state.random_peer_with_except(entry.range, excluded);
    if (!choice) {
        TESSARIL_DEBUG(HANDLE_TARGET, "No peer to re-request sync from, all eligible peers exhausted",
                       log::kv("excluded_peers", excluded.size()));
        // With the entry at 10..=14 and sync_height at 20, sync_height goes back to 10. A later
        // request_values then starts there with no peers excluded.
        set_sync_height(state, std::min(entry.range.start, state.sync_height));
        co_return Res<C>{};
    }
    // Passing the set on makes exclusions add up: if A fails and then B fails, the third attempt
    // avoids both.
    auto step = send_and_track_request_to_peer<C>(state, metrics, choice->first, choice->second, std::move(excluded));
    co_return co_await step;
}

/// Scores a rejected answer and moves its range to another peer.
template <class C>
Step<C> on_invalid_value_response(State<C>& state, const Metrics& metrics, OutboundRequestId request_id, PeerId peer) {
    TESSARIL_DEBUG(HANDLE_TARGET, "Received invalid response", log::kv("request_id", request_id.text()),
                   log::kv("peer_id", peer));
    // Scored before the lookup, so the penalty holds even when the id is no longer pending. When
    // the wrong peer answered, the sender is scored and the peer that was asked is not.
    state.scorer.update_score(peer, scoring::SyncResult::failure());
    auto step = re_request_values_from_peer_except<C>(state, metrics, std::move(request_id), std::optional<PeerId>(peer));
    co_return co_await step;
}

/// Scores a value that consensus or the host rejected. The covering
/// request is asked again only when it went to the supplying peer: a value
/// never brings down another peer's request.
template <class C>
Step<C> penalize_peer_and_retry(State<C>& state, const Metrics& metrics, PeerId peer, typename C::Height height) {
    // Comes before the lookup so that the peer pays for the bad value even if no pending request
    // covers the height any more.
    state.scorer.update_score(peer, scoring::SyncResult::failure());
    auto found = state.get_request_id_by(height);
    const auto h = height_u64(height);
    if (!found) {
        TESSARIL_ERROR(HANDLE_TARGET, "Received height for unknown request", log::kv("peer_id", peer),
                       log::kv("height", h));
        co_return Res<C>{};
    }
    // If A supplied height 12 but the pending request covering 12 went to B, A keeps its penalty
    // and B's request goes on undisturbed.
    if (found->second != peer) {
        TESSARIL_ERROR(HANDLE_TARGET, "Received response from different peer than expected",
                       log::kv("request_id", found->first.text()), log::kv("peer.actual", peer),
                       log::kv("peer.expected", found->second));
        co_return Res<C>{};
    }
    // Asks again for the whole range of the request, less what the tip has passed, and not just
    // for the rejected height.
    auto step = re_request_values_from_peer_except<C>(state, metrics, found->first, std::optional<PeerId>(peer));
    co_return co_await step;
}

/// Sends requests for the heights from sync_height upward, within the
/// limit of pending requests. Stops at the first round that sends nothing
/// (no id from the network, nothing left to ask): a later input asks again.
template <class C>
Step<C> request_values(State<C>& state, const Metrics& metrics) {
    using H = typename C::Height;
    // A configured 0 is read as 1, so that syncing can still make progress.
    const std::size_t limit = static_cast<std::size_t>(std::max<std::uint64_t>(state.config.parallel_requests, 1));
    std::size_t allowed = limit;
    if (state.pending_requests.size() >= limit) {
        // Answered requests stay pending until the tip passes them. When the
        // height consensus needs next is in none of them (every peer asked
        // for it failed), it is asked for beyond the limit: otherwise the
        // node would wait for ever behind values it cannot use yet.
        const H needed = next_height(state.tip_height);
        // Exactly one request beyond the limit is possible. With a limit of 4, four pending
        // requests and the needed height in none of them go on; with five pending, this returns.
        if (state.get_request_id_by(needed) || state.pending_requests.size() > limit) {
            TESSARIL_INFO(HANDLE_TARGET, "Maximum number of parallel requests reached, skipping request for values",
                          log::kv("max_parallel_requests", limit),
                          log::kv("pending_requests", state.pending_requests.size()));
            co_return Res<C>{};
        }
        TESSARIL_INFO(HANDLE_TARGET, "Next height is in no pending request, requesting it beyond the limit",
                      log::kv("height", height_u64(needed)), log::kv("max_parallel_requests", limit),
                      log::kv("pending_requests", state.pending_requests.size()));
        // Moves the starting point down to the hole, so that the loop asks for the needed height
        // first instead of continuing above the pending ranges.
        set_sync_height(state, needed);
        // One extra slot lets the loop send a request for the hole and then stop, because the
        // pending count has reached the new bound.
        allowed = limit + 1;
    }
    // A round that sends adds one pending entry, which brings the loop nearer its bound. It also
    // leaves early when no peer fits, when a step fails or when nothing was sent.
    while (state.pending_requests.size() < allowed) {
        // Skips heights that a pending request already covers. The loop does not write the result
        // back to sync_height; the start is worked out afresh in each round from the entries
        // present by then.
        const H start = find_next_uncovered_height<C>(state.sync_height, state.pending_requests);
        if (start != state.sync_height) {
            TESSARIL_ERROR(HANDLE_TARGET, "initial_height was inside a pending request, advancing past it",
                           log::kv("initial_height", height_u64(state.sync_height)),
                           log::kv("adjusted_height", height_u64(start)));
        }
        // At least 1, because batch - 1 below would wrap for 0.
        const std::uint64_t batch = std::max<std::uint64_t>(state.config.batch_size, 1);
        const std::uint64_t s = height_u64(start);
        // Starting at 10 with a batch of 5 ends at 14. Near the top of the number range the end
        // saturates instead of wrapping below the start.
        std::uint64_t e = s > UINT64_MAX - (batch - 1) ? UINT64_MAX : s + batch - 1;
        std::optional<std::uint64_t> next_start;
        // Looks for the lowest start among the entries that do not end before this one. As start
        // itself is uncovered, such an entry begins above it.
        for (const auto& [id, entry] : state.pending_requests)
            if (!(entry.range.end < start)) {
                const auto ps = height_u64(entry.range.start);
                if (!next_start || ps < *next_start) next_start = ps;
            }
        // Ends the new range just before that entry, so that no height is asked for twice: from 10
        // with a batch of 5 and 13..=17 pending, the end drops from 14 to 12. The test for 0 keeps
        // the subtraction from wrapping.
        if (next_start) e = std::min(e, *next_start == 0 ? 0 : *next_start - 1);
        const HeightRange<C> range{start, height_of<H>(e)};
        // No peer is excluded for a fresh range, so one that failed an earlier request can be
        // picked again.
        auto choice = state.random_peer_with_except(range, {});
        if (!choice) {
            TESSARIL_DEBUG(HANDLE_TARGET, "No peer to request sync from");
            co_return Res<C>{};
        }
        // The step succeeds whether or not a request went out, so the growth of the map is what
        // tells the two apart.
        const std::size_t before = state.pending_requests.size();
        auto step = send_and_track_request_to_peer<C>(state, metrics, choice->first, choice->second, {});
        auto r = co_await step;
        if (!r) co_return r;
        // Without this exit, a network that hands out no id would keep the loop repeating the same
        // round.
        if (state.pending_requests.size() == before) break;
    }
    co_return Res<C>{};
}

/// Serves a peer's request: refused ones get the empty response at once,
/// accepted ones go to the host, cut at this node's tip.
template <class C>
Step<C> on_value_request(State<C>& state, const Metrics& metrics, InboundRequestId request_id, PeerId peer,
                         ValueRequest<C> request) {
    const auto a = request.range.start;
    const auto b = request.range.end;
    TESSARIL_DEBUG(HANDLE_TARGET, "Received request for values");
    bool valid = false;
    // Counts the range as requested, before it is cut at the tip. With a batch size of 5 and the
    // tip at 12, a request for 10..=20 counts 11 and is refused, though just three heights could
    // be served.
    const std::uint64_t count = requested_count(request.range);
    // Has to be tested on its own, since an empty range counts 0 and would pass the size check
    // further down.
    if (b < a) {
        TESSARIL_DEBUG(HANDLE_TARGET, "Received request for empty range of values");
    } else if (state.tip_height < a) {
        TESSARIL_DEBUG(HANDLE_TARGET, "Received request for values beyond our tip height {}",
                       height_u64(state.tip_height));
    } else if (count > state.config.batch_size) {
        TESSARIL_WARN(HANDLE_TARGET, "Received request for too many values: requested {}, max is {}", count,
                      state.config.batch_size);
    } else if (state.serving_count(peer) >= state.serving_limit_per_peer()) {
        TESSARIL_DEBUG(HANDLE_TARGET, "Too many requests of this peer in service, refusing request",
                       log::kv("max_per_peer", state.serving_limit_per_peer()));
    } else if (state.serving.size() >= state.serving_limit_total()) {
        TESSARIL_DEBUG(HANDLE_TARGET, "Too many requests in service, refusing request",
                       log::kv("max_in_service", state.serving_limit_total()));
    } else {
        valid = true;
    }
    // A refused request never enters the serving map, so there is no slot to free afterwards. The
    // empty response repeats the requested start.
    if (!valid) {
        TESSARIL_DEBUG(HANDLE_TARGET, "Sending empty response to peer");
        TESSARIL_SYNC_PERFORM_CONTINUE(
            Effect<C>(effect::SendValueResponse<C>{request_id, ValueResponse<C>{a, {}}}));
        co_return Res<C>{};
    }
    metrics->value_requests_received.inc();
    metrics->request_received_times.insert(height_u64(a), metrics.now());
    // The slot is taken before the read is yielded, so the request already counts against both
    // bounds while the host works. on_got_decided_values releases it.
    state.serving.insert_or_assign(request_id, peer);
    // A request for 10..=14 with the tip at 12 is served as 10..=12. The earlier check that the
    // start is not above the tip ensures that at least one height remains.
    const HeightRange<C> served{a, std::min(b, state.tip_height)};
    if (state.tip_height < b) {
        TESSARIL_DEBUG(HANDLE_TARGET, "Clamped request range to our tip height",
                       log::kv("requested", range_text(request.range)), log::kv("clamped", range_text(served)));
    }
    // The run ends without the values. They arrive as a separate GotDecidedValues input, tied to
    // this request by its id.
    TESSARIL_SYNC_PERFORM_CONTINUE(Effect<C>(effect::GetDecidedValues<C>{request_id, served}));
    co_return Res<C>{};
}

// --- handlers ---------------------------------------------------------------

template <class C>
Step<C> on_send_status_update(State<C>& state, const Metrics& metrics) {
    TESSARIL_DEBUG(HANDLE_TARGET, "Broadcasting status", log::kv("tip_height", height_u64(state.tip_height)));
    TESSARIL_SYNC_PERFORM_CONTINUE(Effect<C>(effect::BroadcastStatus<C>{state.tip_height}));
    // Follows the broadcast, and is skipped when no threshold is configured, in which case idle
    // peers keep their scores.
    if (state.config.inactive_threshold)
        (void)state.scorer.reset_inactive_peers_scores(Nanos(*state.config.inactive_threshold), &metrics->scores);
    TESSARIL_DEBUG(HANDLE_TARGET, "Peer scores: {}", state.scorer.debug());
    co_return Res<C>{};
}

template <class C>
Step<C> on_status(State<C>& state, const Metrics& metrics, Status<C> status) {
    TESSARIL_DEBUG(HANDLE_TARGET, "Received peer status", log::kv("peer_id", status.peer_id),
                   log::kv("peer_height", height_u64(status.tip_height)));
    const auto peer_height = status.tip_height;
    // Keeps the latest status per peer, replacing the previous one. This happens even before
    // consensus has started, so the peers are known when the first height begins.
    state.peers.insert_or_assign(status.peer_id, status);
    metrics.status_received(state.peers.size());
    // A peer exactly at sync_height passes: with sync_height at 15, a peer whose tip is 15 has the
    // very next value to ask for, while one at 14 has nothing new.
    if (!state.started || peer_height < state.sync_height) co_return Res<C>{};
    TESSARIL_INFO(HANDLE_TARGET, "SYNC REQUIRED: Falling behind", log::kv("tip_height", height_u64(state.tip_height)),
                  log::kv("sync_height", height_u64(state.sync_height)), log::kv("peer_height", height_u64(peer_height)));
    auto step = request_values<C>(state, metrics);
    co_return co_await step;
}

template <class C>
Step<C> on_started_height(State<C>& state, const Metrics& metrics, typename C::Height height, bool is_restart) {
    using H = typename C::Height;
    TESSARIL_DEBUG(HANDLE_TARGET, "Consensus started new height", log::kv("height", height_u64(height)),
                   log::kv("is_restart", is_restart));
    // From here on, a peer's status may set off requests in on_status.
    state.started = true;
    state.consensus_height = height;
    // Starting height 10 means that 9 is the last finished one. The test for 0 keeps the
    // subtraction from wrapping.
    state.tip_height = height_of<H>(height_u64(height) == 0 ? 0 : height_u64(height) - 1);
    // Must follow the change of the tip, which decides which requests are obsolete.
    state.prune_pending_requests();
    H candidate = height;
    // A restart forgets what was asked and begins again at the height itself; late answers to
    // those requests then meet the unknown-id branch. Otherwise progress is kept: with sync_height
    // at 15 and height 10, asking continues from 15.
    if (is_restart)
        state.pending_requests.clear();
    else
        candidate = std::max(state.sync_height, height);
    set_sync_height(state, candidate);
    auto step = request_values<C>(state, metrics);
    co_return co_await step;
}

template <class C>
Step<C> on_decided(State<C>& state, typename C::Height height) {
    TESSARIL_DEBUG(HANDLE_TARGET, "Consensus decided on new value", log::kv("height", height_u64(height)));
    // Sends no requests of its own; that is left to the next started height or peer status. The
    // tip comes first because pruning depends on it.
    state.tip_height = height;
    state.prune_pending_requests();
    // Passes the unchanged value through the setter again, now that the tip and the set of pending
    // requests have moved.
    set_sync_height(state, state.sync_height);
    co_return Res<C>{};
}

// Expects what on_value_response has checked: between 1 and `requested` values, beginning at
// range.start, with contiguous heights.
template <class C>
Step<C> on_valid_value_response(State<C>& state, const Metrics& metrics, OutboundRequestId request_id, PeerId peer,
                                ValueResponse<C> response, HeightRange<C> range, std::uint64_t requested) {
    using H = typename C::Height;
    // Taken now because the response is moved into the effect below, while the count is still
    // needed after it.
    const std::uint64_t n = response.values.size();
    const H s = response.start_height;
    TESSARIL_DEBUG(HANDLE_TARGET, "Received response from peer", log::kv("start", height_u64(s)),
                   log::kv("num_values", n), log::kv("peer_id", peer));
    // Without a recorded send time there is no duration to judge, so the peer's score is left
    // alone.
    if (auto t = metrics.value_response_received(height_u64(s))) {
        const auto result = n >= requested ? scoring::SyncResult::success(*t)
                                           : scoring::SyncResult::partial(n, requested, *t);
        state.scorer.update_score_with_metrics(peer, result, metrics->scores);
    }
    // What arrived is passed on before the missing part is asked for, so the usable values do not
    // wait for another peer.
    TESSARIL_SYNC_PERFORM_CONTINUE(Effect<C>(effect::ValidValueResponse<C>{request_id, peer, std::move(response)}));
    // The entry deliberately stays in the map: its heights remain covered, and a later rejection
    // by consensus can still be traced to this request and peer.
    if (n >= requested) co_return Res<C>{};
    // A partial answer: the request keeps what it got; the rest is asked anew.
    const H next = height_of<H>(height_u64(range.start) + n);
    // Looked up again because the run was suspended at the yield and the entry may be gone. Three
    // values for 10..=14 make next 13, so the entry shrinks to 10..=12 and 13..=14 is left over.
    // As n is at least 1, the shortened range is not empty.
    if (auto it = state.pending_requests.find(request_id); it != state.pending_requests.end())
        it->second.range = HeightRange<C>{range.start, height_of<H>(height_u64(next) - 1)};
    const HeightRange<C> rest{next, range.end};
    const std::size_t limit = static_cast<std::size_t>(std::max<std::uint64_t>(state.config.parallel_requests, 1));
    // This is logged but does not stop the request: the rest is asked for even at the limit, so
    // the pending count can rise above it.
    if (state.pending_requests.size() >= limit) {
        TESSARIL_INFO(HANDLE_TARGET,
                      "Maximum number of pending requests reached when re-requesting a partial range of values",
                      log::kv("max_parallel_requests", limit),
                      log::kv("pending_requests", state.pending_requests.size()));
    }
    // Nobody is excluded, so the peer that gave the partial answer may be asked for the rest as
    // well.
    auto choice = state.random_peer_with_except(rest, {});
    if (!choice) {
        TESSARIL_DEBUG(HANDLE_TARGET, "No peer to request sync from", log::kv("range", range_text(rest)));
        // With next at 13 and sync_height at 20, asking resumes at 13; the values already received
        // are not asked for again.
        set_sync_height(state, std::min(next, state.sync_height));
        co_return Res<C>{};
    }
    auto step = send_and_track_request_to_peer<C>(state, metrics, choice->first, choice->second, {});
    co_return co_await step;
}

template <class C>
Step<C> on_value_response(State<C>& state, const Metrics& metrics, OutboundRequestId request_id, PeerId peer,
                          std::optional<ValueResponse<C>> response) {
    // A missing answer needs no range check and goes straight to scoring and retry, where an
    // unknown id is dealt with too.
    if (!response) {
        auto step = on_invalid_value_response<C>(state, metrics, std::move(request_id), peer);
        co_return co_await step;
    }
    auto it = state.pending_requests.find(request_id);
    if (it == state.pending_requests.end()) {
        TESSARIL_WARN(HANDLE_TARGET, "Received response for unknown request ID",
                      log::kv("request_id", request_id.text()), log::kv("peer_id", peer));
        co_return Res<C>{};
    }
    // An answer is accepted from the asked peer alone, even if its contents would fit the range.
    if (it->second.peer_id != peer) {
        TESSARIL_WARN(HANDLE_TARGET, "Received response from different peer than expected",
                      log::kv("request_id", request_id.text()), log::kv("actual_peer", peer),
                      log::kv("expected_peer", it->second.peer_id));
        auto step = on_invalid_value_response<C>(state, metrics, std::move(request_id), peer);
        co_return co_await step;
    }
    // Copied out of the entry, since later steps change or erase it while this range is still in
    // use.
    const HeightRange<C> range = it->second.range;
    const std::uint64_t m = requested_count(range);
    const std::uint64_t n = response->values.size();
    const auto s = height_u64(response->start_height);
    // An empty answer, which is also how a peer refuses, counts as a failure. Fewer values than
    // asked are acceptable as long as they begin at the right height; the remainder is requested
    // separately.
    if (n == 0 || response->start_height != range.start || n > m) {
        TESSARIL_WARN(HANDLE_TARGET,
                      "Received response with wrong range: expected {} ({} values max), got {} values starting at {}",
                      range_text(range), m, n, s, log::kv("request_id", request_id.text()), log::kv("peer_id", peer));
        auto step = on_invalid_value_response<C>(state, metrics, std::move(request_id), peer);
        co_return co_await step;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto h = height_u64(response->values[i].certificate.height);
        // Three values starting at 10 must carry certificates for 10, 11 and 12. One gap or swap
        // rejects the whole response, with no attempt to keep its good beginning.
        if (h != s + i) {
            TESSARIL_WARN(HANDLE_TARGET, "Received response with non-contiguous certificate heights for range {}",
                          range_text(range), log::kv("request_id", request_id.text()), log::kv("peer_id", peer));
            auto step = on_invalid_value_response<C>(state, metrics, std::move(request_id), peer);
            co_return co_await step;
        }
    }
    auto step = on_valid_value_response<C>(state, metrics, std::move(request_id), peer, std::move(*response), range, m);
    co_return co_await step;
}

template <class C>
Step<C> on_got_decided_values(State<C>& state, const Metrics& metrics, InboundRequestId request_id,
                              HeightRange<C> range, std::vector<RawDecidedValue<C>> values) {
    const std::string text = range_text(range);
    TESSARIL_INFO(HANDLE_TARGET, "Received {} values from host", values.size(),
                  log::kv("request_id", request_id.text()), log::kv("range", text));
    const std::uint64_t m = requested_count(range);
    // A wrong count is logged and goes no further: a short list can still be a correct beginning
    // of the range.
    if (m != values.size()) {
        TESSARIL_WARN(HANDLE_TARGET, "Received {} values from host, expected {}", values.size(), m,
                      log::kv("request_id", request_id.text()));
    }
    const auto a = height_u64(range.start);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto h = height_u64(values[i].certificate.height);
        // Keeps the contiguous beginning. For 10..=14 with heights 10, 11 and 13, the mismatch at
        // index 2 leaves the first two values, which a receiver using on_value_response would
        // accept as a partial answer.
        if (h != a + i) {
            TESSARIL_ERROR(HANDLE_TARGET,
                           "Received from host value for height {}, expected height: {}; sending {} valid values to peer",
                           h, a + i, i, log::kv("request_id", request_id.text()));
            values.resize(i);
            break;
        }
    }
    TESSARIL_DEBUG(HANDLE_TARGET, "Sending {} values to peer", values.size(), log::kv("request_id", request_id.text()),
                   log::kv("range", text));
    // Names the start of the range even when no value is left, so the peer gets an empty response
    // rather than silence.
    TESSARIL_SYNC_PERFORM_CONTINUE(
        Effect<C>(effect::SendValueResponse<C>{request_id, ValueResponse<C>{range.start, std::move(values)}}));
    // Frees the slot taken in on_value_request, after the send has been performed, so a response
    // still being sent counts against the bounds.
    state.serving.erase(request_id);
    // The same start height was used to record the arrival of the request, since cutting at the
    // tip changes the end of the range and not its start.
    metrics.value_response_sent(a);
    co_return Res<C>{};
}

template <class C>
Step<C> on_sync_request_timed_out(State<C>& state, const Metrics& metrics, OutboundRequestId request_id, PeerId peer,
                                  ValueRequest<C> request) {
    TESSARIL_INFO(HANDLE_TARGET, "Sync request timed out", log::kv("peer_id", peer),
                  log::kv("range", range_text(request.range)));
    state.scorer.update_score(peer, scoring::SyncResult::timeout());
    // The old send time has to go before the range is asked again: the new request may record its
    // own time under the same start, and removing it later would discard that one.
    metrics->value_request_timeouts.inc();
    (void)metrics->request_sent_times.remove(height_u64(request.range.start));
    auto step = re_request_values_from_peer_except<C>(state, metrics, std::move(request_id), std::optional<PeerId>(peer));
    co_return co_await step;
}

template <class C>
Step<C> on_invalid_value(State<C>& state, const Metrics& metrics, PeerId peer, typename C::Height height) {
    TESSARIL_ERROR(HANDLE_TARGET, "Received invalid value", log::kv("peer_id", peer),
                   log::kv("height", height_u64(height)));
    auto step = penalize_peer_and_retry<C>(state, metrics, peer, height);
    co_return co_await step;
}

// Takes the same path as an invalid value: the supplying peer is scored with a failure and its
// request is retried elsewhere. The two differ in the log message alone.
template <class C>
Step<C> on_value_processing_error(State<C>& state, const Metrics& metrics, PeerId peer, typename C::Height height) {
    TESSARIL_ERROR(HANDLE_TARGET, "Error while processing value", log::kv("peer_id", peer),
                   log::kv("height", height_u64(height)));
    auto step = penalize_peer_and_retry<C>(state, metrics, peer, height);
    co_return co_await step;
}

// The input is taken by value and so lives in this coroutine's frame, which keeps the pointers
// into it valid while a handler is suspended.
template <class C>
Step<C> dispatch(State<C>& state, const Metrics& metrics, Input<C> input) {
    using I = Input<C>;
    auto& v = input.value;
    if (std::holds_alternative<typename I::SendStatusUpdate>(v)) {
        auto step = on_send_status_update<C>(state, metrics);
        co_return co_await step;
    }
    if (auto* x = std::get_if<typename I::StatusIn>(&v)) {
        auto step = on_status<C>(state, metrics, std::move(x->status));
        co_return co_await step;
    }
    if (auto* x = std::get_if<typename I::StartedHeight>(&v)) {
        auto step = on_started_height<C>(state, metrics, x->height, x->is_restart);
        co_return co_await step;
    }
    if (auto* x = std::get_if<typename I::Decided>(&v)) {
        auto step = on_decided<C>(state, x->height);
        co_return co_await step;
    }
    if (auto* x = std::get_if<typename I::ValueRequestIn>(&v)) {
        auto step = on_value_request<C>(state, metrics, x->request_id, x->peer, x->request);
        co_return co_await step;
    }
    if (auto* x = std::get_if<typename I::ValueResponseIn>(&v)) {
        auto step = on_value_response<C>(state, metrics, x->request_id, x->peer, std::move(x->response));
        co_return co_await step;
    }
    if (auto* x = std::get_if<typename I::GotDecidedValues>(&v)) {
        auto step = on_got_decided_values<C>(state, metrics, x->request_id, x->range, std::move(x->values));
        co_return co_await step;
    }
    if (auto* x = std::get_if<typename I::SyncRequestTimedOut>(&v)) {
        auto step = on_sync_request_timed_out<C>(state, metrics, x->request_id, x->peer, x->request);
        co_return co_await step;
    }
    if (auto* x = std::get_if<typename I::InvalidValue>(&v)) {
        auto step = on_invalid_value<C>(state, metrics, x->peer, x->height);
        co_return co_await step;
    }
    // The nine alternatives before this one have been ruled out, so the access cannot throw. A new
    // alternative in Input needs its own branch above, or it would end up here and throw.
    auto& x = std::get<typename I::ValueProcessingError>(v);
    auto step = on_value_processing_error<C>(state, metrics, x.peer, x.height);
    co_return co_await step;
}

/// One run for one input.
template <class C>
CoreRun<C> handle(State<C>& state, Metrics metrics, Input<C> input) {
    // The metrics are held by value in this frame and the nested steps refer to that copy. The
    // state is held by reference, so it must outlive the run.
    auto step = dispatch<C>(state, metrics, std::move(input));
    co_return co_await step;
}

/// The span a peer's request is served in; the driver enters it around
/// every resumption of that run.
template <class C>
[[nodiscard]] log::Span span_for(const Input<C>& input) {
    if (const auto* x = std::get_if<typename Input<C>::ValueRequestIn>(&input.value))
        return TESSARIL_INFO_SPAN(HANDLE_TARGET, "on_value_request", log::kv("peer_id", x->peer),
                                  log::kv("request_id", x->request_id.text()),
                                  log::kv("range", range_text(x->request.range)));
    // Other inputs get a default-constructed span, so the driver can enter the result without
    // first asking which input it has.
    return log::Span();
}

}  // namespace qor_rarodadezuva_sync::handle

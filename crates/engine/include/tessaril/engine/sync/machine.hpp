/*
 * Drives the core as a resumable run. handle picks a branch by message type and builds an input;
 * feed passes it to process_input, which resumes the core, performs the effect it yields through
 * the Io, and resumes it with the answer until no effect is left. m_core, m_inflight and m_buffer
 * are shared by these steps without a lock. A run can suspend in the middle of an effect, so one
 * handle call must finish before the next begins.
 */
#pragma once
// The Sync actor's per-message logic, apart from its mailbox and timers:
// it turns each message into core inputs, runs each input through the core
// (performing the effects through an Io), and keeps the requests in flight
// and the buffer of synced values for heights ahead of consensus. The actor
// (actor.hpp) and the deterministic simulation drive the same Machine.
//
// Values are only moved here: the core checks ranges and contiguity, the
// consensus core verifies each certificate, the consensus actor compares the
// value with it and the application checks the block.
//
// A value that consensus rejects (InvalidValue, ValueProcessingError) takes
// the other buffered values of its own request with it, but only when that
// request went to the peer that supplied the value: a peer cannot get an
// honest request's values purged by naming its heights.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tessaril/core_consensus/util/bounded_queue.hpp"
#include "tessaril/engine/sync.hpp"
#include "tessaril/log.hpp"
#include "tessaril/runtime/runtime.hpp"
#include "tessaril/sync/handle.hpp"

namespace qor_rarodadezuva_engine::sync {

namespace rt = tessaril::runtime;
namespace log = tessaril::log;

inline constexpr const char* TARGET = "qor_rarodadezuva_engine::sync";

// Exists from the moment the network returns an id until a response or an expiry for that id
// arrives, whichever is first. The peer and the request are kept because an expiry carries just
// the id, while the core's timeout input needs all three.
template <ct::Context C>
struct InflightRequest {
    PeerId peer_id;
    Timeout timer;
    vs::ValueRequest<C> request;
};

// The request id is what lets purge_request_of find the values that came from one request,
// whatever their heights.
template <ct::Context C>
struct BufferedValue {
    ct::ValueResponse<C> value;
    vs::OutboundRequestId request_id;
};

/// What the per-message logic needs from outside. Errors are texts for
/// the log.
template <ct::Context C>
class Io {
public:
    using Height = typename C::Height;
    virtual ~Io() = default;
    /// The lowest height the host still serves; waits without a time limit.
    virtual rt::Task<tessaril::Result<Height, std::string>> get_history_min_height() = 0;
    virtual tessaril::Result<void, std::string> broadcast_status(Height tip_height, Height history_min_height) = 0;
    /// The request's id once the network took it; waits without a time limit.
    virtual rt::Task<tessaril::Result<vs::OutboundRequestId, std::string>> send_request(PeerId peer,
                                                                                         vs::Request<C> request) = 0;
    // An error is logged and the core's run continues; the Machine does not try the response
    // again.
    virtual tessaril::Result<void, std::string> send_response(vs::InboundRequestId id, vs::Response<C> response) = 0;
    /// Asks the host; the answer comes back later as GotDecidedValues, an
    /// empty one when the host drops its reply or cannot be reached (so
    /// every accepted request is answered).
    virtual tessaril::Result<void, std::string> get_decided_values(vs::InboundRequestId id,
                                                                    vs::HeightRange<C> range) = 0;
    // Takes the value over. An error means that it was not handed on, and the Machine logs it
    // without passing it to the core.
    virtual tessaril::Result<void, std::string> process_sync_response(ct::ValueResponse<C> value) = 0;
    virtual void start_timer(const Timeout& timeout, rt::Duration duration) = 0;
    // Also called for responses to requests that are no longer in flight, so it must accept a
    // timeout that has no armed timer.
    virtual void cancel_timer(const Timeout& timeout) = 0;
    /// The timeout when the expiry is the armed timer's, else nullopt.
    virtual std::optional<Timeout> intercept_timer_msg(util::timers::TimeoutElapsed<Timeout> msg) = 0;
};

template <ct::Context C>
class Machine {
public:
    using Height = typename C::Height;
    using M = Msg<C>;
    using Buffer = qor_rarodadezuva_core_consensus::util::BoundedQueue<Height, BufferedValue<C>>;
    /// The encoded size of a response, or why it has none.
    using ResponseSize = std::function<tessaril::Result<std::size_t, std::string>(const vs::Response<C>&)>;

    struct Args {
        vs::Config config;
        // The Machine just tests this for zero, to choose eager mode; the ticks themselves have to
        // be sent to it as messages.
        rt::Duration status_update_interval{std::chrono::seconds(10)};
        rt::Duration request_timeout{std::chrono::seconds(10)};
        vs::Metrics metrics = vs::Metrics::make(std::chrono::seconds(10));
        typename vs::State<C>::Rng rng;
        vs::Clock clock = vs::monotonic_clock();
        ResponseSize response_size;
    };

    // The Io is kept by reference and must outlive the Machine. args.config is read twice, by
    // m_core and then by buffer_cap, so it must not be moved from in the first use.
    Machine(Args args, Io<C>& io)
        : m_request_timeout(args.request_timeout),
          m_eager(args.status_update_interval == rt::Duration::zero()),
          m_metrics(std::move(args.metrics)),
          m_response_size(std::move(args.response_size)),
          m_io(io),
          m_core(args.config, std::move(args.rng),
                 vs::scoring::PeerScorer(std::make_unique<vs::scoring::ExponentialMovingAverage>(), args.clock)),
          m_buffer(make_buffer(buffer_cap(args.config))) {}

    /// A queue of `cap` heights and `cap` values per height, without a byte
    /// budget: the pending requests bound what it is sent. Out of line: at
    /// -O1 gcc's flow analysis reports the move of the empty budget inlined
    /// into a caller as uninitialised.
    [[nodiscard, gnu::noinline]] static Buffer make_buffer(std::size_t cap) { return Buffer(cap, cap); }

    /// 2 x parallel_requests x batch_size: twice what the pending requests
    /// can cover, so the buffer never refuses a value it was sent.
    [[nodiscard]] static std::size_t buffer_cap(const vs::Config& c) {
        // With 5 parallel requests and a batch size of 4 this gives 2 x 5 x 4 = 40. A zero setting
        // counts as 1, so the smallest capacity is 2 and the queue can hold something even then.
        return static_cast<std::size_t>(2 * std::max<std::uint64_t>(c.parallel_requests, 1) *
                                        std::max<std::uint64_t>(c.batch_size, 1));
    }

    /// Handles one message; an error is the core's, as text.
    rt::Task<tessaril::Result<void, std::string>> handle(M msg) {
        using R = tessaril::Result<void, std::string>;
        if (std::holds_alternative<typename M::Tick>(msg.msg)) {
            In input_11(typename In::SendStatusUpdate{});
            co_return co_await feed(std::move(input_11));
        }
        if (auto* n = std::get_if<typename M::NetworkEvent>(&msg.msg)) co_return co_await network_event(std::move(*n));
        if (auto* d = std::get_if<typename M::Decided>(&msg.msg)) {
            In input_1(typename In::Decided{d->height});
            // The decision goes through the core before the eager status, so that the status is
            // built from the state after it. If the core fails here, no status is sent.
            auto r = co_await feed(std::move(input_1));
            if (!r) co_return r;
            if (m_eager) {
                In input_12(typename In::SendStatusUpdate{});
                co_return co_await feed(std::move(input_12));
            }
            co_return R{};
        }
        if (auto* s = std::get_if<typename M::StartedHeight>(&msg.msg)) {
            const Height h = s->height;
            const bool restart = s->is_restart;
            co_return co_await started_height(h, restart);
        }
        if (auto* g = std::get_if<typename M::GotDecidedValues>(&msg.msg)) {
            TESSARIL_DEBUG(TARGET, "Processing decided values from host", log::kv("request_id", g->request_id.text()),
                           log::kv("range", vs::range_text(g->range)), log::kv("values_count", g->values.size()));
            // Shortened before the core sees the values, while the range stays the one that was
            // asked for, so the input may hold fewer values than its range covers.
            auto kept = truncate_values_to_size_limit(std::move(g->values), m_core.config.max_response_size);
            In input_2(typename In::GotDecidedValues{g->request_id, g->range, std::move(kept)});
            co_return co_await feed(std::move(input_2));
        }
        if (auto* t = std::get_if<typename M::TimeoutElapsed>(&msg.msg)) {
            auto timeout = m_io.intercept_timer_msg(std::move(*t));
            // The expiry belongs to a timer that has since been cancelled or replaced; dropping it
            // keeps a request that was already answered from also being reported as timed out.
            if (!timeout) co_return R{};
            TESSARIL_INFO(TARGET, "Timeout elapsed", log::kv("timeout", debug_string(*timeout)));
            auto it = m_inflight.find(timeout->request_id);
            if (it == m_inflight.end()) {
                TESSARIL_DEBUG(TARGET, "Timeout for unknown request", log::kv("request_id", timeout->request_id.text()));
                co_return R{};
            }
            // Moved out before the erase destroys it. The entry leaves the map before the core
            // runs, because the core may send a new request in answer, which inserts into this map
            // and could invalidate the iterator. A response that arrives after this is treated as
            // unknown.
            InflightRequest<C> entry = std::move(it->second);
            m_inflight.erase(it);
            In input_3(typename In::SyncRequestTimedOut{timeout->request_id, entry.peer_id, entry.request});
            co_return co_await feed(std::move(input_3));
        }
        if (auto* v = std::get_if<typename M::InvalidValue>(&msg.msg)) {
            // Has to run before the core takes the input: the purge looks the request up in the
            // core's records, which the input may change.
            purge_request_of(v->peer, v->height);
            In input_4(typename In::InvalidValue{v->peer, v->height});
            co_return co_await feed(std::move(input_4));
        }
        // The last alternative is taken without a test. A message type added to Msg needs its own
        // branch above, or std::get throws std::bad_variant_access here.
        auto& e = std::get<typename M::ValueProcessingError>(msg.msg);
        purge_request_of(e.peer, e.height);
        In input_5(typename In::ValueProcessingError{e.peer, e.height});
        co_return co_await feed(std::move(input_5));
    }

    /// The longest leading run of `values` whose one-value responses fit
    /// together in `max_size` bytes.
    [[nodiscard]] std::vector<vs::RawDecidedValue<C>> truncate_values_to_size_limit(
        std::vector<vs::RawDecidedValue<C>> values, std::uint64_t max_size) const {
        // With max_size 100 and sizes 40, 50 and 20 the total goes 40, 90, and the third would
        // make 110, so two values are kept. A total of exactly 100 still fits, and a first value
        // that is too large leaves an empty list.
        std::uint64_t total = 0;
        std::size_t keep = 0;
        for (; keep < values.size(); ++keep) {
            const auto& v = values[keep];
            const auto h = vs::height_u64(v.certificate.height);
            // Measured as a full response holding this one value, so whatever framing the encoding
            // adds is counted once per value and not once for the whole list.
            vs::Response<C> one{vs::ValueResponse<C>{v.certificate.height, {v}}};
            auto size = m_response_size ? m_response_size(one) : tessaril::Result<std::size_t, std::string>(std::size_t{0});
            if (!size) {
                TESSARIL_ERROR(TARGET, "Failed to get response size for value, stopping at height {}: {}", h, size.error());
                // Later values are not tried even if they could be measured or would fit: leaving
                // out one in the middle would put a gap in the heights.
                break;
            }
            const std::uint64_t len = *size;
            // The second test catches a sum that wraps around 64 bits. With total 10 and len 2^64
            // - 5 the sum wraps to 5, which passes the limit but is less than 10.
            if (total + len > max_size || total + len < total) {
                TESSARIL_WARN(TARGET, "Maximum size limit would be exceeded, stopping at height {}", h,
                              log::kv("max_response_size", max_size), log::kv("current_size", total),
                              log::kv("value_size", len));
                break;
            }
            total += len;
        }
        // keep is at most values.size(), so this can shorten the list but not pad it with default
        // values.
        values.resize(keep);
        return values;
    }

    // --- read by the actor and by tests --------------------------------------
    [[nodiscard]] vs::State<C>& core() noexcept { return m_core; }
    [[nodiscard]] const vs::State<C>& core() const noexcept { return m_core; }
    [[nodiscard]] const std::unordered_map<vs::OutboundRequestId, InflightRequest<C>>& inflight() const noexcept {
        return m_inflight;
    }
    [[nodiscard]] const Buffer& buffer() const noexcept { return m_buffer; }
    [[nodiscard]] const vs::Metrics& metrics() const noexcept { return m_metrics; }
    [[nodiscard]] bool eager() const noexcept { return m_eager; }

private:
    using In = vs::Input<C>;
    using Fx = vs::Effect<C>;
    using Rs = vs::Resume<C>;

    // Sets both gauges from the buffer's present counts instead of adding and subtracting, so a
    // call after several pushes or removals is enough.
    void refresh_gauges() {
        m_metrics->sync_queue_heights.set(static_cast<std::int64_t>(m_buffer.len()));
        m_metrics->sync_queue_size.set(static_cast<std::int64_t>(m_buffer.size()));
    }

    // Reduces the core's error to its text. Effects performed before the error are not undone.
    rt::Task<tessaril::Result<void, std::string>> feed(In input) {
        auto r = co_await process_input(std::move(input));
        if (!r) co_return r.error().message();
        co_return tessaril::Result<void, std::string>{};
    }

    // One input through the core, its effects performed one after another.
    rt::Task<vs::CoreResult<C>> process_input(In input) {
        // Made before the input is moved into the run, since it is derived from the input.
        const log::Span span = vs::handle::span_for(input);
        auto run = vs::handle::handle<C>(m_core, m_metrics, std::move(input));
        const Fx* e = nullptr;
        {
            // The span is entered just while the core runs and is left before an effect is
            // awaited. Held across a suspension, it could attach to log lines of other tasks. The
            // first resume starts the run, so its cont() answers no effect.
            const auto entered = span.enter();
            e = run.resume(Rs::cont());
        }
        while (e) {
            const Fx fx = *e;  // shares the payload
            auto r = co_await handle_effect(fx);
            // When the effect failed this stays default-constructed, and the core is resumed with
            // it. A failed effect is therefore logged but does not end the run, and the effects
            // after it are still performed.
            Rs resume;
            if (r) {
                resume = std::move(*r);
            } else {
                TESSARIL_ERROR(TARGET, "Error when processing effect: {}", r.error());
            }
            const auto entered = span.enter();
            e = run.resume(std::move(resume));
        }
        co_return std::move(run).result();
    }

    // The returned Resume is the core's answer to this effect; an error text makes process_input
    // log it and resume with a default one instead.
    rt::Task<tessaril::Result<Rs, std::string>> handle_effect(const Fx& fx) {
        using K = typename Fx::Kind;
        switch (fx.kind()) {
        case K::BroadcastStatus: {
            const Height tip = fx.template get<K::BroadcastStatus>().tip_height;
            // Asked anew for every status, so the status carries the host's present minimum. If
            // the host cannot be asked, no status goes out.
            auto min = co_await m_io.get_history_min_height();
            if (!min) co_return fmt::format("Failed to get earliest history height: {}", min.error());
            auto sent = m_io.broadcast_status(tip, *min);
            if (!sent) co_return sent.error();
            co_return Rs::cont();
        }
        case K::SendValueRequest: {
            const auto& x = fx.template get<K::SendValueRequest>();
            vs::Request<C> request{x.request};
            PeerId to = x.peer;
            auto id = co_await m_io.send_request(std::move(to), std::move(request));
            if (!id) {
                TESSARIL_ERROR(TARGET, "Failed to send request to network layer: {}", id.error());
                // Returned as an answer and not as an error, so the core is told explicitly that
                // the request has no id.
                co_return Rs::value_request_id(std::nullopt);
            }
            // From here to the end of the case there is no suspension, so the timer and the
            // in-flight entry are both in place before another message, such as the response or
            // the expiry, can be handled.
            const Timeout timer{*id};
            m_io.start_timer(timer, m_request_timeout);
            // Should the network hand out an id that is still in the map, the newer request
            // replaces the older entry.
            m_inflight.insert_or_assign(*id, InflightRequest<C>{x.peer, timer, x.request});
            TESSARIL_INFO(TARGET, "Sent value request to peer", log::kv("peer_id", x.peer),
                          log::kv("request_id", id->text()));
            co_return Rs::value_request_id(*id);
        }
        case K::SendValueResponse: {
            const auto& x = fx.template get<K::SendValueResponse>();
            auto sent = m_io.send_response(x.request_id, vs::Response<C>{x.response});
            if (!sent) co_return sent.error();
            co_return Rs::cont();
        }
        case K::GetDecidedValues: {
            const auto& x = fx.template get<K::GetDecidedValues>();
            // The core is resumed as soon as the host has been asked; the values come back through
            // handle as a separate input.
            auto sent = m_io.get_decided_values(x.request_id, x.range);
            if (!sent) co_return sent.error();
            co_return Rs::cont();
        }
        case K::ValidValueResponse: {
            const auto& x = fx.template get<K::ValidValueResponse>();
            // Failures to forward or buffer a value are logged inside, so the core is resumed in
            // the same way whatever became of the values.
            process_value_response(x.peer, x.request_id, x.response);
            co_return Rs::cont();
        }
        }
        // Reached by an effect kind without a case above: nothing is performed and the core goes
        // on.
        co_return Rs::cont();
    }

    // Sorts values by height against consensus. With consensus at 10 and values for 8 to 12,
    // heights 8 and 9 are ignored, 10 is forwarded at once, and 11 and 12 are buffered until
    // started_height releases them.
    void process_value_response(const PeerId& peer, const vs::OutboundRequestId& request_id,
                                const vs::ValueResponse<C>& response) {
        // Read once for the whole response; this function does not suspend, so consensus cannot
        // move to another height during the loop.
        const Height c = m_core.consensus_height;
        std::vector<std::uint64_t> ignored;
        std::vector<std::uint64_t> buffered;
        for (const auto& v : response.values) {
            const Height h = v.certificate.height;
            const auto hn = vs::height_u64(h);
            const auto bytes = v.value_bytes.view();
            // The response is const and belongs to the effect, so the bytes are copied into a
            // value that can be moved on to consensus or into the buffer.
            ct::ValueResponse<C> value{peer, tessaril::Bytes(bytes.begin(), bytes.end()), v.certificate};
            if (h == c) {
                TESSARIL_DEBUG(TARGET, "Processing value for current consensus height", log::kv("peer_id", peer),
                               log::kv("request_id", request_id.text()), log::kv("height", hn));
                auto sent = m_io.process_sync_response(std::move(value));
                // The loop goes on after a failed forward, so values for later heights in the same
                // response are still buffered.
                if (!sent) TESSARIL_ERROR(TARGET, "Failed to forward value response to consensus: {}", sent.error());
            } else if (c < h) {
                // A refused value is dropped with a warning and is not counted in the list of
                // buffered heights.
                if (m_buffer.push(h, BufferedValue<C>{std::move(value), request_id})) {
                    buffered.push_back(hn);
                } else {
                    TESSARIL_WARN(TARGET, "Failed to buffer sync response, queue is full", log::kv("peer_id", peer),
                                  log::kv("request_id", request_id.text()), log::kv("height", hn));
                }
            } else {
                ignored.push_back(hn);
            }
        }
        refresh_gauges();
        if (!ignored.empty())
            TESSARIL_DEBUG(TARGET, "Ignored {} values for already decided heights", ignored.size(),
                           log::kv("peer_id", peer), log::kv("request_id", request_id.text()),
                           log::kv("ignored", fmt::format("{}", fmt::join(ignored, ", "))));
        if (!buffered.empty())
            TESSARIL_DEBUG(TARGET, "Buffered {} values for heights ahead of consensus", buffered.size(),
                           log::kv("peer_id", peer), log::kv("request_id", request_id.text()),
                           log::kv("buffered", fmt::format("{}", fmt::join(buffered, ", "))));
    }

    rt::Task<tessaril::Result<void, std::string>> network_event(typename M::NetworkEvent ev) {
        using E = typename M::NetworkEvent;
        using R = tessaril::Result<void, std::string>;
        if (auto* c = std::get_if<typename E::PeerConnected>(&ev.event)) {
            TESSARIL_INFO(TARGET, "Peer connected, broadcasting status", log::kv("peer_id", c->peer));
            In input_6(typename In::SendStatusUpdate{});
            // Sent in interval mode too, so a new peer need not wait for the next tick to learn
            // this node's status.
            co_return co_await feed(std::move(input_6));
        }
        if (auto* d = std::get_if<typename E::PeerDisconnected>(&ev.event)) {
            TESSARIL_INFO(TARGET, "Disconnected from peer", log::kv("peer_id", d->peer));
            // Removes the peer from the core's set alone. Requests in flight to it keep their
            // entries and timers, and end through a response or an expiry.
            if (m_core.peers.erase(d->peer) > 0) TESSARIL_DEBUG(TARGET, "Removed disconnected peer", log::kv("peer_id", d->peer));
            co_return R{};
        }
        if (auto* s = std::get_if<typename E::Status>(&ev.event)) {
            In input_7(typename In::StatusIn{vs::Status<C>{s->peer, s->tip_height, s->history_min_height}});
            co_return co_await feed(std::move(input_7));
        }
        if (auto* q = std::get_if<typename E::SyncRequest>(&ev.event)) {
            In input_8(typename In::ValueRequestIn{q->request_id, q->peer, q->request.value_request});
            co_return co_await feed(std::move(input_8));
        }
        if (auto* r = std::get_if<typename E::SyncResponse>(&ev.event)) {
            // Cancelled before the lookup, so the timer is stopped whether or not the request is
            // still known.
            m_io.cancel_timer(Timeout{r->request_id});
            // Erasing doubles as the test for a known request. A response that comes after its
            // timeout, or a second one for the same id, finds no entry and is dropped, so the core
            // gets one outcome per entry.
            if (m_inflight.erase(r->request_id) == 0) {
                TESSARIL_DEBUG(TARGET, "Received response for unknown request", log::kv("request_id", r->request_id.text()),
                               log::kv("peer", r->peer));
                co_return R{};
            }
            // Stays empty when the event carries no response; the core is still told, since the
            // request is over either way.
            std::optional<vs::ValueResponse<C>> response;
            if (r->response) response = std::move(r->response->value_response);
            In input_9(typename In::ValueResponseIn{r->request_id, r->peer, std::move(response)});
            co_return co_await feed(std::move(input_9));
        }
        // Network events of other kinds do not concern value sync and count as handled.
        co_return R{};
    }

    rt::Task<tessaril::Result<void, std::string>> started_height(Height height, bool is_restart) {
        if (is_restart) {
            // A restart drops the buffered values of every height, and does so before the core
            // runs, so that none of them is released below. The new queue keeps the old capacity.
            m_buffer = make_buffer(m_buffer.capacity());
            refresh_gauges();
        }
        In input_10(typename In::StartedHeight{height, is_restart});
        // The core learns of the new height before values are handed to consensus. If it fails,
        // the function returns here and the buffered values stay where they are.
        auto r = co_await feed(std::move(input_10));
        if (!r) co_return r;
        // Values that process_value_response held back for this height leave the buffer here and
        // go to consensus in the order the queue returns them.
        auto released = m_buffer.shift_and_take(height);
        for (auto& b : released) {
            auto sent = m_io.process_sync_response(std::move(b.value));
            if (!sent) {
                TESSARIL_ERROR(TARGET, "Failed to forward buffered sync response to consensus: {}", sent.error());
                // The forwarding ends at the first failure, and the function still reports
                // success, because starting the height in the core has already worked.
                break;
            }
        }
        refresh_gauges();
        co_return tessaril::Result<void, std::string>{};
    }

    // Drops the buffered values of the request covering `height`, when that
    // request went to `peer`.
    void purge_request_of(const PeerId& peer, Height height) {
        auto found = m_core.get_request_id_by(height);
        // If a request for heights 11 to 14 went to peer B and peer A is reported for height 12,
        // the peers differ and the buffer is left alone. A height that no request covers ends here
        // as well.
        if (!found || found->second != peer) return;
        const vs::OutboundRequestId& id = found->first;
        std::size_t removed = 0;
        Buffer kept = make_buffer(m_buffer.capacity());
        for (auto& [h, list] : m_buffer.entries())
            for (auto& v : list) {
                if (v.request_id == id)
                    ++removed;
                else
                    (void)kept.push(h, std::move(v));
            }
        if (removed == 0) return;
        m_buffer = std::move(kept);
        TESSARIL_DEBUG(TARGET, "Removed buffered values from invalidated request", log::kv("peer", peer),
                       log::kv("height", vs::height_u64(height)), log::kv("request_id", id.text()),
                       log::kv("removed", removed));
        refresh_gauges();
    }

    rt::Duration m_request_timeout;
    bool m_eager;
    vs::Metrics m_metrics;
    ResponseSize m_response_size;
    // Not owned; effects are performed through it during handle.
    Io<C>& m_io;
    vs::State<C> m_core;
    // Changed in three places: a sent request adds an entry, and a response or an expiry removes
    // it. An id found here is one whose outcome the core has not yet been given.
    std::unordered_map<vs::OutboundRequestId, InflightRequest<C>> m_inflight;
    // Its capacity is set from the config at construction, and replacement queues are made with
    // m_buffer.capacity(), so it stays the same for the Machine's life.
    Buffer m_buffer;
};

}  // namespace qor_rarodadezuva_engine::sync

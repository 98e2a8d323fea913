/*
 * Lets a test push one input at a time through the sync core and compare what comes out with
 * string literals. Core joins a hand-moved clock, a seeded generator, the metrics, the state and a
 * log capture; its run() starts the handler, renders each effect it yields, and resumes it with an
 * answer until none is left. The state and captured logs persist between runs, so a test reads
 * them afterwards through pending() and logs(). The clock is shared by the metrics and the scorer,
 * so advancing it moves both.
 */
#pragma once
// A scripted driver for the value-sync core: a virtual clock, a seeded
// generator, captured logs, and effects rendered as short strings.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tessaril/core_types/testing/test_context.hpp"
#include "tessaril/log.hpp"
#include "tessaril/sync/handle.hpp"

namespace sync_test {

namespace ct = qor_rarodadezuva_core_types;
using namespace qor_rarodadezuva_sync;
using Ctx = ct::testing::TestContext;
using St = State<Ctx>;
using In = Input<Ctx>;
using Fx = Effect<Ctx>;
using Rs = Resume<Ctx>;
using Range = HeightRange<Ctx>;
using S = std::vector<std::string>;
using namespace std::chrono_literals;

// The last byte is n itself, which is how name() gets the number back. The parse result is
// dereferenced unchecked, so these four bytes must stay a form that from_bytes accepts.
inline PeerId peer(std::uint8_t n) {
    const std::uint8_t bytes[] = {0x00, 0x02, 0x70, n};  // identity multihash of "p<n>"
    return *PeerId::from_bytes(tessaril::ByteView(bytes, sizeof bytes));
}
/// "p3" for peer(3).
inline std::string name(const PeerId& p) { return fmt::format("p{}", p.to_bytes().back()); }
/// A field value naming one of the test peers, as "p<n>".
inline std::string short_peer(const std::string& v) {
    // Only peers 0 to 63 are tried; a higher peer, like a value that is no peer at all, comes back
    // unchanged.
    for (int n = 0; n < 64; ++n)
        if (v == peer(static_cast<std::uint8_t>(n)).to_base58()) return fmt::format("p{}", n);
    return v;
}

// An id of 0 means "same as the height": value(5) has id 5, value(5, 9) has id 9. The payload
// keeps only the low byte of the height, so heights 1 and 257 carry the same one.
inline RawDecidedValue<Ctx> value(std::uint64_t h, std::uint64_t id = 0) {
    RawDecidedValue<Ctx> v;
    v.value_bytes = tessaril::proto::SharedBytes(tessaril::Bytes{static_cast<std::uint8_t>(h)});
    v.certificate.height = h;
    v.certificate.round = ct::Round::some(0);
    v.certificate.value_id = ct::testing::TestValueId{id == 0 ? h : id};
    return v;
}
inline std::vector<RawDecidedValue<Ctx>> values(std::uint64_t from, std::uint64_t to) {
    std::vector<RawDecidedValue<Ctx>> out;
    for (auto h = from; h <= to; ++h) out.push_back(value(h));
    return out;
}

inline Status<Ctx> status(std::uint8_t p, std::uint64_t tip, std::uint64_t min = 0) { return {peer(p), tip, min}; }

/// splitmix64: a small deterministic generator.
struct SplitMix {
    std::uint64_t s;
    std::uint64_t operator()() {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
};

// The time sits behind a shared pointer, so callables handed out earlier see later advances, and a
// copy of this struct shares the same time.
struct VirtualClock {
    std::shared_ptr<Nanos> now = std::make_shared<Nanos>(1'000'000'000'000);
    [[nodiscard]] Clock clock() const {
        auto n = now;
        return [n] { return *n; };
    }
    void advance(Nanos d) const { *now += d; }
};

// A kind with no case here renders as "?" instead of failing.
inline std::string text(const Fx& e) {
    using K = Fx::Kind;
    switch (e.kind()) {
    case K::BroadcastStatus: return fmt::format("BroadcastStatus({})", e.get<K::BroadcastStatus>().tip_height);
    case K::SendValueRequest: {
        const auto& x = e.get<K::SendValueRequest>();
        return fmt::format("SendValueRequest({} {})", name(x.peer), range_text(x.request.range));
    }
    case K::SendValueResponse: {
        const auto& x = e.get<K::SendValueResponse>();
        std::string hs;
        for (const auto& v : x.response.values) hs += fmt::format("{}{}", hs.empty() ? "" : ",", v.certificate.height);
        return fmt::format("SendValueResponse({} start={} [{}])", x.request_id.text(), x.response.start_height, hs);
    }
    case K::GetDecidedValues: {
        const auto& x = e.get<K::GetDecidedValues>();
        return fmt::format("GetDecidedValues({} {})", x.request_id.text(), range_text(x.range));
    }
    case K::ValidValueResponse: {
        const auto& x = e.get<K::ValidValueResponse>();
        return fmt::format("ValidValueResponse({} {} start={} n={})", x.request_id.text(), name(x.peer),
                           x.response.start_height, x.response.values.size());
    }
    }
    return "?";
}

/// A core with a scripted actor: every effect is answered by `answer`
/// (by default Continue, and a fresh id for each request).
struct Core {
    explicit Core(Config config = Config{}, std::uint64_t seed = 1)
        : metrics(Metrics::make(10s, clock.clock())),
          state(config, SplitMix{seed},
                scoring::PeerScorer(std::make_unique<scoring::ExponentialMovingAverage>(), clock.clock())) {}

    // Must stay declared before metrics and state: members are initialised in declaration order,
    // and both take a callable from it.
    VirtualClock clock;
    Metrics metrics;
    St state;
    std::shared_ptr<tessaril::log::CaptureSubscriber> capture = std::make_shared<tessaril::log::CaptureSubscriber>();
    // Declared after capture because it is built from it; it is also destroyed first.
    tessaril::log::ScopedSubscriber scoped{capture};
    std::uint64_t next_id = 1;
    // When set, this replaces default_answer for every effect, so a script that handles only some
    // kinds must call default_answer itself for the rest.
    std::function<Rs(const Fx&)> answer;
    CoreResult<Ctx> last;

    Rs default_answer(const Fx& e) {
        if (e.kind() == Fx::Kind::SendValueRequest) return Rs::value_request_id(OutboundRequestId(next_id++));
        return Rs::cont();
    }

    /// Runs one input; returns its effects.
    S run(In input) {
        S out;
        auto run = handle::handle<Ctx>(state, metrics, std::move(input));
        // The first resume only starts the handler; its argument answers no effect.
        const Fx* e = run.resume(Rs::cont());
        while (e) {
            // Rendered before the next resume, which replaces e.
            out.push_back(text(*e));
            Rs r = answer ? answer(*e) : default_answer(*e);
            e = run.resume(std::move(r));
        }
        last = std::move(run).result();
        return out;
    }

    /// "LEVEL message k=v ..." of the lines of `target` (all when empty).
    [[nodiscard]] S logs(std::string_view target = HANDLE_TARGET) const {
        S out;
        for (const auto& r : capture->records()) {
            if (!target.empty() && r.target != target) continue;
            std::string l = std::string(tessaril::log::level_name(r.level)) + " " + r.message;
            // Only field values are shortened to "p<n>"; a peer inside the message text stays in
            // base58.
            for (const auto& f : r.fields) l += " " + f.key + "=" + short_peer(f.value);
            out.push_back(l);
        }
        return out;
    }
    // The whole rendered line must match, fields included, whatever its target.
    [[nodiscard]] bool logged(std::string_view line) const {
        for (const auto& l : logs("")) if (l == line) return true;
        return false;
    }
    /// "id:peer:range" of every pending request, in map order.
    [[nodiscard]] S pending() const {
        S out;
        for (const auto& [id, e] : state.pending_requests)
            out.push_back(id.text() + ":" + name(e.peer_id) + ":" + range_text(e.range));
        return out;
    }
};

}  // namespace sync_test

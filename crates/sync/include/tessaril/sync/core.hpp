/*
 * Defines the vocabulary that a sync run and its driver exchange, along with helpers that turn
 * heights into plain integers and back. A driver wraps an event in Input, performs the Effects
 * that come out and hands back a Resume after each one. If the kind of Resume does not suit the
 * effect, the run ends with an Error that keeps the unsuitable Resume and the text of what was
 * expected. The aliases at the end bind these types to the coroutine type, so that nested steps
 * and the outer run speak the same protocol.
 */
#pragma once
// The value-sync core's exchange with its actor: one Input per event, the
// Effects the core yields, the Resume that answers each, and the one Error
// that ends a run. Effects hold their payload behind one shared immutable
// pointer, so copying an effect out of `const Effect*` costs a reference
// count and no payload copy.
//
//   CoreRun<C> run = handle::handle(state, metrics, std::move(input));
//   const Effect<C>* e = run.resume(Resume<C>::cont());   // starts the body
//   while (e) e = run.resume(perform(*e));
//   Result<void, Error<C>> r = std::move(run).result();

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tessaril/coro/co.hpp"
#include "tessaril/result.hpp"
#include "tessaril/sync/behaviour.hpp"
#include "tessaril/sync/types.hpp"

namespace qor_rarodadezuva_sync {

using PeerId = qor_rarodadezuva_peer::PeerId;

/// A height as a number, for arithmetic and log fields.
template <class H>
[[nodiscard]] constexpr std::uint64_t height_u64(const H& h) noexcept {
    // Integral heights are cast directly; a class type must offer as_u64() here and be
    // constructible from a 64-bit number in height_of.
    if constexpr (std::is_integral_v<H>)
        return static_cast<std::uint64_t>(h);
    else
        return h.as_u64();
}
template <class H>
[[nodiscard]] constexpr H height_of(std::uint64_t v) noexcept {
    // The value must fit H: a cast to a narrower integral type keeps the low bits and reports
    // nothing.
    if constexpr (std::is_integral_v<H>)
        return static_cast<H>(v);
    else
        return H(v);
}

/// "10..=14".
template <class C>
[[nodiscard]] std::string range_text(const HeightRange<C>& r) {
    return fmt::format("{}..={}", height_u64(r.start), height_u64(r.end));
}
/// end - start + 1; 0 for an empty range, the largest value when it wraps.
template <class C>
[[nodiscard]] std::uint64_t requested_count(const HeightRange<C>& r) noexcept {
    const auto a = height_u64(r.start);
    const auto b = height_u64(r.end);
    // An inverted pair stands for an empty range. Returning here also keeps the unsigned
    // subtraction below from wrapping.
    if (b < a) return 0;
    // 10..=14 gives 14 - 10 + 1 = 5. The range 0..=UINT64_MAX wraps to 0, which the next line
    // replaces so that the fullest range is not taken for an empty one.
    const std::uint64_t n = b - a + 1;
    return n == 0 ? UINT64_MAX : n;
}

template <class C>
struct Input {
    using Height = typename C::Height;
    struct SendStatusUpdate {};
    struct StatusIn {
        Status<C> status;
    };
    struct StartedHeight {
        Height height;
        // When true, on_started_height drops the pending requests instead of keeping them.
        bool is_restart;
    };
    struct Decided {
        Height height;
    };
    struct ValueRequestIn {
        InboundRequestId request_id;
        PeerId peer;
        ValueRequest<C> request;
    };
    struct ValueResponseIn {
        OutboundRequestId request_id;
        PeerId peer;
        // An absent response is handled as a failed answer: the peer is scored down and the range
        // goes to another peer.
        std::optional<ValueResponse<C>> response;
    };
    struct GotDecidedValues {
        InboundRequestId request_id;
        HeightRange<C> range;
        std::vector<RawDecidedValue<C>> values;
    };
    struct SyncRequestTimedOut {
        OutboundRequestId request_id;
        PeerId peer;
        // Serves for the log and for finding the recorded send time; the range asked again comes
        // from the pending entry, not from here.
        ValueRequest<C> request;
    };
    struct InvalidValue {
        PeerId peer;
        Height height;
    };
    struct ValueProcessingError {
        PeerId peer;
        Height height;
    };
    using Variant = std::variant<SendStatusUpdate, StatusIn, StartedHeight, Decided, ValueRequestIn, ValueResponseIn,
                                 GotDecidedValues, SyncRequestTimedOut, InvalidValue, ValueProcessingError>;
    Variant value;

    explicit Input(Variant v) : value(std::move(v)) {}
    // Leaving Input itself out keeps this forwarding constructor from competing with the copy and
    // move constructors.
    template <class T>
        requires std::constructible_from<Variant, T&&> && (!std::same_as<std::decay_t<T>, Input>)
    Input(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: every payload is an input
};

namespace effect {
template <class C>
struct BroadcastStatus {
    typename C::Height tip_height;
};
template <class C>
struct SendValueRequest {
    PeerId peer;
    ValueRequest<C> request;
};
template <class C>
struct SendValueResponse {
    InboundRequestId request_id;
    ValueResponse<C> response;
};
template <class C>
struct GetDecidedValues {
    InboundRequestId request_id;
    HeightRange<C> range;
};
// Yielded once the start height, the count and the contiguity of the heights have been checked;
// the certificates themselves are still unverified.
template <class C>
struct ValidValueResponse {
    OutboundRequestId request_id;
    PeerId peer;
    ValueResponse<C> response;
};
}  // namespace effect

template <class C>
class Effect {
public:
    using Variant = std::variant<effect::BroadcastStatus<C>, effect::SendValueRequest<C>, effect::SendValueResponse<C>,
                                 effect::GetDecidedValues<C>, effect::ValidValueResponse<C>>;
    // The enumerators must stay in the order of the alternatives in Variant, because kind() and
    // get() cast between the two without any lookup.
    enum class Kind : std::uint8_t { BroadcastStatus, SendValueRequest, SendValueResponse, GetDecidedValues,
                                     ValidValueResponse };

    template <class T>
        requires std::constructible_from<Variant, T&&>
    explicit Effect(T&& payload) : m_data(std::make_shared<const Variant>(std::forward<T>(payload))) {}

    [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(m_data->index()); }
    [[nodiscard]] const Variant& value() const noexcept { return *m_data; }
    template <Kind K>
    [[nodiscard]] const auto& get() const {
        // Throws std::bad_variant_access when K is not the held alternative, so check kind()
        // first.
        return std::get<static_cast<std::size_t>(K)>(*m_data);
    }
    /// Shares the payload with `other`.
    [[nodiscard]] bool shares_payload(const Effect& other) const noexcept { return m_data == other.m_data; }

private:
    // Set by the constructor, but null in a moved-from Effect, on which kind(), value() and get()
    // must not be called.
    std::shared_ptr<const Variant> m_data;
};

template <class C>
class Resume {
public:
    enum class Kind : std::uint8_t { Continue, ValueRequestId };
    Resume() = default;  ///< Continue
    [[nodiscard]] static Resume cont() { return Resume(Kind::Continue, std::nullopt); }
    // An empty id is a legal answer meaning that the request was not sent; it does not end the run
    // with an error.
    [[nodiscard]] static Resume value_request_id(std::optional<OutboundRequestId> id) {
        return Resume(Kind::ValueRequestId, std::move(id));
    }
    [[nodiscard]] Kind kind() const noexcept { return m_kind; }
    [[nodiscard]] const std::optional<OutboundRequestId>& request_id() const noexcept { return m_id; }
    /// "Continue(PhantomData)", "ValueRequestId(Some(OutboundRequestId(\"3\")))", "ValueRequestId(None)".
    [[nodiscard]] std::string debug() const {
        if (m_kind == Kind::Continue) return "Continue(PhantomData)";
        return "ValueRequestId(" + (m_id ? "Some(" + m_id->debug() + ")" : std::string("None")) + ")";
    }
    friend bool operator==(const Resume&, const Resume&) = default;

private:
    // Private so that the factories keep kind and id consistent: a Continue never carries an id.
    Resume(Kind k, std::optional<OutboundRequestId> id) : m_kind(k), m_id(std::move(id)) {}
    Kind m_kind = Kind::Continue;
    std::optional<OutboundRequestId> m_id;
};

// These texts are copied as they stand into Error::expected and so appear in its messages.
inline constexpr const char* EXPECT_CONTINUE = "Resume::Continue(_)";
inline constexpr const char* EXPECT_VALUE_REQUEST_ID = "Resume::ValueRequestId(id)";

template <class C>
struct Error {
    enum class Kind : std::uint8_t { UnexpectedResume };
    Kind kind = Kind::UnexpectedResume;
    Resume<C> resume;
    std::string expected;

    /// "Unexpected resume: Continue(PhantomData), expected one of: Resume::ValueRequestId(id)"
    [[nodiscard]] std::string message() const {
        return "Unexpected resume: " + resume.debug() + ", expected one of: " + expected;
    }
    /// "UnexpectedResume(Continue(PhantomData), \"Resume::ValueRequestId(id)\")"
    [[nodiscard]] std::string debug() const { return "UnexpectedResume(" + resume.debug() + ", \"" + expected + "\")"; }
    friend bool operator==(const Error&, const Error&) = default;
};

template <class C>
using CoreResult = tessaril::Result<void, Error<C>>;
template <class C>
using CoreRun = tessaril::coro::Co<Effect<C>, Resume<C>, CoreResult<C>>;
template <class C, class T>
using CoreStep = typename CoreRun<C>::template Step<T>;

}  // namespace qor_rarodadezuva_sync

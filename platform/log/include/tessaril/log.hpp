#pragma once
// Structured logging: events with a level, a target (the module path, e.g.
// "tessaril_consensus::chain"), a message and ordered key/value fields, inside
// spans that carry their own fields.
//
//   TESSARIL_INFO("tessaril", "produced block #{} ({} txs)", number, txs.size());
//   TESSARIL_INFO("tessaril_consensus::chain", "Imported block", log::kv("height", h), log::kv("hash", x));
//   auto span = TESSARIL_INFO_SPAN("tessaril_consensus::core", "height", log::kv("height", h));
//   auto entered = span.enter();   // events on this thread now carry the span
//
// Arguments that are not kv() fields fill the message's "{}" placeholders in
// order (fmt syntax); kv() arguments become fields, in the order written. A
// disabled event costs one branch: its arguments are not evaluated.
//
// Filter (environment variable TESSARIL_LOG): comma-separated directives,
//   level            default for every target: error, warn, info, debug, trace or off
//   target=level     events whose target starts with `target`
//   target           the same at trace
// The directive with the longest matching target wins; targets no directive
// names take the bare level, and are off when no bare level is given. Level
// names are case-insensitive, blanks around directives are ignored. When the
// variable is unset, empty, not UTF-8, or any directive is malformed, the
// filter is "info". Lines carry colours unless NO_COLOR is set and non-empty.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tessaril/result.hpp"

namespace tessaril::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
/// A threshold: events at this level or more severe pass. Off lets nothing through.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
[[nodiscard]] std::string_view level_name(Level level) noexcept;
/// error, warn, info, debug, trace or off, in any case.
[[nodiscard]] std::optional<LevelFilter> parse_level(std::string_view text) noexcept;

/// One key/value pair of an event or span, the value in its display form.
struct Field {
    std::string key;
    std::string value;
    friend bool operator==(const Field&, const Field&) = default;
};

/// A field argument; see kv().
template <class T>
struct Kv {
    std::string_view key;
    const T& value;
};
/// A field whose value is formatted with fmt's "{}" (give your types a
/// fmt::formatter). Holds a reference: use it inside the logging call only.
template <class T>
[[nodiscard]] Kv<T> kv(std::string_view key, const T& value) noexcept {
    return {key, value};
}

struct FilterError {
    enum class Kind : std::uint8_t { InvalidDirective };
    Kind kind = Kind::InvalidDirective;
    std::string directive;
    /// "invalid filter directive `{directive}`"
    [[nodiscard]] std::string message() const;
    friend bool operator==(const FilterError&, const FilterError&) = default;
};

/// Which events pass, by level and target (see the file comment). A plain value.
class Filter {
public:
    /// The "info" filter.
    Filter() = default;
    [[nodiscard]] static Result<Filter, FilterError> parse(std::string_view directives);
    /// The filter named by environment variable `variable`, or "info" when it
    /// is unset, empty, not UTF-8 or malformed. Unusable values are not reported.
    [[nodiscard]] static Filter from_env(const char* variable = "TESSARIL_LOG");
    /// Everything passes (for capturing in tests).
    [[nodiscard]] static Filter all();

    [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept;
    /// The most verbose level any directive lets through.
    [[nodiscard]] LevelFilter max_level() const noexcept { return m_max; }

private:
    LevelFilter m_default = LevelFilter::Info;
    std::vector<std::pair<std::string, LevelFilter>> m_targets;  // longest target first
    LevelFilter m_max = LevelFilter::Info;
};

/// What a span records. Shared, immutable once made.
struct SpanData {
    Level level = Level::Info;
    std::string target;
    std::string name;
    std::vector<Field> fields;
    std::shared_ptr<const SpanData> parent;
};

/// A handle to a span, or none (a disabled span). Cheap to copy; copies name
/// the same span, so async code carries it by value into its continuation or
/// another thread and enters it there.
class Span {
public:
    /// No span: entering it changes nothing.
    Span() = default;
    /// A span whose parent is the current span of this thread (if any).
    [[nodiscard]] static Span make(Level level, std::string_view target, std::string_view name,
                                   std::vector<Field> fields);
    /// A span with an explicit parent (none for a root).
    [[nodiscard]] static Span make_child(const Span& parent, Level level, std::string_view target,
                                         std::string_view name, std::vector<Field> fields);

    [[nodiscard]] bool is_none() const noexcept { return m_data == nullptr; }
    [[nodiscard]] const SpanData* data() const noexcept { return m_data.get(); }
    friend bool operator==(const Span& a, const Span& b) noexcept { return a.m_data == b.m_data; }

    /// While alive, this span is the current span of the thread that made it:
    /// events carry it and new spans take it as parent. Must end on the same
    /// thread, so hold it between suspension points only and enter again after
    /// each resume. Checked: ending it on another thread halts.
    class [[nodiscard]] Entered {
    public:
        explicit Entered(const Span& span);
        ~Entered();
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;

    private:
        bool m_pushed = false;
        std::thread::id m_thread;
    };
    [[nodiscard]] Entered enter() const { return Entered(*this); }
    /// Runs `fn` with the span entered.
    template <class F>
    decltype(auto) in_scope(F&& fn) const {
        Entered e(*this);
        return std::forward<F>(fn)();
    }

private:
    friend Span current_span();
    explicit Span(std::shared_ptr<const SpanData> data) : m_data(std::move(data)) {}
    std::shared_ptr<const SpanData> m_data;
};

/// The innermost entered span of this thread, or none. Hand it to a plain
/// thread and enter it there to make it the parent of that thread's spans.
[[nodiscard]] Span current_span();

/// One event as subscribers see it; valid during the on_event call only.
struct Event {
    Level level = Level::Info;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
    /// The current span when the event happened (its parents follow
    /// SpanData::parent), or null.
    const SpanData* span = nullptr;
    std::chrono::system_clock::time_point time;
};

/// Receives the events its filter passes. on_event may be called from any
/// thread at once; implementations synchronise themselves.
class Subscriber {
public:
    explicit Subscriber(Filter filter) : m_filter(std::move(filter)) {}
    virtual ~Subscriber() = default;
    virtual void on_event(const Event& event) = 0;

    [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept {
        return m_filter.enabled(level, target);
    }
    [[nodiscard]] LevelFilter max_level() const noexcept { return m_filter.max_level(); }
    [[nodiscard]] const Filter& filter() const noexcept { return m_filter; }

private:
    Filter m_filter;
};

struct FormatOptions {
    bool ansi = false;      ///< terminal colour sequences
    bool with_time = true;  ///< leading RFC 3339 UTC time with microseconds
};

/// One human-readable line without the line feed:
///   2024-05-01T12:00:00.123456Z  INFO outer{a=1}:inner: tessaril::x: message k=v k2=v2
/// The level is right-aligned in five columns; spans run from the outermost
/// inward, each with its fields in braces when it has any.
[[nodiscard]] std::string format_line(const Event& event, const FormatOptions& options);

/// Writes each event as format_line() and a line feed to standard output,
/// lines from several threads never interleaved.
[[nodiscard]] std::shared_ptr<Subscriber> make_stdout_subscriber(Filter filter, FormatOptions options);

/// Keeps every event it passes, for tests to assert exact texts and fields.
class CaptureSubscriber final : public Subscriber {
public:
    struct Record {
        Level level = Level::Info;
        std::string target;
        std::string message;
        std::vector<Field> fields;
        std::vector<std::string> spans;  ///< span names, outermost first
        std::string line;                ///< format_line without time or colour
        friend bool operator==(const Record&, const Record&) = default;
    };
    explicit CaptureSubscriber(Filter filter = Filter::all()) : Subscriber(std::move(filter)) {}
    void on_event(const Event& event) override;
    [[nodiscard]] std::vector<Record> records() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<Record> m_records;
};

struct LogError {
    enum class Kind : std::uint8_t { AlreadyInstalled };
    Kind kind = Kind::AlreadyInstalled;
    /// "a global log subscriber is already installed"
    [[nodiscard]] std::string message() const;
    friend bool operator==(const LogError&, const LogError&) = default;
};

/// Installs the process-wide subscriber; only the first call succeeds. It
/// stays installed until the process ends.
[[nodiscard]] Result<void, LogError> set_global_subscriber(std::shared_ptr<Subscriber> subscriber);

/// The process entry's set-up: the filter of TESSARIL_LOG, colours unless
/// NO_COLOR is non-empty, lines to standard output; installed as the global
/// subscriber. Also sends what libraries log through spdlog's default logger
/// to the same subscriber (target: the spdlog logger's name, or "spdlog"),
/// capped at the filter's most verbose level.
[[nodiscard]] Result<void, LogError> init();

/// Makes `subscriber` this thread's subscriber for the guard's lifetime, in
/// place of the global one (tests). Guards nest; each must end on its thread.
class [[nodiscard]] ScopedSubscriber {
public:
    explicit ScopedSubscriber(std::shared_ptr<Subscriber> subscriber);
    ~ScopedSubscriber();
    ScopedSubscriber(const ScopedSubscriber&) = delete;
    ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

private:
    std::shared_ptr<Subscriber> m_subscriber;
    Subscriber* m_previous;
};

namespace detail {

inline std::atomic<Subscriber*> g_global{nullptr};
inline thread_local Subscriber* t_scoped = nullptr;

[[nodiscard]] inline Subscriber* current_subscriber() noexcept {
    Subscriber* s = t_scoped;
    return s != nullptr ? s : g_global.load(std::memory_order_acquire);
}

void dispatch(Subscriber& subscriber, Level level, std::string_view target, std::string_view message,
              std::span<const Field> fields);

template <class T>
struct IsKv : std::false_type {};
template <class T>
struct IsKv<Kv<T>> : std::true_type {};

template <class T>
auto format_arg(const T& arg) {
    if constexpr (IsKv<T>::value) {
        return std::tuple<>();
    } else {
        return std::tuple<const T&>(arg);
    }
}

std::string format_message(std::string_view format, fmt::format_args args) noexcept;

template <class... Args>
std::vector<Field> fields_of(const Args&... args) {
    std::vector<Field> out;
    out.reserve((0 + ... + (IsKv<Args>::value ? 1 : 0)));
    (
        [&] {
            if constexpr (IsKv<Args>::value) out.push_back(Field{std::string(args.key), fmt::format("{}", args.value)});
        }(),
        ...);
    return out;
}

template <class... Args>
void emit(Level level, std::string_view target, std::string_view format, const Args&... args) {
    Subscriber* s = current_subscriber();
    if (s == nullptr) return;
    constexpr std::size_t FIELDS = (0 + ... + (IsKv<Args>::value ? 1 : 0));
    std::vector<Field> fields;
    if constexpr (FIELDS > 0) fields = fields_of(args...);
    std::string message;
    if constexpr (sizeof...(Args) == FIELDS) {
        message = std::string(format);  // no placeholders to fill: braces are literal
    } else {
        auto values = std::tuple_cat(format_arg(args)...);
        message = std::apply(
            [&](const auto&... v) { return format_message(format, fmt::make_format_args(v...)); }, values);
    }
    dispatch(*s, level, target, message, fields);
}

template <class... Args>
Span make_span(Level level, std::string_view target, std::string_view name, const Args&... fields) {
    return Span::make(level, target, name, fields_of(fields...));
}

}  // namespace detail

/// True when the current subscriber lets an event of `level` at `target` through.
[[nodiscard]] inline bool enabled(Level level, std::string_view target) noexcept {
    const Subscriber* s = detail::current_subscriber();
    if (s == nullptr || static_cast<std::uint8_t>(level) > static_cast<std::uint8_t>(s->max_level())) return false;
    return s->enabled(level, target);
}

}  // namespace tessaril::log

/// An event; see the file comment. `target` must be a string that outlives the call.
#define TESSARIL_EVENT(level, target, ...)                                        \
    do {                                                                          \
        if (::tessaril::log::enabled((level), (target))) [[unlikely]]             \
            ::tessaril::log::detail::emit((level), (target), __VA_ARGS__);        \
    } while (false)
#define TESSARIL_ERROR(target, ...) TESSARIL_EVENT(::tessaril::log::Level::Error, target, __VA_ARGS__)
#define TESSARIL_WARN(target, ...) TESSARIL_EVENT(::tessaril::log::Level::Warn, target, __VA_ARGS__)
#define TESSARIL_INFO(target, ...) TESSARIL_EVENT(::tessaril::log::Level::Info, target, __VA_ARGS__)
#define TESSARIL_DEBUG(target, ...) TESSARIL_EVENT(::tessaril::log::Level::Debug, target, __VA_ARGS__)
#define TESSARIL_TRACE(target, ...) TESSARIL_EVENT(::tessaril::log::Level::Trace, target, __VA_ARGS__)

/// A span (a log::Span), or none when the filter refuses it; the field
/// arguments (kv()) are evaluated only when it is enabled.
#define TESSARIL_SPAN(level, target, name, ...)                                              \
    (::tessaril::log::enabled((level), (target))                                             \
         ? ::tessaril::log::detail::make_span((level), (target), (name) __VA_OPT__(, ) __VA_ARGS__) \
         : ::tessaril::log::Span())
#define TESSARIL_ERROR_SPAN(target, name, ...) TESSARIL_SPAN(::tessaril::log::Level::Error, target, name __VA_OPT__(, ) __VA_ARGS__)
#define TESSARIL_WARN_SPAN(target, name, ...) TESSARIL_SPAN(::tessaril::log::Level::Warn, target, name __VA_OPT__(, ) __VA_ARGS__)
#define TESSARIL_INFO_SPAN(target, name, ...) TESSARIL_SPAN(::tessaril::log::Level::Info, target, name __VA_OPT__(, ) __VA_ARGS__)
#define TESSARIL_DEBUG_SPAN(target, name, ...) TESSARIL_SPAN(::tessaril::log::Level::Debug, target, name __VA_OPT__(, ) __VA_ARGS__)
#define TESSARIL_TRACE_SPAN(target, name, ...) TESSARIL_SPAN(::tessaril::log::Level::Trace, target, name __VA_OPT__(, ) __VA_ARGS__)

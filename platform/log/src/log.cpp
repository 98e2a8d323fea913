/*
 * Filters log events, attaches the surrounding spans and hands the result to a subscriber that
 * prints or stores it. An enabled logging call ends in dispatch(), which adds the time and the
 * innermost span from a per-thread stack, then calls the subscriber that was chosen for the
 * thread. Span::Entered guards push and pop that stack, so they have to end in reverse order on
 * the thread that made them. init() builds the standard output subscriber from the environment,
 * and once it is installed points spdlog's default logger at a sink that feeds the same path.
 */
#include "tessaril/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "tessaril/check.hpp"

namespace tessaril::log {

namespace {

// The spans entered on this thread, innermost last.
thread_local std::vector<std::shared_ptr<const SpanData>> t_stack;

// Owner of the global subscriber; never released, so a thread that logs
// while the process exits still finds it alive.
std::shared_ptr<Subscriber>* g_owner = nullptr;

// Accepts only ASCII letters, digits and the four marks listed, so "my target" is refused for its
// blank, and any byte outside ASCII is refused too.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == ':' || c == '-' || c == '.';
    });
}

// Strips blanks and tabs only, and returns a view into the caller's text. Text made only of blanks
// becomes empty, which Filter::parse skips as no directive.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

constexpr const char* RESET = "\x1b[0m";
constexpr const char* DIM = "\x1b[2m";
constexpr const char* BOLD = "\x1b[1m";
constexpr const char* ITALIC = "\x1b[3m";

const char* level_colour(Level l) {
    switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    }
    // Reached only by a value outside the enum; the text then stays uncoloured.
    return "";
}

// Puts a blank between fields but none before the first, so the caller adds its own separator
// where it needs one.
void append_fields(std::string& out, std::span<const Field> fields, bool ansi) {
    bool first = true;
    for (const auto& f : fields) {
        if (!first) out += ' ';
        first = false;
        if (ansi) {
            out += ITALIC;
            out += f.key;
            out += RESET;
            out += DIM;
            out += '=';
            out += RESET;
        } else {
            out += f.key;
            out += '=';
        }
        out += f.value;
    }
}

void append_time(std::string& out, std::chrono::system_clock::time_point t) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    long frac = static_cast<long>(us % 1000000);
    // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1
    // microsecond, secs is 0 and frac is -1; the correction gives -1 and 999999, printed as
    // 1969-12-31T23:59:59.999999Z.
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

class StdoutSubscriber final : public Subscriber {
public:
    // The logger is this object's own and not spdlog's default one. init() makes the default
    // logger feed this subscriber, so writing through it would send each line round again.
    StdoutSubscriber(Filter filter, FormatOptions options)
        : Subscriber(std::move(filter)),
          m_options(options),
          m_logger(std::make_shared<spdlog::logger>("tessaril", std::make_shared<spdlog::sinks::stdout_sink_mt>())) {
        // Prints the text alone, because format_line() has already put in the time and level.
        m_logger->set_pattern("%v");
        m_logger->set_level(spdlog::level::trace);
        // Every line is at or above trace, so each one is flushed as soon as it is written.
        m_logger->flush_on(spdlog::level::trace);
    }
    void on_event(const Event& event) override {
        const std::string line = format_line(event, m_options);
        // The line is passed as plain text and not as a format string, so braces in a message or
        // in span fields stay as they are. The info level here is arbitrary: the pattern does not
        // show it, and the event's own level is already in the line.
        m_logger->log(spdlog::level::info, std::string_view(line));
    }

private:
    FormatOptions m_options;
    std::shared_ptr<spdlog::logger> m_logger;
};

// Receives what libraries log through spdlog's default logger and passes it
// to our subscriber as events without fields.
class BridgeSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    // The base class uses a null mutex, so this can run on several threads at once. That works
    // because the sink keeps no state and subscribers do their own locking.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::optional<Level> level;
        switch (msg.level) {
        case spdlog::level::critical:
        // There is no level above Error here, so critical messages are reported as errors.
        case spdlog::level::err: level = Level::Error; break;
        case spdlog::level::warn: level = Level::Warn; break;
        case spdlog::level::info: level = Level::Info; break;
        case spdlog::level::debug: level = Level::Debug; break;
        case spdlog::level::trace: level = Level::Trace; break;
        default: break;
        }
        if (!level) return;
        const std::string_view target =
            msg.logger_name.size() == 0 ? std::string_view("spdlog")
                                        : std::string_view(msg.logger_name.data(), msg.logger_name.size());
        // The logger's own level is only the filter's most verbose one, so the decision per target
        // is made here. With "info,net=debug" the cap is debug; a debug message with target
        // "spdlog" gets this far and is dropped by the bare info level.
        if (!enabled(*level, target)) return;
        if (Subscriber* s = detail::current_subscriber())
            detail::dispatch(*s, *level, target, std::string_view(msg.payload.data(), msg.payload.size()), {});
    }
    // Nothing is buffered here; the standard output subscriber flushes each line itself.
    void flush_() override {}
};

// The two scales run in opposite directions: spdlog numbers trace lowest, LevelFilter numbers it
// highest. A cast would therefore give wrong levels.
spdlog::level::level_enum spdlog_cap(LevelFilter f) {
    switch (f) {
    case LevelFilter::Off: return spdlog::level::off;
    case LevelFilter::Error: return spdlog::level::err;
    case LevelFilter::Warn: return spdlog::level::warn;
    case LevelFilter::Info: return spdlog::level::info;
    case LevelFilter::Debug: return spdlog::level::debug;
    case LevelFilter::Trace: return spdlog::level::trace;
    }
    return spdlog::level::info;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
    switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    }
    return "?";
}

// Does not trim, so " info" gives no level; Filter::parse trims before it calls.
std::optional<LevelFilter> parse_level(std::string_view text) noexcept {
    struct Name {
        std::string_view name;
        LevelFilter level;
    };
    static constexpr Name NAMES[] = {{"off", LevelFilter::Off},     {"error", LevelFilter::Error},
                                     {"warn", LevelFilter::Warn},   {"info", LevelFilter::Info},
                                     {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace}};
    for (const auto& n : NAMES) {
        // Equal lengths are also what keeps n.name[i] in range in the loop below.
        if (n.name.size() != text.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < text.size() && same; ++i) {
            char c = text[i];
            // Folds ASCII capitals by hand, so the result does not depend on the locale.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == n.name[i];
        }
        if (same) return n.level;
    }
    return std::nullopt;
}

std::string FilterError::message() const { return "invalid filter directive `" + directive + "`"; }

// Takes the directives from left to right and stops at the first bad one, returning the error and
// no partial filter.
Result<Filter, FilterError> Filter::parse(std::string_view directives) {
    Filter f;
    // A parsed filter starts from off, unlike a default-made one, so "tessaril=debug" alone
    // silences targets that do not start with "tessaril".
    f.m_default = LevelFilter::Off;
    bool any = false;
    std::size_t start = 0;
    // With <=, empty text and the piece after a trailing comma still get one pass. The loop ends
    // because start becomes one more than the size after the last piece.
    while (start <= directives.size()) {
        std::size_t comma = directives.find(',', start);
        if (comma == std::string_view::npos) comma = directives.size();
        const std::string_view item = trim(directives.substr(start, comma - start));
        start = comma + 1;
        if (item.empty()) continue;
        const FilterError bad{FilterError::Kind::InvalidDirective, std::string(item)};
        std::string_view target;
        LevelFilter level = LevelFilter::Trace;
        if (const auto eq = item.find('='); eq == std::string_view::npos) {
            // A bare word is tried as a level first, so "debug" sets the default; a target of that
            // name has to be written "debug=trace".
            if (const auto l = parse_level(item)) {
                f.m_default = *l;
                any = true;
                continue;
            }
            target = item;
        } else {
            target = trim(item.substr(0, eq));
            // Everything after the first '=' must be a level, so "a=" and "a=b=info" are both
            // refused.
            const auto l = parse_level(trim(item.substr(eq + 1)));
            if (!l) return bad;
            level = *l;
        }
        // Also catches an empty target, as in "=info".
        if (!valid_target(target)) return bad;
        any = true;
        auto it = std::find_if(f.m_targets.begin(), f.m_targets.end(),
                               [&](const auto& d) { return d.first == target; });
        if (it != f.m_targets.end()) it->second = level;  // a later directive for the same target wins
        else f.m_targets.emplace_back(std::string(target), level);
    }
    // Text without a single directive, such as ",", is an error that quotes the whole input.
    if (!any) return FilterError{FilterError::Kind::InvalidDirective, std::string(directives)};
    // Longest first lets enabled() stop at its first match. Order among equal lengths does not
    // matter, because two different targets of one length cannot both be prefixes of the same
    // text.
    std::stable_sort(f.m_targets.begin(), f.m_targets.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    // For "warn,net=debug" this gives debug. The free enabled() function rejects by this value
    // before it looks at targets, so a value too low would hide events that a directive lets
    // through.
    f.m_max = f.m_default;
    for (const auto& d : f.m_targets) f.m_max = std::max(f.m_max, d.second);
    return f;
}

Filter Filter::from_env(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr) return Filter();
    // Only ASCII can form a directive, so a value that is not UTF-8 is
    // refused by the parse as any other malformed one.
    auto parsed = parse(value);
    // An empty variable ends up here as well: parse() finds no directive in it and fails, which
    // gives the info filter.
    return parsed ? std::move(parsed).value() : Filter();
}

Filter Filter::all() {
    Filter f;
    f.m_default = LevelFilter::Trace;
    // Needed along with the default level, since events are compared with the maximum first and it
    // would otherwise stay at info.
    f.m_max = LevelFilter::Trace;
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    const auto l = static_cast<std::uint8_t>(level);
    // The match is on plain leading text, not on whole path parts, so "tessaril" also covers
    // "tessaril_consensus::chain". A lower number is more severe: Warn (2) passes an Info (3)
    // threshold, Debug (4) does not.
    for (const auto& [t, filter] : m_targets)
        if (target.starts_with(t)) return l <= static_cast<std::uint8_t>(filter);
    return l <= static_cast<std::uint8_t>(m_default);
}

Span Span::make(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
    // The parent is whatever span is current when this one is made, not when it is entered later.
    return make_child(current_span(), level, target, name, std::move(fields));
}

Span Span::make_child(const Span& parent, Level level, std::string_view target, std::string_view name,
                      std::vector<Field> fields) {
    auto data = std::make_shared<SpanData>();
    data->level = level;
    data->target = std::string(target);
    data->name = std::string(name);
    data->fields = std::move(fields);
    // Sharing the parent keeps the whole chain of ancestors alive as long as a descendant exists.
    // A parent that is none leaves this null and makes a root.
    data->parent = parent.m_data;
    return Span(std::move(data));
}

Span::Entered::Entered(const Span& span) {
    if (span.is_none()) return;
    // The stack holds its own reference, so the span stays valid even if the handle it was entered
    // through goes away first.
    t_stack.push_back(span.m_data);
    m_pushed = true;
    m_thread = std::this_thread::get_id();
}

Span::Entered::~Entered() {
    if (!m_pushed) return;
    // A guard carried across a suspension would leave its span current on a
    // thread that has moved on to other work; that is a bug in the caller.
    TESSARIL_CHECK(m_thread == std::this_thread::get_id());
    TESSARIL_CHECK(!t_stack.empty());
    // Takes off the top entry without comparing it with the span that was entered, so guards on
    // one thread must end in the reverse of the order they began.
    t_stack.pop_back();
}

Span current_span() {
    if (t_stack.empty()) return Span();
    return Span(t_stack.back());
}

std::string format_line(const Event& event, const FormatOptions& options) {
    std::string out;
    const bool ansi = options.ansi;
    if (options.with_time) {
        if (ansi) out += DIM;
        append_time(out, event.time);
        if (ansi) out += RESET;
        out += ' ';
    }
    if (ansi) out += level_colour(event.level);
    // The colour codes are added around the padded text, not inside it, so the five columns count
    // only the visible letters.
    fmt::format_to(std::back_inserter(out), "{:>5}", level_name(event.level));
    if (ansi) out += RESET;
    out += ' ';
    std::vector<const SpanData*> chain;
    for (const SpanData* s = event.span; s != nullptr; s = s->parent.get()) chain.push_back(s);
    // The links run from the innermost span outward, so the collected chain is walked backwards to
    // print the outermost first.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (ansi) out += BOLD;
        out += (*it)->name;
        if (!(*it)->fields.empty()) {
            out += '{';
            if (ansi) out += RESET;
            append_fields(out, (*it)->fields, ansi);
            // The reset before the fields, and those within them, also switched bold off, so it is
            // set again for the closing brace.
            if (ansi) out += BOLD;
            out += '}';
        }
        if (ansi) out += RESET;
        out += ':';
    }
    // Without spans this blank is left out, so the target follows the level after a single one.
    if (!chain.empty()) out += ' ';
    if (ansi) out += DIM;
    out += event.target;
    out += ':';
    if (ansi) out += RESET;
    out += ' ';
    out += event.message;
    if (!event.fields.empty()) {
        out += ' ';
        append_fields(out, event.fields, ansi);
    }
    return out;
}

std::shared_ptr<Subscriber> make_stdout_subscriber(Filter filter, FormatOptions options) {
    return std::make_shared<StdoutSubscriber>(std::move(filter), options);
}

void CaptureSubscriber::on_event(const Event& event) {
    Record r;
    r.level = event.level;
    r.target = std::string(event.target);
    r.message = std::string(event.message);
    // The event's views are valid only during this call, so the record takes copies.
    r.fields.assign(event.fields.begin(), event.fields.end());
    for (const SpanData* s = event.span; s != nullptr; s = s->parent.get()) r.spans.insert(r.spans.begin(), s->name);
    r.line = format_line(event, FormatOptions{.ansi = false, .with_time = false});
    // Locked only for the append; copying and formatting happen before, so threads do not wait for
    // each other's formatting.
    std::lock_guard lock(m_mutex);
    m_records.push_back(std::move(r));
}

std::vector<CaptureSubscriber::Record> CaptureSubscriber::records() const {
    std::lock_guard lock(m_mutex);
    // Returns a copy made under the lock, which later events and clear() do not affect.
    return m_records;
}

void CaptureSubscriber::clear() {
    std::lock_guard lock(m_mutex);
    m_records.clear();
}

std::string LogError::message() const { return "a global log subscriber is already installed"; }

Result<void, LogError> set_global_subscriber(std::shared_ptr<Subscriber> subscriber) {
    TESSARIL_CHECK(subscriber != nullptr);
    static std::mutex install;
    std::lock_guard lock(install);
    // A later caller gets the error, and the subscriber it passed in is not installed.
    if (g_owner != nullptr) return LogError{};
    g_owner = new std::shared_ptr<Subscriber>(std::move(subscriber));
    // The release store pairs with the acquire load in current_subscriber(): a thread that sees
    // the pointer also sees the fully built subscriber.
    detail::g_global.store(g_owner->get(), std::memory_order_release);
    return {};
}

Result<void, LogError> init() {
    const char* no_color = std::getenv("NO_COLOR");
    const bool ansi = no_color == nullptr || *no_color == '\0';
    Filter filter = Filter::from_env("TESSARIL_LOG");
    // Read before the filter is moved into the subscriber below.
    const LevelFilter cap = filter.max_level();
    // Returns early if a subscriber is already installed, so a second init() leaves spdlog's
    // default logger as it is.
    TESSARIL_TRY(set_global_subscriber(make_stdout_subscriber(std::move(filter), FormatOptions{.ansi = ansi})));
    auto bridge = std::make_shared<spdlog::logger>("", std::make_shared<BridgeSink>());
    bridge->set_level(spdlog_cap(cap));
    spdlog::set_default_logger(std::move(bridge));
    return {};
}

ScopedSubscriber::ScopedSubscriber(std::shared_ptr<Subscriber> subscriber)
    : m_subscriber(std::move(subscriber)), m_previous(detail::t_scoped) {
    detail::t_scoped = m_subscriber.get();
}

// The body runs before the members are destroyed, so the thread stops pointing at this subscriber
// before its reference is released.
ScopedSubscriber::~ScopedSubscriber() { detail::t_scoped = m_previous; }

namespace detail {

std::string format_message(std::string_view format, fmt::format_args args) noexcept {
    try {
        // Throws when a placeholder has no argument or a brace is unmatched; "height {} {}" with
        // one value comes back unformatted.
        return fmt::vformat(format, args);
    } catch (...) {
        // A placeholder the arguments do not fill: show the text as written
        // rather than lose the event or throw out of a logging call.
        try {
            return std::string(format);
        } catch (...) {
            // Reached when even copying the text fails, for example for lack of memory; an
            // exception leaving a noexcept function would end the process.
            return {};
        }
    }
}

// Does no filtering of its own: callers check enabled() first. The event only borrows the texts,
// the fields and the span, so a subscriber that keeps any of them has to copy.
void dispatch(Subscriber& subscriber, Level level, std::string_view target, std::string_view message,
              std::span<const Field> fields) {
    Event e;
    e.level = level;
    e.target = target;
    e.message = message;
    e.fields = fields;
    e.span = t_stack.empty() ? nullptr : t_stack.back().get();
    e.time = std::chrono::system_clock::now();
    try {
        subscriber.on_event(e);
    } catch (...) {
        // Logging never fails its caller; a subscriber that cannot write
        // (full disk, closed pipe) loses the line.
    }
}

}  // namespace detail

}  // namespace tessaril::log

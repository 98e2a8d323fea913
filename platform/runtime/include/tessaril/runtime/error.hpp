#pragma once
// Errors of the runtime's channels and tasks.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tessaril::runtime {

/// A receive that yielded no value.
struct RecvError {
    enum class Kind : std::uint8_t {
        Closed,  ///< every sender is gone (or the channel was closed) and nothing is left
        Empty,   ///< a try-receive found nothing yet
        Lagged,  ///< broadcast only: `missed` messages were overwritten before this receiver read them
    };
    Kind kind = Kind::Closed;
    std::uint64_t missed = 0;

    /// "channel closed", "channel empty", "channel lagged by {missed}".
    [[nodiscard]] std::string message() const {
        switch (kind) {
        case Kind::Closed: return "channel closed";
        case Kind::Empty: return "channel empty";
        case Kind::Lagged: return "channel lagged by " + std::to_string(missed);
        }
        return "channel closed";
    }
    friend bool operator==(const RecvError&, const RecvError&) = default;
};

/// A send that did not deliver; the value comes back to the caller.
template <class T>
struct SendError {
    enum class Kind : std::uint8_t {
        Closed,  ///< the receiving side is gone or closed
        Full,    ///< a try-send found no room
    };
    Kind kind = Kind::Closed;
    /// The value that was not delivered; always set by the channels (held in
    /// an optional only so that an error of a type without a default
    /// constructor can sit in a Result<void, SendError<T>>).
    std::optional<T> value;

    /// "channel closed" or "channel full".
    [[nodiscard]] std::string message() const { return kind == Kind::Full ? "channel full" : "channel closed"; }
};

/// How a task or blocking job ended without producing its value.
struct JoinError {
    enum class Kind : std::uint8_t {
        Cancelled,  ///< aborted (or the runtime shut down) before it finished
        Panicked,   ///< an exception escaped it; `panic` holds its text
    };
    Kind kind = Kind::Cancelled;
    std::string panic;

    [[nodiscard]] bool is_cancelled() const noexcept { return kind == Kind::Cancelled; }
    [[nodiscard]] bool is_panic() const noexcept { return kind == Kind::Panicked; }
    /// "task was cancelled" or "task panicked: {panic}".
    [[nodiscard]] std::string message() const {
        return kind == Kind::Cancelled ? std::string("task was cancelled") : "task panicked: " + panic;
    }
    friend bool operator==(const JoinError&, const JoinError&) = default;
};

/// Failures of the runtime's own services.
struct RuntimeError {
    enum class Kind : std::uint8_t {
        Signal,        ///< the interrupt handler could not be installed or awaited
        RandomSource,  ///< the OS random source failed
    };
    Kind kind = Kind::Signal;
    std::string detail;

    /// "signal handler: {detail}" or "OS random source: {detail}".
    [[nodiscard]] std::string message() const {
        return (kind == Kind::Signal ? "signal handler: " : "OS random source: ") + detail;
    }
    friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

}  // namespace tessaril::runtime

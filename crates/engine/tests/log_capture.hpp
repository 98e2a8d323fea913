#pragma once
// One capturing subscriber for the whole test process: the writer thread and
// the runtime's threads log too, which a thread-scoped subscriber would miss.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessaril/log.hpp"

namespace engine_test {

inline tessaril::log::CaptureSubscriber& log_capture() {
    static const std::shared_ptr<tessaril::log::CaptureSubscriber> capture = [] {
        auto c = std::make_shared<tessaril::log::CaptureSubscriber>();
        (void)tessaril::log::set_global_subscriber(c);
        return c;
    }();
    return *capture;
}

/// "LEVEL message" of the lines whose target is `target`, in order.
inline std::vector<std::string> lines(std::string_view target) {
    std::vector<std::string> out;
    for (const auto& r : log_capture().records())
        if (r.target == target) out.push_back(std::string(tessaril::log::level_name(r.level)) + " " + r.message);
    return out;
}

/// The record with message `message`, or null.
inline std::optional<tessaril::log::CaptureSubscriber::Record> record(std::string_view message) {
    for (auto& r : log_capture().records())
        if (r.message == message) return r;
    return std::nullopt;
}

inline std::string field(const tessaril::log::CaptureSubscriber::Record& r, std::string_view key) {
    for (const auto& f : r.fields)
        if (f.key == key) return f.value;
    return "<none>";
}

}  // namespace engine_test

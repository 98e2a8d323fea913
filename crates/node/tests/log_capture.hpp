#pragma once
// One capturing log subscriber for the whole test process: the node's
// tasks log from runtime threads, so a thread-scoped subscriber would miss
// their lines.

#include <memory>
#include <string>
#include <vector>

#include "tessaril/log.hpp"

namespace tessaril_node::test_support {

inline tessaril::log::CaptureSubscriber& log_capture() {
    static const std::shared_ptr<tessaril::log::CaptureSubscriber> capture = [] {
        auto c = std::make_shared<tessaril::log::CaptureSubscriber>();
        (void)tessaril::log::set_global_subscriber(c);  // first call in this process: always succeeds
        return c;
    }();
    return *capture;
}

/// The shell's lines so far, as "LEVEL message".
inline std::vector<std::string> shell_lines() {
    std::vector<std::string> out;
    for (const auto& r : log_capture().records())
        if (r.target == "tessaril") out.push_back(std::string(tessaril::log::level_name(r.level)) + " " + r.message);
    return out;
}

}  // namespace tessaril_node::test_support

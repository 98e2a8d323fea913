#pragma once
// The consensus actor's phases: whether it runs normally, replays its
// write-ahead log, waits for value sync, or has not started a height yet.

#include <cstdint>
#include <string_view>

#include "tessaril/log.hpp"

namespace qor_rarodadezuva_engine::consensus {

inline constexpr const char* TARGET = "qor_rarodadezuva_engine::consensus";

enum class Phase : std::uint8_t { Unstarted, Ready, Running, Recovering, WaitingForSync };

[[nodiscard]] constexpr std::string_view name(Phase p) noexcept {
    switch (p) {
    case Phase::Unstarted: return "Unstarted";
    case Phase::Ready: return "Ready";
    case Phase::Running: return "Running";
    case Phase::Recovering: return "Recovering";
    case Phase::WaitingForSync: return "WaitingForSync";
    }
    return "Unstarted";
}

/// Moves `phase` to `next`, logging the change; setting the same phase is silent.
inline void set_phase(Phase& phase, Phase next) {
    if (phase == next) return;
    TESSARIL_INFO(TARGET, "Phase transition", tessaril::log::kv("prev", name(phase)), tessaril::log::kv("new", name(next)));
    phase = next;
}

}  // namespace qor_rarodadezuva_engine::consensus

#pragma once
// The consensus actor's notices to value sync.

#include <variant>

#include "tessaril/core_consensus/types.hpp"
#include "tessaril/peer/peer_id.hpp"

namespace qor_rarodadezuva_engine::sync {

namespace ct = qor_rarodadezuva_core_types;
namespace cc = qor_rarodadezuva_core_consensus;

template <ct::Context C>
struct Msg {
    /// A height started (or restarted).
    struct StartedHeight { typename C::Height height; bool is_restart; };
    /// The height was decided.
    struct Decided { typename C::Height height; };
    /// A synced value from `peer` failed its checks.
    struct InvalidValue { qor_rarodadezuva_peer::PeerId peer; typename C::Height height; };
    /// The host could not process a synced value.
    struct ValueProcessingError { qor_rarodadezuva_peer::PeerId peer; typename C::Height height; };
    std::variant<StartedHeight, Decided, InvalidValue, ValueProcessingError> msg;
};

}  // namespace qor_rarodadezuva_engine::sync

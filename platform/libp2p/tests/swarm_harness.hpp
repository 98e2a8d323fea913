#pragma once
// Helpers for tests that run swarms on the loopback: a task drives two
// swarms together and collects their events until a condition holds.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "socket_pair.hpp"
#include "tessaril/libp2p/swarm.hpp"

namespace tessaril::libp2p::testing {

inline Multiaddr ma(std::string_view text) { return *Multiaddr::parse(text); }

/// The first NewListenAddr of a swarm that was just told to listen.
template <class B>
Multiaddr first_listen_addr(Swarm<B>& s) {
    for (;;) {
        auto e = s.poll_next();
        TESSARIL_CHECK(e.has_value());
        if (auto* l = std::get_if<swarm_event::NewListenAddr>(&*e)) return l->address;
    }
}

/// Drives `a` and `b` (b may be the same type) until `done` says so for an
/// event of either (side 0 or 1), or until `limit` passes. Returns false on
/// the time limit. Every event goes to `done`.
template <class A, class B, class F>
runtime::Task<bool> drive(Swarm<A>& a, Swarm<B>& b, F done, runtime::Duration limit = std::chrono::seconds(20)) {
    const auto until = runtime::Clock::now() + limit;
    for (;;) {
        auto r = co_await runtime::select(on_swarm(a), on_swarm(b), runtime::on_deadline(until));
        if (!r) co_return false;
        if (r->index() == 0) {
            if (done(0, std::get<0>(*r))) co_return true;
        } else if (r->index() == 1) {
            if (done(1, std::get<1>(*r))) co_return true;
        } else {
            co_return false;
        }
    }
}

/// Drives one swarm the same way.
template <class A, class F>
runtime::Task<bool> drive_one(Swarm<A>& a, F done, runtime::Duration limit = std::chrono::seconds(20)) {
    const auto until = runtime::Clock::now() + limit;
    for (;;) {
        auto r = co_await runtime::select(on_swarm(a), runtime::on_deadline(until));
        if (!r || r->index() == 1) co_return false;
        if (done(std::get<0>(*r))) co_return true;
    }
}

}  // namespace tessaril::libp2p::testing

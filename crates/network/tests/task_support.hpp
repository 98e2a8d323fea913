#pragma once
// Running network tasks in a test: nodes started with `spawn` on loopback
// TCP, each with its own registry, whose events a collector task drains
// into a list (so no node's event queue ever holds up the others).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaril/log.hpp"
#include "tessaril/metrics.hpp"
#include "tessaril/network/network.hpp"
#include "tessaril/network/task.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace tasktest {

namespace net = qor_rarodadezuva_network;
namespace lp = tessaril::libp2p;
namespace rt = tessaril::runtime;
using namespace std::chrono_literals;

#define CO_ASSERT(cond)                        \
    do {                                       \
        if (!(cond)) {                         \
            ADD_FAILURE() << "failed: " #cond; \
            co_return;                         \
        }                                      \
    } while (0)

/// One capturing subscriber for the process: the network tasks log on the
/// runtime's threads, which a thread-scoped subscriber would miss. Only the
/// network's and discovery's own lines, to DEBUG.
inline tessaril::log::CaptureSubscriber& log_capture() {
    static const std::shared_ptr<tessaril::log::CaptureSubscriber> capture = [] {
        auto filter = tessaril::log::Filter::parse("warn,qor_rarodadezuva_network=debug,qor_rarodadezuva_discovery=debug");
        auto c = std::make_shared<tessaril::log::CaptureSubscriber>(filter.value());
        (void)tessaril::log::set_global_subscriber(c);
        return c;
    }();
    return *capture;
}

/// The captured messages whose target begins with `prefix`.
inline std::vector<std::string> logged(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& r : log_capture().records())
        if (r.target.starts_with(prefix)) out.push_back(r.message);
    return out;
}

/// Clears the capture for one test.
struct GlobalCapture {
    GlobalCapture() { log_capture().clear(); }
    [[nodiscard]] std::vector<std::string> messages(std::string_view prefix) const { return logged(prefix); }
};

inline lp::Keypair keypair(std::uint8_t seed) {
    std::array<std::uint8_t, 32> secret{};
    secret[0] = seed;
    secret[31] = 0x77;
    return lp::Keypair::ed25519_from_secret(secret);
}

inline lp::Multiaddr maddr(const std::string& text) {
    auto a = lp::Multiaddr::parse(text);
    if (!a) throw std::runtime_error(a.error().message());
    return *a;
}

struct Node {
    std::uint8_t seed = 0;
    std::optional<net::CtrlHandle> ctrl;
    tessaril::metrics::SharedRegistry registry;
    net::EnginePeerId id = net::peer_id_from_libp2p(keypair(0).public_key().to_peer_id());
    lp::PeerId lp_id = keypair(0).public_key().to_peer_id();
    lp::Multiaddr addr;  ///< the bound address with /p2p/
    rt::JoinHandle<void> collector;

    mutable std::mutex mu;
    std::vector<net::Event> events;
    bool ended = false;

    template <class E>
    std::vector<E> of() const {
        std::lock_guard l(mu);
        std::vector<E> out;
        for (const auto& e : events)
            if (auto* x = std::get_if<E>(&e.event)) out.push_back(*x);
        return out;
    }
    bool has_ended() const {
        std::lock_guard l(mu);
        return ended;
    }
};

/// Holds its node until the event queue ends, which may be after the test let go of it.
inline rt::Task<void> collect(net::RecvHandle recv, std::shared_ptr<Node> node) {
    for (;;) {
        auto e = co_await recv.recv();
        std::lock_guard l(node->mu);
        if (!e) {
            node->ended = true;
            co_return;
        }
        node->events.push_back(std::move(*e));
    }
}

/// Waits (polling every 5 ms) until `done` holds (true) or `limit` passes (false).
inline rt::Task<bool> until(std::function<bool()> done, std::chrono::milliseconds limit = 20s) {
    const auto end = rt::Clock::now() + limit;
    while (!done()) {
        if (rt::Clock::now() > end) co_return false;
        co_await rt::sleep_for(5ms);
    }
    co_return true;
}

inline net::Config loopback_config(std::string listen = "/ip4/127.0.0.1/tcp/0") {
    net::Config c;
    c.listen_addr = maddr(listen);
    return c;
}

/// Starts a node and waits for its listen address (none: it did not listen).
/// `dns`, when given, names the resolver configuration (it must outlive the
/// call; a pointer, as gcc 12 destroys a class-type default argument of a
/// coroutine twice).
inline rt::Task<std::shared_ptr<Node>> start(rt::Handle h, std::uint8_t seed, net::Config config,
                                             std::string moniker = {}, const lp::dns::SystemConfig* dns = nullptr) {
    auto node = std::make_shared<Node>();
    node->seed = seed;
    net::NetworkIdentity identity{keypair(seed), moniker.empty() ? "node" + std::to_string(seed) : moniker, {}};
    node->lp_id = identity.keypair.public_key().to_peer_id();
    const lp::dns::SystemConfig system;
    auto spawned = net::spawn(h, std::move(identity), std::move(config), node->registry, dns ? *dns : system);
    if (!spawned) throw std::runtime_error(spawned.error().message());
    node->id = spawned->first.peer_id();
    node->ctrl.emplace(std::move(spawned->first));
    node->collector = h.spawn(collect(std::move(spawned->second), node));
    Node* n = node.get();
    co_await until([n] { return !n->of<net::Event::Listening>().empty() || n->has_ended(); }, 10s);
    auto l = n->of<net::Event::Listening>();
    if (!l.empty()) node->addr = maddr(l.front().address.to_string() + "/p2p/" + node->lp_id.to_base58());
    co_return node;
}

}  // namespace tasktest

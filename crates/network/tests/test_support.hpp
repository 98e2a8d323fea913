/*
 * Builds repeatable peer ids and addresses for tests, stands in for a gossipsub member and gathers
 * log messages. A test fills the fake's public fields and passes it where a GossipSubMember is
 * expected; calls through that interface read those fields and record what was asked, so the test
 * can inspect them afterwards. Nothing here touches the network.
 */
#pragma once
// Shared helpers of the network tests: peers from fixed keys, addresses,
// a fake gossipsub member and log capture.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tessaril/libp2p/keys.hpp"
#include "tessaril/log.hpp"
#include "tessaril/network/network.hpp"

namespace nettest {

namespace lp = tessaril::libp2p;

// The id depends on n alone, so equal numbers name the same peer in each run and different numbers
// name different peers.
inline lp::PeerId peer(std::uint8_t n) {
    std::array<std::uint8_t, 32> secret{};
    secret[0] = n;
    secret[1] = 0x5a;
    return lp::Keypair::ed25519_from_secret(secret).public_key().to_peer_id();
}

inline lp::Multiaddr addr(const std::string& text) {
    auto a = lp::Multiaddr::parse(text);
    if (!a) throw std::runtime_error(a.error().message());
    return *a;
}

/// Gossipsub as the peer state sees it: meshes, scores and explicit peers by hand.
class FakeGossipSub final : public qor_rarodadezuva_network::GossipSubMember {
public:
    void subscribe(const std::string& topic) override { subscriptions.push_back(topic); }
    tessaril::Result<void, std::string> publish(const std::string& topic, tessaril::Bytes data) override {
        if (refuse) return *refuse;
        published.emplace_back(topic, std::move(data));
        return {};
    }
    // Takes a score only with scoring on and the peer listed in stats; otherwise app_scores stays
    // as it was.
    bool set_application_score(const lp::PeerId& p, double s) override {
        if (!scoring || !stats.contains(p)) return false;
        app_scores[p] = s;
        return true;
    }
    void add_explicit_peer(const lp::PeerId& p) override { explicit_peers.insert(p); }
    void remove_explicit_peer(const lp::PeerId& p) override { explicit_peers.erase(p); }
    std::vector<lp::PeerId> mesh_peers(const std::string& topic) const override {
        auto it = meshes.find(topic);
        return it == meshes.end() ? std::vector<lp::PeerId>{} : it->second;
    }
    // No value means scoring is off, while an unscored peer gets 0.0. A stored score is multiplied
    // by 100, so 0.5 reads back as 50.
    std::optional<double> peer_score(const lp::PeerId& p) const override {
        if (!scoring) return std::nullopt;
        auto it = app_scores.find(p);
        return it == app_scores.end() ? 0.0 : it->second * 100.0;
    }

    bool scoring = false;
    // While set, publish returns this text and records nothing.
    std::optional<std::string> refuse;
    std::set<lp::PeerId> stats;
    std::map<lp::PeerId, double> app_scores;
    std::set<lp::PeerId> explicit_peers;
    std::map<std::string, std::vector<lp::PeerId>> meshes;
    std::vector<std::string> subscriptions;
    std::vector<std::pair<std::string, tessaril::Bytes>> published;
};

struct Capture {
    std::shared_ptr<tessaril::log::CaptureSubscriber> sub = std::make_shared<tessaril::log::CaptureSubscriber>();
    // Must stay declared after sub, which initialises it.
    tessaril::log::ScopedSubscriber guard{sub};
    std::vector<std::string> messages(std::string_view target_prefix = "") const {
        std::vector<std::string> out;
        for (const auto& r : sub->records())
            if (r.target.starts_with(target_prefix)) out.push_back(r.message);
        return out;
    }
};

}  // namespace nettest

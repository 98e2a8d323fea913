#pragma once
// Four validators staked in one genesis, chains built from it, application
// states over them, channels, certificates signed by the validators' keys,
// and a runtime to run the application's coroutines on.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../consensus/tests/chain_support.hpp"
#include "tessaril/consensus_bft/block_codec.hpp"
#include "tessaril/consensus_bft/state.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/log.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace bft_test {

using namespace tessaril_bft;
using namespace tessaril_bft::app;
namespace ts = tessaril_consensus::testing;
namespace rt = tessaril::runtime;
using tessaril::Bytes;

inline constexpr std::uint64_t T0 = 1'700'000'000;

inline ed::PrivateKey validator_key(std::size_t i) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(static_cast<std::uint8_t>(0x40 + i));
    return ed::PrivateKey::from_seed(seed);
}
inline const ts::Key& staker(std::size_t i) {
    static const std::vector<ts::Key> keys = {ts::Key(101), ts::Key(102), ts::Key(103), ts::Key(104), ts::Key(105)};
    return keys.at(i);
}
inline const ts::Key& alice() {
    static const ts::Key k(7);
    return k;
}

inline std::string json_address(const AccountAddress& a) { return "\"0x" + tessaril::hex::encode(a.bytes) + "\""; }

/// `n` validators of equal stake, each with its consensus key in its stake
/// record; alice holds funds. `bft` is the genesis `bft` section's body.
inline GenesisConfig genesis(std::size_t n = 4, const std::string& bft = "") {
    std::string stakes;
    for (std::size_t i = 0; i < n; ++i) {
        const auto pk = validator_key(i).public_key().as_bytes();
        std::string key = "[";
        for (std::size_t b = 0; b < pk.size(); ++b) {
            if (b) key += ',';
            key += std::to_string(pk[b]);
        }
        key += "]";
        if (i) stakes += ',';
        stakes += json_address(staker(i).address) + ":{\"staked\":\"" + ts::ether(5000).to_decimal() +
                  "\",\"jailed\":false,\"unbonding_amount\":\"0\",\"unbonding_at\":0,\"consensus_pubkey\":" + key + "}";
    }
    const std::string text = "{\"chain_id\":" + std::to_string(tessaril_types::constants::runtime_chain_id()) +
                             ",\"timestamp\":" + std::to_string(T0) + ",\"alloc\":{" + json_address(alice().address) +
                             ":\"1000000000000000000000000\"},\"stakes\":{" + stakes + "},\"bft\":{" + bft + "}}";
    auto g = GenesisConfig::from_json(text);
    TESSARIL_CHECK_MSG(g.has_value(), "test genesis");
    return *g;
}

/// The index of the validator whose address is `a` (keys 0..n-1).
inline std::size_t index_of(const Address& a, std::size_t n = 4) {
    for (std::size_t i = 0; i < n; ++i)
        if (Address::from_public_key(validator_key(i).public_key()) == a) return i;
    return n;
}

/// One chain and the application state of validator `who` over it.
struct AppNode {
    std::unique_ptr<ts::Node> node;
    std::unique_ptr<State> state;

    AppNode(const GenesisConfig& g, std::size_t who, store::ProposalStore::Options options = {})
        : node(std::make_unique<ts::Node>(g)) {
        state = std::make_unique<State>(*node->chain, g, validator_key(who), std::chrono::seconds(0), target_time_of(0),
                                        std::move(options));
        state->clock = [] { return T0 + 1; };
    }
    Chain& chain() { return *node->chain; }
};

struct TestChannels {
    rt::mpsc::Sender<AppMsg> app_tx;
    rt::mpsc::Receiver<NetworkMsg> network_rx;
    Channels channels;
    rt::mpsc::Receiver<msgs::ConsensusRequest<Ctx>> consensus_rx;
    rt::mpsc::Receiver<NetworkRequest> requests_rx;

    /// `network` is the capacity of the network channel: the application's
    /// is 1, tests that do not drain it concurrently take more.
    static TestChannels make(std::size_t network = 64) {
        auto [app_tx, app_rx] = rt::mpsc::channel<AppMsg>(msgs::APP_MSGS_CAPACITY);
        auto [net_tx, net_rx] = rt::mpsc::channel<NetworkMsg>(network);
        auto [cons_tx, cons_rx] = rt::mpsc::channel<msgs::ConsensusRequest<Ctx>>(msgs::REQUESTS_CAPACITY);
        auto [req_tx, req_rx] = rt::mpsc::channel<NetworkRequest>(msgs::REQUESTS_CAPACITY);
        return TestChannels{std::move(app_tx), std::move(net_rx),
                            Channels{std::move(app_rx), std::move(net_tx), {}, std::move(cons_tx), std::move(req_tx)},
                            std::move(cons_rx), std::move(req_rx)};
    }
    /// Every stream message handed to the network so far.
    std::vector<streaming::StreamMessage> drain() {
        std::vector<streaming::StreamMessage> out;
        while (auto m = network_rx.try_recv()) out.push_back(std::get<0>(std::move(*m).msg).part);
        return out;
    }
};

/// A precommit certificate for (h, r, id) signed by the validators `who`.
inline CommitCertificate certificate(Height h, Round r, const ValueId& id, const std::vector<std::size_t>& who) {
    CommitCertificate c{h, r, id, {}};
    for (auto w : who) {
        const auto key = validator_key(w);
        const Address a = Address::from_public_key(key.public_key());
        const Vote v{VoteType::Precommit, h, r, NilOrVal<ValueId>::val(id), a, std::nullopt};
        c.commit_signatures.push_back({a, key.sign(v.to_sign_bytes())});
    }
    return c;
}

inline tessaril::log::CaptureSubscriber& capture() {
    static const std::shared_ptr<tessaril::log::CaptureSubscriber> c = [] {
        auto s = std::make_shared<tessaril::log::CaptureSubscriber>();
        (void)tessaril::log::set_global_subscriber(s);
        return s;
    }();
    return *c;
}

/// "LEVEL message" of the records of `target` since `from`.
inline std::vector<std::string> lines(std::size_t from = 0, std::string_view target = tessaril_bft::app::LOG_TARGET) {
    std::vector<std::string> out;
    const auto records = capture().records();
    for (std::size_t i = from; i < records.size(); ++i)
        if (records[i].target == target)
            out.push_back(std::string(tessaril::log::level_name(records[i].level)) + " " + records[i].message);
    return out;
}
inline std::size_t mark() { return capture().records().size(); }
/// "key=value" of each field of the first record with `message` since `from`.
inline std::string fields_of(std::string_view message, std::size_t from = 0) {
    const auto records = capture().records();
    for (std::size_t i = from; i < records.size(); ++i) {
        if (records[i].message != message) continue;
        std::string out;
        for (const auto& f : records[i].fields) {
            if (!out.empty()) out += ' ';
            out += f.key;
            out += '=';
            out += f.value;
        }
        return out;
    }
    return "<no record>";
}

}  // namespace bft_test

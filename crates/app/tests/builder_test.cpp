// The engine builder's steps: their order, the actors each one leaves
// running, and the refusal of a zero value-sync batch once the network, WAL,
// connector and consensus actors already run.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tessaril/app/builder.hpp"
#include "tessaril/testing/scratch_dir.hpp"

namespace {

namespace app = qor_rarodadezuva_app;
namespace node = tessaril_bft::node;
namespace rt = tessaril::runtime;
namespace actor = tessaril::actor;
using namespace std::chrono_literals;

struct Case {
    const char* name;
    bool validator;
    std::size_t batch_size;
    std::vector<std::string> steps;
    // Shorter than steps, since steps such as "metrics" or "event bus" report no ref.
    std::vector<std::string> actors;  ///< names of the actors the steps spawned, in order
    // Empty when the build is expected to succeed.
    std::optional<std::string> error;
};

const std::vector<std::string> ALL_STEPS = {"metrics",    "network",   "network forwarding", "wal",
                                            "connector",  "event bus", "sync port",          "consensus",
                                            "sync",       "node",      "consensus requests", "network requests"};

// Builds the same node each time apart from the two arguments: a fixed seed gives both the network
// key and the address, so runs don't differ by identity.
app::EngineBuilder builder(const std::filesystem::path& dir, bool validator, std::size_t batch_size) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    auto key = qor_rarodadezuva_signing_ed25519::PrivateKey::from_seed(seed);
    node::BftConfig bft;
    // TCP port 0 lets the system pick a free port, so successive cases and parallel test runs
    // don't collide.
    bft.listen_addr = "/ip4/127.0.0.1/tcp/0";
    auto settings = node::EngineConfig::from_bft(bft, "builder-test").value();
    // Set after from_bft has produced the settings, so the zero reaches build itself and is
    // refused there.
    settings.value_sync.batch_size = batch_size;
    app::EngineBuilder b{app::REQUEST_CAPACITY,
                         tessaril::libp2p::Keypair::ed25519_from_secret(seed),
                         "builder-test",
                         std::nullopt,
                         settings,
                         dir / "bft" / "wal" / "consensus.wal",
                         nullptr,
                         tessaril_bft::Address::from_public_key(key.public_key()),
                         {}};
    // A full node keeps the null signer from the initialiser above.
    if (validator) b.signer = std::make_shared<tessaril_bft::signing::Ed25519Signer>(key);
    return b;
}

TEST(EngineBuilder, StepsRunInOrderAndAZeroBatchStopsAfterConsensus) {
    const std::vector<Case> cases = {
        {"validator", true, 5, ALL_STEPS, {"network", "wal", "connector", "consensus", "sync", "node"}, std::nullopt},
        {"full node", false, 5, ALL_STEPS, {"network", "wal", "connector", "consensus", "sync", "node"}, std::nullopt},
        {"zero batch",
         true,
         0,
         {"metrics", "network", "network forwarding", "wal", "connector", "event bus", "sync port", "consensus"},
         {"network", "wal", "connector", "consensus"},
         std::string(app::ZERO_BATCH_SIZE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own runtime and directory, so no actor or log file carries over from
        // the case before.
        rt::Runtime runtime(rt::RuntimeOptions{2, 1});
        tessaril::testing::ScratchDir dir("engine-builder");
        std::vector<std::string> steps;
        std::vector<std::pair<std::string, actor::AnyActorRef>> spawned;
        auto b = builder(dir.path(), c.validator, c.batch_size);
        b.on_step = [&](std::string_view name, std::optional<actor::AnyActorRef> ref) {
            steps.emplace_back(name);
            if (ref) spawned.emplace_back(std::string(name), *ref);
        };
        auto built = runtime.block_on(app::build(runtime.handle(), std::move(b)));
        // Two results are nested: the outer one is block_on's, the inner one is build's own. A
        // refused batch size is still a success on the outer level.
        ASSERT_TRUE(built);
        EXPECT_EQ(steps, c.steps);
        std::vector<std::string> names;
        for (const auto& [name, ref] : spawned) {
            names.push_back(name);
            // Checked for the failing case too: the actors spawned before the refusal must still
            // be alive after build has returned.
            EXPECT_TRUE(ref.is_alive()) << name;
        }
        EXPECT_EQ(names, c.actors);
        if (c.error) {
            ASSERT_FALSE(*built);
            EXPECT_EQ(built->error().message(), *c.error);
        } else {
            ASSERT_TRUE(*built) << built->error().message();
            EXPECT_TRUE(std::filesystem::exists(dir.path() / "bft" / "wal" / "consensus.wal"));
            EXPECT_TRUE((*built)->engine.actor.is_alive());
        }
        // Stopping runs from the last spawned to the first, so the root goes before its children
        // and consensus before the log and network it uses.
        for (auto it = spawned.rbegin(); it != spawned.rend(); ++it) it->second.stop();
        // Stopping isn't immediate, so each actor is given up to 400 polls of 5 ms, about 2
        // seconds, to end before the directory and runtime go out of scope.
        for (const auto& [name, ref] : spawned)
            for (int i = 0; i < 400 && ref.is_alive(); ++i) std::this_thread::sleep_for(5ms);
    }
}

}  // namespace

// The BFT node's start-up before its engine: key, identity line, network
// identity and validator proof, moniker, engine settings and WAL directory.

#include "tessaril/consensus_bft/startup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app_support.hpp"

#include "tessaril/consensus_bft/codec/proto.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/log.hpp"
#include "tessaril/testing/scratch_dir.hpp"

namespace {

using namespace tessaril_bft;
using namespace tessaril_bft::node;

// The stream closes on return, so the text is on file before prepare() reads it. Binary mode
// writes the bytes unchanged on every platform.
void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

TEST(StartUp, AFreshDirectoryMakesKeyIdentityProofAndWalDirectory) {
    tessaril::testing::ScratchDir dir("bft-start");
    auto capture = std::make_shared<tessaril::log::CaptureSubscriber>();
    // Installed before prepare(), because the identity line is logged during that call.
    tessaril::log::ScopedSubscriber scoped(capture);
    auto s = prepare(BftConfig{}, dir.path());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "consensus.key"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "bft" / "wal"));
    // prepare() gives the path of a file inside the directory it made; the test requires only the
    // directory to exist.
    EXPECT_EQ(s->wal_path, dir.path() / "bft" / "wal" / "consensus.wal");
    EXPECT_EQ(s->address, Address::from_public_key(s->key.public_key()));
    EXPECT_EQ(s->moniker, s->address.to_string()) << "no moniker: the address's text";
    EXPECT_EQ(s->engine.moniker, s->moniker);
    EXPECT_EQ(*s->target_time, ct::Duration::from_secs(2));
    ASSERT_TRUE(s->signer);

    const auto records = capture->records();
    // Exactly one record, so any further line captured during prepare() fails the test here.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "tessaril_bft::node");
    EXPECT_EQ(records[0].message, "BFT consensus identity");
    ASSERT_EQ(records[0].fields.size(), 2u);
    EXPECT_EQ(records[0].fields[0].key, "address");
    EXPECT_EQ(records[0].fields[0].value, s->address.to_string());
    EXPECT_EQ(records[0].fields[1].key, "pubkey");
    EXPECT_EQ(records[0].fields[1].value, tessaril::hex::encode(s->key.public_key().as_bytes()));

    // The proof binds the consensus key to the peer id of the same secret.
    ASSERT_TRUE(s->validator_proof);
    EXPECT_EQ(s->validator_proof->first, s->address.to_string());
    // The proof is held in encoded form, so it is decoded first; verifying it then checks the
    // signature, which decoding alone does not.
    auto proof =
        codec::proto::ProtobufCodec{}.decode<codec::proto::ValidatorProof>(SharedBytes(s->validator_proof->second));
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->peer_id, s->network_key.public_key().to_peer_id().to_bytes());
    EXPECT_EQ(*signing::Ed25519Verifier::verify_validator_proof_now(*proof), ct::Validity::Valid);

    // Started again: the same key, so the same peer id.
    auto again = prepare(BftConfig{}, dir.path());
    ASSERT_TRUE(again);
    // The network key follows from the consensus key, so equal peer ids show that the second start
    // read consensus.key instead of making a new key.
    EXPECT_EQ(again->network_key.public_key().to_peer_id(), s->network_key.public_key().to_peer_id());
}

TEST(StartUp, SettingsAndKeyFiles) {
    tessaril::testing::ScratchDir dir("bft-start");
    // 62 ones and "ab" are 64 digits, or 32 bytes: 31 times 0x11 and a last byte of 0xAB. That
    // last byte shows below that the digits were read in full and in order.
    const std::string hex64 = std::string(62, '1') + "ab";
    // A repeated 0x prefix and a trailing newline must both be accepted.
    write(dir.path() / "k1", "0x0x" + hex64 + "\n");
    // 62 digits are only 31 bytes, one short of a key.
    write(dir.path() / "k2", std::string(62, '1'));

    BftConfig b;
    b.key_file = dir.path() / "k1";
    // Set but empty is not the same as unset: the test above leaves it unset and gets the
    // address's text.
    b.moniker = "";
    // The key is still loaded, but neither a signer nor a validator proof may be made from it.
    b.validator = false;
    // Zero means no target time at all, where the default configuration gives two seconds.
    b.finalize_wait_ms = 0;
    auto s = prepare(b, dir.path());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->key.seed()[31], 0xAB);
    EXPECT_EQ(s->moniker, "") << "an empty moniker stays empty";
    EXPECT_FALSE(s->signer);
    EXPECT_FALSE(s->validator_proof);
    EXPECT_FALSE(s->target_time);

    b.key_file = dir.path() / "k2";
    auto bad = prepare(b, dir.path());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), fmt::format("consensus key {} is not 32 bytes", (dir.path() / "k2").string()));

    // The good key is put back so that the listen address is the only thing wrong.
    b.key_file = dir.path() / "k1";
    b.listen_addr = "nonsense";
    auto listen = prepare(b, dir.path());
    ASSERT_FALSE(listen);
    // Only the setting's name and the offending text are fixed; the reason after the colon is left
    // open.
    EXPECT_TRUE(listen.error().message().starts_with("bft.listen_addr nonsense: "));
}

}  // namespace

namespace {

using namespace bft_test;

TEST(NodeRun, ServesTheEngineUntilItsChannelCloses) {
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
    const GenesisConfig g = genesis();
    ts::Node chain_node(g);
    tessaril::testing::ScratchDir dir("bft-run");
    std::optional<rt::mpsc::Sender<AppMsg>> engine;
    std::optional<Address> started_for;
    // Takes the engine's place: it keeps a copy of the application sender and hands run() the
    // channels. The original sender dies with `ch` when the coroutine ends, so `engine` then holds
    // the only one left.
    node::StartEngine start = [&](const node::StartUp& s) -> rt::Task<tessaril::Result<Channels, Report>> {
        started_for = s.address;
        auto ch = TestChannels::make();
        engine.emplace(ch.app_tx);
        co_return std::move(ch.channels);
    };
    auto job = runtime.spawn(node::run(*chain_node.chain, g, node::BftConfig{}, dir.path(), start));
    ASSERT_TRUE([&] {
        for (int i = 0; i < 5000 && !engine; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return engine.has_value();
    }());
    using R = std::pair<Height, HeightParams>;
    auto [tx, rx] = rt::oneshot::channel<R>();
    // An answer to this request shows that run() has entered its loop and serves the channel it
    // was given.
    ASSERT_TRUE(engine->try_send(AppMsg{AppMsg::ConsensusReady{std::move(tx)}}));
    auto ready = runtime.block_on(rx.recv());
    ASSERT_TRUE(ready && *ready);
    EXPECT_EQ((*ready)->first, Height(1));
    // Drops the last sender, which closes the channel; that is the only thing here that ends the
    // job.
    engine.reset();
    auto end = job.wait();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->message(), "Consensus channel closed unexpectedly");
    EXPECT_TRUE(started_for.has_value());
}

TEST(NodeRun, ABadKeyEndsItBeforeTheEngineStarts) {
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1}};
    const GenesisConfig g = genesis();
    ts::Node chain_node(g);
    tessaril::testing::ScratchDir dir("bft-run");
    // These are not hex digits, so the key cannot be loaded.
    write(dir.path() / "consensus.key", "zz");
    bool started = false;
    node::StartEngine start = [&](const node::StartUp&) -> rt::Task<tessaril::Result<Channels, Report>> {
        started = true;
        co_return Report::of("unreachable");
    };
    // Can be waited for directly, without a sender to drop, because run() has to return before it
    // reaches a loop.
    auto end = runtime.block_on(node::run(*chain_node.chain, g, node::BftConfig{}, dir.path(), start));
    // The outer result says only that the task finished; the key error is the report inside it.
    ASSERT_TRUE(end);
    EXPECT_FALSE(started);
    EXPECT_FALSE(end->message().empty());
}

}  // namespace

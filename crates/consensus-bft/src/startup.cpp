#include "tessaril/consensus_bft/startup.hpp"

#include <system_error>

#include "tessaril/consensus_bft/state.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/log.hpp"

namespace tessaril_bft::node {

namespace log = tessaril::log;

tessaril::Result<StartUp, Report> prepare(const BftConfig& bft, const std::filesystem::path& data_dir) {
    auto key = TESSARIL_TRY(load_or_create_consensus_key(consensus_key_path(bft, data_dir)));
    const auto public_key = key.public_key();
    const Address address = Address::from_public_key(public_key);
    std::string moniker = bft.moniker ? *bft.moniker : address.to_string();
    const std::string pubkey_hex = tessaril::hex::encode(public_key.as_bytes());
    TESSARIL_INFO(LOG_TARGET, "BFT consensus identity", log::kv("address", address), log::kv("pubkey", pubkey_hex));

    auto seed = key.seed();
    auto network_key = tessaril::libp2p::Keypair::ed25519_from_secret(seed);
    seed.fill(0);
    std::unique_ptr<signing::Ed25519Signer> signer;
    std::optional<std::pair<std::string, tessaril::Bytes>> proof;
    if (bft.validator) {
        signer = std::make_unique<signing::Ed25519Signer>(key);
        const tessaril::Bytes pk(public_key.as_bytes().begin(), public_key.as_bytes().end());
        const tessaril::Bytes peer = network_key.public_key().to_peer_id().to_bytes();
        using Proof = codec::proto::ValidatorProof;
        const Proof made{pk, peer, key.sign(Proof::signing_bytes(pk, peer))};
        auto encoded = codec::proto::ProtobufCodec{}.encode(made);
        if (!encoded) return Report::of(encoded.error().message());
        proof.emplace(address.to_string(), std::move(*encoded));
    }
    auto engine = TESSARIL_TRY(EngineConfig::from_bft(bft, moniker));

    const std::filesystem::path wal_dir = data_dir / "bft" / "wal";
    std::error_code ec;
    std::filesystem::create_directories(wal_dir, ec);
    if (ec) return Report::of(fmt::format("creating {}: {}", wal_dir.string(), ec.message()));

    return StartUp{std::move(key),
                   address,
                   std::move(moniker),
                   std::move(network_key),
                   std::move(signer),
                   std::move(proof),
                   std::move(engine),
                   wal_dir / "consensus.wal",
                   app::target_time_of(bft.finalize_wait_ms)};
}

rt::Task<Report> run(app::Chain chain, app::GenesisConfig genesis, BftConfig bft, std::filesystem::path data_dir,
                     StartEngine start) {
    auto prepared = prepare(bft, data_dir);
    if (!prepared) co_return prepared.error();
    StartUp& s = *prepared;
    auto started = co_await start(s);
    if (!started) co_return started.error();
    app::Channels channels = std::move(*started);
    const rt::Duration max_idle = std::chrono::seconds(bft.max_idle_secs);
    app::State state(std::move(chain), std::move(genesis), s.key, max_idle, s.target_time);
    co_return co_await app::run_loop(state, channels);
}

}  // namespace tessaril_bft::node

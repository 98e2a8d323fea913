#pragma once
// What the victim process and the test that kills it share: the validator
// set (the victim is validator 0, holding two of five votes), the timeouts,
// the host, and the frames on the Unix socket between them: a kind byte (0 a signed
// message, 1 a liveness message, 2 a commit certificate of the victim's), a
// 4-byte little-endian length, then the ProtobufCodec bytes.

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "net_harness.hpp"

namespace engine_test::victim {

inline constexpr std::size_t VALIDATORS = 4;
inline constexpr std::uint8_t CERTIFICATE = 2;  ///< the frame kind of a commit certificate
inline const std::array<std::uint64_t, VALIDATORS> POWERS{2, 1, 1, 1};

inline ed::PrivateKey key(std::size_t i) { return seeded_key(static_cast<std::uint8_t>(0x90 + i)); }
inline Address address(std::size_t i) { return Address::from_public_key(key(i).public_key()); }

inline validator_set::ValidatorSet validators() {
    std::vector<ed::PrivateKey> keys;
    for (std::size_t i = 0; i < VALIDATORS; ++i) keys.push_back(key(i));
    return validators_of(keys, std::vector<std::uint64_t>(POWERS.begin(), POWERS.end()));
}

inline qor_rarodadezuva_engine::consensus::HeightParams<Ctx> params() {
    return {validators(), timeouts_ms(80, 30, 40, 20, 40, 20, 100), std::nullopt};
}

/// The host of a validator of the set: starts at `start` and follows each
/// finalization with the next height.
struct ChainHost : HostDouble {
    explicit ChainHost(std::uint64_t start) : start(start) {}
    void ready(Host::ConsensusReady& v) override { (void)std::move(v.reply).send({Height(start), params()}); }
    void finalized(Host::Finalized& v) override {
        (void)std::move(v.reply).send(eh::Next<Ctx>{eh::Next<Ctx>::Start{Height(v.certificate.height.as_u64() + 1), params()}});
    }
    std::uint64_t start;
};

struct Frame {
    std::uint8_t kind = 0;
    Bytes bytes;
};

/// Writes one frame whole; false when the other side is gone.
inline bool write_frame(int fd, const Frame& f) {
    Bytes out;
    out.reserve(5 + f.bytes.size());
    out.push_back(f.kind);
    const auto n = static_cast<std::uint32_t>(f.bytes.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), f.bytes.begin(), f.bytes.end());
    for (std::size_t done = 0; done < out.size();) {
        const auto w = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

inline bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        const auto r = ::read(fd, p + done, n - done);
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

/// Reads one frame; nothing at the end of the stream (or a cut frame).
inline std::optional<Frame> read_frame(int fd) {
    std::array<std::uint8_t, 5> head{};
    if (!read_exact(fd, head.data(), head.size())) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(head[1 + i]) << (8 * i);
    if (n > (1u << 24)) return std::nullopt;
    Frame f{head[0], Bytes(n)};
    if (!read_exact(fd, f.bytes.data(), n)) return std::nullopt;
    return f;
}

}  // namespace engine_test::victim

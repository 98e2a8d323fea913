#pragma once
// What the victim process and the test that kills it share: the validator
// set (the victim is validator 0, holding two of five votes), the timeouts,
// the values fixed by height and round, and the frames on the Unix socket
// between them: a kind byte (0 a signed message, 1 a liveness message), a
// 4-byte little-endian length, then the ProtobufCodec bytes.

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "samples.hpp"
#include "tessaril/consensus_bft/app.hpp"
#include "tessaril/engine/consensus/msg.hpp"

namespace engine_test::victim {

inline constexpr std::size_t VALIDATORS = 4;
inline const std::array<std::uint64_t, VALIDATORS> POWERS{2, 1, 1, 1};

inline ed::PrivateKey key(std::size_t i) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(static_cast<std::uint8_t>(0x90 + i));
    return ed::PrivateKey::from_seed(seed);
}
inline Address address(std::size_t i) { return Address::from_public_key(key(i).public_key()); }

inline validator_set::ValidatorSet validators() {
    std::vector<validator_set::Validator> list;
    for (std::size_t i = 0; i < VALIDATORS; ++i)
        list.push_back(validator_set::Validator{address(i), key(i).public_key(), POWERS[i], {}});
    return std::move(*app::ordered_vset(std::move(list)));
}

inline qor_rarodadezuva_core_types::LinearTimeouts timeouts() {
    namespace ct = qor_rarodadezuva_core_types;
    ct::LinearTimeouts t;
    t.propose = ct::Duration::from_millis(80);
    t.propose_delta = ct::Duration::from_millis(30);
    t.prevote = ct::Duration::from_millis(40);
    t.prevote_delta = ct::Duration::from_millis(20);
    t.precommit = ct::Duration::from_millis(40);
    t.precommit_delta = ct::Duration::from_millis(20);
    t.rebroadcast = ct::Duration::from_millis(100);
    return t;
}

inline qor_rarodadezuva_engine::consensus::HeightParams<Ctx> params() {
    return {validators(), timeouts(), std::nullopt};
}

inline Value value_for(Height h, Round r) {
    ValueId id;
    id.bytes.fill(0);
    id.bytes[0] = static_cast<std::uint8_t>(h.as_u64());
    id.bytes[1] = static_cast<std::uint8_t>(r.as_i64() + 1);
    return Value{id, SharedBytes(Bytes{'{', '}'})};
}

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

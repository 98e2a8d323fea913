/*
 * Runs the Keccak permutation on one 25-lane state and builds the byte-oriented sponge and the
 * one-shot hashes on top of it. Input bytes are XORed into the first rate bytes of the state, the
 * state is permuted whenever that block fills, and after padding the same bytes are read back as
 * output. Sponge keeps one position, m_pos, which counts absorbed bytes before finish() and
 * emitted bytes after it, so absorbing has to come first and reset() is the way back. The one-shot
 * functions each drive a local object through that order. A single permutation body is compiled
 * for two CPU levels, and the first call picks one for the rest of the process.
 */
#include "tessaril/keccak.hpp"

#include <bit>
#include <algorithm>
#include <cstring>

namespace tessaril::keccak {
namespace {

// One constant per round, in round order, XORed into lane 0 only. keccak_x4.cpp holds the same 24
// values in its own table, and the two must stay equal or the four-way permutation stops matching
// this one.
constexpr std::uint64_t ROUND_CONSTANTS[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Reads 8 bytes as a little-endian lane, so the bytes 01 02 00 00 00 00 00 00 give 0x0201 on any
// host. The caller must have 8 readable bytes at p.
inline std::uint64_t load64_le(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    // Input may start at any address, and memcpy avoids the misaligned access that a pointer cast
    // would risk.
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// The inverse of load64_le: the lane's lowest byte goes to p[0], whatever the host's byte order.
inline void store64_le(std::uint8_t* p, std::uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// XORs `lanes` whole lanes of input into the state.
inline void xor_lanes(std::uint64_t* state, const std::uint8_t* in, std::size_t lanes) noexcept {
    // Reads exactly 8 * lanes bytes, and none when lanes is 0. Callers stay within the rate, which
    // is 17 lanes for 136 bytes and 21 for 168, so the remaining capacity lanes are never touched
    // by input.
    for (std::size_t i = 0; i < lanes; ++i) state[i] ^= load64_le(in + 8 * i);
}

}  // namespace

// A rotation by a constant 1..63, spelled out so it inlines into the
// BMI-targeted copy of the permutation below.
#define TESSARIL_ROL(x, n) (((x) << (n)) | ((x) >> (64 - (n))))

// Lanes live in 50 locals (the state and its successor) so the compiler keeps
// them in registers across a pair of rounds; lane names follow the usual
// row letters b g k m s (y = 0..4) and column letters a e i o u (x = 0..4).
// One round: theta folds the column parities in, rho and pi rotate and move
// each lane (the rotations are applied as the lanes are gathered), chi mixes
// along the rows, iota adds the round constant.
#define TESSARIL_KECCAK_ROUND(A, E, rc)                                                 \
    do {                                                                                \
        const std::uint64_t da = cu ^ TESSARIL_ROL(ce, 1);                              \
        const std::uint64_t de = ca ^ TESSARIL_ROL(ci, 1);                              \
        const std::uint64_t di = ce ^ TESSARIL_ROL(co, 1);                              \
        const std::uint64_t d_o = ci ^ TESSARIL_ROL(cu, 1);                             \
        const std::uint64_t du = co ^ TESSARIL_ROL(ca, 1);                              \
        std::uint64_t b0, b1, b2, b3, b4;                                               \
        b0 = A##ba ^ da;                                                                \
        b1 = TESSARIL_ROL(A##ge ^ de, 44);                                              \
        b2 = TESSARIL_ROL(A##ki ^ di, 43);                                              \
        b3 = TESSARIL_ROL(A##mo ^ d_o, 21);                                             \
        b4 = TESSARIL_ROL(A##su ^ du, 14);                                              \
        E##ba = b0 ^ (~b1 & b2) ^ (rc); ca = E##ba;                                     \
        E##be = b1 ^ (~b2 & b3); ce = E##be;                                            \
        E##bi = b2 ^ (~b3 & b4); ci = E##bi;                                            \
        E##bo = b3 ^ (~b4 & b0); co = E##bo;                                            \
        E##bu = b4 ^ (~b0 & b1); cu = E##bu;                                            \
        b0 = TESSARIL_ROL(A##bo ^ d_o, 28);                                             \
        b1 = TESSARIL_ROL(A##gu ^ du, 20);                                              \
        b2 = TESSARIL_ROL(A##ka ^ da, 3);                                               \
        b3 = TESSARIL_ROL(A##me ^ de, 45);                                              \
        b4 = TESSARIL_ROL(A##si ^ di, 61);                                              \
        E##ga = b0 ^ (~b1 & b2); ca ^= E##ga;                                           \
        E##ge = b1 ^ (~b2 & b3); ce ^= E##ge;                                           \
        E##gi = b2 ^ (~b3 & b4); ci ^= E##gi;                                           \
        E##go = b3 ^ (~b4 & b0); co ^= E##go;                                           \
        E##gu = b4 ^ (~b0 & b1); cu ^= E##gu;                                           \
        b0 = TESSARIL_ROL(A##be ^ de, 1);                                               \
        b1 = TESSARIL_ROL(A##gi ^ di, 6);                                               \
        b2 = TESSARIL_ROL(A##ko ^ d_o, 25);                                             \
        b3 = TESSARIL_ROL(A##mu ^ du, 8);                                               \
        b4 = TESSARIL_ROL(A##sa ^ da, 18);                                              \
        E##ka = b0 ^ (~b1 & b2); ca ^= E##ka;                                           \
        E##ke = b1 ^ (~b2 & b3); ce ^= E##ke;                                           \
        E##ki = b2 ^ (~b3 & b4); ci ^= E##ki;                                           \
        E##ko = b3 ^ (~b4 & b0); co ^= E##ko;                                           \
        E##ku = b4 ^ (~b0 & b1); cu ^= E##ku;                                           \
        b0 = TESSARIL_ROL(A##bu ^ du, 27);                                              \
        b1 = TESSARIL_ROL(A##ga ^ da, 36);                                              \
        b2 = TESSARIL_ROL(A##ke ^ de, 10);                                              \
        b3 = TESSARIL_ROL(A##mi ^ di, 15);                                              \
        b4 = TESSARIL_ROL(A##so ^ d_o, 56);                                             \
        E##ma = b0 ^ (~b1 & b2); ca ^= E##ma;                                           \
        E##me = b1 ^ (~b2 & b3); ce ^= E##me;                                           \
        E##mi = b2 ^ (~b3 & b4); ci ^= E##mi;                                           \
        E##mo = b3 ^ (~b4 & b0); co ^= E##mo;                                           \
        E##mu = b4 ^ (~b0 & b1); cu ^= E##mu;                                           \
        b0 = TESSARIL_ROL(A##bi ^ di, 62);                                              \
        b1 = TESSARIL_ROL(A##go ^ d_o, 55);                                             \
        b2 = TESSARIL_ROL(A##ku ^ du, 39);                                              \
        b3 = TESSARIL_ROL(A##ma ^ da, 41);                                              \
        b4 = TESSARIL_ROL(A##se ^ de, 2);                                               \
        E##sa = b0 ^ (~b1 & b2); ca ^= E##sa;                                           \
        E##se = b1 ^ (~b2 & b3); ce ^= E##se;                                           \
        E##si = b2 ^ (~b3 & b4); ci ^= E##si;                                           \
        E##so = b3 ^ (~b4 & b0); co ^= E##so;                                           \
        E##su = b4 ^ (~b0 & b1); cu ^= E##su;                                           \
    } while (false)

namespace {

// Forced inline so that each wrapper below gets its own copy, compiled with that wrapper's
// instruction set. As an ordinary shared function it would be built once for the baseline CPU, and
// the BMI wrapper would gain nothing.
[[gnu::always_inline]] inline void permute(std::uint64_t s[25]) noexcept {
    std::uint64_t Aba = s[0], Abe = s[1], Abi = s[2], Abo = s[3], Abu = s[4];
    std::uint64_t Aga = s[5], Age = s[6], Agi = s[7], Ago = s[8], Agu = s[9];
    std::uint64_t Aka = s[10], Ake = s[11], Aki = s[12], Ako = s[13], Aku = s[14];
    std::uint64_t Ama = s[15], Ame = s[16], Ami = s[17], Amo = s[18], Amu = s[19];
    std::uint64_t Asa = s[20], Ase = s[21], Asi = s[22], Aso = s[23], Asu = s[24];
    // The E lanes need no initial value, because a round writes all 25 of them before the
    // following round reads any.
    std::uint64_t Eba, Ebe, Ebi, Ebo, Ebu, Ega, Ege, Egi, Ego, Egu, Eka, Eke, Eki, Eko, Eku;
    std::uint64_t Ema, Eme, Emi, Emo, Emu, Esa, Ese, Esi, Eso, Esu;
    // Column parities of the current state, carried from round to round:
    // chi produces each lane once, so it folds the next round's parities in
    // as it goes instead of reading all 25 lanes again.
    std::uint64_t ca = Aba ^ Aga ^ Aka ^ Ama ^ Asa;
    std::uint64_t ce = Abe ^ Age ^ Ake ^ Ame ^ Ase;
    std::uint64_t ci = Abi ^ Agi ^ Aki ^ Ami ^ Asi;
    std::uint64_t co = Abo ^ Ago ^ Ako ^ Amo ^ Aso;
    std::uint64_t cu = Abu ^ Agu ^ Aku ^ Amu ^ Asu;
#pragma GCC unroll 1
    // Rounds go in pairs, A to E and then E back to A, which saves copying the state between
    // rounds. As 24 is even, the result ends in the A lanes; an odd round count would leave it in
    // E and the store below would write stale lanes.
    for (int round = 0; round < 24; round += 2) {
        // The macro picks up ca to cu by name as well as the lanes: it reads them as the parities
        // of its source state and leaves those of its target. The second call therefore depends on
        // the first having run.
        TESSARIL_KECCAK_ROUND(A, E, ROUND_CONSTANTS[round]);
        TESSARIL_KECCAK_ROUND(E, A, ROUND_CONSTANTS[round + 1]);
    }
    s[0] = Aba, s[1] = Abe, s[2] = Abi, s[3] = Abo, s[4] = Abu;
    s[5] = Aga, s[6] = Age, s[7] = Agi, s[8] = Ago, s[9] = Agu;
    s[10] = Aka, s[11] = Ake, s[12] = Aki, s[13] = Ako, s[14] = Aku;
    s[15] = Ama, s[16] = Ame, s[17] = Ami, s[18] = Amo, s[19] = Amu;
    s[20] = Asa, s[21] = Ase, s[22] = Asi, s[23] = Aso, s[24] = Asu;
}

// The same body twice: once for any CPU, once for x86-64 CPUs with BMI1/2,
// whose and-not and non-destructive rotate save about a quarter of a
// round's instructions.
void keccak_f1600_generic(std::uint64_t s[25]) noexcept { permute(s); }

#if defined(__x86_64__) && defined(__GNUC__)
// May run only on a CPU that has both extensions, as it would otherwise hit an illegal
// instruction. select_permutation() is the gate.
__attribute__((target("bmi,bmi2"))) void keccak_f1600_bmi(std::uint64_t s[25]) noexcept { permute(s); }
#endif

using PermutationFn = void (*)(std::uint64_t*) noexcept;

// Both features are required together because the BMI copy is compiled with both enabled. With
// just one of them, or on another platform, the generic copy is returned.
PermutationFn select_permutation() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    // Fills in the CPU feature data that the checks below read, which matters if the first hash is
    // computed during early start-up.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2"))
        return keccak_f1600_bmi;
#endif
    return keccak_f1600_generic;
}

}  // namespace

// The local static is initialised exactly once even if several threads make the first call
// together. Later calls cost a guard check and an indirect call.
void keccak_f1600(std::uint64_t s[25]) noexcept {
    // Chosen once per process from the CPU's features, read-only afterwards.
    static const PermutationFn permutation = select_permutation();
    permutation(s);
}

#undef TESSARIL_KECCAK_ROUND
#undef TESSARIL_ROL

namespace detail {

// Works in three stages: fill a started block, take whole blocks, then keep the tail. With rate
// 136, m_pos 130 and 150 new bytes, 6 bytes complete the block, 136 go in as a whole block, and
// the last 8 become one lane with m_pos = 8. On return m_pos is below the rate, which finish()
// relies on.
void Sponge::absorb(ByteView data) noexcept {
    const std::uint8_t* in = data.data();
    std::size_t len = data.size();
    // Top up a partly filled block byte by byte.
    while (m_pos != 0 && len != 0) {
        // Bytes fill a lane from its low end, matching load64_le: at m_pos 10 the byte goes to
        // lane 1, shifted left by 16.
        m_state[m_pos / 8] ^= static_cast<std::uint64_t>(*in++) << (8 * (m_pos % 8));
        --len;
        // A full block is permuted at once, not on the next call, so an input that ends on a block
        // boundary leaves m_pos at 0.
        if (++m_pos == m_rate) {
            keccak_f1600(m_state);
            m_pos = 0;
        }
    }
    // Without this return, the assignment at the end would set m_pos to 0 and lose the place
    // inside a partial block.
    if (len == 0) return;  // the input ended inside the current block
    // Whole blocks straight from the input.
    while (len >= m_rate) {
        // m_pos is 0 from here on, so blocks line up with lane 0. Dividing by 8 loses nothing
        // because both rates are multiples of 8.
        xor_lanes(m_state, in, m_rate / 8);
        keccak_f1600(m_state);
        in += m_rate;
        len -= m_rate;
    }
    // The tail: whole lanes, then bytes.
    const std::size_t lanes = len / 8;
    xor_lanes(m_state, in, lanes);
    // For a tail of 13 bytes, one lane is taken above and bytes 8 to 12 go into lane 1 at shifts
    // 0, 8, 16, 24 and 32.
    for (std::size_t i = lanes * 8; i < len; ++i)
        m_state[i / 8] ^= static_cast<std::uint64_t>(in[i]) << (8 * (i % 8));
    m_pos = static_cast<std::uint32_t>(len);
}

// Since m_pos is below the rate, the pad byte always fits in the current block. Empty input, or
// input that exactly fills its blocks, gets a block made of padding alone.
void Sponge::finish() noexcept {
    if (m_squeezing) return;
    m_state[m_pos / 8] ^= static_cast<std::uint64_t>(m_pad) << (8 * (m_pos % 8));
    // XOR matters when one byte is free, as both pad marks then share it: 0x06 and 0x80 combine to
    // 0x86. For rate 136 this is the top byte of lane 16.
    m_state[(m_rate - 1) / 8] ^= 0x80ULL << (8 * ((m_rate - 1) % 8));
    keccak_f1600(m_state);
    // From now on m_pos counts output bytes, and the first output block is ready.
    m_pos = 0;
    m_squeezing = true;
}

// Output continues where the last call stopped. An empty span writes nothing but still ends the
// input.
void Sponge::squeeze(std::span<std::uint8_t> out) noexcept {
    finish();
    std::uint8_t* p = out.data();
    std::size_t len = out.size();
    while (len != 0) {
        // The permutation waits until another byte is wanted, so squeezing exactly one block does
        // not pay for a second.
        if (m_pos == m_rate) {
            keccak_f1600(m_state);
            m_pos = 0;
        }
        // From m_pos 5 with 20 bytes wanted, three single bytes reach position 8, two lanes
        // follow, and one byte is left. Here m_pos is an aligned position below the rate, so at
        // least one lane is copied and the loop advances.
        if (m_pos % 8 == 0 && len >= 8) {
            // Whole lanes while aligned.
            std::size_t lanes = std::min<std::size_t>(len / 8, (m_rate - m_pos) / 8);
            for (std::size_t i = 0; i < lanes; ++i) store64_le(p + 8 * i, m_state[m_pos / 8 + i]);
            p += 8 * lanes;
            len -= 8 * lanes;
            m_pos += static_cast<std::uint32_t>(8 * lanes);
            // The run may have ended the block, so the check at the top must come before the next
            // read, which would otherwise take capacity lanes.
            continue;
        }
        *p++ = static_cast<std::uint8_t>(m_state[m_pos / 8] >> (8 * (m_pos % 8)));
        --len;
        ++m_pos;
    }
}

// Clears the capacity lanes too, since leftovers there would alter the next digest. Rate and pad
// byte stay as constructed.
void Sponge::reset() noexcept {
    std::memset(m_state, 0, sizeof m_state);
    m_pos = 0;
    m_squeezing = false;
}

}  // namespace detail

// Differs from sha3_256 only in the pad byte, yet that gives unrelated digests, so the two are not
// interchangeable.
std::array<std::uint8_t, 32> keccak256(ByteView data) noexcept {
    Keccak256 h;
    h.update(data);
    return h.finalize();
}

std::array<std::uint8_t, 32> sha3_256(ByteView data) noexcept {
    Sha3_256 h;
    h.update(data);
    return h.finalize();
}

// No finalize() is needed, as squeeze() pads on its first call.
void shake128(ByteView data, std::span<std::uint8_t> out) noexcept {
    Shake128 x;
    x.absorb(data);
    x.squeeze(out);
}

void shake256(ByteView data, std::span<std::uint8_t> out) noexcept {
    Shake256 x;
    x.absorb(data);
    x.squeeze(out);
}

}  // namespace tessaril::keccak

#include "tessaril/mldsa.hpp"

#include <array>
#include <cstring>

#include "tessaril/keccak.hpp"

namespace tessaril::mldsa {
namespace {

constexpr std::int32_t Q = 8380417;  // 2^23 - 2^13 + 1
constexpr int N = 256;
constexpr int D = 13;                // bits dropped from t
constexpr std::int32_t ROOT = 1753;  // a primitive 512th root of unity mod Q

struct Params {
    int k, l;             // matrix rows and columns
    int tau;              // non-zero coefficients of the challenge
    int eta;              // bound of the secret coefficients
    int gamma1_bits;      // gamma1 = 2^gamma1_bits
    std::int32_t gamma2;  // low-order rounding range
    int omega;            // most hints in a signature
    int ctilde_bytes;     // commitment hash length, lambda / 4
    [[nodiscard]] constexpr std::int32_t gamma1() const { return std::int32_t{1} << gamma1_bits; }
    [[nodiscard]] constexpr std::int32_t beta() const { return tau * eta; }
    [[nodiscard]] constexpr int z_bits() const { return gamma1_bits + 1; }
    [[nodiscard]] constexpr int w1_bits() const { return gamma2 == (Q - 1) / 88 ? 6 : 4; }
    [[nodiscard]] constexpr std::size_t pk_size() const { return 32 + std::size_t(k) * 320; }
    [[nodiscard]] constexpr std::size_t sig_size() const {
        return std::size_t(ctilde_bytes) + std::size_t(l) * 32 * z_bits() + omega + k;
    }
};

constexpr Params PARAMS_44{4, 4, 39, 2, 17, (Q - 1) / 88, 80, 32};
constexpr Params PARAMS_65{6, 5, 49, 4, 19, (Q - 1) / 32, 55, 48};
constexpr Params PARAMS_87{8, 7, 60, 2, 19, (Q - 1) / 32, 75, 64};
constexpr int MAX_L = 7;

static_assert(PARAMS_44.pk_size() == public_key_size(ParamSet::MlDsa44));
static_assert(PARAMS_65.pk_size() == public_key_size(ParamSet::MlDsa65));
static_assert(PARAMS_87.pk_size() == public_key_size(ParamSet::MlDsa87));
static_assert(PARAMS_44.sig_size() == signature_size(ParamSet::MlDsa44));
static_assert(PARAMS_65.sig_size() == signature_size(ParamSet::MlDsa65));
static_assert(PARAMS_87.sig_size() == signature_size(ParamSet::MlDsa87));

// ---- arithmetic mod Q -----------------------------------------------------
// Montgomery form with R = 2^32: mont_reduce(a) = a / R mod Q, in (-Q, Q) for
// |a| < 2^31 * Q.

constexpr std::uint32_t inverse_mod_2_32(std::uint32_t a) {
    std::uint32_t x = 1;
    for (int i = 0; i < 5; ++i) x *= 2 - a * x;  // Newton: doubles the correct low bits
    return x;
}
constexpr std::uint32_t QINV = inverse_mod_2_32(static_cast<std::uint32_t>(Q));
static_assert(static_cast<std::uint32_t>(Q) * QINV == 1);

constexpr std::int32_t mont_reduce(std::int64_t a) {
    const auto t = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(a) * QINV));
    return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * Q) >> 32);
}

// A representative of a mod Q of magnitude below about 0.75 Q, for |a| < 2^31 - 2^22.
constexpr std::int32_t reduce32(std::int32_t a) {
    const std::int32_t t = (a + (1 << 22)) >> 23;
    return a - t * Q;
}

// The representative in [0, Q) of any value.
constexpr std::int32_t freeze(std::int32_t a) {
    const std::int32_t r = a % Q;
    return r < 0 ? r + Q : r;
}

constexpr std::int64_t pow_mod(std::int64_t b, std::int64_t e) {
    std::int64_t r = 1;
    for (b %= Q; e > 0; e >>= 1, b = b * b % Q)
        if (e & 1) r = r * b % Q;
    return r;
}

constexpr int bit_reverse8(int m) {
    int r = 0;
    for (int i = 0; i < 8; ++i) r |= ((m >> i) & 1) << (7 - i);
    return r;
}

// ROOT^bitrev8(m), times R, mod Q: the butterfly factors in Montgomery form.
constexpr std::array<std::int32_t, N> ZETAS = [] {
    std::array<std::int32_t, N> z{};
    const std::int64_t r_mod_q = (std::int64_t{1} << 32) % Q;
    for (int m = 0; m < N; ++m) z[m] = static_cast<std::int32_t>(pow_mod(ROOT, bit_reverse8(m)) * r_mod_q % Q);
    return z;
}();
static_assert(pow_mod(ROOT, 256) == Q - 1, "ROOT has order 512");

// 256^-1 * R^2 mod Q: scales the inverse transform and cancels the R^-1 that
// each Montgomery pointwise product leaves behind.
constexpr std::int32_t INVERSE_SCALE = static_cast<std::int32_t>(
    pow_mod(256, Q - 2) * ((std::int64_t{1} << 32) % Q) % Q * ((std::int64_t{1} << 32) % Q) % Q);

using Poly = std::array<std::int32_t, N>;

// Input coefficients of magnitude below Q; outputs below 9 Q.
void ntt(Poly& w) {
    int m = 0;
    for (int len = 128; len >= 1; len >>= 1) {
        for (int start = 0; start < N; start += 2 * len) {
            const std::int64_t z = ZETAS[++m];
            for (int j = start; j < start + len; ++j) {
                const std::int32_t t = mont_reduce(z * w[j + len]);
                w[j + len] = w[j] - t;
                w[j] = w[j] + t;
            }
        }
    }
}

// Input coefficients of magnitude below Q; outputs in (-Q, Q), multiplied by
// R (see INVERSE_SCALE).
void inverse_ntt(Poly& w) {
    int m = N;
    for (int len = 1; len < N; len <<= 1) {
        for (int start = 0; start < N; start += 2 * len) {
            const std::int64_t z = -ZETAS[--m];
            for (int j = start; j < start + len; ++j) {
                const std::int32_t t = w[j];
                w[j] = reduce32(t + w[j + len]);
                w[j + len] = mont_reduce(z * (t - w[j + len]));
            }
        }
    }
    for (auto& c : w) c = mont_reduce(static_cast<std::int64_t>(INVERSE_SCALE) * c);
}

// ---- encodings ----------------------------------------------------------

// Coefficient i of a little-endian stream of `bits`-bit values.
inline std::uint32_t unpack_bits(const std::uint8_t* p, int bits, int i) {
    const std::size_t bit = static_cast<std::size_t>(i) * bits;
    std::uint32_t v = 0;
    const std::size_t first = bit / 8;
    const std::size_t last = (bit + bits - 1) / 8;
    for (std::size_t b = last + 1; b-- > first;) v = (v << 8) | p[b];
    return (v >> (bit % 8)) & ((std::uint32_t{1} << bits) - 1);
}

// Checks the hint section: omega index bytes, then k cumulative counts.
// Indices within a row must strictly increase, counts must not decrease or
// pass omega, and every byte after the last index must be zero.
bool hints_well_formed(const Params& p, const std::uint8_t* y) {
    int index = 0;
    for (int i = 0; i < p.k; ++i) {
        const int end = y[p.omega + i];
        if (end < index || end > p.omega) return false;
        for (int j = index + 1; j < end; ++j)
            if (y[j - 1] >= y[j]) return false;
        index = end;
    }
    for (int j = index; j < p.omega; ++j)
        if (y[j] != 0) return false;
    return true;
}

void sample_challenge(const Params& p, ByteView ctilde, Poly& c) {
    keccak::Shake256 x;
    x.absorb(ctilde);
    std::uint8_t sign_bytes[8];
    x.squeeze(sign_bytes);
    std::uint64_t signs = 0;
    for (int i = 7; i >= 0; --i) signs = (signs << 8) | sign_bytes[i];
    c.fill(0);
    for (int i = N - p.tau; i < N; ++i) {
        std::uint8_t j = 0;
        do {
            x.squeeze(std::span<std::uint8_t>(&j, 1));
        } while (j > i);
        c[i] = c[j];
        c[j] = (signs & 1) ? -1 : 1;
        signs >>= 1;
    }
}

// One matrix entry, sampled directly in the transform domain: rejection
// sampling of 23-bit values below Q from SHAKE128(rho || column || row).
void sample_matrix_entry(const std::uint8_t rho[32], int row, int column, Poly& a) {
    keccak::Shake128 x;
    std::uint8_t seed[34];
    std::memcpy(seed, rho, 32);
    seed[32] = static_cast<std::uint8_t>(column);
    seed[33] = static_cast<std::uint8_t>(row);
    x.absorb(seed);
    // Five blocks cover 256 draws unless more than 24 of 280 are rejected
    // (each is rejected with probability about 1/1000).
    std::uint8_t buf[5 * keccak::SHAKE128_RATE];
    x.squeeze(buf);
    std::size_t pos = 0, have = sizeof buf;
    int n = 0;
    while (n < N) {
        if (pos + 3 > have) {
            x.squeeze(std::span<std::uint8_t>(buf, keccak::SHAKE128_RATE));
            pos = 0;
            have = keccak::SHAKE128_RATE;
        }
        const std::int32_t v = buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7f) << 16);
        pos += 3;
        if (v < Q) a[n++] = v;
    }
}

// The high bits of r in [0, Q), corrected by one step in the direction of
// the low bits when the hint is set.
inline std::int32_t use_hint(std::int32_t r, bool hint, std::int32_t gamma2) {
    const std::int32_t two_gamma2 = 2 * gamma2;
    const std::int32_t m = (Q - 1) / two_gamma2;
    std::int32_t r0 = r % two_gamma2;
    if (r0 > gamma2) r0 -= two_gamma2;
    std::int32_t r1;
    if (r - r0 == Q - 1) {
        r1 = 0;
        r0 -= 1;
    } else {
        r1 = (r - r0) / two_gamma2;
    }
    if (!hint) return r1;
    return r0 > 0 ? (r1 + 1) % m : (r1 - 1 + m) % m;
}

bool verify_with(const Params& p, ByteView pk, ByteView message, ByteView context, ByteView sig) {
    if (pk.size() != p.pk_size() || sig.size() != p.sig_size() || context.size() > MAX_CONTEXT_SIZE) return false;

    const std::uint8_t* rho = pk.data();
    const std::uint8_t* t1_bytes = pk.data() + 32;
    const ByteView ctilde = sig.subspan(0, static_cast<std::size_t>(p.ctilde_bytes));
    const std::uint8_t* z_bytes = sig.data() + p.ctilde_bytes;
    const std::size_t z_poly_bytes = 32 * static_cast<std::size_t>(p.z_bits());
    const std::uint8_t* hints = z_bytes + p.l * z_poly_bytes;

    if (!hints_well_formed(p, hints)) return false;

    // The response, with its bound checked before any of the costly work.
    std::array<Poly, MAX_L> z;
    const std::int32_t gamma1 = p.gamma1();
    const std::int32_t bound = gamma1 - p.beta();
    for (int i = 0; i < p.l; ++i) {
        for (int j = 0; j < N; ++j) {
            const std::int32_t v = gamma1 - static_cast<std::int32_t>(unpack_bits(z_bytes + i * z_poly_bytes, p.z_bits(), j));
            if (v >= bound || v <= -bound) return false;
            z[i][j] = v;
        }
        ntt(z[i]);
    }

    // mu = H(H(pk, 64) || 0 || len(ctx) || ctx || M, 64)
    std::uint8_t tr[64];
    keccak::shake256(pk, tr);
    std::uint8_t mu[64];
    {
        keccak::Shake256 h;
        h.absorb(tr);
        const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(context.size())};
        h.absorb(prefix);
        h.absorb(context);
        h.absorb(message);
        h.squeeze(mu);
    }

    Poly c;
    sample_challenge(p, ctilde, c);
    ntt(c);

    keccak::Shake256 commitment;
    commitment.absorb(mu);

    const int w1_bits = p.w1_bits();
    int hint_index = 0;
    for (int row = 0; row < p.k; ++row) {
        // w' = A z - c t1 2^d, one row at a time.
        Poly acc{};
        Poly a;
        for (int col = 0; col < p.l; ++col) {
            sample_matrix_entry(rho, row, col, a);
            for (int j = 0; j < N; ++j) acc[j] += mont_reduce(static_cast<std::int64_t>(a[j]) * z[col][j]);
        }
        Poly t1;
        for (int j = 0; j < N; ++j)
            t1[j] = static_cast<std::int32_t>(unpack_bits(t1_bytes + row * 320, 10, j)) << D;
        ntt(t1);
        for (int j = 0; j < N; ++j)
            acc[j] = reduce32(acc[j] - mont_reduce(static_cast<std::int64_t>(c[j]) * t1[j]));
        inverse_ntt(acc);

        std::array<bool, N> hint{};
        const int end = hints[p.omega + row];
        for (; hint_index < end; ++hint_index) hint[hints[hint_index]] = true;

        // w1 = UseHint(h, w'), packed little-endian, w1_bits per coefficient.
        std::uint8_t packed[32 * 6];
        std::memset(packed, 0, sizeof packed);
        for (int j = 0; j < N; ++j) {
            const auto w1 = static_cast<std::uint32_t>(use_hint(freeze(acc[j]), hint[j], p.gamma2));
            const int bit = j * w1_bits;
            packed[bit / 8] |= static_cast<std::uint8_t>(w1 << (bit % 8));
            if (bit % 8 + w1_bits > 8) packed[bit / 8 + 1] |= static_cast<std::uint8_t>(w1 >> (8 - bit % 8));
        }
        commitment.absorb(ByteView(packed, 32 * static_cast<std::size_t>(w1_bits)));
    }

    std::uint8_t expected[64];
    commitment.squeeze(std::span<std::uint8_t>(expected, static_cast<std::size_t>(p.ctilde_bytes)));
    // A public comparison: nothing secret is involved in verification.
    return std::memcmp(expected, ctilde.data(), ctilde.size()) == 0;
}

}  // namespace

bool verify(ParamSet set, ByteView public_key, ByteView message, ByteView context, ByteView signature) noexcept {
    switch (set) {
    case ParamSet::MlDsa44: return verify_with(PARAMS_44, public_key, message, context, signature);
    case ParamSet::MlDsa65: return verify_with(PARAMS_65, public_key, message, context, signature);
    case ParamSet::MlDsa87: return verify_with(PARAMS_87, public_key, message, context, signature);
    }
    return false;
}

}  // namespace tessaril::mldsa

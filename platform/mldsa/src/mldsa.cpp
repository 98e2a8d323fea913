#include "tessaril/mldsa.hpp"

#include <cstring>

#include "mldsa_impl.hpp"
#include "tessaril/keccak.hpp"

namespace tessaril::mldsa {
namespace detail {

static_assert(PARAMS_44.pk_size() == public_key_size(ParamSet::MlDsa44));
static_assert(PARAMS_65.pk_size() == public_key_size(ParamSet::MlDsa65));
static_assert(PARAMS_87.pk_size() == public_key_size(ParamSet::MlDsa87));
static_assert(PARAMS_44.sig_size() == signature_size(ParamSet::MlDsa44));
static_assert(PARAMS_65.sig_size() == signature_size(ParamSet::MlDsa65));
static_assert(PARAMS_87.sig_size() == signature_size(ParamSet::MlDsa87));

namespace {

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

}  // namespace

std::int32_t use_hint(std::int32_t r, bool hint, std::int32_t gamma2) noexcept {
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

// ---- the portable back end -------------------------------------------------

using Portable = Kernels<PortableArith>;

void Portable::ntt(Poly& w) noexcept {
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

void Portable::inverse_ntt(Poly& w) noexcept {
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

void Portable::multiply_add(Poly& acc, const Poly& a, const Poly& b) noexcept {
    for (int j = 0; j < N; ++j) acc[j] += mont_reduce(static_cast<std::int64_t>(a[j]) * b[j]);
}

void Portable::multiply_subtract_reduce(Poly& acc, const Poly& c, const Poly& t1) noexcept {
    for (int j = 0; j < N; ++j) acc[j] = reduce32(acc[j] - mont_reduce(static_cast<std::int64_t>(c[j]) * t1[j]));
}

bool Portable::unpack_z(const Params& p, const std::uint8_t* bytes, Poly& z) noexcept {
    const std::int32_t gamma1 = p.gamma1();
    const std::int32_t bound = gamma1 - p.beta();
    for (int j = 0; j < N; ++j) {
        const std::int32_t v = gamma1 - static_cast<std::int32_t>(unpack_bits(bytes, p.z_bits(), j));
        if (v >= bound || v <= -bound) return false;
        z[j] = v;
    }
    return true;
}

void Portable::unpack_t1(const std::uint8_t* bytes, Poly& t1) noexcept {
    for (int j = 0; j < N; ++j) t1[j] = static_cast<std::int32_t>(unpack_bits(bytes, 10, j)) << D;
}

void Portable::use_hint_pack(const Params& p, const Poly& w, const std::array<std::uint8_t, N>& hint,
                             std::uint8_t* packed) noexcept {
    const int w1_bits = p.w1_bits();
    std::memset(packed, 0, 32 * static_cast<std::size_t>(w1_bits));
    for (int j = 0; j < N; ++j) {
        const auto w1 = static_cast<std::uint32_t>(use_hint(freeze(w[j]), hint[j] != 0, p.gamma2));
        const int bit = j * w1_bits;
        packed[bit / 8] |= static_cast<std::uint8_t>(w1 << (bit % 8));
        if (bit % 8 + w1_bits > 8) packed[bit / 8 + 1] |= static_cast<std::uint8_t>(w1 >> (8 - bit % 8));
    }
}

void Portable::sample_matrix(const std::uint8_t rho[32], int, int l, Poly* entries, int first, int count) noexcept {
    for (int i = 0; i < count; ++i) sample_matrix_entry(rho, (first + i) / l, (first + i) % l, entries[i]);
}

// ---- verification over either back end --------------------------------------

template <class Arith>
std::optional<std::array<std::uint8_t, 64>> recompute_commitment(ParamSet set, ByteView pk, ByteView message,
                                                                 ByteView context, ByteView sig) noexcept {
    using K = Kernels<Arith>;
    const Params& p = params_of(set);
    if (pk.size() != p.pk_size() || sig.size() != p.sig_size() || context.size() > MAX_CONTEXT_SIZE)
        return std::nullopt;

    const std::uint8_t* rho = pk.data();
    const std::uint8_t* t1_bytes = pk.data() + 32;
    const ByteView ctilde = sig.subspan(0, static_cast<std::size_t>(p.ctilde_bytes));
    const std::uint8_t* z_bytes = sig.data() + p.ctilde_bytes;
    const std::size_t z_poly_bytes = 32 * static_cast<std::size_t>(p.z_bits());
    const std::uint8_t* hints = z_bytes + p.l * z_poly_bytes;

    if (!hints_well_formed(p, hints)) return std::nullopt;

    // The response, with its bound checked before any of the costly work.
    alignas(32) std::array<Poly, MAX_L> z;
    for (int i = 0; i < p.l; ++i)
        if (!K::unpack_z(p, z_bytes + i * z_poly_bytes, z[i])) return std::nullopt;
    for (int i = 0; i < p.l; ++i) K::ntt(z[i]);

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

    alignas(32) Poly c;
    sample_challenge(p, ctilde, c);
    K::ntt(c);

    keccak::Shake256 commitment;
    commitment.absorb(mu);

    // Matrix entries come in row-major batches of four (what a four-way
    // sponge fills at once); a batch may straddle two rows.
    alignas(32) std::array<Poly, 4> batch;
    int batch_first = 0, batch_count = 0;
    const int entries = p.k * p.l;

    int hint_index = 0;
    for (int row = 0; row < p.k; ++row) {
        // w' = A z - c t1 2^d, one row at a time.
        alignas(32) Poly acc{};
        for (int col = 0; col < p.l; ++col) {
            const int flat = row * p.l + col;
            if (flat >= batch_first + batch_count) {
                batch_first = flat;
                batch_count = std::min(4, entries - flat);
                K::sample_matrix(rho, p.k, p.l, batch.data(), batch_first, batch_count);
            }
            K::multiply_add(acc, batch[static_cast<std::size_t>(flat - batch_first)], z[col]);
        }
        alignas(32) Poly t1;
        K::unpack_t1(t1_bytes + row * 320, t1);
        K::ntt(t1);
        K::multiply_subtract_reduce(acc, c, t1);
        K::inverse_ntt(acc);

        std::array<std::uint8_t, N> hint{};
        const int end = hints[p.omega + row];
        for (; hint_index < end; ++hint_index) hint[hints[hint_index]] = 1;

        // w1 = UseHint(h, w'), packed little-endian, w1_bits per coefficient.
        std::uint8_t packed[32 * 6];
        K::use_hint_pack(p, acc, hint, packed);
        commitment.absorb(ByteView(packed, 32 * static_cast<std::size_t>(p.w1_bits())));
    }

    std::array<std::uint8_t, 64> expected{};
    commitment.squeeze(std::span<std::uint8_t>(expected.data(), static_cast<std::size_t>(p.ctilde_bytes)));
    return expected;
}

template <class Arith>
bool verify_with(ParamSet set, ByteView pk, ByteView message, ByteView context, ByteView sig) noexcept {
    const auto expected = recompute_commitment<Arith>(set, pk, message, context, sig);
    if (!expected) return false;
    // A public comparison: nothing secret is involved in verification.
    return std::memcmp(expected->data(), sig.data(), static_cast<std::size_t>(params_of(set).ctilde_bytes)) == 0;
}

template std::optional<std::array<std::uint8_t, 64>> recompute_commitment<PortableArith>(ParamSet, ByteView, ByteView,
                                                                                       ByteView, ByteView) noexcept;
template std::optional<std::array<std::uint8_t, 64>> recompute_commitment<Avx2Arith>(ParamSet, ByteView, ByteView,
                                                                                   ByteView, ByteView) noexcept;
template bool verify_with<PortableArith>(ParamSet, ByteView, ByteView, ByteView, ByteView) noexcept;
template bool verify_with<Avx2Arith>(ParamSet, ByteView, ByteView, ByteView, ByteView) noexcept;

bool cpu_has_avx2() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

}  // namespace detail

bool verify(ParamSet set, ByteView public_key, ByteView message, ByteView context, ByteView signature) noexcept {
    return detail::cpu_has_avx2() ? detail::verify_with<detail::Avx2Arith>(set, public_key, message, context, signature)
                                  : detail::verify_with<detail::PortableArith>(set, public_key, message, context, signature);
}

}  // namespace tessaril::mldsa

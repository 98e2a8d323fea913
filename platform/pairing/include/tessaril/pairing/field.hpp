#pragma once
// Prime fields in Montgomery form over N 64-bit limbs, the base of the
// pairing-friendly curves. The curve supplies the modulus.
//
// Values are plain aggregates; nothing here allocates or keeps state. The
// modulus must leave the top bit of the top limb clear, so a sum of two
// reduced values never overflows the limbs.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "tessaril/pairing/mont_adx.hpp"

// Whether AddressSanitizer instruments this build (gcc and clang say so apart).
#if defined(__SANITIZE_ADDRESS__)
#define TESSARIL_PAIRING_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARIL_PAIRING_SANITIZED 1
#endif
#endif
#ifndef TESSARIL_PAIRING_SANITIZED
#define TESSARIL_PAIRING_SANITIZED 0
#endif

namespace tessaril::pairing {

/// How an Fp computes its Montgomery products. Every curve operation is a
/// template over this choice, and each public entry point picks one
/// instantiation once per call (cpu_has_adx()), so no multiplication pays for a
/// branch. Both give identical results; the tests run both.
struct PortableArith {
    static constexpr bool ADX = false;
};
/// MULX/ADCX/ADOX products. Only to be run where cpu_has_adx() answers true.
struct AdxArith {
    static constexpr bool ADX = true;
};

/// Whether this CPU has BMI2 and ADX. Read once; safe on any thread.
inline bool cpu_has_adx() noexcept {
#if defined(__x86_64__)
    // CPUID leaf 7, EBX: bit 8 is BMI2, bit 19 ADX. Read directly because
    // clang's __builtin_cpu_supports knows no "adx".
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
        return (b & (1u << 8)) != 0 && (b & (1u << 19)) != 0;
    }();
    return has;
#else
    return false;
#endif
}

using u64 = std::uint64_t;
using u128 = unsigned __int128;

template <std::size_t N>
using Limbs = std::array<u64, N>;

/// Little-endian limbs from a hexadecimal literal (no prefix), at compile time.
template <std::size_t N>
consteval Limbs<N> limbs_from_hex(const char* hex) {
    std::size_t len = 0;
    while (hex[len] != '\0') ++len;
    Limbs<N> out{};
    std::size_t bit = 0;
    for (std::size_t i = len; i-- > 0; bit += 4) {
        const char c = hex[i];
        const u64 d = c >= '0' && c <= '9' ? u64(c - '0') : c >= 'a' && c <= 'f' ? u64(c - 'a' + 10) : u64(c - 'A' + 10);
        out[bit / 64] |= d << (bit % 64);
    }
    return out;
}

template <std::size_t N>
constexpr bool limbs_less(const Limbs<N>& a, const Limbs<N>& b) noexcept {
    for (std::size_t i = N; i-- > 0;)
        if (a[i] != b[i]) return a[i] < b[i];
    return false;
}

template <std::size_t N>
constexpr bool limbs_zero(const Limbs<N>& a) noexcept {
    u64 acc = 0;
    for (u64 x : a) acc |= x;
    return acc == 0;
}

/// r = a - b; returns the borrow out.
template <std::size_t N>
constexpr u64 limbs_sub(Limbs<N>& r, const Limbs<N>& a, const Limbs<N>& b) noexcept {
    u64 borrow = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const u64 d = a[i] - b[i];
        const u64 b1 = a[i] < b[i];
        r[i] = d - borrow;
        borrow = b1 | (d < borrow);
    }
    return borrow;
}

/// r = a + b; returns the carry out.
template <std::size_t N>
constexpr u64 limbs_add(Limbs<N>& r, const Limbs<N>& a, const Limbs<N>& b) noexcept {
    u64 carry = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const u128 s = u128(a[i]) + b[i] + carry;
        r[i] = u64(s);
        carry = u64(s >> 64);
    }
    return carry;
}

template <std::size_t N>
constexpr Limbs<N> limbs_shr1(const Limbs<N>& a) noexcept {
    Limbs<N> r{};
    for (std::size_t i = 0; i < N; ++i) r[i] = (a[i] >> 1) | (i + 1 < N ? a[i + 1] << 63 : 0);
    return r;
}

template <std::size_t N>
constexpr bool limbs_bit(const Limbs<N>& a, std::size_t i) noexcept {
    return (a[i / 64] >> (i % 64)) & 1;
}

template <std::size_t N>
constexpr std::size_t limbs_bits(const Limbs<N>& a) noexcept {
    for (std::size_t i = N * 64; i-- > 0;)
        if (limbs_bit(a, i)) return i + 1;
    return 0;
}

/// The full product of an M-limb and a K-limb integer.
template <std::size_t M, std::size_t K>
constexpr Limbs<M + K> limbs_mul_wide(const Limbs<M>& a, const Limbs<K>& b) noexcept {
    Limbs<M + K> r{};
    for (std::size_t i = 0; i < M; ++i) {
        u64 carry = 0;
        for (std::size_t j = 0; j < K; ++j) {
            const u128 t = u128(a[i]) * b[j] + r[i + j] + carry;
            r[i + j] = u64(t);
            carry = u64(t >> 64);
        }
        r[i + K] = carry;
    }
    return r;
}

/// Small-divisor division, for deriving exponents such as (p - 1) / 6.
template <std::size_t N>
constexpr Limbs<N> limbs_div_small(const Limbs<N>& a, u64 d) noexcept {
    Limbs<N> q{};
    u128 rem = 0;
    for (std::size_t i = N; i-- > 0;) {
        const u128 cur = (rem << 64) | a[i];
        q[i] = u64(cur / d);
        rem = cur % d;
    }
    return q;
}

template <std::size_t N>
constexpr Limbs<N> limbs_add_small(const Limbs<N>& a, u64 s) noexcept {
    Limbs<N> b{};
    b[0] = s;
    Limbs<N> r{};
    limbs_add(r, a, b);
    return r;
}

template <std::size_t N>
constexpr Limbs<N> limbs_sub_small(const Limbs<N>& a, u64 s) noexcept {
    Limbs<N> b{};
    b[0] = s;
    Limbs<N> r{};
    limbs_sub(r, a, b);
    return r;
}

namespace mont {

/// -p^-1 mod 2^64 by Newton's iteration (each step doubles the correct bits).
constexpr u64 neg_inverse(u64 p0) noexcept {
    u64 x = 1;
    for (int i = 0; i < 6; ++i) x *= 2 - p0 * x;
    return ~x + 1;
}

/// 2^k mod p by repeated doubling.
template <std::size_t N>
constexpr Limbs<N> pow2_mod(std::size_t k, const Limbs<N>& p) noexcept {
    Limbs<N> x{};
    x[0] = 1;
    for (std::size_t i = 0; i < k; ++i) {
        Limbs<N> d{};
        limbs_add(d, x, x);
        Limbs<N> s{};
        if (!limbs_sub(s, d, p)) d = s;
        x = d;
    }
    return x;
}

}  // namespace mont

/// An element of Z/pZ kept as a * 2^(64N) mod p, always fully reduced. `Cfg`
/// provides N and MODULUS; `Arith` chooses how products are computed.
template <class Cfg, class Arith = PortableArith>
struct Fp {
    using ArithKind = Arith;
    static constexpr std::size_t N = Cfg::N;
    static constexpr std::size_t BYTES = 8 * N;
    static constexpr Limbs<N> P = Cfg::MODULUS;
    static constexpr u64 INV = mont::neg_inverse(P[0]);
    static constexpr Limbs<N> R1 = mont::pow2_mod<N>(64 * N, P);
    static constexpr Limbs<N> R2 = mont::pow2_mod<N>(128 * N, P);
    static constexpr Limbs<N> R3 = mont::pow2_mod<N>(192 * N, P);
    static_assert(P[N - 1] < 0x7fffffffffffffff, "the modulus must leave the top bit free");

    Limbs<N> v{};

    friend constexpr bool operator==(const Fp&, const Fp&) = default;

    static constexpr Fp zero() noexcept { return {}; }
    static constexpr Fp one() noexcept { return Fp{R1}; }
    /// From a plain integer that must be below p.
    static constexpr Fp from_limbs(const Limbs<N>& a) noexcept { return Fp{mul_raw(a, R2)}; }
    static constexpr Fp from_u64(u64 x) noexcept {
        Limbs<N> a{};
        a[0] = x;
        return from_limbs(a);
    }
    static consteval Fp from_hex(const char* hex) { return from_limbs(limbs_from_hex<N>(hex)); }
    /// The plain integer in [0, p).
    constexpr Limbs<N> to_limbs() const noexcept {
        Limbs<N> one{};
        one[0] = 1;
        return mul_raw(v, one);
    }

    /// Big-endian bytes; false when the integer is not below p.
    [[nodiscard]] static bool from_bytes(const std::uint8_t* in, Fp& out) noexcept {
        Limbs<N> a{};
        for (std::size_t i = 0; i < N; ++i) {
            u64 x = 0;
            for (std::size_t j = 0; j < 8; ++j) x = (x << 8) | in[8 * (N - 1 - i) + j];
            a[i] = x;
        }
        if (!limbs_less(a, P)) return false;
        out = from_limbs(a);
        return true;
    }
    void to_bytes(std::uint8_t* out) const noexcept {
        const Limbs<N> a = to_limbs();
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = 0; j < 8; ++j) out[8 * (N - 1 - i) + j] = std::uint8_t(a[i] >> (56 - 8 * j));
    }

    constexpr bool is_zero() const noexcept { return limbs_zero(v); }

    static constexpr Limbs<N> mul_raw(const Limbs<N>& a, const Limbs<N>& b) noexcept {
#if defined(__x86_64__)
        if (!std::is_constant_evaluated()) {
            if constexpr (Arith::ADX && (N == 4 || N == 6)) {
                Limbs<N> r;
                if constexpr (N == 4) {
                    adx::mul4(r.data(), a.data(), b.data(), P.data(), INV);
                } else {
                    adx::mul6(r.data(), a.data(), b.data(), P.data(), INV);
                }
                return r;
            }
            return mul_fips(a, b);
        }
#endif
        return mul_cios(a, b);
    }

    static constexpr Limbs<N> sqr_raw(const Limbs<N>& a) noexcept {
#if defined(__x86_64__)
        if (!std::is_constant_evaluated()) {
            if constexpr (Arith::ADX && N == 4) {
                Limbs<N> r;
                adx::sqr4(r.data(), a.data(), P.data(), INV);
                return r;
            }
        }
#endif
        return mul_raw(a, a);
    }

    /// Operand scanning with the reduction interleaved. Because the top limb
    /// of p is below 2^63 - 1, the running value never needs an extra carry
    /// word: each row ends with t[N-1] = C + A.
    static constexpr Limbs<N> mul_cios(const Limbs<N>& a, const Limbs<N>& b) noexcept {
        Limbs<N> t{};
        for (std::size_t i = 0; i < N; ++i) {
            u128 s = u128(a[0]) * b[i] + t[0];
            u64 carry_a = u64(s >> 64);
            const u64 t0 = u64(s);
            const u64 m = t0 * INV;
            s = u128(m) * P[0] + t0;
            u64 carry_c = u64(s >> 64);
            for (std::size_t j = 1; j < N; ++j) {
                s = u128(a[j]) * b[i] + t[j] + carry_a;
                carry_a = u64(s >> 64);
                s = u128(m) * P[j] + u64(s) + carry_c;
                carry_c = u64(s >> 64);
                t[j - 1] = u64(s);
            }
            t[N - 1] = carry_c + carry_a;
        }
        return reduce_once(t);
    }

#if defined(__x86_64__)
    /// acc += x * y over a three-word accumulator, kept in registers (gcc
    /// spills 128-bit temporaries of the portable form to the stack).
    static inline __attribute__((always_inline)) void mac(u64& c0, u64& c1, u64& c2, u64 x, u64 y) noexcept {
        asm("mulq %[y]\n\taddq %%rax, %[c0]\n\tadcq %%rdx, %[c1]\n\tadcq $0, %[c2]"
            : [c0] "+r"(c0), [c1] "+r"(c1), [c2] "+r"(c2), "+a"(x)
            : [y] "r"(y)
            : "rdx", "cc");
    }
    /// Montgomery multiplication in product-scanning form: column by column,
    /// the quotient word m[i] is found as soon as column i is complete.
    static inline __attribute__((always_inline)) Limbs<N> mul_fips(const Limbs<N>& a, const Limbs<N>& b) noexcept {
        u64 m[N];
        Limbs<N> r{};
        u64 c0 = 0, c1 = 0, c2 = 0;
        for (std::size_t i = 0; i < N; ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                mac(c0, c1, c2, a[j], b[i - j]);
                mac(c0, c1, c2, m[j], P[i - j]);
            }
            mac(c0, c1, c2, a[i], b[0]);
            m[i] = c0 * INV;
            mac(c0, c1, c2, m[i], P[0]);
            c0 = c1;
            c1 = c2;
            c2 = 0;
        }
        for (std::size_t i = N; i < 2 * N - 1; ++i) {
            for (std::size_t j = i - N + 1; j < N; ++j) {
                mac(c0, c1, c2, a[j], b[i - j]);
                mac(c0, c1, c2, m[j], P[i - j]);
            }
            r[i - N] = c0;
            c0 = c1;
            c1 = c2;
            c2 = 0;
        }
        r[N - 1] = c0;
        return reduce_once(r);
    }
#endif

#if defined(__x86_64__)
    /// cond ? x : y through CMOV. Written out because gcc otherwise turns the
    /// limb selects into vector masks whose loads stall on the scalar stores
    /// just before them (store forwarding fails across the widths).
    static inline __attribute__((always_inline)) u64 pick(unsigned char cond, u64 x, u64 y) noexcept {
        asm("testb %b[c], %b[c]\n\tcmovnzq %[x], %[y]" : [y] "+r"(y) : [c] "q"(cond), [x] "rm"(x) : "cc");
        return y;
    }
#endif

    /// Whether fp2_mul_lazy is available: products in the tower over this field
    /// then take two Montgomery reductions instead of three.
    static constexpr bool LAZY_FP2 =
#if defined(__x86_64__)
        Arith::ADX && (N == 4 || N == 6);
#else
        false;
#endif

#if defined(__x86_64__)
    /// (r0 + r1 u) = (a0 + a1 u)(b0 + b1 u) with u^2 = -1, reducing only the two
    /// results (lazy reduction). The bounds, for reduced inputs and 2p < 2^(64N)
    /// (true of both moduli here): a0 + a1 and b0 + b1 stay below 2p, so fit
    /// the limbs unreduced and their product is below 4p^2 < 2^(128N);
    /// a0 b1 + a1 b0 = (a0 + a1)(b0 + b1) - a0 b0 - a1 b1 is below 2p^2; and
    /// a0 b0 - a1 b1, with p 2^(64N) added when negative, lies in
    /// [0, p 2^(64N)). Both inputs of the reduction are thus below p 2^(64N),
    /// which is what redc needs.
    static void fp2_mul_lazy(Fp& r0, Fp& r1, const Fp& a0, const Fp& a1, const Fp& b0, const Fp& b1) noexcept
        requires LAZY_FP2
    {
        constexpr std::size_t W = 2 * N;
        u64 t0[W], t1[W], t2[W];
        u64 sa[N], sb[N];
        unsigned char ca = 0, cb = 0;
        for (std::size_t i = 0; i < N; ++i) {
            unsigned long long x, y;
            ca = _addcarry_u64(ca, a0.v[i], a1.v[i], &x);
            cb = _addcarry_u64(cb, b0.v[i], b1.v[i], &y);
            sa[i] = x;
            sb[i] = y;
        }
        if constexpr (N == 4) {
            adx::mulw4(t0, a0.v.data(), b0.v.data());
            adx::mulw4(t1, a1.v.data(), b1.v.data());
            adx::mulw4(t2, sa, sb);
        } else {
            adx::mulw6(t0, a0.v.data(), b0.v.data());
            adx::mulw6(t1, a1.v.data(), b1.v.data());
            adx::mulw6(t2, sa, sb);
        }
        unsigned char b2 = 0, b3 = 0, b0w = 0;
        for (std::size_t i = 0; i < W; ++i) {
            unsigned long long x, y;
            b2 = _subborrow_u64(b2, t2[i], t0[i], &x);
            b3 = _subborrow_u64(b3, x, t1[i], &y);
            t2[i] = y;
            b0w = _subborrow_u64(b0w, t0[i], t1[i], &x);
            t0[i] = x;
        }
        unsigned char c = 0;
        for (std::size_t i = 0; i < N; ++i) {
            unsigned long long x;
            c = _addcarry_u64(c, t0[N + i], pick(b0w, P[i], 0), &x);
            t0[N + i] = x;
        }
        if constexpr (N == 4) {
            adx::redc4(r0.v.data(), t0, P.data(), INV);
            adx::redc4(r1.v.data(), t2, P.data(), INV);
        } else {
            adx::redc6(r0.v.data(), t0, P.data(), INV);
            adx::redc6(r1.v.data(), t2, P.data(), INV);
        }
    }
#endif

    /// Whether the tower may also sum Fp2 products at double width and reduce
    /// once per result coordinate (Fp6 products, the sparse line products):
    /// the ADX field of 4 or 6 limbs whose top limb is below 2^62, so that
    /// 4p < 2^(64N) (BN254: 2^256 / p > 5.2; BLS12-381: 2^384 / p > 9.8). The
    /// tower relies on two consequences. A sum of four reduced values is below
    /// 4p < 2^(64N), so the operand sums of a two-level Karatsuba product need
    /// no reduction, and their product, below 16p^2, fits 2N limbs. And the
    /// double-width values are kept modulo 2^(128N) with no correction at all:
    /// an exact result known to lie in [-p 2^(64N), 2p 2^(64N)) is then
    /// recovered from its two's complement, because 2p 2^(64N) < 2^(128N - 1),
    /// and settle() brings it into [0, p 2^(64N)), where redc takes it.
    static constexpr bool LAZY_WIDE =
#if defined(__x86_64__)
        Arith::ADX && (N == 4 || N == 6) && P[N - 1] < (u64(1) << 62);
#else
        false;
#endif

    using Wide = std::array<u64, 2 * N>;

#if defined(__x86_64__)
    /// a + b without reduction; the caller keeps the sum below 2^(64N).
    static inline __attribute__((always_inline)) Limbs<N> add_plain(const Limbs<N>& a, const Limbs<N>& b) noexcept
        requires LAZY_WIDE
    {
        Limbs<N> r;
        unsigned char c = 0;
        for (std::size_t i = 0; i < N; ++i) {
            unsigned long long x;
            c = _addcarry_u64(c, a[i], b[i], &x);
            r[i] = x;
        }
        return r;
    }
    /// The full product of two N-limb integers.
    static inline __attribute__((always_inline)) Wide mul_wide(const Limbs<N>& a, const Limbs<N>& b) noexcept
        requires LAZY_WIDE
    {
        Wide r;
        if constexpr (N == 4) {
            adx::mulw4(r.data(), a.data(), b.data());
        } else {
#if TESSARIL_PAIRING_SANITIZED
            mulw6_apart(r.data(), a.data(), b.data());
#else
            adx::mulw6(r.data(), a.data(), b.data());
#endif
        }
        return r;
    }
#if TESSARIL_PAIRING_SANITIZED
    /// Under AddressSanitizer the shadow checks and the frame pointer leave
    /// clang too few registers for the 6-limb kernel once it is inlined into
    /// the tower's products, so there it runs in a function of its own.
    static __attribute__((noinline)) void mulw6_apart(u64* r, const u64* a, const u64* b) noexcept {
        adx::mulw6(r, a, b);
    }
#endif
    /// a + b and a - b modulo 2^(128N).
    static inline __attribute__((always_inline)) Wide wide_add(const Wide& a, const Wide& b) noexcept
        requires LAZY_WIDE
    {
        Wide r;
        unsigned char c = 0;
        for (std::size_t i = 0; i < 2 * N; ++i) {
            unsigned long long x;
            c = _addcarry_u64(c, a[i], b[i], &x);
            r[i] = x;
        }
        return r;
    }
    static inline __attribute__((always_inline)) Wide wide_sub(const Wide& a, const Wide& b) noexcept
        requires LAZY_WIDE
    {
        Wide r;
        unsigned char br = 0;
        for (std::size_t i = 0; i < 2 * N; ++i) {
            unsigned long long x;
            br = _subborrow_u64(br, a[i], b[i], &x);
            r[i] = x;
        }
        return r;
    }
    /// w += x 2^(64N) modulo 2^(128N): redc maps x 2^(64N) back to x, so a
    /// reduced value joins a double-width sum this way without a product.
    static inline __attribute__((always_inline)) void wide_add_high(Wide& w, const Fp& x) noexcept
        requires LAZY_WIDE
    {
        unsigned char c = 0;
        for (std::size_t i = 0; i < N; ++i) {
            unsigned long long y;
            c = _addcarry_u64(c, w[N + i], x.v[i], &y);
            w[N + i] = y;
        }
    }
    /// w 2^(-64N) mod p for a w whose exact value lies in
    /// [-p 2^(64N), 2p 2^(64N)), held modulo 2^(128N); w is used up. With H the upper half read as a
    /// signed integer, H lies in [-p, 2p): adding p when it is negative and
    /// then subtracting p when it is at least p (the upper half alone decides,
    /// since the lower half is below 2^(64N); H + p and H stay below 2p, which
    /// fits N limbs) leaves H in [0, p), so the value, changed only by
    /// multiples of p 2^(64N), is in [0, p 2^(64N)) as redc needs.
    /// Worked in place: copies of w become vector moves whose loads stall on
    /// the scalar stores of the product just before.
    static inline __attribute__((always_inline)) Fp settle(Wide& w) noexcept
        requires LAZY_WIDE
    {
        const unsigned char neg = static_cast<unsigned char>(w[2 * N - 1] >> 63);
        unsigned long long h[N], d[N];
        unsigned char c = 0;
        for (std::size_t i = 0; i < N; ++i) c = _addcarry_u64(c, w[N + i], pick(neg, P[i], 0), &h[i]);
        unsigned char br = 0;
        for (std::size_t i = 0; i < N; ++i) br = _subborrow_u64(br, h[i], P[i], &d[i]);
        for (std::size_t i = 0; i < N; ++i) w[N + i] = pick(br, h[i], d[i]);
        Fp r;
        if constexpr (N == 4) {
            adx::redc4(r.v.data(), w.data(), P.data(), INV);
        } else {
            adx::redc6(r.v.data(), w.data(), P.data(), INV);
        }
        return r;
    }
#endif

#if defined(__x86_64__)
    /// k a + b, or k a - b when `minus`, mod p, for 1 <= k <= 14, in one
    /// reduction rather than a chain of modular doublings; for 4 limbs, the
    /// width the estimate below is argued for. With p < 2^254 the exact sum y
    /// (b taken as p - b when subtracted) is below 15p < 2^258, so y / 2^194
    /// fits a word. q = floor((y >> 194) / D), D = (p >> 194) + 1,
    /// is at most floor(y / p) because D 2^194 > p, and at least one less,
    /// because y / p - (y >> 194) / D < (16 D) / (D (D - 1)) < 1. So y - q p
    /// lies in [0, 2p) and one conditional subtraction finishes it.
    static inline __attribute__((always_inline)) Fp small_comb(u64 k, const Fp& a, const Fp& b, bool minus) noexcept
        requires(LAZY_WIDE && N == 4)
    {
        constexpr u64 D = (P[N - 1] >> 2) + 1;
        static_assert(D > (u64(1) << 56), "the quotient estimate needs a wide divisor");
        Limbs<N> bb = b.v;
        if (minus) limbs_sub(bb, P, b.v);
        u64 y[N + 1];
        u64 carry = 0;
        for (std::size_t i = 0; i < N; ++i) {
            const u128 t = u128(a.v[i]) * k + bb[i] + carry;
            y[i] = u64(t);
            carry = u64(t >> 64);
        }
        y[N] = carry;
        const u64 q = ((y[N] << 62) | (y[N - 1] >> 2)) / D;  // a multiply: D is a constant
        u64 borrow = 0;
        carry = 0;
        Limbs<N> r;
        for (std::size_t i = 0; i < N; ++i) {
            const u128 t = u128(q) * P[i] + carry;
            carry = u64(t >> 64);
            unsigned long long d;
            borrow = _subborrow_u64(static_cast<unsigned char>(borrow), y[i], u64(t), &d);
            r[i] = d;
        }
        return Fp{reduce_once(r)};
    }
#endif

    /// t - p when t >= p, else t; t < 2p. Branch-free.
    static constexpr Limbs<N> reduce_once(const Limbs<N>& t) noexcept {
#if defined(__x86_64__)
        if (!std::is_constant_evaluated()) {
            unsigned long long d[N];
            unsigned char br = 0;
            for (std::size_t i = 0; i < N; ++i) br = _subborrow_u64(br, t[i], P[i], &d[i]);
            Limbs<N> out;
            for (std::size_t i = 0; i < N; ++i) out[i] = pick(br, t[i], d[i]);
            return out;
        }
#endif
        Limbs<N> s{};
        const u64 mask = u64(0) - limbs_sub(s, t, P);  // all ones when t < p
        Limbs<N> r{};
        for (std::size_t i = 0; i < N; ++i) r[i] = (t[i] & mask) | (s[i] & ~mask);
        return r;
    }

    friend constexpr Fp operator*(const Fp& a, const Fp& b) noexcept { return Fp{mul_raw(a.v, b.v)}; }
    friend inline __attribute__((always_inline)) constexpr Fp operator+(const Fp& a, const Fp& b) noexcept {
#if defined(__x86_64__)
        if (!std::is_constant_evaluated()) {
            if constexpr (Arith::ADX && (N == 4 || N == 6)) {
                Fp r;
                if constexpr (N == 4) {
                    adx::add4(r.v.data(), a.v.data(), b.v.data(), P.data());
                } else {
                    adx::add6(r.v.data(), a.v.data(), b.v.data(), P.data());
                }
                return r;
            }
            return Fp{add_x86(a.v, b.v)};
        }
#endif
        Limbs<N> r{};
        limbs_add(r, a.v, b.v);
        return Fp{reduce_once(r)};
    }
    friend inline __attribute__((always_inline)) constexpr Fp operator-(const Fp& a, const Fp& b) noexcept {
#if defined(__x86_64__)
        if (!std::is_constant_evaluated()) {
            if constexpr (Arith::ADX && (N == 4 || N == 6)) {
                Fp r;
                if constexpr (N == 4) {
                    adx::sub4(r.v.data(), a.v.data(), b.v.data(), P.data());
                } else {
                    adx::sub6(r.v.data(), a.v.data(), b.v.data(), P.data());
                }
                return r;
            }
            return Fp{sub_x86(a.v, b.v)};
        }
#endif
        Limbs<N> r{};
        const u64 mask = u64(0) - limbs_sub(r, a.v, b.v);
        Limbs<N> pm{};
        for (std::size_t i = 0; i < N; ++i) pm[i] = P[i] & mask;
        Limbs<N> s{};
        limbs_add(s, r, pm);
        return Fp{s};
    }
#if defined(__x86_64__)
    // Carry chains through the flag register; the portable forms above make
    // gcc shuttle 128-bit temporaries through memory.
    static inline __attribute__((always_inline)) Limbs<N> add_x86(const Limbs<N>& a, const Limbs<N>& b) noexcept {
        unsigned long long r[N], s[N];
        unsigned char c = 0;
        for (std::size_t i = 0; i < N; ++i) c = _addcarry_u64(c, a[i], b[i], &r[i]);
        unsigned char br = 0;
        for (std::size_t i = 0; i < N; ++i) br = _subborrow_u64(br, r[i], P[i], &s[i]);
        Limbs<N> out;  // the sum when it is below p, else the difference
        for (std::size_t i = 0; i < N; ++i) out[i] = pick(br, r[i], s[i]);
        return out;
    }
    static inline __attribute__((always_inline)) Limbs<N> sub_x86(const Limbs<N>& a, const Limbs<N>& b) noexcept {
        unsigned long long r[N];
        unsigned char br = 0;
        for (std::size_t i = 0; i < N; ++i) br = _subborrow_u64(br, a[i], b[i], &r[i]);
        unsigned char c = 0;
        Limbs<N> out;
        for (std::size_t i = 0; i < N; ++i) {
            unsigned long long t;
            c = _addcarry_u64(c, r[i], pick(br, P[i], 0), &t);
            out[i] = t;
        }
        return out;
    }
#endif
    constexpr Fp operator-() const noexcept { return is_zero() ? *this : Fp{} - *this; }
    Fp& operator+=(const Fp& o) noexcept { return *this = *this + o; }
    Fp& operator-=(const Fp& o) noexcept { return *this = *this - o; }
    Fp& operator*=(const Fp& o) noexcept { return *this = *this * o; }
    inline __attribute__((always_inline)) constexpr Fp dbl() const noexcept { return *this + *this; }
    constexpr Fp square() const noexcept { return Fp{sqr_raw(v)}; }

    /// this^e by sliding windows of up to five bits: one product per window,
    /// about one per six bits of e, where square-and-multiply takes one per
    /// set bit (229 of the 379 bits of BLS12-381's square-root exponent).
    template <std::size_t M>
    constexpr Fp pow(const Limbs<M>& e) const noexcept {
        constexpr std::size_t W = 5;
        std::size_t i = limbs_bits(e);
        if (i < 32) {  // the table of odd powers would cost more than it saves
            Fp r = one();
            while (i-- > 0) {
                r = r.square();
                if (limbs_bit(e, i)) r = r * *this;
            }
            return r;
        }
        Fp odd[std::size_t{1} << (W - 1)];  // this^1, this^3, ..., this^31
        odd[0] = *this;
        const Fp sq = square();
        for (std::size_t j = 1; j < std::size(odd); ++j) odd[j] = odd[j - 1] * sq;
        Fp r = one();
        bool first = true;
        while (i > 0) {
            if (!limbs_bit(e, i - 1)) {
                r = r.square();
                --i;
                continue;
            }
            // The window: the bits [i - len, i), the lowest of them set.
            std::size_t len = std::min(W, i);
            while (!limbs_bit(e, i - len)) --len;
            std::size_t v = 0;
            for (std::size_t k = 1; k <= len; ++k) v = (v << 1) | std::size_t(limbs_bit(e, i - k));
            if (first) {
                r = odd[v >> 1];
                first = false;
            } else {
                for (std::size_t k = 0; k < len; ++k) r = r.square();
                r = r * odd[v >> 1];
            }
            i -= len;
        }
        return r;
    }
    /// The inverse by Fermat's little theorem; zero maps to zero. Constant time.
    constexpr Fp inverse_fermat() const noexcept { return pow(limbs_sub_small(P, 2)); }

    /// The inverse; zero maps to zero. Variable time: its running time depends
    /// on the value, which is fine here because every input of these curves
    /// (precompile arguments, proofs, commitments) is public; nothing secret is
    /// ever inverted.
    ///
    /// Bernstein-Yang divsteps (Bernstein and Yang, "Fast constant-time gcd
    /// computation and modular inversion", 2019), 62 at a time: the decisions of
    /// 62 steps depend only on the low 62 bits of f and g, so they are taken on
    /// one machine word and gathered in a 2x2 matrix, which is then applied to
    /// the full f, g and to the cofactors d, e (f = d x, g = e x mod p). Starting
    /// from f = p, g = x the loop ends with g = 0 and f = +-1, so x^-1 = +-d.
    /// The Montgomery form adds a factor: inverting the stored x R gives
    /// x^-1 R^-1, and one product with R^3 makes it x^-1 R.
    constexpr Fp inverse() const noexcept {
        if (std::is_constant_evaluated()) return inverse_fermat();
        if (is_zero()) return *this;
        Limbs<N> plain = divstep_inverse(v);
        return Fp{mul_raw(plain, R3)};
    }

    // Signed integers in 62-bit limbs, least significant first; the top limb
    // carries the sign. One spare limb holds products by the 2^62-bounded
    // matrix entries before the exact division by 2^62.
    static constexpr std::size_t L62 = N + 1;
    using Limbs62 = std::array<std::int64_t, L62>;
    static constexpr u64 M62 = (u64(1) << 62) - 1;

    static constexpr Limbs62 to62(const Limbs<N>& a) noexcept {
        Limbs62 r{};
        for (std::size_t i = 0; i < L62; ++i) {
            const std::size_t bit = 62 * i, w = bit / 64, o = bit % 64;
            u64 x = w < N ? a[w] >> o : 0;
            if (o > 2 && w + 1 < N) x |= a[w + 1] << (64 - o);
            r[i] = std::int64_t(x & M62);
        }
        return r;
    }
    static constexpr Limbs62 P62 = to62(P);
    /// p^-1 mod 2^62.
    static constexpr u64 PINV62 = (u64(0) - INV) & M62;

    struct Matrix {
        std::int64_t u, v, q, r;
    };

    /// 62 divsteps on the low words of f and g: 2^62 (f', g') = M (f, g).
    static Matrix divsteps62(std::int64_t& delta, u64 f, u64 g) noexcept {
        std::int64_t u = 1, v = 0, q = 0, r = 1;
        for (int i = 0; i < 62; ++i) {
            if (delta > 0 && (g & 1)) {
                delta = 1 - delta;
                const u64 nf = g;
                g = (g - f) >> 1;
                f = nf;
                const std::int64_t nu = 2 * q, nv = 2 * r;
                q -= u;
                r -= v;
                u = nu;
                v = nv;
            } else {
                delta = 1 + delta;
                if (g & 1) {
                    g = (g + f) >> 1;
                    q += u;
                    r += v;
                } else {
                    g >>= 1;
                }
                u *= 2;
                v *= 2;
            }
        }
        return {u, v, q, r};
    }

    // (a, b) = ((u a + v b) / 2^62, (q a + r b) / 2^62), the divisions exact.
    static void apply_fg(const Matrix& m, Limbs62& a, Limbs62& b) noexcept {
        using i128 = __int128;
        i128 ca = i128(m.u) * a[0] + i128(m.v) * b[0];
        i128 cb = i128(m.q) * a[0] + i128(m.r) * b[0];
        ca >>= 62;
        cb >>= 62;
        for (std::size_t i = 1; i < L62; ++i) {
            ca += i128(m.u) * a[i] + i128(m.v) * b[i];
            cb += i128(m.q) * a[i] + i128(m.r) * b[i];
            a[i - 1] = std::int64_t(u64(ca) & M62);
            b[i - 1] = std::int64_t(u64(cb) & M62);
            ca >>= 62;
            cb >>= 62;
        }
        a[L62 - 1] = std::int64_t(ca);
        b[L62 - 1] = std::int64_t(cb);
    }

    // The same on the cofactors, mod p: a multiple of p is added first so the
    // division by 2^62 is exact. |d|, |e| grow by at most p per call.
    static void apply_de(const Matrix& m, Limbs62& d, Limbs62& e) noexcept {
        using i128 = __int128;
        i128 cd = i128(m.u) * d[0] + i128(m.v) * e[0];
        i128 ce = i128(m.q) * d[0] + i128(m.r) * e[0];
        const std::int64_t md = std::int64_t((u64(0) - u64(cd) * PINV62) & M62);
        const std::int64_t me = std::int64_t((u64(0) - u64(ce) * PINV62) & M62);
        cd += i128(md) * P62[0];
        ce += i128(me) * P62[0];
        cd >>= 62;
        ce >>= 62;
        for (std::size_t i = 1; i < L62; ++i) {
            cd += i128(m.u) * d[i] + i128(m.v) * e[i] + i128(md) * P62[i];
            ce += i128(m.q) * d[i] + i128(m.r) * e[i] + i128(me) * P62[i];
            d[i - 1] = std::int64_t(u64(cd) & M62);
            e[i - 1] = std::int64_t(u64(ce) & M62);
            cd >>= 62;
            ce >>= 62;
        }
        d[L62 - 1] = std::int64_t(cd);
        e[L62 - 1] = std::int64_t(ce);
    }

    static bool is_zero62(const Limbs62& a) noexcept {
        std::int64_t acc = 0;
        for (auto x : a) acc |= x;
        return acc == 0;
    }
    static bool is_negative62(const Limbs62& a) noexcept { return a[L62 - 1] < 0; }
    // a += s * p for s = +-1, carrying through the 62-bit limbs.
    static void add_p62(Limbs62& a, std::int64_t s) noexcept {
        std::int64_t c = 0;
        for (std::size_t i = 0; i + 1 < L62; ++i) {
            const std::int64_t t = a[i] + s * P62[i] + c;
            a[i] = std::int64_t(u64(t) & M62);
            c = t >> 62;
        }
        a[L62 - 1] += s * P62[L62 - 1] + c;
    }
    static bool less_than_p62(const Limbs62& a) noexcept {
        for (std::size_t i = L62; i-- > 0;)
            if (a[i] != P62[i]) return a[i] < P62[i];
        return false;
    }

    /// x^-1 mod p for 0 < x < p, as a plain integer.
    static Limbs<N> divstep_inverse(const Limbs<N>& x) noexcept {
        Limbs62 f = P62, g = to62(x), d{}, e{};
        e[0] = 1;
        std::int64_t delta = 1;
        while (!is_zero62(g)) {
            const u64 fw = u64(f[0]) | (u64(f[1]) << 62);
            const u64 gw = u64(g[0]) | (u64(g[1]) << 62);
            const Matrix m = divsteps62(delta, fw, gw);
            apply_fg(m, f, g);
            apply_de(m, d, e);
        }
        // f = +-1; the inverse is d f, brought into [0, p).
        if (is_negative62(f)) {
            for (auto& limb : d) limb = -limb;
            // Negating limb by limb leaves limbs outside [0, 2^62); one pass
            // of carries restores the form.
            std::int64_t c = 0;
            for (std::size_t i = 0; i + 1 < L62; ++i) {
                const std::int64_t t = d[i] + c;
                d[i] = std::int64_t(u64(t) & M62);
                c = t >> 62;
            }
            d[L62 - 1] += c;
        }
        while (is_negative62(d)) add_p62(d, 1);
        while (!less_than_p62(d)) add_p62(d, -1);
        Limbs<N> out{};
        for (std::size_t i = 0; i < L62; ++i) {
            const u64 limb = u64(d[i]);
            const std::size_t bit = 62 * i, w = bit / 64, o = bit % 64;
            if (w < N) out[w] |= limb << o;
            if (o > 2 && w + 1 < N) out[w + 1] |= limb >> (64 - o);
        }
        return out;
    }
    /// True when the integer value is odd (the "sign" used by point encodings).
    bool is_odd() const noexcept { return to_limbs()[0] & 1; }
    /// Lexicographically larger than its negation: value > (p - 1) / 2.
    bool is_lex_largest() const noexcept {
        static constexpr Limbs<N> HALF = limbs_shr1(P);
        return limbs_less(HALF, to_limbs());
    }
};

}  // namespace tessaril::pairing

#pragma once
// Prime fields in Montgomery form over N 64-bit limbs, and the quadratic,
// cubic and quadratic towers Fp2 = Fp[u]/(u^2 + 1), Fp6 = Fp2[v]/(v^3 - xi),
// Fp12 = Fp6[w]/(w^2 - v) that pairing-friendly curves of embedding degree 12
// use. The curve supplies the modulus and the non-residue xi.
//
// Values are plain aggregates; nothing here allocates or keeps state. The
// modulus must leave the top bit of the top limb clear, so a sum of two
// reduced values never overflows the limbs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tessaril::bn254::detail {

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

/// An element of Z/pZ kept as a * 2^(64N) mod p. `Cfg` provides N and MODULUS.
template <class Cfg>
struct Fp {
    static constexpr std::size_t N = Cfg::N;
    static constexpr std::size_t BYTES = 8 * N;
    static constexpr Limbs<N> P = Cfg::MODULUS;
    static constexpr u64 INV = mont::neg_inverse(P[0]);
    static constexpr Limbs<N> R1 = mont::pow2_mod<N>(64 * N, P);
    static constexpr Limbs<N> R2 = mont::pow2_mod<N>(128 * N, P);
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
        if (!std::is_constant_evaluated()) return mul_fips(a, b);
#endif
        return mul_cios(a, b);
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

    /// t - p when t >= p, else t; t < 2p. Branch-free.
    static constexpr Limbs<N> reduce_once(const Limbs<N>& t) noexcept {
#if defined(__x86_64__)
        if (!std::is_constant_evaluated()) {
            unsigned long long d[N];
            unsigned char br = 0;
            for (std::size_t i = 0; i < N; ++i) br = _subborrow_u64(br, t[i], P[i], &d[i]);
            const u64 m = u64(0) - br;
            Limbs<N> out;
            for (std::size_t i = 0; i < N; ++i) out[i] = (t[i] & m) | (d[i] & ~m);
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
    friend constexpr Fp operator+(const Fp& a, const Fp& b) noexcept {
#if defined(__x86_64__)
        if (!std::is_constant_evaluated()) return Fp{add_x86(a.v, b.v)};
#endif
        Limbs<N> r{};
        limbs_add(r, a.v, b.v);
        return Fp{reduce_once(r)};
    }
    friend constexpr Fp operator-(const Fp& a, const Fp& b) noexcept {
#if defined(__x86_64__)
        if (!std::is_constant_evaluated()) return Fp{sub_x86(a.v, b.v)};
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
        const u64 mask = u64(0) - br;  // all ones when the sum is below p
        Limbs<N> out;
        for (std::size_t i = 0; i < N; ++i) out[i] = (r[i] & mask) | (s[i] & ~mask);
        return out;
    }
    static inline __attribute__((always_inline)) Limbs<N> sub_x86(const Limbs<N>& a, const Limbs<N>& b) noexcept {
        unsigned long long r[N];
        unsigned char br = 0;
        for (std::size_t i = 0; i < N; ++i) br = _subborrow_u64(br, a[i], b[i], &r[i]);
        const u64 mask = u64(0) - br;
        unsigned char c = 0;
        Limbs<N> out;
        for (std::size_t i = 0; i < N; ++i) {
            unsigned long long t;
            c = _addcarry_u64(c, r[i], P[i] & mask, &t);
            out[i] = t;
        }
        return out;
    }
#endif
    constexpr Fp operator-() const noexcept { return is_zero() ? *this : Fp{} - *this; }
    Fp& operator+=(const Fp& o) noexcept { return *this = *this + o; }
    Fp& operator-=(const Fp& o) noexcept { return *this = *this - o; }
    Fp& operator*=(const Fp& o) noexcept { return *this = *this * o; }
    constexpr Fp dbl() const noexcept { return *this + *this; }
    constexpr Fp square() const noexcept { return *this * *this; }

    template <std::size_t M>
    constexpr Fp pow(const Limbs<M>& e) const noexcept {
        Fp r = one();
        for (std::size_t i = limbs_bits(e); i-- > 0;) {
            r = r.square();
            if (limbs_bit(e, i)) r = r * *this;
        }
        return r;
    }
    /// The inverse by Fermat's little theorem; zero maps to zero.
    constexpr Fp inverse() const noexcept { return pow(limbs_sub_small(P, 2)); }
    /// True when the integer value is odd (the "sign" used by point encodings).
    bool is_odd() const noexcept { return to_limbs()[0] & 1; }
    /// Lexicographically larger than its negation: value > (p - 1) / 2.
    bool is_lex_largest() const noexcept {
        static constexpr Limbs<N> HALF = limbs_shr1(P);
        return limbs_less(HALF, to_limbs());
    }
};

/// Fp2 = Fp[u]/(u^2 + 1). `Xi` supplies mul_by_xi for the cubic tower above.
template <class F, class Xi>
struct Fp2 {
    using Base = F;
    F c0, c1;

    friend constexpr bool operator==(const Fp2&, const Fp2&) = default;
    static constexpr Fp2 zero() noexcept { return {}; }
    static constexpr Fp2 one() noexcept { return {F::one(), F::zero()}; }
    constexpr bool is_zero() const noexcept { return c0.is_zero() && c1.is_zero(); }

    friend constexpr Fp2 operator+(const Fp2& a, const Fp2& b) noexcept { return {a.c0 + b.c0, a.c1 + b.c1}; }
    friend constexpr Fp2 operator-(const Fp2& a, const Fp2& b) noexcept { return {a.c0 - b.c0, a.c1 - b.c1}; }
    constexpr Fp2 operator-() const noexcept { return {-c0, -c1}; }
    friend constexpr Fp2 operator*(const Fp2& a, const Fp2& b) noexcept {
        const F t0 = a.c0 * b.c0;
        const F t1 = a.c1 * b.c1;
        return {t0 - t1, (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1};
    }
    friend constexpr Fp2 operator*(const Fp2& a, const F& s) noexcept { return {a.c0 * s, a.c1 * s}; }
    Fp2& operator+=(const Fp2& o) noexcept { return *this = *this + o; }
    Fp2& operator-=(const Fp2& o) noexcept { return *this = *this - o; }
    Fp2& operator*=(const Fp2& o) noexcept { return *this = *this * o; }
    constexpr Fp2 dbl() const noexcept { return {c0.dbl(), c1.dbl()}; }
    constexpr Fp2 square() const noexcept {
        const F t = c0 * c1;
        return {(c0 + c1) * (c0 - c1), t.dbl()};
    }
    constexpr Fp2 conj() const noexcept { return {c0, -c1}; }
    constexpr Fp2 mul_by_xi() const noexcept { return Xi::mul(*this); }
    constexpr Fp2 inverse() const noexcept {
        const F t = (c0.square() + c1.square()).inverse();
        return {c0 * t, -(c1 * t)};
    }
    template <std::size_t M>
    constexpr Fp2 pow(const Limbs<M>& e) const noexcept {
        Fp2 r = one();
        for (std::size_t i = limbs_bits(e); i-- > 0;) {
            r = r.square();
            if (limbs_bit(e, i)) r = r * *this;
        }
        return r;
    }
};

/// Fp6 = Fp2[v]/(v^3 - xi).
template <class F2>
struct Fp6 {
    F2 c0, c1, c2;

    friend constexpr bool operator==(const Fp6&, const Fp6&) = default;
    static constexpr Fp6 zero() noexcept { return {}; }
    static constexpr Fp6 one() noexcept { return {F2::one(), F2::zero(), F2::zero()}; }
    constexpr bool is_zero() const noexcept { return c0.is_zero() && c1.is_zero() && c2.is_zero(); }

    friend constexpr Fp6 operator+(const Fp6& a, const Fp6& b) noexcept { return {a.c0 + b.c0, a.c1 + b.c1, a.c2 + b.c2}; }
    friend constexpr Fp6 operator-(const Fp6& a, const Fp6& b) noexcept { return {a.c0 - b.c0, a.c1 - b.c1, a.c2 - b.c2}; }
    constexpr Fp6 operator-() const noexcept { return {-c0, -c1, -c2}; }
    friend constexpr Fp6 operator*(const Fp6& a, const Fp6& b) noexcept {
        const F2 t0 = a.c0 * b.c0;
        const F2 t1 = a.c1 * b.c1;
        const F2 t2 = a.c2 * b.c2;
        return {((a.c1 + a.c2) * (b.c1 + b.c2) - t1 - t2).mul_by_xi() + t0,
                (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1 + t2.mul_by_xi(),
                (a.c0 + a.c2) * (b.c0 + b.c2) - t0 - t2 + t1};
    }
    friend constexpr Fp6 operator*(const Fp6& a, const F2& s) noexcept { return {a.c0 * s, a.c1 * s, a.c2 * s}; }
    constexpr Fp6 dbl() const noexcept { return {c0.dbl(), c1.dbl(), c2.dbl()}; }
    constexpr Fp6 square() const noexcept {
        // Chung-Hasan SQR2.
        const F2 s0 = c0.square();
        const F2 ab = c0 * c1;
        const F2 s1 = ab.dbl();
        const F2 s2 = (c0 - c1 + c2).square();
        const F2 bc = c1 * c2;
        const F2 s3 = bc.dbl();
        const F2 s4 = c2.square();
        return {s3.mul_by_xi() + s0, s4.mul_by_xi() + s1, s1 + s2 + s3 - s0 - s4};
    }
    /// Times v: (c0, c1, c2) -> (xi c2, c0, c1).
    constexpr Fp6 mul_by_v() const noexcept { return {c2.mul_by_xi(), c0, c1}; }
    /// Times b0 + b1 v (a line coefficient with no v^2 term).
    constexpr Fp6 mul_by_01(const F2& b0, const F2& b1) const noexcept {
        const F2 t0 = c0 * b0;
        const F2 t1 = c1 * b1;
        return {(c2 * b1).mul_by_xi() + t0, (c0 + c1) * (b0 + b1) - t0 - t1, t1 + c2 * b0};
    }
    /// Times b1 v.
    constexpr Fp6 mul_by_1(const F2& b1) const noexcept { return {(c2 * b1).mul_by_xi(), c0 * b1, c1 * b1}; }
    constexpr Fp6 inverse() const noexcept {
        const F2 t0 = c0.square() - (c1 * c2).mul_by_xi();
        const F2 t1 = c2.square().mul_by_xi() - c0 * c1;
        const F2 t2 = c1.square() - c0 * c2;
        const F2 d = (c0 * t0 + (c2 * t1 + c1 * t2).mul_by_xi()).inverse();
        return {t0 * d, t1 * d, t2 * d};
    }
};

/// Fp12 = Fp6[w]/(w^2 - v). Over Fp2 the basis is w^0..w^5 with
/// c0 = (w^0, w^2, w^4) and c1 = (w^1, w^3, w^5).
template <class F2>
struct Fp12 {
    using F6 = Fp6<F2>;
    F6 c0, c1;

    friend constexpr bool operator==(const Fp12&, const Fp12&) = default;
    static constexpr Fp12 one() noexcept { return {F6::one(), F6::zero()}; }
    bool is_one() const noexcept { return *this == one(); }

    friend constexpr Fp12 operator*(const Fp12& a, const Fp12& b) noexcept {
        const F6 t0 = a.c0 * b.c0;
        const F6 t1 = a.c1 * b.c1;
        return {t0 + t1.mul_by_v(), (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1};
    }
    Fp12& operator*=(const Fp12& o) noexcept { return *this = *this * o; }
    constexpr Fp12 square() const noexcept {
        const F6 t = c0 * c1;
        return {(c0 + c1) * (c0 + c1.mul_by_v()) - t - t.mul_by_v(), t.dbl()};
    }
    /// The p^6-power Frobenius; the inverse on the cyclotomic subgroup.
    constexpr Fp12 conj() const noexcept { return {c0, -c1}; }
    constexpr Fp12 inverse() const noexcept {
        const F6 d = (c0.square() - c1.square().mul_by_v()).inverse();
        return {c0 * d, -(c1 * d)};
    }

    /// Times a line a + b w + c w^3 (the D-type twist's shape).
    constexpr Fp12 mul_by_014(const F2& a, const F2& b, const F2& c) const noexcept {
        const F6 t0 = c0 * a;
        const F6 t1 = c1.mul_by_01(b, c);
        return {t0 + t1.mul_by_v(), (c0 + c1).mul_by_01(a + b, c) - t0 - t1};
    }
    /// Times a line a + b w^2 + c w^3 (the M-type twist's shape).
    constexpr Fp12 mul_by_023(const F2& a, const F2& b, const F2& c) const noexcept {
        const F6 t0 = c0.mul_by_01(a, b);
        const F6 t1 = c1.mul_by_1(c);
        return {t0 + t1.mul_by_v(), (c0 + c1).mul_by_01(a, b + c) - t0 - t1};
    }

    /// Squaring for elements of the cyclotomic subgroup (after the easy part
    /// of the final exponentiation): Granger-Scott over Fp4 = Fp2[s]/(s^2 - xi),
    /// s = w^3, with the element written A + B w + C w^2, A, B, C in Fp4.
    Fp12 cyclotomic_square() const noexcept {
        // A = c0.c0 + c1.c1 s, B = c1.c0 + c0.c2 s, C = c0.c1 + c1.c2 s
        auto fp4_square = [](const F2& x, const F2& y, F2& rx, F2& ry) {
            const F2 t0 = x.square();
            const F2 t1 = y.square();
            rx = t1.mul_by_xi() + t0;
            ry = (x + y).square() - t0 - t1;
        };
        F2 a0, a1, b0, b1, c0s, c1s;
        fp4_square(c0.c0, c1.c1, a0, a1);
        fp4_square(c1.c0, c0.c2, b0, b1);
        fp4_square(c0.c1, c1.c2, c0s, c1s);
        Fp12 r;
        // A' = 3A^2 - 2 conj(A)
        r.c0.c0 = (a0 - c0.c0).dbl() + a0;
        r.c1.c1 = (a1 + c1.c1).dbl() + a1;
        // B' = 3 s C^2 + 2 conj(B): s (x + y s) = xi y + x s
        const F2 sc0 = c1s.mul_by_xi();
        const F2 sc1 = c0s;
        r.c1.c0 = (sc0 + c1.c0).dbl() + sc0;
        r.c0.c2 = (sc1 - c0.c2).dbl() + sc1;
        // C' = 3 B^2 - 2 conj(C)
        r.c0.c1 = (b0 - c0.c1).dbl() + b0;
        r.c1.c2 = (b1 + c1.c2).dbl() + b1;
        return r;
    }
};

/// Frobenius coefficients gamma_k[i] = xi^(i (p^k - 1) / 6), k = 1, 2, 3, for
/// the Fp12 basis w^i; p must be 1 mod 6.
template <class F2>
struct FrobeniusTable {
    F2 g[4][6];

    static FrobeniusTable make(const F2& xi) noexcept {
        using F = typename F2::Base;
        FrobeniusTable t{};
        const auto e = limbs_div_small(limbs_sub_small(F::P, 1), 6);
        const F2 g1 = xi.pow(e);
        F2 acc = F2::one();
        for (int i = 0; i < 6; ++i) {
            t.g[1][i] = acc;
            t.g[2][i] = acc * acc.conj();
            t.g[3][i] = acc * acc * acc.conj();
            acc = acc * g1;
        }
        return t;
    }

    /// f^(p^k) for k in 1..3.
    Fp12<F2> apply(const Fp12<F2>& f, int k) const noexcept {
        auto c = [k](const F2& x) { return (k & 1) ? x.conj() : x; };
        Fp12<F2> r;
        r.c0.c0 = c(f.c0.c0) * g[k][0];
        r.c0.c1 = c(f.c0.c1) * g[k][2];
        r.c0.c2 = c(f.c0.c2) * g[k][4];
        r.c1.c0 = c(f.c1.c0) * g[k][1];
        r.c1.c1 = c(f.c1.c1) * g[k][3];
        r.c1.c2 = c(f.c1.c2) * g[k][5];
        return r;
    }
};

}  // namespace tessaril::bn254::detail

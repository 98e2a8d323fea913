#pragma once
// Prime fields in Montgomery form over N 64-bit limbs, the base of the
// pairing-friendly curves. The curve supplies the modulus.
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

#include "tessaril/pairing/mont_adx.hpp"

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
    static const bool has = __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx");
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
    friend constexpr Fp operator+(const Fp& a, const Fp& b) noexcept {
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
    friend constexpr Fp operator-(const Fp& a, const Fp& b) noexcept {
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
    constexpr Fp dbl() const noexcept { return *this + *this; }
    constexpr Fp square() const noexcept { return Fp{sqr_raw(v)}; }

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

}  // namespace tessaril::pairing

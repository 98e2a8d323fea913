#pragma once
// GMP as the judge of the 256-bit arithmetic, and a generator of operands
// that leans on the values where carry, borrow and normalisation go wrong.

#include <gmp.h>

#include <cstdint>
#include <random>
#include <string>

#include "tessaril/uint256.hpp"

namespace tessaril::test {

/// An mpz_t with RAII.
class Mpz {
public:
    Mpz() { mpz_init(m_v); }
    explicit Mpz(long v) { mpz_init_set_si(m_v, v); }
    explicit Mpz(const Uint256& x) : Mpz() { mpz_import(m_v, 4, -1, 8, 0, 0, x.w.data()); }
    explicit Mpz(const Uint512& x) : Mpz() { mpz_import(m_v, 8, -1, 8, 0, 0, x.w.data()); }
    Mpz(const Mpz& other) { mpz_init_set(m_v, other.m_v); }
    Mpz& operator=(const Mpz& other) {
        mpz_set(m_v, other.m_v);
        return *this;
    }
    ~Mpz() { mpz_clear(m_v); }

    mpz_ptr get() { return m_v; }
    mpz_srcptr get() const { return m_v; }

    std::string str(int base) const {
        std::string out(mpz_sizeinbase(m_v, base) + 2, '\0');
        mpz_get_str(out.data(), base, m_v);
        out.resize(std::char_traits<char>::length(out.c_str()));
        return out;
    }

private:
    mpz_t m_v;
};

/// 2^bits.
inline Mpz pow2(unsigned bits) {
    Mpz r;
    mpz_setbit(r.get(), bits);
    return r;
}

/// x mod 2^256 (x may be negative: two's complement).
inline Uint256 wrap(const Mpz& x) {
    Mpz t;
    mpz_fdiv_r_2exp(t.get(), x.get(), 256);
    Uint256 r;
    std::size_t count = 0;
    mpz_export(r.w.data(), &count, -1, 8, 0, 0, t.get());
    return r;
}

inline Uint512 wrap512(const Mpz& x) {
    Mpz t;
    mpz_fdiv_r_2exp(t.get(), x.get(), 512);
    Uint512 r;
    std::size_t count = 0;
    mpz_export(r.w.data(), &count, -1, 8, 0, 0, t.get());
    return r;
}

/// The word read as two's complement.
inline Mpz signed_value(const Uint256& x) {
    Mpz r(x);
    if (is_negative(x)) mpz_sub(r.get(), r.get(), pow2(256).get());
    return r;
}

inline bool fits_256(const Mpz& x) { return mpz_sgn(x.get()) >= 0 && mpz_sizeinbase(x.get(), 2) <= 256; }

/// Operands of mixed shapes: zero, one, small values, single limbs, random
/// bit widths, powers of two and their neighbours, all ones, values near
/// 2^256 and 2^255, and limbs that are all zero or all one.
class OperandGen {
public:
    explicit OperandGen(std::uint64_t seed) : m_rng(seed) {}

    std::uint64_t u64() { return m_rng(); }
    unsigned below(unsigned n) { return static_cast<unsigned>(m_rng() % n); }

    /// Uniform random bits, cut to `bits` width (1..256) with the top bit set.
    Uint256 of_width(unsigned bits) {
        Uint256 x(std::array<std::uint64_t, 4>{u64(), u64(), u64(), u64()});
        x = bits >= 256 ? x : x & ((Uint256(1) << bits) - 1);
        return x | (Uint256(1) << (bits - 1));
    }

    Uint256 next() {
        const Uint256 small = below(256);
        switch (below(14)) {
            case 0: return Uint256{};
            case 1: return Uint256(1);
            case 2: return small;
            case 3: return Uint256(u64());
            case 4: case 5: return of_width(1 + below(256));
            case 6: return Uint256(1) << below(256);
            case 7: return (Uint256(1) << below(257)) - 1;
            case 8: return Uint256::max() - small;
            case 9: return (Uint256(1) << 255) + small;
            case 10: return (Uint256(1) << 255) - small;
            case 11: {
                Uint256 x;
                for (auto& limb : x.w) {
                    const unsigned k = below(3);
                    limb = k == 0 ? 0 : k == 1 ? ~0ULL : u64();
                }
                return x;
            }
            case 12: return (Uint256(1) << below(256)) + small;
            default: return Uint256(std::array<std::uint64_t, 4>{u64(), u64(), u64(), u64()});
        }
    }

    Uint512 next512() {
        const Uint256 lo = next();
        const Uint256 hi = below(4) == 0 ? Uint256{} : next();
        Uint512 r;
        for (std::size_t i = 0; i < 4; ++i) {
            r.w[i] = lo.w[i];
            r.w[i + 4] = hi.w[i];
        }
        return r;
    }

private:
    std::mt19937_64 m_rng;
};

/// Operations checked per randomized test.
inline constexpr int ROUNDS = 5000;

}  // namespace tessaril::test

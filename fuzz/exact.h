// Exact integer arithmetic for the fuzz targets' reference answers: a small
// unsigned big integer and rounding of an exact binary value to a binary
// floating-point format (64- or 53-bit significand, with its subnormals and
// its overflow). No floating-point arithmetic is used to get the answers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace exact {

class BigUint {
  public:
    BigUint() = default;
    explicit BigUint(std::uint64_t v) {
        while (v != 0) {
            limbs_.push_back(static_cast<std::uint32_t>(v));
            v >>= 32;
        }
    }
    static BigUint FromU128(unsigned __int128 v) {
        BigUint r;
        while (v != 0) {
            r.limbs_.push_back(static_cast<std::uint32_t>(v));
            v >>= 32;
        }
        return r;
    }

    bool IsZero() const { return limbs_.empty(); }

    int BitLength() const {
        if (limbs_.empty()) return 0;
        return static_cast<int>(limbs_.size() - 1) * 32 + (32 - __builtin_clz(limbs_.back()));
    }

    bool Bit(int i) const {
        const auto limb = static_cast<std::size_t>(i / 32);
        return limb < limbs_.size() && ((limbs_[limb] >> (i % 32)) & 1u) != 0;
    }

    // True when any of bits 0 .. count-1 is set.
    bool AnyBitBelow(int count) const {
        for (int i = 0; i < count / 32 && static_cast<std::size_t>(i) < limbs_.size(); ++i)
            if (limbs_[static_cast<std::size_t>(i)] != 0) return true;
        const auto limb = static_cast<std::size_t>(count / 32);
        if (count % 32 == 0 || limb >= limbs_.size()) return false;
        return (limbs_[limb] & ((1u << (count % 32)) - 1)) != 0;
    }

    void MulSmall(std::uint32_t m) {
        std::uint64_t carry = 0;
        for (auto& limb : limbs_) {
            const std::uint64_t t = std::uint64_t{limb} * m + carry;
            limb = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
        Trim();
    }

    void Add(const BigUint& o) {
        if (o.limbs_.size() > limbs_.size()) limbs_.resize(o.limbs_.size(), 0);
        std::uint64_t carry = 0;
        for (std::size_t i = 0; i < limbs_.size(); ++i) {
            const std::uint64_t t =
                std::uint64_t{limbs_[i]} + (i < o.limbs_.size() ? o.limbs_[i] : 0) + carry;
            limbs_[i] = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
    }

    void ShiftLeft(int bits) {
        if (IsZero() || bits == 0) return;
        const auto whole = static_cast<std::size_t>(bits / 32);
        const int part = bits % 32;
        std::vector<std::uint32_t> r(limbs_.size() + whole + 1, 0);
        for (std::size_t i = 0; i < limbs_.size(); ++i) {
            const std::uint64_t t = std::uint64_t{limbs_[i]} << part;
            r[i + whole] |= static_cast<std::uint32_t>(t);
            r[i + whole + 1] |= static_cast<std::uint32_t>(t >> 32);
        }
        limbs_ = std::move(r);
        Trim();
    }

    // Floor division by 2^bits.
    void ShiftRight(int bits) {
        const auto whole = static_cast<std::size_t>(bits / 32);
        const int part = bits % 32;
        if (whole >= limbs_.size()) {
            limbs_.clear();
            return;
        }
        std::vector<std::uint32_t> r(limbs_.size() - whole, 0);
        for (std::size_t i = 0; i < r.size(); ++i) {
            std::uint64_t t = limbs_[i + whole];
            if (i + whole + 1 < limbs_.size()) t |= std::uint64_t{limbs_[i + whole + 1]} << 32;
            r[i] = static_cast<std::uint32_t>(t >> part);
        }
        limbs_ = std::move(r);
        Trim();
    }

    // Divides by d, returns the remainder.
    std::uint32_t DivSmall(std::uint32_t d) {
        std::uint64_t rem = 0;
        for (std::size_t i = limbs_.size(); i-- > 0;) {
            const std::uint64_t t = (rem << 32) | limbs_[i];
            limbs_[i] = static_cast<std::uint32_t>(t / d);
            rem = t % d;
        }
        Trim();
        return static_cast<std::uint32_t>(rem);
    }

    // The value if it fits in 64 bits (callers make sure it does).
    std::uint64_t Low64() const {
        std::uint64_t v = 0;
        for (std::size_t i = std::min<std::size_t>(limbs_.size(), 2); i-- > 0;)
            v = (v << 32) | limbs_[i];
        return v;
    }

    std::string Decimal() const {
        if (IsZero()) return "0";
        BigUint t = *this;
        std::vector<std::uint32_t> chunks;
        while (!t.IsZero()) chunks.push_back(t.DivSmall(1000000000u));
        std::string s = std::to_string(chunks.back());
        for (std::size_t i = chunks.size() - 1; i-- > 0;) {
            std::string c = std::to_string(chunks[i]);
            s.append(9 - c.size(), '0').append(c);
        }
        return s;
    }

  private:
    void Trim() {
        while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
    }
    std::vector<std::uint32_t> limbs_;
};

// What lies below the last bit of an exact value: nothing, less than half a
// unit of that bit, exactly half, or more than half.
enum class Tail { Zero, BelowHalf, Half, AboveHalf };

struct Format {
    int precision;   // significand bits
    int minQuantum;  // exponent of the smallest subnormal
    int maxTopBit;   // exponent of the largest power of two in range
};
inline constexpr Format kExtended{64, -16445, 16383};
inline constexpr Format kDouble{53, -1074, 1023};

// A value of a format: sig * 2^exp (sig < 2^precision), or an infinity.
struct Binary {
    bool inf = false;
    std::uint64_t sig = 0;
    int exp = 0;
    bool IsZero() const { return !inf && sig == 0; }
};

// Rounds n * 2^e (+ the tail below n's last bit) to nearest, ties to even.
inline Binary Round(BigUint n, int e, Tail tail, const Format& f) {
    Binary r;
    if (n.IsZero()) return r;  // callers never pass a bare tail
    const int top = e + n.BitLength() - 1;
    const int q = std::max(top - (f.precision - 1), f.minQuantum);
    const int s = q - e;
    bool up = false;
    if (s <= 0) {
        n.ShiftLeft(-s);  // exact; a tail only comes with s == 0 here
        up = tail == Tail::AboveHalf || (tail == Tail::Half && n.Bit(0));
    } else {
        const bool halfBit = n.Bit(s - 1);
        const bool below = n.AnyBitBelow(s - 1) || tail != Tail::Zero;
        n.ShiftRight(s);
        up = halfBit && (below || n.Bit(0));
    }
    if (up) n.Add(BigUint(1));
    int exp = q;
    if (n.BitLength() > f.precision) {  // rounded up to the next power of two
        n.ShiftRight(1);
        ++exp;
    }
    if (!n.IsZero() && exp + n.BitLength() - 1 > f.maxTopBit) {
        r.inf = true;
        return r;
    }
    r.sig = n.Low64();
    r.exp = n.IsZero() ? 0 : exp;
    return r;
}

// The exact quotient a / b of two nonzero finite values, rounded.
inline Binary Divide(const Binary& a, const Binary& b, const Format& f) {
    // Normalise both significands to 64 bits; (A << 64) / B then has 64 or 65
    // bits, and the remainder tells where the rest lies.
    unsigned __int128 A = a.sig;
    unsigned __int128 B = b.sig;
    int ea = a.exp;
    int eb = b.exp;
    while ((A >> 63) == 0) {
        A <<= 1;
        --ea;
    }
    while ((B >> 63) == 0) {
        B <<= 1;
        --eb;
    }
    const unsigned __int128 num = A << 64;
    const unsigned __int128 quo = num / B;
    const unsigned __int128 rem = num % B;
    Tail tail = Tail::Zero;
    if (rem != 0) {
        const unsigned __int128 twice = rem << 1;  // rem < B < 2^64: no overflow
        tail = twice < B ? Tail::BelowHalf : twice == B ? Tail::Half : Tail::AboveHalf;
    }
    return Round(BigUint::FromU128(quo), ea - eb - 64, tail, f);
}

inline Binary Multiply(const Binary& a, const Binary& b, const Format& f) {
    if (a.IsZero() || b.IsZero()) return {};
    const unsigned __int128 p = static_cast<unsigned __int128>(a.sig) * b.sig;
    return Round(BigUint::FromU128(p), a.exp + b.exp, Tail::Zero, f);
}

// 10^n, n >= 0, correctly rounded to the format.
inline Binary PowerOfTen(int n, const Format& f) {
    BigUint five(1);
    for (int i = 0; i < n; ++i) five.MulSmall(5);
    return Round(five, n, Tail::Zero, f);
}

}  // namespace exact

#include "numtext.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace poverka {

namespace {

// Number of UTF-8 characters (code points) in a text.
std::size_t CharCount(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

// The working form of a formatted value: magnitude = 0.D * 10^X.
struct DecimalDigits {
    bool negative = false;
    std::string digits;  // no leading or trailing zeros; empty means zero
    int exponent = 0;
};

// The value rounded half up to `precision` digits and at most `decimals`
// places after the point (decimals < 0: no limit), taken from its 18-digit
// expansion rounded to nearest, ties to even.
DecimalDigits RoundedDigits(double value, int precision, int decimals) {
    DecimalDigits out;
    if (value == 0) return out;

    // "d.ddddddddddddddddde[+-]x": 18 significant digits of the exact double.
    char buf[48];
    const auto res =
        std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific, 17);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string d18;
    d18.reserve(18);
    d18 += sci[0];
    d18.append(sci.substr(2, 17));
    // to_chars writes no terminator: read the exponent within the output only.
    std::size_t e = sci.find('e') + 1;
    if (sci[e] == '+') ++e;
    int x = 0;
    std::from_chars(sci.data() + e, sci.data() + sci.size(), x);
    ++x;

    int kept = precision;
    if (decimals >= 0 && x + decimals < kept) kept = x + decimals;
    if (kept < 0) return out;

    std::string digits = d18.substr(0, static_cast<std::size_t>(kept));
    int exponent = x;
    if (d18[static_cast<std::size_t>(kept)] >= '5') {
        int i = kept - 1;
        while (i >= 0 && digits[static_cast<std::size_t>(i)] == '9') {
            digits[static_cast<std::size_t>(i)] = '0';
            --i;
        }
        if (i < 0) {
            digits.assign(1, '1');
            ++exponent;
        } else {
            ++digits[static_cast<std::size_t>(i)];
        }
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    if (digits.empty()) return out;  // rounds to zero: no sign
    out.negative = std::signbit(value);
    out.digits = std::move(digits);
    out.exponent = exponent;
    return out;
}

std::string Scientific(const DecimalDigits& d, const std::string& separator) {
    std::string s;
    if (d.negative) s += '-';
    s += d.digits[0];
    if (d.digits.size() > 1) {
        s += separator;
        s.append(d.digits, 1);
    }
    s += 'E';
    s += FormatInteger(d.exponent - 1);
    return s;
}

std::string NonFinite(double value) {
    if (std::isnan(value)) return "NAN";
    return value < 0 ? "-INF" : "INF";
}

constexpr int kMaxPowerOfTen = 4932;  // 1e4932 < LDBL_MAX < 1e4933

// 5^k as a big integer, 32-bit limbs, least significant first, rounded to
// nearest (ties to even) to a 64-bit significand: 5^k = significand * 2^shift.
struct RoundedFive {
    std::uint64_t significand = 0;
    int shift = 0;
};
RoundedFive RoundToSignificand(const std::vector<std::uint32_t>& five) {
    const auto bit = [&five](int i) {
        return (five[static_cast<std::size_t>(i / 32)] >> (i % 32)) & 1u;
    };
    const int length = 32 * static_cast<int>(five.size() - 1) + std::bit_width(five.back());
    RoundedFive out;
    out.shift = std::max(length - 64, 0);
    for (int i = length - 1; i >= out.shift; --i) out.significand = out.significand << 1 | bit(i);
    if (out.shift == 0 || bit(out.shift - 1) == 0) return out;
    bool sticky = false;
    for (int i = out.shift - 2; i >= 0 && !sticky; --i) sticky = bit(i) != 0;
    if (sticky || (out.significand & 1) != 0) {
        if (++out.significand == 0) {  // carried out of the 64 bits
            out.significand = std::uint64_t{1} << 63;
            ++out.shift;
        }
    }
    return out;
}

// 10^n for 0 <= n <= 4932, each rounded once to long double, built on first
// use. 10^n = 5^n * 2^n: 5^n is kept exactly and rounded by the code above,
// so the table depends on no library's decimal conversion (MinGW's
// from_chars reads long double through double) nor on LC_NUMERIC.
long double PowerOfTen(int n) {
    // Up to 10^27 every power is exact in a long double (5^27 < 2^64), so
    // multiplying gives the correctly rounded value; the table is built only
    // for a text that needs more.
    constexpr int kExactPowers = 27;
    if (n <= kExactPowers) {
        long double power = 1;
        for (int k = 0; k < n; ++k) power *= 10;
        return power;
    }
    static const std::vector<long double> table = [] {
        std::vector<long double> t(kMaxPowerOfTen + 1);
        std::vector<std::uint32_t> five{1};
        for (int k = 0; k <= kMaxPowerOfTen; ++k) {
            if (k > 0) {
                std::uint64_t carry = 0;
                for (std::uint32_t& limb : five) {
                    const std::uint64_t product = std::uint64_t{limb} * 5 + carry;
                    limb = static_cast<std::uint32_t>(product);
                    carry = product >> 32;
                }
                if (carry != 0) five.push_back(static_cast<std::uint32_t>(carry));
            }
            const RoundedFive r = RoundToSignificand(five);
            // Exact: a 64-bit integer fits the significand, and 10^4932 the range.
            t[static_cast<std::size_t>(k)] =
                std::ldexp(static_cast<long double>(r.significand), r.shift + k);
        }
        return t;
    }();
    return table[static_cast<std::size_t>(n)];
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string SeparatorFromLocaleSymbol(std::string_view symbol) {
    if (CharCount(symbol) == 1) return std::string(symbol);
    return ".";
}

std::string LocalDesignText(std::string_view design, const NumberFormat& format) {
    std::string text;
    for (const char c : design) {
        if (c == ',')
            text += format.separator;
        else
            text += c;
    }
    return text;
}

std::string FormatFixed(double value, int decimals, const NumberFormat& format) {
    if (!std::isfinite(value)) return NonFinite(value);
    decimals = std::clamp(decimals, 0, kMaxFixedDecimals);
    const DecimalDigits d = RoundedDigits(value, kFixedPrecision, decimals);
    if (d.exponent > kFixedPrecision) return Scientific(d, format.separator);

    std::string s;
    if (d.negative) s += '-';
    std::size_t written = 0;
    if (d.exponent <= 0) {
        s += '0';
    } else {
        const auto intDigits = static_cast<std::size_t>(d.exponent);
        written = std::min(intDigits, d.digits.size());
        s.append(d.digits, 0, written);
        s.append(intDigits - written, '0');
    }
    if (decimals > 0) {
        s += format.separator;
        std::size_t frac = 0;
        if (d.exponent < 0) {
            const auto zeros = static_cast<std::size_t>(std::min(-d.exponent, decimals));
            s.append(zeros, '0');
            frac = zeros;
        }
        if (written < d.digits.size()) {
            const std::size_t rest = d.digits.size() - written;
            s.append(d.digits, written, rest);
            frac += rest;
        }
        s.append(static_cast<std::size_t>(decimals) - frac, '0');
    }
    return s;
}

std::string FormatGeneral(double value, const NumberFormat& format) {
    if (!std::isfinite(value)) return NonFinite(value);
    const DecimalDigits d = RoundedDigits(value, kGeneralPrecision, -1);
    if (d.digits.empty()) return "0";
    if (d.exponent > kGeneralPrecision || d.exponent < -3) return Scientific(d, format.separator);

    std::string s;
    if (d.negative) s += '-';
    if (d.exponent >= 1) {
        const auto intDigits = static_cast<std::size_t>(d.exponent);
        if (d.digits.size() <= intDigits) {
            s += d.digits;
            s.append(intDigits - d.digits.size(), '0');
        } else {
            s.append(d.digits, 0, intDigits);
            s += format.separator;
            s.append(d.digits, intDigits);
        }
    } else {
        s += '0';
        s += format.separator;
        s.append(static_cast<std::size_t>(-d.exponent), '0');
        s += d.digits;
    }
    return s;
}

std::string FormatInteger(long long value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

long double ParseNumber(std::string_view text, const NumberFormat& format) {
    const std::string& sep = format.separator;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n && text[i] == ' ') ++i;

    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }

    long double mantissa = 0;
    std::size_t mantissaChars = 0;
    while (i < n && IsDigit(text[i])) {
        mantissa = mantissa * 10;
        mantissa = mantissa + (text[i] - '0');
        ++i;
        ++mantissaChars;
    }
    long long fractionDigits = 0;
    if (!sep.empty() && text.substr(i, sep.size()) == sep) {
        i += sep.size();
        ++mantissaChars;
        while (i < n && IsDigit(text[i])) {
            mantissa = mantissa * 10;
            mantissa = mantissa + (text[i] - '0');
            ++i;
            ++fractionDigits;
        }
    }
    if (mantissaChars == 0) throw EConvertError(text);

    long long exponent = 0;
    if (i < n && (text[i] == 'E' || text[i] == 'e')) {
        ++i;
        bool expNegative = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) {
            expNegative = text[i] == '-';
            ++i;
        }
        while (i < n && IsDigit(text[i]) && exponent < kExponentReadLimit) {
            exponent = exponent * 10 + (text[i] - '0');
            ++i;
        }
        if (expNegative) exponent = -exponent;
    }
    while (i < n && text[i] == ' ') ++i;
    if (i != n) throw EConvertError(text);

    // Thousands of digits overflow the accumulator: beyond the intermediate's range.
    if (std::isinf(mantissa)) throw EConvertError(text);

    long double value = mantissa;
    if (mantissa != 0) {
        long long net = exponent - fractionDigits;
        if (net > 0) {
            if (net > kMaxPowerOfTen) throw EConvertError(text);
            value = mantissa * PowerOfTen(static_cast<int>(net));
        } else {
            // A long fraction can ask for more than 10^4932: divide in steps, the
            // value then lies far below anything a double holds.
            while (net < 0 && value != 0) {
                const long long step = std::min<long long>(-net, kMaxPowerOfTen);
                value = value / PowerOfTen(static_cast<int>(step));
                net += step;
            }
        }
        if (std::isinf(value)) throw EConvertError(text);
    }
    return negative ? -value : value;
}

double StoreDouble(long double value) {
    if (std::isnan(value)) throw EInvalidOp();
    const double stored = static_cast<double>(value);
    if (std::isinf(stored)) throw EOverflow();
    return stored;
}

std::string TrimBlanks(std::string_view text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= 32) ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= 32) --last;
    return std::string(text.substr(first, last - first));
}

TypedKey FilterTypedKey(char32_t key, std::string_view fieldText, const NumberFormat& format) {
    if ((key >= U'0' && key <= U'9') || key == 8) return {KeyAction::Pass, {}};
    if (key == 13) return {KeyAction::Enter, {}};
    if (key == U',' || key == U'.') {
        const std::string& sep = format.separator;
        const bool fits = CharCount(sep) == 1 && fieldText.find(sep) == std::string_view::npos;
        if (fits) return {KeyAction::Replace, sep};
    }
    return {KeyAction::Swallow, {}};
}

std::string FilterPastedText(std::string_view pasted, std::string_view before,
                             std::string_view after, const NumberFormat& format) {
    const std::string& sep = format.separator;
    bool holdsSeparator = before.find(sep) != std::string_view::npos ||
                          after.find(sep) != std::string_view::npos;
    std::string kept;
    // Only ASCII characters can be kept; the bytes of any other character
    // are dropped one by one.
    for (const char c : pasted) {
        if (c >= '0' && c <= '9') {
            kept += c;
        } else if ((c == ',' || c == '.') && !holdsSeparator && CharCount(sep) == 1) {
            kept += sep;
            holdsSeparator = true;
        }
    }
    return kept;
}

}  // namespace poverka

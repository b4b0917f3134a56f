// FormatFixed (2 and 4 decimals, and a count of decimals taken from the
// input, far out of range included) and FormatGeneral on arbitrary 64-bit
// patterns, NaNs and infinities included. Each text must follow the written
// grammar, carry no more than 8 (15) significant digits and, for a finite
// value, equal digit for digit the text made from the exact decimal value
// of the double with integer arithmetic.
#include <algorithm>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "exact.h"
#include "numtext.h"

namespace {

[[noreturn]] void Fail(std::uint64_t bits, const std::string& what) {
    std::fprintf(stderr, "MISMATCH for bits 0x%016llx: %s\n", static_cast<unsigned long long>(bits),
                 what.c_str());
    std::abort();
}

// The exact magnitude as 0.S * 10^X: S the significant digits without
// leading or trailing zeros (empty for zero).
struct Decimal {
    bool negative = false;
    std::string digits;
    int exponent = 0;
};

Decimal ExactDecimal(std::uint64_t bits) {
    Decimal d;
    d.negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
    int e2 = -1074;
    if (biased != 0) {
        m |= std::uint64_t{1} << 52;
        e2 = biased - 1075;
    }
    if (m == 0) return d;
    exact::BigUint n(m);
    int scale = 0;  // value = n * 10^scale
    if (e2 >= 0) {
        n.ShiftLeft(e2);
    } else {
        for (int i = 0; i < -e2; ++i) n.MulSmall(5);
        scale = e2;
    }
    std::string s = n.Decimal();
    d.exponent = static_cast<int>(s.size()) + scale;
    while (!s.empty() && s.back() == '0') s.pop_back();
    d.digits = s;
    return d;
}

// Adds one unit to the last digit, carrying through nines; true when the
// carry runs past the first digit.
bool Increment(std::string& digits) {
    for (std::size_t i = digits.size(); i-- > 0;) {
        if (digits[i] != '9') {
            ++digits[i];
            return false;
        }
        digits[i] = '0';
    }
    return true;
}

// The kept digits of the value: 18 significant digits rounded to nearest,
// ties to even, then half up to `precision` digits and at most `decimals`
// places (decimals < 0: no limit).
Decimal Rounded(const Decimal& exact, int precision, int decimals) {
    Decimal out;
    if (exact.digits.empty()) return out;
    std::string d18 = exact.digits.substr(0, 18);
    int x = exact.exponent;
    if (exact.digits.size() > 18) {
        const char next = exact.digits[18];
        const bool rest = exact.digits.size() > 19;  // no trailing zeros: rest is nonzero
        const bool up = next > '5' || (next == '5' && (rest || (d18.back() - '0') % 2 == 1));
        if (up && Increment(d18)) {
            d18 = "1";
            ++x;
        }
    }
    d18.resize(18, '0');

    int k = precision;
    if (decimals >= 0 && x + decimals < k) k = x + decimals;
    if (k < 0) return out;
    std::string kept = d18.substr(0, static_cast<std::size_t>(k));
    if (d18[static_cast<std::size_t>(k)] >= '5') {
        if (k == 0 || Increment(kept)) {
            kept = "1";
            ++x;
        }
    }
    while (!kept.empty() && kept.back() == '0') kept.pop_back();
    if (kept.empty()) return out;
    out.negative = exact.negative;
    out.digits = kept;
    out.exponent = x;
    return out;
}

std::string Scientific(const Decimal& d, const std::string& sep) {
    std::string s = d.negative ? "-" : "";
    s += d.digits[0];
    if (d.digits.size() > 1) s += sep + d.digits.substr(1);
    s += "E" + std::to_string(d.exponent - 1);
    return s;
}

std::string ReferenceFixed(const Decimal& exact, int n, const std::string& sep) {
    const Decimal d = Rounded(exact, 8, n);
    if (d.exponent > 8) return Scientific(d, sep);
    std::string s = d.negative ? "-" : "";
    std::string rest = d.digits;
    if (d.exponent <= 0) {
        s += "0";
    } else {
        std::string whole = rest.substr(0, std::min<std::size_t>(rest.size(), d.exponent));
        rest.erase(0, whole.size());
        whole.resize(static_cast<std::size_t>(d.exponent), '0');
        s += whole;
    }
    if (n > 0) {
        std::string frac;
        if (d.exponent < 0) frac.assign(static_cast<std::size_t>(std::min(-d.exponent, n)), '0');
        frac += rest;
        frac.resize(static_cast<std::size_t>(n), '0');
        s += sep + frac;
    }
    return s;
}

std::string ReferenceGeneral(const Decimal& exact, const std::string& sep) {
    const Decimal d = Rounded(exact, 15, -1);
    if (d.digits.empty()) return "0";
    if (d.exponent > 15 || d.exponent < -3) return Scientific(d, sep);
    std::string s = d.negative ? "-" : "";
    if (d.exponent >= 1) {
        const auto whole = static_cast<std::size_t>(d.exponent);
        std::string intPart = d.digits.substr(0, std::min(whole, d.digits.size()));
        intPart.resize(whole, '0');
        s += intPart;
        if (d.digits.size() > whole) s += sep + d.digits.substr(whole);
    } else {
        s += "0" + sep + std::string(static_cast<std::size_t>(-d.exponent), '0') + d.digits;
    }
    return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Grammar of the written texts, checked apart from the reference:
//   special:    NAN | INF | -INF
//   fixed:      [-] int [sep frac]        int "0" or 1..8 digits without a leading 0
//   general:    [-] int [sep digits]      at most 15 digits
//   scientific: [-] d [sep digits] E [-] exp   d 1..9, exp without leading zeros
// and never a "-" before a text whose digits are all zero.
void CheckGrammar(std::uint64_t bits, const std::string& s, const std::string& sep, int decimals,
                  int precision) {
    if (s == "NAN" || s == "INF" || s == "-INF") return;
    std::string_view t = s;
    const bool negative = !t.empty() && t[0] == '-';
    if (negative) t.remove_prefix(1);
    const std::size_t e = t.find('E');
    std::string_view mantissa = t.substr(0, e);
    std::string_view intPart = mantissa;
    std::string_view fracPart;
    const std::size_t p = mantissa.find(sep);
    if (p != std::string_view::npos) {
        intPart = mantissa.substr(0, p);
        fracPart = mantissa.substr(p + sep.size());
    }
    auto all = [](std::string_view v, auto pred) {
        for (char c : v)
            if (!pred(c)) return false;
        return true;
    };
    const bool digitsOnly = all(intPart, IsDigit) && all(fracPart, IsDigit);
    if (!digitsOnly || intPart.empty()) Fail(bits, "not a number text: " + s);
    if (p != std::string_view::npos && fracPart.empty()) Fail(bits, "empty fraction: " + s);
    if (intPart.size() > 1 && intPart[0] == '0') Fail(bits, "leading zero: " + s);

    // Significant digits: from the first nonzero digit to the last.
    std::string digits = std::string(intPart) + std::string(fracPart);
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) {
        if (negative) Fail(bits, "negative zero text: " + s);
        if (e != std::string_view::npos) Fail(bits, "zero in scientific form: " + s);
    } else {
        const std::size_t last = digits.find_last_not_of('0');
        if (static_cast<int>(last - first + 1) > precision)
            Fail(bits, "more than " + std::to_string(precision) + " significant digits: " + s);
    }

    if (e != std::string_view::npos) {
        if (intPart.size() != 1 || intPart[0] == '0') Fail(bits, "scientific lead digit: " + s);
        if (!fracPart.empty() && fracPart.back() == '0') Fail(bits, "trailing zero: " + s);
        std::string_view exp = t.substr(e + 1);
        if (!exp.empty() && exp[0] == '-') exp.remove_prefix(1);
        if (exp.empty() || !all(exp, IsDigit) || exp[0] == '0') Fail(bits, "exponent: " + s);
    } else if (decimals >= 0) {
        if (intPart.size() > 8) Fail(bits, "integer part too long: " + s);
        if (static_cast<int>(fracPart.size()) != decimals) Fail(bits, "decimals: " + s);
    } else {
        if (!fracPart.empty() && fracPart.back() == '0') Fail(bits, "trailing zero: " + s);
    }
}

void Compare(std::uint64_t bits, const char* what, const std::string& got,
             const std::string& want) {
    if (got != want) Fail(bits, std::string(what) + " gave '" + got + "', expected '" + want + "'");
}

struct Texts {
    std::uint64_t bits = 0;
    std::string fixed2;
    std::string fixed4;
    std::string fixedN;  // with `decimals` as asked, clamped to 0..18 by FormatFixed
    std::string general;
};

void CheckValue(const Texts& texts, const std::string& sep, int decimals) {
    const std::uint64_t bits = texts.bits;
    const std::string& fixed2 = texts.fixed2;
    const std::string& fixed4 = texts.fixed4;
    const std::string& fixedN = texts.fixedN;
    const std::string& general = texts.general;
    const int clamped = std::clamp(decimals, 0, 18);
    CheckGrammar(bits, fixed2, sep, 2, 8);
    CheckGrammar(bits, fixed4, sep, 4, 8);
    CheckGrammar(bits, fixedN, sep, clamped, 8);
    CheckGrammar(bits, general, sep, -1, 15);

    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    if (biased == 0x7FF) {
        const bool nan = (bits & ((std::uint64_t{1} << 52) - 1)) != 0;
        const std::string want = nan ? "NAN" : (bits >> 63) != 0 ? "-INF" : "INF";
        Compare(bits, "FormatFixed 2", fixed2, want);
        Compare(bits, "FormatFixed 4", fixed4, want);
        Compare(bits, "FormatFixed n", fixedN, want);
        Compare(bits, "FormatGeneral", general, want);
        return;
    }
    const Decimal exactValue = ExactDecimal(bits);
    Compare(bits, "FormatFixed 2", fixed2, ReferenceFixed(exactValue, 2, sep));
    Compare(bits, "FormatFixed 4", fixed4, ReferenceFixed(exactValue, 4, sep));
    Compare(bits, "FormatFixed n", fixedN, ReferenceFixed(exactValue, clamped, sep));
    Compare(bits, "FormatGeneral", general, ReferenceGeneral(exactValue, sep));
}

// Decimals for the third FormatFixed text, from the top six bits of the first
// byte: -10..29 around the valid range, then values near INT_MIN and INT_MAX.
int DecimalsFromByte(std::uint8_t byte) {
    const int k = byte >> 2;
    if (k < 40) return k - 10;
    return (k & 1) != 0 ? INT_MAX - (k - 40) : INT_MIN + (k - 40);
}

// A separator of two UTF-8 bytes, to reach the multibyte path.
const poverka::NumberFormat& ArabicFormat() {
    static const poverka::NumberFormat format = poverka::NumberFormat::FromLocaleSymbol("\u066B");
    return format;
}

}  // namespace

// The first byte chooses the separator ("." when bit 0 is set, else "\u066B"
// when bit 1 is set, else ",") and the decimals of the third fixed text;
// every following 8 bytes are one value (up to eight). All are formatted one
// after the other before any is checked, so that anything one call leaves
// behind for the next shows up within a single input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) return 0;
    const poverka::NumberFormat& format = (data[0] & 1) != 0   ? poverka::kPointFormat
                                          : (data[0] & 2) != 0 ? ArabicFormat()
                                                               : poverka::kCommaFormat;
    const std::string& sep = format.separator;
    const int decimals = DecimalsFromByte(data[0]);
    Texts texts[8];
    std::size_t count = 0;
    for (std::size_t at = 1; at + 8 <= size && count < std::size(texts); at += 8)
        std::memcpy(&texts[count++].bits, data + at, 8);
    auto value = [&](std::size_t i) { return std::bit_cast<double>(texts[i].bits); };
    // One operation over all values, then the next, as a pass writes its texts.
    for (std::size_t i = 0; i < count; ++i)
        texts[i].fixed2 = poverka::FormatFixed(value(i), 2, format);
    for (std::size_t i = 0; i < count; ++i)
        texts[i].fixed4 = poverka::FormatFixed(value(i), 4, format);
    for (std::size_t i = 0; i < count; ++i)
        texts[i].fixedN = poverka::FormatFixed(value(i), decimals, format);
    for (std::size_t i = 0; i < count; ++i)
        texts[i].general = poverka::FormatGeneral(value(i), format);
    for (std::size_t i = 0; i < count; ++i) CheckValue(texts[i], sep, decimals);
    return 0;
}

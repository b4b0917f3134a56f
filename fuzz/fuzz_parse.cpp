// ParseNumber on arbitrary bytes, the separator chosen by the first byte:
// "." when bit 0 is set, else the two-byte "\u066B" when bit 1 is set, else ",".
// Every text either reads, and then stores as exactly the double that an
// exact integer model of the same rules gives, or fails with EConvertError
// (its message naming the whole text) or, at the store, with EOverflow.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "exact.h"
#include "numtext.h"

namespace {

using exact::BigUint;
using exact::Binary;
using exact::kDouble;
using exact::kExtended;
using exact::Tail;

constexpr int kLargestPower = 4932;  // the largest 10^n below the extended range

[[noreturn]] void Fail(std::string_view text, const std::string& what) {
    std::fprintf(stderr, "MISMATCH for text (%zu bytes) '%.*s': %s\n", text.size(),
                 static_cast<int>(std::min<std::size_t>(text.size(), 200)), text.data(),
                 what.c_str());
    std::abort();
}

const Binary& Power(int n) {
    static std::vector<Binary> table;
    static std::vector<bool> known;
    if (table.empty()) {
        table.resize(kLargestPower + 1);
        known.resize(kLargestPower + 1, false);
    }
    const auto i = static_cast<std::size_t>(n);
    if (!known[i]) {
        table[i] = exact::PowerOfTen(n, kExtended);
        known[i] = true;
    }
    return table[i];
}

// acc * 10 + digit, each step rounded to the extended format.
Binary AccumulateDigit(const Binary& acc, int digit) {
    if (acc.inf) return acc;
    Binary times10;
    if (!acc.IsZero()) {
        BigUint n(acc.sig);
        n.MulSmall(10);
        times10 = exact::Round(n, acc.exp, Tail::Zero, kExtended);
        if (times10.inf) return times10;
    }
    if (digit == 0) return times10;
    if (times10.IsZero())
        return exact::Round(BigUint(static_cast<std::uint64_t>(digit)), 0, Tail::Zero, kExtended);
    const int q = times10.exp;
    if (q <= 0) {
        BigUint n(times10.sig);
        BigUint d(static_cast<std::uint64_t>(digit));
        d.ShiftLeft(-q);
        n.Add(d);
        return exact::Round(n, q, Tail::Zero, kExtended);
    }
    if (q <= 8) {
        BigUint n(times10.sig);
        n.ShiftLeft(q);
        n.Add(BigUint(static_cast<std::uint64_t>(digit)));
        return exact::Round(n, 0, Tail::Zero, kExtended);
    }
    // The digit is below half a unit of the last bit (9 < 2^8).
    return exact::Round(BigUint(times10.sig), q, Tail::BelowHalf, kExtended);
}

struct Expected {
    enum Kind { Value, ConvertError } kind = Value;
    bool negative = false;
    Binary value;  // the extended value, magnitude
};

Expected ReferenceParse(std::string_view t, std::string_view sep) {
    Expected bad;
    bad.kind = Expected::ConvertError;
    std::size_t i = 0;
    const std::size_t n = t.size();
    auto digit = [&](std::size_t k) { return k < n && t[k] >= '0' && t[k] <= '9'; };
    while (i < n && t[i] == ' ') ++i;
    Expected r;
    if (i < n && (t[i] == '+' || t[i] == '-')) r.negative = t[i++] == '-';
    Binary acc;
    bool any = false;
    std::int64_t fraction = 0;
    for (; digit(i); ++i, any = true) acc = AccumulateDigit(acc, t[i] - '0');
    if (t.substr(i, sep.size()) == sep) {
        i += sep.size();
        any = true;
        for (; digit(i); ++i, ++fraction) acc = AccumulateDigit(acc, t[i] - '0');
    }
    if (!any) return bad;
    std::int64_t exponent = 0;
    if (i < n && (t[i] == 'E' || t[i] == 'e')) {
        ++i;
        bool neg = false;
        if (i < n && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
        for (; digit(i) && exponent < 500; ++i) exponent = exponent * 10 + (t[i] - '0');
        if (neg) exponent = -exponent;
    }
    while (i < n && t[i] == ' ') ++i;
    if (i != n || acc.inf) return bad;

    std::int64_t net = exponent - fraction;
    if (!acc.IsZero() && net > 0) {
        if (net > kLargestPower) return bad;
        acc = exact::Multiply(acc, Power(static_cast<int>(net)), kExtended);
        if (acc.inf) return bad;
    }
    // A longer fraction than the largest power divides in steps.
    while (!acc.IsZero() && net < 0) {
        const auto step = static_cast<int>(std::min<std::int64_t>(-net, kLargestPower));
        acc = exact::Divide(acc, Power(step), kExtended);
        net += step;
    }
    r.value = acc;
    return r;
}

bool SameLongDouble(long double a, long double b) { return std::memcmp(&a, &b, 10) == 0; }

// A separator of two UTF-8 bytes, to reach the multibyte path.
const poverka::NumberFormat& ArabicFormat() {
    static const poverka::NumberFormat format = poverka::NumberFormat::FromLocaleSymbol("\u066B");
    return format;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const poverka::NumberFormat& format = (data[0] & 1) != 0   ? poverka::kPointFormat
                                          : (data[0] & 2) != 0 ? ArabicFormat()
                                                               : poverka::kCommaFormat;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const Expected expected = ReferenceParse(text, format.separator);
    long double parsed = 0;
    try {
        parsed = poverka::ParseNumber(text, format);
    } catch (const poverka::EConvertError& e) {
        std::string message = "'" + std::string(text) + "' is not a valid floating point value";
        // what() is a C string: a text with a NUL byte shows up to that byte.
        message.resize(std::min(message.size(), message.find('\0')));
        if (e.what() != message) Fail(text, std::string("wrong message: ") + e.what());
        if (expected.kind != Expected::ConvertError) Fail(text, "rejected a valid text");
        return 0;
    } catch (const std::exception& e) {
        Fail(text, std::string("unexpected failure: ") + e.what());
    }
    if (expected.kind == Expected::ConvertError) Fail(text, "accepted an invalid text");

    const Binary& v = expected.value;
    long double want = std::ldexp(static_cast<long double>(v.sig), v.exp);
    if (expected.negative) want = -want;
    if (!SameLongDouble(parsed, want)) {
        char got[64];
        char exp[64];
        std::snprintf(got, sizeof got, "%La", parsed);
        std::snprintf(exp, sizeof exp, "%La", want);
        Fail(text, std::string("parsed ") + got + ", expected " + exp);
    }

    // The store: to nearest double, EOverflow beyond the range.
    const Binary stored =
        v.IsZero() ? Binary{} : exact::Round(BigUint(v.sig), v.exp, Tail::Zero, kDouble);
    try {
        const double d = poverka::StoreDouble(parsed);
        if (stored.inf) Fail(text, "stored a value beyond the double range");
        double wantD = std::ldexp(static_cast<double>(stored.sig), stored.exp);
        if (expected.negative) wantD = -wantD;
        if (std::memcmp(&d, &wantD, sizeof d) != 0 || !std::isfinite(d)) {
            char got[64];
            char exp[64];
            std::snprintf(got, sizeof got, "%a", d);
            std::snprintf(exp, sizeof exp, "%a", wantD);
            Fail(text, std::string("stored ") + got + ", expected " + exp);
        }
    } catch (const poverka::EOverflow& e) {
        if (std::string_view(e.what()) != "Floating point overflow")
            Fail(text, std::string("wrong overflow message: ") + e.what());
        if (!stored.inf) Fail(text, "overflow on a storable value");
    } catch (const std::exception& e) {
        Fail(text, std::string("unexpected failure at the store: ") + e.what());
    }
    return 0;
}

// Writes the core's number texts for a fixed, wide set of inputs, one per
// line, so that two builds of the core (Linux and the Windows cross build
// under Wine) can be compared line for line: any difference in rounding,
// in the x87 long double or in the C library's conversions shows as a diff.
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "numtext.h"
#include "verification.h"

namespace {

// A fixed sequence: the same numbers on every platform.
struct Lcg {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint64_t Next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state;
    }
};

// The bits of a long double: a text that shows every bit of the 80.
std::string Bits(long double value) {
    unsigned char raw[sizeof(long double)] = {};
    std::memcpy(raw, &value, sizeof(value));
    char out[32];
    std::snprintf(out, sizeof(out), "%02x%02x:%02x%02x%02x%02x%02x%02x%02x%02x", raw[9], raw[8],
                  raw[7], raw[6], raw[5], raw[4], raw[3], raw[2], raw[1], raw[0]);
    return out;
}

std::string Bits(double value) {
    std::uint64_t raw = 0;
    std::memcpy(&raw, &value, sizeof(raw));
    char out[24];
    std::snprintf(out, sizeof(out), "%016" PRIx64, raw);
    return out;
}

// A double from the sequence: mostly the magnitudes an operator types,
// some anywhere in the double range.
double NextValue(Lcg& lcg) {
    const std::uint64_t r = lcg.Next();
    if (r % 8 == 0) {
        double value = 0;
        std::uint64_t bits = lcg.Next();
        std::memcpy(&value, &bits, sizeof(value));
        return std::isfinite(value) ? value : 1.0 / 3.0;
    }
    // Literals, not pow: the C libraries' pow differ in the last bit.
    static constexpr double kScale[] = {1e-12, 1e-11, 1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4,
                                        1e-3,  1e-2,  1e-1,  1,    1e1,  1e2,  1e3,  1e4,  1e5,
                                        1e6,   1e7,   1e8,   1e9,  1e10, 1e11, 1e12};
    const double mantissa = static_cast<double>(lcg.Next() >> 11) / 9007199254740992.0;
    return (r & 16 ? -1 : 1) * mantissa * kScale[r % 25];
}

std::string Parsed(const std::string& text, const poverka::NumberFormat& format) {
    try {
        return Bits(poverka::ParseNumber(text, format));
    } catch (const std::exception& e) {
        return std::string("error ") + e.what();
    }
}

void Numbers() {
    Lcg lcg;
    for (int i = 0; i < 20000; ++i) {
        const double value = NextValue(lcg);
        const int decimals = i % 19;
        const std::string fixed = poverka::FormatFixed(value, decimals);
        const std::string general = poverka::FormatGeneral(value, poverka::kPointFormat);
        std::printf("%s %d %s %s %s %s\n", Bits(value).c_str(), decimals, fixed.c_str(),
                    Parsed(fixed, poverka::kCommaFormat).c_str(), general.c_str(),
                    Parsed(general, poverka::kPointFormat).c_str());
    }
    // Texts as typed: digits, a separator and an exponent in every place.
    for (int i = 0; i < 5000; ++i) {
        std::string text;
        const std::uint64_t r = lcg.Next();
        const int digits = 1 + static_cast<int>(r % 30);
        for (int d = 0; d < digits; ++d) text += static_cast<char>('0' + lcg.Next() % 10);
        text.insert(static_cast<std::size_t>(r / 64 % (text.size() + 1)), ",");
        if (r & 32) text += "E" + std::to_string(static_cast<int>(r / 4096 % 700) - 350);
        std::printf("%s %s\n", text.c_str(), Parsed(text, poverka::kCommaFormat).c_str());
    }
}

// Whole passes of the verification on a fixed set of readings.
void Passes() {
    Lcg lcg;
    lcg.state = 12345;
    poverka::Verification v;
    v.StartVerification();
    v.SelectOutput(poverka::OutputSelector::Current4To20);
    const std::array<double, 10> typical = {200, 5, 130, 20, 10, 500, 12, 0, 0.1, 36};
    for (int pass = 0; pass < 2000; ++pass) {
        for (std::size_t f = 0; f < poverka::kInputFields.size(); ++f) {
            const double scale =
                1 + (static_cast<double>(lcg.Next() >> 11) / 9007199254740992.0 - 0.5) / 5;
            try {
                v.StoreInput(poverka::kInputFields[f], typical[f] * scale);
            } catch (const std::exception& e) {
                std::printf("store %zu: %s\n", f, e.what());
            }
        }
        if (pass % 7 == 0)
            v.SelectOutput(pass % 2 ? poverka::OutputSelector::FrequencyDivisor256
                                    : poverka::OutputSelector::Current0To5);
        try {
            v.ComputeSoundSpeed();
            v.Recalculate();
            v.ComputeBase();
        } catch (const std::exception& e) {
            std::printf("pass %d: %s\n", pass, e.what());
        }
        std::printf("%d", pass);
        for (std::size_t r = 0; r < poverka::kResultFieldCount; ++r)
            std::printf(" %s", v.Text(static_cast<poverka::ResultField>(r)).c_str());
        std::printf(" %s\n", Bits(v.state.soundSpeed).c_str());
    }
    for (const std::string& line : v.WriteSoundSpeedTable()) std::printf("%s\n", line.c_str());
    for (const std::string& line : v.FitHighTemperatureSet().lines)
        std::printf("%s\n", line.c_str());
}

}  // namespace

int main() {
    Numbers();
    Passes();
    return 0;
}

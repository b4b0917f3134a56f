/*
 * Pins down how numbers become text and how text becomes numbers: fixed and general output,
 * parsing, narrowing to double, trimming and the filter for typed keys. The larger sets of cases
 * are tables run through parameterized suites, the rest are single tests with their own rows. The
 * separator travels in a NumberFormat given to the call, with the comma as the default, and
 * several tests mix formats to show that calls do not affect each other. Parsing yields a long
 * double and StoreDouble narrows it as a separate step with its own overflow error. The exact
 * comparisons rely on a long double with a 64-bit significand.
 */
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "numtext.h"

using namespace poverka;

namespace {

struct FixedRow {
    double value;
    const char* four;
    const char* two;
};

// Each row: value, text with 4 decimals, text with 2 decimals ("," separator).
const FixedRow kFixedRows[] = {
    {1482.2882, "1482,2882", "1482,29"},
    {20, "20,0000", "20,00"},
    {0.0, "0,0000", "0,00"},
    {-0.0, "0,0000", "0,00"},
    {0.005, "0,0050", "0,01"},
    {0.125, "0,1250", "0,13"},
    {2.675, "2,6750", "2,67"},
    {-0.001, "-0,0010", "0,00"},
    {-0.005, "-0,0050", "-0,01"},
    {0.00005, "0,0001", "0,00"},
    {0.00004999, "0,0000", "0,00"},
    {12345.678901, "12345,6790", "12345,68"},
    {1234567.891, "1234567,9000", "1234567,90"},
    {12345678.9, "12345679,0000", "12345679,00"},
    {99999999.49, "99999999,0000", "99999999,00"},
    {99999999.5, "1E8", "1E8"},
    {123456789, "1,2345679E8", "1,2345679E8"},
    {150000000, "1,5E8", "1,5E8"},
    {-2500000000000, "-2,5E12", "-2,5E12"},
    // Carries and tiny magnitudes.
    {9.99995, "10,0000", "10,00"},
    {0.995, "0,9950", "0,99"},  // 0.99499999999999999555...
    {1e-300, "0,0000", "0,00"},
    {5e-324, "0,0000", "0,00"},
    {std::numeric_limits<double>::max(), "1,7976931E308", "1,7976931E308"},
    {std::numeric_limits<double>::infinity(), "INF", "INF"},
    {-std::numeric_limits<double>::infinity(), "-INF", "-INF"},
    {std::numeric_limits<double>::quiet_NaN(), "NAN", "NAN"},
};

class FormatFixedTest : public ::testing::TestWithParam<FixedRow> {};

TEST_P(FormatFixedTest, MatchesTable) {
    const FixedRow& row = GetParam();
    EXPECT_EQ(FormatFixed(row.value, 4), row.four);
    EXPECT_EQ(FormatFixed(row.value, 2), row.two);
}

// The cases are named by their index in the table, so a row inserted in the middle renumbers the
// ones after it.
INSTANTIATE_TEST_SUITE_P(Rows, FormatFixedTest, ::testing::ValuesIn(kFixedRows));

// General output keeps up to 15 significant digits and drops trailing zeros, so 0.1 + 0.2 gives
// 0,3. The exponent form starts below 0.0001 and at 1E15. The choice follows the rounded value:
// 999999999999999.5 needs 16 digits, rounds up and is written 1E15. The exponent has no plus sign
// and no leading zeros.
struct GeneralRow {
    double value;
    const char* text;
};

const GeneralRow kGeneralRows[] = {
    {0.0, "0"},
    {-0.0, "0"},
    {1551, "1551"},
    {1402.93025, "1402,93025"},
    {-0.5, "-0,5"},
    {1.0 / 3.0, "0,333333333333333"},
    {0.1 + 0.2, "0,3"},
    {0.001, "0,001"},
    {0.0001, "0,0001"},
    {0.00001234, "1,234E-5"},
    {0.0000555453555305916, "5,55453555305916E-5"},
    {123456789012345, "123456789012345"},
    {999999999999999.5, "1E15"},
    {1234567890123456, "1,23456789012346E15"},
    {2.5e20, "2,5E20"},
    {-1e-300, "-1E-300"},
};

class FormatGeneralTest : public ::testing::TestWithParam<GeneralRow> {};

TEST_P(FormatGeneralTest, MatchesTable) {
    EXPECT_EQ(FormatGeneral(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Rows, FormatGeneralTest, ::testing::ValuesIn(kGeneralRows));

// The separator changes in the exponent form too. Parsing is just as strict: with the point format
// a comma is an error and not a second accepted separator.
TEST(NumberText, PointSeparatorIsUsedWhereverACommaWouldBe) {
    EXPECT_EQ(FormatFixed(1482.2882, 2, kPointFormat), "1482.29");
    EXPECT_EQ(FormatFixed(123456789, 4, kPointFormat), "1.2345679E8");
    EXPECT_EQ(FormatGeneral(0.00001234, kPointFormat), "1.234E-5");
    EXPECT_EQ(ParseNumber("2.5e-3", kPointFormat), 0.0025L);
    EXPECT_THROW(ParseNumber("1,5", kPointFormat), EConvertError);
}

// Two formats used one after the other in the same process: neither leaves
// anything behind for the other.
TEST(NumberText, FormatsSideBySide) {
    // This separator is one character but two bytes in UTF-8, so code that treats the separator as
    // a single char would break on it.
    const NumberFormat arabic = NumberFormat::FromLocaleSymbol("\u066B");
    EXPECT_EQ(FormatFixed(2.675, 2, kPointFormat), "2.67");
    EXPECT_EQ(FormatFixed(2.675, 2, kCommaFormat), "2,67");
    EXPECT_EQ(FormatFixed(2.675, 2, arabic), "2\u066B67");
    EXPECT_EQ(FormatFixed(2.675, 2), "2,67");  // the default is the comma
    EXPECT_EQ(FormatGeneral(-0.5, kPointFormat), "-0.5");
    EXPECT_EQ(FormatGeneral(-0.5, kCommaFormat), "-0,5");
    EXPECT_EQ(ParseNumber("12.5", kPointFormat), 12.5L);
    EXPECT_EQ(ParseNumber("12,5", kCommaFormat), 12.5L);
    EXPECT_EQ(ParseNumber("12\u066B5", arabic), 12.5L);
    // Each format accepts its own separator only, even right after another format has been used.
    EXPECT_THROW(ParseNumber("12,5", kPointFormat), EConvertError);
    EXPECT_THROW(ParseNumber("12.5", kCommaFormat), EConvertError);
    EXPECT_THROW(ParseNumber("12.5", arabic), EConvertError);
}

TEST(NumberText, FormatFromLocaleSymbol) {
    EXPECT_EQ(NumberFormat::FromLocaleSymbol(","), kCommaFormat);
    // The fallback and the default differ: an empty or longer symbol gives the point, while a
    // default-constructed format has the comma.
    EXPECT_EQ(NumberFormat::FromLocaleSymbol(""), kPointFormat);
    EXPECT_EQ(NumberFormat::FromLocaleSymbol("\u066B."), kPointFormat);
    EXPECT_EQ(NumberFormat{}, kCommaFormat);
}

// Decimals outside 0..18 are clamped; INT_MAX and INT_MIN once overflowed
// the digit count.
TEST(NumberText, FormatFixedClampsTheDecimals) {
    // Past 18 decimals the text stays as for 18, below 0 as for 0. The 8-digit limit still holds,
    // so 1482.2882 is filled up with zeros, and 6e-19 rounds up to a 1 in the 18th place. With no
    // decimals the separator is left out: 0.5 gives 1, and -0.4 gives 0 without a sign. The
    // exponent form ignores the decimals altogether.
    struct Row {
        double value;
        int decimals;
        const char* text;
    } rows[] = {
        {1482.2882, INT_MAX, "1482,288200000000000000"},
        {1482.2882, 19, "1482,288200000000000000"},
        {1482.2882, 18, "1482,288200000000000000"},
        {1e-17, INT_MAX, "0,000000000000000010"},
        {6e-19, INT_MAX, "0,000000000000000001"},
        {1482.2882, -1, "1482"},
        {1482.2882, INT_MIN, "1482"},
        {0.5, INT_MIN, "1"},
        {-0.4, INT_MIN, "0"},
        {123456789, INT_MAX, "1,2345679E8"},
        {123456789, INT_MIN, "1,2345679E8"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(FormatFixed(row.value, row.decimals), row.text)
            << row.value << " with " << row.decimals;
}

// The length is counted in characters, not bytes: the two-byte Arabic separator is accepted, while
// two commas fall back to the point.
TEST(NumberText, SeparatorFromLocaleSymbolNeedsExactlyOneCharacter) {
    EXPECT_EQ(SeparatorFromLocaleSymbol(","), ",");
    EXPECT_EQ(SeparatorFromLocaleSymbol("."), ".");
    EXPECT_EQ(SeparatorFromLocaleSymbol("\u066B"), "\u066B");  // Arabic decimal separator
    EXPECT_EQ(SeparatorFromLocaleSymbol(""), ".");
    EXPECT_EQ(SeparatorFromLocaleSymbol(",,"), ".");
}

// A design text reads back as its number under every separator.
TEST(NumberText, LocalDesignTextReadsBack) {
    const NumberFormat arabic{"\u066B"};
    for (const NumberFormat* format : {&kCommaFormat, &kPointFormat, &arabic}) {
        EXPECT_EQ(ParseNumber(LocalDesignText("20,0", *format), *format), 20.0L);
        // The expected value is parsed as well, from the comma text, so the check is that the
        // separator makes no difference to the result, down to the last bit.
        EXPECT_EQ(ParseNumber(LocalDesignText("0,1", *format), *format), ParseNumber("0,1"));
    }
    // Only the separator is exchanged. The trailing space stays, and a text without a separator
    // comes back unchanged.
    EXPECT_EQ(LocalDesignText("20,0 ", kPointFormat), "20.0 ");
    EXPECT_EQ(LocalDesignText("20,0", arabic), "20\u066B0");
    EXPECT_EQ(LocalDesignText("0", kPointFormat), "0");
}

// Thousands are not grouped: 2005 comes out as four plain digits.
TEST(NumberText, FormatInteger) {
    EXPECT_EQ(FormatInteger(7), "7");
    EXPECT_EQ(FormatInteger(12), "12");
    EXPECT_EQ(FormatInteger(2005), "2005");
    EXPECT_EQ(FormatInteger(-42), "-42");
}

// Tabs, line ends and characters such as 0x01 count as blanks here, but a space between digits
// stays. A text of nothing but blanks becomes empty.
TEST(NumberText, TrimBlanksRemovesControlCharactersOnlyAtTheEnds) {
    EXPECT_EQ(TrimBlanks(" \t \x01 "), "");
    EXPECT_EQ(TrimBlanks("\t1 2\r\n"), "1 2");
    EXPECT_EQ(TrimBlanks(""), "");
}

// --- ParseNumber ------------------------------------------------------------

struct ParseRow {
    const char* text;
    long double value;
};

// Digits may be missing on either side of the separator, even on both, so a lone comma is 0. An E
// without digits after it, with or without a sign, counts as no exponent. Spaces around the number
// are ignored.
const ParseRow kParseRows[] = {
    {"1482,2882", 1482.2882L},
    {" 12,5 ", 12.5L},
    {"+3", 3},
    {"12,", 12},
    {",", 0},
    {"-,", 0},
    {"1E", 1},
    {"1e+", 1},
    {"2,5e-3", 0.0025L},
    {"000123", 123},
    {"0,000", 0},
};

class ParseNumberTest : public ::testing::TestWithParam<ParseRow> {};

TEST_P(ParseNumberTest, AcceptsTable) {
    const ParseRow& row = GetParam();
    EXPECT_EQ(ParseNumber(row.text), row.value) << row.text;
}

INSTANTIATE_TEST_SUITE_P(Rows, ParseNumberTest, ::testing::ValuesIn(kParseRows));

class ParseNumberInvalid : public ::testing::TestWithParam<std::string> {};

// The exception is caught by hand because its text matters: it must quote the input as given,
// outer spaces included.
TEST_P(ParseNumberInvalid, RaisesConvertErrorNamingTheUntrimmedText) {
    const std::string& text = GetParam();
    try {
        ParseNumber(text);
        FAIL() << "accepted '" << text << "'";
    } catch (const EConvertError& e) {
        EXPECT_EQ(std::string(e.what()), "'" + text + "' is not a valid floating point value");
    }
}

// These mark the limits of the leniency above. A sign alone is refused although a lone comma is
// not, and an exponent needs digits before it. A leading tab is refused although spaces are
// trimmed, so parsing does not strip all that TrimBlanks does. 1E4999 is well formed but lies
// beyond the range of the long double.
INSTANTIATE_TEST_SUITE_P(Texts, ParseNumberInvalid,
                         ::testing::Values("", "   ", "+", "-", "1.5", "1 2", "\t5", "1,2,3",
                                           "1E5000", "E5", "1x", " 12,5 a", "1e5 5", "--1",
                                           "1E4999", "\u066B5"));

TEST(NumberText, ParseNumberSignAppliesLastSoMinusZeroIsNegativeZero) {
    const long double z = ParseNumber("-0");
    EXPECT_EQ(z, 0);
    // Minus zero compares equal to zero, so only signbit can tell that the sign was kept.
    EXPECT_TRUE(std::signbit(z));
    EXPECT_TRUE(std::signbit(ParseNumber("-,")));
}

// The 500 is no upper bound for the exponent: 999 is accepted here and 4932 further down. Leading
// zeros do not count towards it, so twenty digits that amount to 7 are fine.
TEST(NumberText, ParseNumberExponentStopsAt500) {
    EXPECT_EQ(ParseNumber("1E500"), 1e500L);
    EXPECT_EQ(ParseNumber("1E0999"), 1e999L);
    EXPECT_EQ(ParseNumber("1E-0499"), 1.0L / 1e499L);
    EXPECT_EQ(ParseNumber("1E00000000000000000007"), 1e7L);
    EXPECT_THROW(ParseNumber("1E5000"), EConvertError);
    EXPECT_THROW(ParseNumber("1E50000"), EConvertError);
}

TEST(NumberText, ParseNumberAccumulatesInALongDouble) {
    // 19 digits are exact; the 20th and later are rounded at each step.
    EXPECT_EQ(ParseNumber("9223372036854775807"), 9223372036854775807.0L);
    // This is 2^64 - 1, the largest integer below 2^64, and it fills the 64-bit significand
    // completely.
    EXPECT_EQ(ParseNumber("18446744073709551615"), 18446744073709551615.0L);
    // 0.1 read as 1 / 10 in long double, then stored: the nearest double.
    EXPECT_EQ(StoreDouble(ParseNumber("0,1")), 0.1);
    // The value is rounded twice, to long double and then to double, and must still equal the
    // literal that the compiler rounds once.
    EXPECT_EQ(StoreDouble(ParseNumber("101,2")), 101.2);
}

TEST(NumberText, ParseNumberLongTexts) {
    // Thousands of digits overflow the accumulator: not a number of this system.
    EXPECT_THROW(ParseNumber(std::string(5000, '9')), EConvertError);
    // A long fraction underflows to zero without error.
    EXPECT_EQ(ParseNumber("0," + std::string(6000, '0') + "1"), 0);
    // A long mantissa with a long fraction stays finite.
    const long double v =
        ParseNumber(std::string(2000, '1') + "," + std::string(2000, '0') + "E-1990");
    // 2000 ones are about 1.11E1999, and the exponent -1990 brings them down to about 1.11E9.
    // Digits past the 19th are rounded one after another, hence a tolerance instead of equality.
    EXPECT_NEAR(static_cast<double>(v), 1111111111.1111111, 1e-5);
}

// 1E309 fits a long double, so parsing succeeds and only the narrowing throws. The other end is
// not an error: 1E-400 silently becomes 0, and 4E-324 rounds to the smallest subnormal, about
// 4.9E-324.
TEST(NumberText, StoreDoubleOverflowsBeyondTheDoubleRange) {
    EXPECT_THROW(StoreDouble(ParseNumber("1E309")), EOverflow);
    EXPECT_THROW(StoreDouble(ParseNumber("1E500")), EOverflow);
    EXPECT_EQ(StoreDouble(ParseNumber("1E-400")), 0.0);
    EXPECT_GT(StoreDouble(ParseNumber("4E-324")), 0.0);  // subnormal, no error
    try {
        StoreDouble(1e309L);
        FAIL();
    } catch (const EOverflow& e) {
        EXPECT_STREQ(e.what(), "Floating point overflow");
    }
}

// 10^n as ParseNumber scales by it, against the correctly rounded 64-bit
// significand written bit for bit (27 is the last exact power).
struct PowerRow {
    const char* text;
    // Written as a 64-bit integer times a power of two: the P26 in the first row means times 2^26.
    long double value;
};
// 10^27 is 2^27 times 5^27, and 5^27 still fits in 64 bits. 5^28 does not, so from there on the
// significand has to be rounded.
const PowerRow kPowerRows[] = {
    {"1E27", 0xCECB8F27F4200F3AP26L},     {"1E28", 0x813F3978F8940984P30L},
    {"1E29", 0xA18F07D736B90BE5P33L},     {"1E100", 0x924D692CA61BE758P269L},
    {"1E308", 0x8E679C2F5E44FF8FP960L},   {"1E309", 0xB201833B35D63F73P963L},
    {"1E1000", 0xF38DB1F9DD3DAC05P3258L}, {"1E4932", 0xD72CB2A95C7EF6CDP16320L},
};

TEST(NumberText, PowersOfTenAreCorrectlyRounded) {
    for (const PowerRow& row : kPowerRows) EXPECT_EQ(ParseNumber(row.text), row.value) << row.text;
}

// Every power the table holds, against the C library's correctly rounded
// strtold (glibc's, MinGW's): the table comes from integer arithmetic of its
// own, so the two are independent. The text has no decimal point, so the
// locale plays no part.
TEST(NumberText, EveryPowerOfTenAgreesWithStrtold) {
    // 4932 is the largest power of ten a long double can hold. The assertion stops at the first
    // mismatch instead of printing thousands.
    for (int k = 0; k <= 4932; ++k) {
        const std::string exponent = std::to_string(k);
        ASSERT_EQ(ParseNumber("1E" + exponent), std::strtold(("1e" + exponent).c_str(), nullptr))
            << "10^" << k;
    }
}

// A locale whose decimal point is ",", or nullptr when none is installed.
const char* CommaLocale() {
    // Systems spell the same locale differently, so several names are tried in turn.
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "ru_RU.UTF-8", "ru_RU.utf8",
                           "fr_FR.UTF-8", "fr_FR.utf8", "de_DE",       "ru_RU"};
    const char* found = nullptr;
    for (const char* name : names) {
        // A successful setlocale is not enough, as the locale may define another decimal point.
        // localeconv describes the locale just set, so the two calls must stay in this order.
        if (std::setlocale(LC_NUMERIC, name) != nullptr &&
            std::string(std::localeconv()->decimal_point) == ",") {
            found = name;
            break;
        }
    }
    // The search changes the locale of the whole process, so the "C" setting is put back for the
    // tests that follow. The result points to a string literal and stays valid after the array is
    // gone.
    std::setlocale(LC_NUMERIC, "C");
    return found;
}

// The C library's own number conversions follow LC_NUMERIC; ours must not.
// The check runs in a fresh process (the threadsafe death-test style
// re-executes the test binary) so that the power table is first built under
// the comma locale.
TEST(NumberTextDeathTest, NumbersDoNotFollowTheCLocale) {
    // The re-executed binary runs this test again from the top, so the search happens in the child
    // too. It leaves "C" behind, which is why the block below sets the comma locale itself.
    const char* locale = CommaLocale();
    if (locale == nullptr) GTEST_SKIP() << "no locale with a decimal comma is installed";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::setlocale(LC_NUMERIC, locale);
            int wrong = 0;
            auto check = [&wrong](bool ok, const char* what) {
                // The parent sees only the exit code and stderr, not expectations that fail in the
                // child. Mismatches are therefore printed and counted, and any count above zero
                // makes the exit code 1.
                if (!ok) {
                    std::fprintf(stderr, "wrong under the comma locale: %s\n", what);
                    ++wrong;
                }
            };
            for (const PowerRow& row : kPowerRows)
                check(ParseNumber(row.text) == row.value, row.text);
            check(ParseNumber("2.5", kPointFormat) == 2.5L, "2.5 with the point");
            check(ParseNumber("1482,2882E3") == 1482288.2L, "1482,2882E3");
            check(FormatFixed(1482.2882, 2, kPointFormat) == "1482.29", "FormatFixed point");
            check(FormatGeneral(0.00001234, kPointFormat) == "1.234E-5", "FormatGeneral point");
            check(FormatFixed(1482.2882, 2) == "1482,29", "FormatFixed comma");
            std::exit(wrong == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// --- FilterTypedKey ---------------------------------------------------------

TEST(NumberText, FilterTypedKeyTable) {
    const NumberFormat arabic = NumberFormat::FromLocaleSymbol("\u066B");
    struct Row {
        char32_t key;
        // The text already in the field decides whether a separator may still be typed: a comma
        // after 12 goes in, after 1,5 it is swallowed.
        const char* field;
        // Points to a shared format or to the local one above, which must be declared before the
        // rows.
        const NumberFormat* format;
        KeyAction action;
        const char* separator;  // for Replace
    } rows[] = {
        {U'0', "", &kCommaFormat, KeyAction::Pass, ""},
        {U'9', "1,5", &kCommaFormat, KeyAction::Pass, ""},
        {8, "1,5", &kCommaFormat, KeyAction::Pass, ""},  // Backspace
        {13, "", &kCommaFormat, KeyAction::Enter, ""},
        {13, "12", &kPointFormat, KeyAction::Enter, ""},
        // Either separator key types the format's separator, once.
        {U',', "12", &kCommaFormat, KeyAction::Replace, ","},
        {U'.', "12", &kCommaFormat, KeyAction::Replace, ","},
        {U',', "12", &kPointFormat, KeyAction::Replace, "."},
        {U'.', "", &kPointFormat, KeyAction::Replace, "."},
        {U',', "1,5", &kCommaFormat, KeyAction::Swallow, ""},
        {U'.', "1,5", &kCommaFormat, KeyAction::Swallow, ""},
        {U'.', ",", &kCommaFormat, KeyAction::Swallow, ""},
        {U',', "1.5", &kPointFormat, KeyAction::Swallow, ""},
        {U'.', "1,5", &kPointFormat, KeyAction::Replace, "."},  // a comma is no separator here
        {U',', "12", &arabic, KeyAction::Replace, "\u066B"},
        {U'.', "1\u066B5", &arabic, KeyAction::Swallow, ""},
        {U'\u066B', "12", &arabic, KeyAction::Swallow, ""},  // only "," and "." are replaced
        // Everything else: signs, blanks, letters (the exponent too), controls.
        {U'-', "", &kCommaFormat, KeyAction::Swallow, ""},
        {U'+', "", &kCommaFormat, KeyAction::Swallow, ""},
        {U' ', "", &kCommaFormat, KeyAction::Swallow, ""},
        {U'E', "1", &kCommaFormat, KeyAction::Swallow, ""},
        {U'e', "1", &kCommaFormat, KeyAction::Swallow, ""},
        {U'/', "", &kCommaFormat, KeyAction::Swallow, ""},  // just below '0'
        {U':', "", &kCommaFormat, KeyAction::Swallow, ""},  // just above '9'
        {U'\u0431', "", &kCommaFormat, KeyAction::Swallow, ""},
        {U'\u0660', "", &kCommaFormat, KeyAction::Swallow, ""},  // an Arabic-Indic digit
        {0, "", &kCommaFormat, KeyAction::Swallow, ""},
        {9, "", &kCommaFormat, KeyAction::Swallow, ""},
        {10, "", &kCommaFormat, KeyAction::Swallow, ""},
        {127, "", &kCommaFormat, KeyAction::Swallow, ""},
        {U'8' + 0x100, "", &kCommaFormat, KeyAction::Swallow, ""},  // no truncation to a byte
        {U',' + 0x10000, "", &kCommaFormat, KeyAction::Swallow, ""},
    };
    for (const Row& row : rows) {
        const TypedKey typed = FilterTypedKey(row.key, row.field, *row.format);
        EXPECT_EQ(typed.action, row.action)
            << "key " << static_cast<std::uint32_t>(row.key) << " into '" << row.field << "'";
        // Checked for every row, so an action other than Replace must leave the separator empty.
        EXPECT_EQ(typed.separator, row.separator)
            << "key " << static_cast<std::uint32_t>(row.key) << " into '" << row.field << "'";
    }
}

}  // namespace

namespace {

// The digits of one value must not depend on what was formatted before it.
TEST(NumberText, FormattingLeavesNoTraceForTheNextCall) {
    // The order is the point of this test: each 12.5 follows a value with a three-digit exponent,
    // so a buffer or length left over from that call would show in its digits.
    EXPECT_EQ(FormatFixed(1e-300, 2), "0,00");  // a three-digit exponent first
    EXPECT_EQ(FormatFixed(12.5, 2), "12,50");
    EXPECT_EQ(FormatGeneral(-1e-300), "-1E-300");
    EXPECT_EQ(FormatGeneral(12.5), "12,5");
}

}  // namespace

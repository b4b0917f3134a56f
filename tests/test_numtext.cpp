#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "separator_fixture.h"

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

class FormatFixedTest : public CommaSeparator, public ::testing::WithParamInterface<FixedRow> {};

TEST_P(FormatFixedTest, MatchesTable) {
    const FixedRow& row = GetParam();
    EXPECT_EQ(FormatFixed(row.value, 4), row.four);
    EXPECT_EQ(FormatFixed(row.value, 2), row.two);
}

INSTANTIATE_TEST_SUITE_P(Rows, FormatFixedTest, ::testing::ValuesIn(kFixedRows));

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

class FormatGeneralTest : public CommaSeparator,
                          public ::testing::WithParamInterface<GeneralRow> {};

TEST_P(FormatGeneralTest, MatchesTable) {
    EXPECT_EQ(FormatGeneral(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Rows, FormatGeneralTest, ::testing::ValuesIn(kGeneralRows));

TEST(NumberText, PointSeparatorIsUsedWhereverACommaWouldBe) {
    SetDecimalSeparator(".");
    EXPECT_EQ(FormatFixed(1482.2882, 2), "1482.29");
    EXPECT_EQ(FormatFixed(123456789, 4), "1.2345679E8");
    EXPECT_EQ(FormatGeneral(0.00001234), "1.234E-5");
    EXPECT_EQ(ParseNumber("2.5e-3"), ParseNumber("25e-4"));
    EXPECT_THROW(ParseNumber("1,5"), EConvertError);
    SetDecimalSeparator(",");
}

TEST(NumberText, SeparatorFromLocaleSymbolNeedsExactlyOneCharacter) {
    EXPECT_EQ(SeparatorFromLocaleSymbol(","), ",");
    EXPECT_EQ(SeparatorFromLocaleSymbol("."), ".");
    EXPECT_EQ(SeparatorFromLocaleSymbol("\u066B"), "\u066B");  // Arabic decimal separator
    EXPECT_EQ(SeparatorFromLocaleSymbol(""), ".");
    EXPECT_EQ(SeparatorFromLocaleSymbol(",,"), ".");
}

TEST(NumberText, FormatInteger) {
    EXPECT_EQ(FormatInteger(7), "7");
    EXPECT_EQ(FormatInteger(12), "12");
    EXPECT_EQ(FormatInteger(2005), "2005");
    EXPECT_EQ(FormatInteger(-42), "-42");
}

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

class ParseNumberTest : public CommaSeparator, public ::testing::WithParamInterface<ParseRow> {};

TEST_P(ParseNumberTest, AcceptsTable) {
    const ParseRow& row = GetParam();
    EXPECT_EQ(ParseNumber(row.text), row.value) << row.text;
}

INSTANTIATE_TEST_SUITE_P(Rows, ParseNumberTest, ::testing::ValuesIn(kParseRows));

class ParseNumberInvalid : public CommaSeparator,
                           public ::testing::WithParamInterface<std::string> {};

TEST_P(ParseNumberInvalid, RaisesConvertErrorNamingTheUntrimmedText) {
    const std::string& text = GetParam();
    try {
        ParseNumber(text);
        FAIL() << "accepted '" << text << "'";
    } catch (const EConvertError& e) {
        EXPECT_EQ(std::string(e.what()), "'" + text + "' is not a valid floating point value");
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseNumberInvalid,
                         ::testing::Values("", "   ", "+", "-", "1.5", "1 2", "\t5", "1,2,3",
                                           "1E5000", "E5", "1x", " 12,5 a", "1e5 5", "--1",
                                           "1E4999", "\u066B5"));

TEST_F(CommaSeparator, ParseNumberSignAppliesLastSoMinusZeroIsNegativeZero) {
    const long double z = ParseNumber("-0");
    EXPECT_EQ(z, 0);
    EXPECT_TRUE(std::signbit(z));
    EXPECT_TRUE(std::signbit(ParseNumber("-,")));
}

TEST_F(CommaSeparator, ParseNumberExponentStopsAt500) {
    EXPECT_EQ(ParseNumber("1E500"), 1e500L);
    EXPECT_EQ(ParseNumber("1E0999"), 1e999L);
    EXPECT_EQ(ParseNumber("1E-0499"), 1.0L / 1e499L);
    EXPECT_EQ(ParseNumber("1E00000000000000000007"), 1e7L);
    EXPECT_THROW(ParseNumber("1E5000"), EConvertError);
    EXPECT_THROW(ParseNumber("1E50000"), EConvertError);
}

TEST_F(CommaSeparator, ParseNumberAccumulatesInALongDouble) {
    // 19 digits are exact; the 20th and later are rounded at each step.
    EXPECT_EQ(ParseNumber("9223372036854775807"), 9223372036854775807.0L);
    EXPECT_EQ(ParseNumber("18446744073709551615"), 18446744073709551615.0L);
    // 0.1 read as 1 / 10 in long double, then stored: the nearest double.
    EXPECT_EQ(StoreDouble(ParseNumber("0,1")), 0.1);
    EXPECT_EQ(StoreDouble(ParseNumber("101,2")), 101.2);
}

TEST_F(CommaSeparator, ParseNumberLongTexts) {
    // Thousands of digits overflow the accumulator: not a number of this system.
    EXPECT_THROW(ParseNumber(std::string(5000, '9')), EConvertError);
    // A long fraction underflows to zero without error.
    EXPECT_EQ(ParseNumber("0," + std::string(6000, '0') + "1"), 0);
    // A long mantissa with a long fraction stays finite.
    const long double v =
        ParseNumber(std::string(2000, '1') + "," + std::string(2000, '0') + "E-1990");
    EXPECT_NEAR(static_cast<double>(v), 1111111111.1111111, 1e-5);
}

TEST_F(CommaSeparator, StoreDoubleOverflowsBeyondTheDoubleRange) {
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

TEST(NumberText, CurrentDateIsPlausible) {
    const Date d = CurrentDate();
    EXPECT_GE(d.year, 2024);
    EXPECT_GE(d.month, 1);
    EXPECT_LE(d.month, 12);
    EXPECT_GE(d.day, 1);
    EXPECT_LE(d.day, 31);
}

}  // namespace

namespace {

// The digits of one value must not depend on what was formatted before it.
TEST_F(CommaSeparator, FormattingLeavesNoTraceForTheNextCall) {
    EXPECT_EQ(FormatFixed(1e-300, 2), "0,00");  // a three-digit exponent first
    EXPECT_EQ(FormatFixed(12.5, 2), "12,50");
    EXPECT_EQ(FormatGeneral(-1e-300), "-1E-300");
    EXPECT_EQ(FormatGeneral(12.5), "12,5");
}

}  // namespace

/*
 * Checks the two tools of Verification that write line lists: the sound speed table and the fit of
 * the high-temperature coefficients. Both leave their coefficients in the state, and the tests
 * follow that until Recalculate loads a fixed set again.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "verification.h"

using namespace poverka;

namespace {

class ToolsTest : public ::testing::Test {
  protected:
    void SetUp() override { v.StartVerification(); }
    Verification v;
};

TEST_F(ToolsTest, SoundSpeedTableRows) {
    const std::vector<std::string> lines = v.WriteSoundSpeedTable();
    // The table has one row per whole degree from 10 to 100, which makes 91.
    ASSERT_EQ(lines.size(), 91u);
    EXPECT_EQ(lines.front(), "10=1447,262");
    EXPECT_EQ(lines.back(), "100=1543,06654426636");
    const char* expected[] = {
        "20=1482,28815",
        "25=1496,656",
        "35=1519,79",
        "50=1542,553",
        "54=1546,6085",
        "55=1547,46669344173",
        "60=1550,99999999999",
        "70=1554,79999999999",
        "90=1550,49999999999",
        // Only extended-precision evaluation ends these in 4.
        "84=1553,34402056324",
        "91=1549,90466002644",
    };
    for (const char* row : expected) {
        // stoi stops at the "=", so "20=1482,28815" gives 20 and row index 10.
        const int n = std::stoi(row);
        EXPECT_EQ(lines[static_cast<std::size_t>(n - 10)], row);
    }
    // The last row, 100 degrees, was computed with the high set, and the state keeps it.
    EXPECT_EQ(v.state.coefficients, highTemperatureSet);
}

// Every row against the cubic evaluated here in double: the set switches at
// 55 degrees and each row holds its own temperature's speed.
TEST_F(ToolsTest, SoundSpeedTableFollowsTheCubicOfItsSet) {
    const std::vector<std::string> lines = v.WriteSoundSpeedTable();
    ASSERT_EQ(lines.size(), 91u);
    for (int n = 10; n <= 100; ++n) {
        const std::string& line = lines[static_cast<std::size_t>(n - 10)];
        const std::string prefix = std::to_string(n) + "=";
        ASSERT_EQ(line.substr(0, prefix.size()), prefix);
        const SoundSpeedCoefficients& k = n < 55 ? lowTemperatureSet : highTemperatureSet;
        const double t = n;
        // Horner's form of the cubic. Plain double may differ from the table's text in the last
        // digits, hence the tolerance of 1e-9 below.
        const double speed = k.coeffA + t * (k.coeffB + t * (k.coeffC + t * k.coeffD));
        EXPECT_NEAR(static_cast<double>(ParseNumber(line.substr(prefix.size()))), speed, 1e-9)
            << line;
    }
}

TEST_F(ToolsTest, SoundSpeedTableAndFitWithPointSeparator) {
    v.SetFormat(kPointFormat);
    EXPECT_EQ(v.WriteSoundSpeedTable().front(), "10=1447.262");
    EXPECT_EQ(v.FitHighTemperatureSet().lines.back(), "d=5.55453555305916E-5");
}

TEST_F(ToolsTest, FitSettlesOnTheHighSetBitForBit) {
    v.Recalculate();
    const double speed = v.state.soundSpeed;
    const FitResult fit = v.FitHighTemperatureSet();
    // Sweep 20423 is the last to move a coefficient; one more sweep finds nothing to change and
    // ends the run.
    EXPECT_EQ(fit.lastChangingSweep, 20423u);
    EXPECT_EQ(fit.sweepsRun, 20424u);
    EXPECT_EQ(fit.coefficients.coeffA, 1423.903855609435);
    EXPECT_EQ(fit.coefficients.coeffB, 3.8415044862697747);
    EXPECT_EQ(fit.coefficients.coeffC, -0.03205331155006369);
    EXPECT_EQ(fit.coefficients.coeffD, 5.554535553059157e-05);
    // Fifteen significant digits are written, so these texts agree with the constants although the
    // doubles differ.
    EXPECT_EQ(fit.lines,
              (std::vector<std::string>{"a=1423,90385560943", "b=3,84150448626977",
                                        "c=-0,0320533115500637", "d=5,55453555305916E-5"}));
    EXPECT_EQ(v.state.coefficients, fit.coefficients);

    // The settled doubles are not the constants: a lies 22 units above, etc.
    auto ulps = [](double x, double y) {
        // For two positive doubles, the difference of the bit patterns counts the steps between
        // them: near 1423 a step is about 2.27E-13, so 22 of them make 5E-12.
        return std::bit_cast<std::int64_t>(x) - std::bit_cast<std::int64_t>(y);
    };
    EXPECT_EQ(ulps(fit.coefficients.coeffA, highTemperatureSet.coeffA), 22);
    EXPECT_EQ(ulps(fit.coefficients.coeffB, highTemperatureSet.coeffB), 11);
    EXPECT_EQ(ulps(fit.coefficients.coeffD, highTemperatureSet.coeffD), -4);

    // A second run starts again from the low set and writes the same lines;
    // the next pass reloads a fixed set.
    EXPECT_EQ(v.FitHighTemperatureSet().lines, fit.lines);
    v.Recalculate();
    EXPECT_EQ(v.state.coefficients, lowTemperatureSet);
    EXPECT_EQ(v.state.soundSpeed, speed);
}

}  // namespace

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "separator_fixture.h"
#include "verification.h"

using namespace poverka;

namespace {

class ToolsTest : public CommaSeparator {
  protected:
    void SetUp() override {
        CommaSeparator::SetUp();
        v.StartVerification();
    }
    Verification v;
};

TEST_F(ToolsTest, SoundSpeedTableRows) {
    const std::vector<std::string> lines = v.WriteSoundSpeedTable();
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
        const int n = std::stoi(row);
        EXPECT_EQ(lines[static_cast<std::size_t>(n - 10)], row);
    }
    EXPECT_EQ(v.state.coefficients, highTemperatureSet);
}

TEST_F(ToolsTest, SoundSpeedTableMatchesComputeSoundSpeed) {
    const std::vector<std::string> lines = v.WriteSoundSpeedTable();
    for (int n = 10; n <= 100; ++n) {
        v.state.waterTemperature = n;
        v.ComputeSoundSpeed();
        EXPECT_EQ(lines[static_cast<std::size_t>(n - 10)],
                  FormatInteger(n) + "=" + FormatGeneral(v.state.soundSpeed));
    }
}

TEST_F(ToolsTest, SoundSpeedTableWithPointSeparator) {
    SetDecimalSeparator(".");
    EXPECT_EQ(v.WriteSoundSpeedTable().front(), "10=1447.262");
}

TEST_F(ToolsTest, FitSettlesOnTheHighSetBitForBit) {
    v.Recalculate();
    const double speed = v.state.soundSpeed;
    const FitResult fit = v.FitHighTemperatureSet();
    EXPECT_EQ(fit.lastChangingSweep, 20423u);
    EXPECT_EQ(fit.sweepsRun, 20424u);
    EXPECT_EQ(fit.coefficients.coeffA, 1423.903855609435);
    EXPECT_EQ(fit.coefficients.coeffB, 3.8415044862697747);
    EXPECT_EQ(fit.coefficients.coeffC, -0.03205331155006369);
    EXPECT_EQ(fit.coefficients.coeffD, 5.554535553059157e-05);
    EXPECT_EQ(fit.lines,
              (std::vector<std::string>{"a=1423,90385560943", "b=3,84150448626977",
                                        "c=-0,0320533115500637", "d=5,55453555305916E-5"}));
    EXPECT_EQ(v.state.coefficients, fit.coefficients);

    // The settled doubles are not the constants: a lies 22 units above, etc.
    auto ulps = [](double x, double y) {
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

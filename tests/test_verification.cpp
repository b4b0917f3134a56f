#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "verification.h"

using namespace poverka;

namespace {

// Steps to the neighbouring double. The target 2x + 1 lies above x for x greater than -1, and the
// target -1.0 of NextDown lies below such an x, so both suit the limits used here.
double NextUp(double x) { return std::nextafter(x, 2.0 * x + 1); }
double NextDown(double x) { return std::nextafter(x, -1.0); }

// A started verification with the default "," as separator.
class VerificationTest : public ::testing::Test {
  protected:
    void SetUp() override { v.StartVerification(); }

    void Leave(InputField field, const char* text) { v.LeaveField(field, text); }

    Verification v;
};

TEST_F(VerificationTest, StartValues) {
    VerificationState expected{};
    // The factor is given by its bits, so that the comparison of whole records is exact; the check
    // against 0.05 below shows that the literal gives the same double.
    expected.flowFactor = std::bit_cast<double>(std::uint64_t{0x3FA999999999999A});
    expected.waterTemperature = 20;
    expected.frequencyDivisor = 1;
    v.state.cableLength = 5;  // StartVerification sets everything afresh
    v.StartVerification();
    EXPECT_EQ(v.state, expected);
    EXPECT_EQ(v.state.flowFactor, 0.05);
    EXPECT_EQ(v.Format(), kCommaFormat);
    // Every result starts as "0" until the first pass writes it.
    for (std::size_t i = 0; i < kResultFieldCount; ++i)
        EXPECT_EQ(v.Text(static_cast<ResultField>(i)), "0") << i;
}

struct SpeedRow {
    double t;
    double speed;  // to ten significant digits
    bool high;
};

// Both sets are tried up to the switch at 55 degrees. The double just below 55 still takes the low
// set and gives 1547.5082, while 55 itself takes the high set and gives 1547.4667, a drop of about
// 0.04 m/s that must stay.
TEST_F(VerificationTest, SoundSpeedTable) {
    const SpeedRow rows[] = {
        {0, 1402.930250, false},  {10, 1447.262000, false},   {20, 1482.288150, false},
        {25, 1496.656000, false}, {54.9, 1547.420204, false}, {NextDown(55.0), 1547.508200, false},
        {55, 1547.466693, true},  {60, 1551.000000, true},    {70, 1554.800000, true},
        {90, 1550.500000, true},  {100, 1543.066544, true},
    };
    for (const SpeedRow& row : rows) {
        v.state.waterTemperature = row.t;
        v.ComputeSoundSpeed();
        // The rows carry ten significant digits, six of them after the point, so 5e-7 is half a
        // unit of the last digit.
        EXPECT_NEAR(v.state.soundSpeed, row.speed, 5e-7) << row.t;
        EXPECT_EQ(v.state.coefficients, row.high ? highTemperatureSet : lowTemperatureSet);
    }
}

// Compared without a tolerance, since each constant must be the very double its text parses to.
// The test of the fit counts its distance from the high set in single steps, so a change of the
// last bit matters.
TEST_F(VerificationTest, CoefficientSetsAreTheirBitPatterns) {
    EXPECT_EQ(lowTemperatureSet.coeffA, 1402.93025);
    EXPECT_EQ(lowTemperatureSet.coeffB, 4.93518833333332);
    EXPECT_EQ(lowTemperatureSet.coeffC, -0.0520379999999997);
    EXPECT_EQ(lowTemperatureSet.coeffD, 0.000183666666666667);
    EXPECT_EQ(highTemperatureSet.coeffA, 1423.90385560943);
    EXPECT_EQ(highTemperatureSet.coeffB, 3.84150448626977);
    EXPECT_EQ(highTemperatureSet.coeffC, -0.0320533115500637);
    EXPECT_EQ(highTemperatureSet.coeffD, 5.55453555305916e-05);
}

TEST_F(VerificationTest, StoresAndSelectors) {
    Leave(InputField::SensorBase, "150");
    // Typed in millimetres, stored in metres: 150 / 1000 = 0.15. The cable length keeps its typed
    // value.
    EXPECT_EQ(v.state.sensorBase, 0.15);
    Leave(InputField::CableLength, "12,5");
    EXPECT_EQ(v.state.cableLength, 12.5);
    // A current selection writes both ends of the range at once, so going from 4-20 to 0-5 leaves
    // no old minimum behind. CurrentNone is the range 0 to 0, for which a pass calculates a
    // current of 0.
    v.SelectOutput(OutputSelector::Current4To20);
    EXPECT_EQ(v.state.currentMin, 4);
    EXPECT_EQ(v.state.currentMax, 20);
    v.SelectOutput(OutputSelector::Current0To5);
    EXPECT_EQ(v.state.currentMin, 0);
    EXPECT_EQ(v.state.currentMax, 5);
    v.SelectOutput(OutputSelector::Current0To20);
    EXPECT_EQ(v.state.currentMax, 20);
    v.SelectOutput(OutputSelector::CurrentNone);
    EXPECT_EQ(v.state.currentMin, 0);
    EXPECT_EQ(v.state.currentMax, 0);
    v.SelectOutput(OutputSelector::FrequencyDivisor256);
    EXPECT_EQ(v.state.frequencyDivisor, 256);
    v.SelectOutput(OutputSelector::FrequencyDivisor1);
    EXPECT_EQ(v.state.frequencyDivisor, 1);
}

TEST_F(VerificationTest, SensorBaseDividesInExtendedPrecisionAndRoundsOnce) {
    // 1/3 of a millimetre: (1/3 as long double) / 1000 rounded once.
    v.StoreInput(InputField::SensorBase, 1.0L / 3);
    // Rounding the input to double before the division would round twice and could miss the last
    // bit; the exact comparison holds StoreInput to one rounding at the store.
    EXPECT_EQ(v.state.sensorBase, static_cast<double>((1.0L / 3) / 1000));
    v.StoreInput(InputField::SensorBase, 101.2L);
    EXPECT_EQ(v.state.sensorBase, static_cast<double>(101.2L / 1000));
}

// The exception tells where the text failed. 1E309 and 1E500 can be parsed in extended precision
// but exceed the double range of about 1.8E308, so the store raises EOverflow; 1E5000 exceeds the
// extended range too, and the empty text holds no number, so both fail while parsing with
// EConvertError. The stored 67,5 survives all four.
TEST_F(VerificationTest, FailedStoreKeepsTheValue) {
    Leave(InputField::MeasuredTransitTime, "67,5");
    EXPECT_THROW(Leave(InputField::MeasuredTransitTime, "1E309"), EOverflow);
    EXPECT_THROW(Leave(InputField::MeasuredTransitTime, "1E500"), EOverflow);
    EXPECT_THROW(Leave(InputField::MeasuredTransitTime, "1E5000"), EConvertError);
    EXPECT_THROW(Leave(InputField::MeasuredTransitTime, ""), EConvertError);
    EXPECT_EQ(v.state.measuredTransitTime, 67.5);
    // For the sensor base the quotient counts: 1E310 mm is 1E307 m.
    Leave(InputField::SensorBase, "1E310");
    EXPECT_EQ(v.state.sensorBase, static_cast<double>(1e310L / 1000));
    EXPECT_THROW(Leave(InputField::SensorBase, "1E312"), EOverflow);
}

// The worked example of the recalculation cycle.
TEST_F(VerificationTest, WorkedExampleOfThePass) {
    Leave(InputField::SensorBase, "100");
    Leave(InputField::WaterTemperature, "20");
    Leave(InputField::MeasuredTransitTime, "67,5");
    v.SelectOutput(OutputSelector::Current4To20);
    v.SelectOutput(OutputSelector::FrequencyDivisor1);
    Leave(InputField::IndicatorFlow, "7,76");
    Leave(InputField::MeasuredFrequency, "776");
    Leave(InputField::MeasuredCurrent, "16,42");
    Leave(InputField::VolumeStart, "10");
    Leave(InputField::VolumeEnd, "11,293");
    Leave(InputField::MeasureDuration, "600");

    v.Recalculate();  // the first pass computes the speed after step 1 has used it
    EXPECT_EQ(v.Text(ResultField::CalculatedTransitTime), "0,0000");
    v.Recalculate();

    const auto& s = v.state;
    EXPECT_NEAR(s.soundSpeed, 1482.28815, 1e-9);
    EXPECT_NEAR(s.calculatedTransitTime, 67.4632662, 1e-7);
    EXPECT_NEAR(s.transitTimeError, 0.0544501250, 1e-10);
    EXPECT_NEAR(s.calculatedFlow, 7.75701890, 1e-8);
    EXPECT_NEAR(s.calculatedFrequency, 775.701890, 1e-6);
    EXPECT_NEAR(s.calculatedCurrent, 16.4112302, 1e-7);
    EXPECT_NEAR(s.flowError, 0.0384310298, 1e-10);
    EXPECT_NEAR(s.frequencyError, 0.0384310298, 1e-10);
    EXPECT_NEAR(s.currentError, 0.0534375758, 1e-10);
    EXPECT_NEAR(s.calculatedVolume, 1.29283648, 1e-8);
    EXPECT_NEAR(s.volumeError, 0.0126479291, 1e-10);

    // Quantities are shown with four decimals and errors with two; the state keeps the full
    // double, 0.0544501250 behind "0,05".
    const std::pair<ResultField, const char*> texts[] = {
        {ResultField::CalculatedTransitTime, "67,4633"},
        {ResultField::TransitTimeError, "0,05"},
        {ResultField::CalculatedFlow, "7,7570"},
        {ResultField::CalculatedFrequency, "775,7019"},
        {ResultField::CalculatedCurrent, "16,4112"},
        {ResultField::FlowError, "0,04"},
        {ResultField::FrequencyError, "0,04"},
        {ResultField::CurrentError, "0,05"},
        {ResultField::CalculatedVolume, "1,2928"},
        {ResultField::VolumeError, "0,01"},
    };
    for (const auto& [field, text] : texts)
        EXPECT_EQ(v.Text(field), text) << static_cast<int>(field);

    // Turns the measured time back into a base: 1482.28815 m/s * 67.5 us = 0.10005445 m, kept here
    // in millimetres, unlike sensorBase.
    v.ComputeBase();
    EXPECT_NEAR(s.calculatedBase, 100.054450, 1e-6);
    EXPECT_EQ(v.Text(ResultField::CalculatedBase), "100,0545");
}

TEST_F(VerificationTest, TextListenerFiresOnlyOnChange) {
    std::vector<ResultField> changed;
    v.SetTextListener([&](ResultField f, const std::string&) { changed.push_back(f); });
    // The numbers stay zero here, but "0" and "0,0000" are different texts, and the text is what
    // counts as a change.
    v.Recalculate();
    // Every result changes from its start text "0" to the formatted zero, in
    // the order the pass writes them; the computed base is not a pass result.
    using R = ResultField;
    // The order is part of the check: the volume and its error are written before the flow,
    // frequency and current errors.
    EXPECT_EQ(changed, (std::vector<ResultField>{
                           R::CalculatedTransitTime, R::TransitTimeError, R::CalculatedFlow,
                           R::CalculatedFrequency, R::CalculatedCurrent, R::CalculatedVolume,
                           R::VolumeError, R::FlowError, R::FrequencyError, R::CurrentError}));
    changed.clear();
    v.Recalculate();
    v.Recalculate();
    EXPECT_TRUE(changed.empty());  // unchanged inputs write no text
}

TEST_F(VerificationTest, TemperatureReachesTheCalculatedTimeOnePassLate) {
    Leave(InputField::SensorBase, "100");
    v.Recalculate();
    v.Recalculate();
    const std::string at20 = v.Text(ResultField::CalculatedTransitTime);
    Leave(InputField::WaterTemperature, "60");
    v.Recalculate();  // uses the speed for 20, then computes the one for 60
    EXPECT_EQ(v.Text(ResultField::CalculatedTransitTime), at20);
    v.Recalculate();
    EXPECT_EQ(v.Text(ResultField::CalculatedTransitTime), "64,4745");  // 100 mm at 1551 m/s
}

TEST_F(VerificationTest, GuardsKeepThePreviousValueAndZeroOfEitherSignCounts) {
    Leave(InputField::SensorBase, "100");
    Leave(InputField::MeasuredTransitTime, "67,5");
    v.SelectOutput(OutputSelector::Current4To20);
    Leave(InputField::MeasuredCurrent, "17");
    v.Recalculate();
    v.Recalculate();
    const double flow = v.state.calculatedFlow;
    const double currentError = v.state.currentError;
    ASSERT_NE(flow, 0);

    // A measured transit time of -0 fails the guard: the flow is kept and the
    // later steps compute from the kept flow.
    Leave(InputField::MeasuredTransitTime, "-0");
    Leave(InputField::MeasureDuration, "3600");
    v.Recalculate();
    EXPECT_EQ(v.state.calculatedFlow, flow);
    EXPECT_EQ(v.state.calculatedVolume, flow);

    // No current output: calculatedCurrent 0, and no current error: none is
    // kept from the range selected before.
    ASSERT_NE(currentError, 0);
    v.SelectOutput(OutputSelector::CurrentNone);
    v.Recalculate();
    EXPECT_EQ(v.state.calculatedCurrent, 0);
    EXPECT_EQ(v.state.currentError, 0);
    EXPECT_EQ(v.Text(ResultField::CurrentError), "0,00");

    // A base set back to -0 zeroes the calculated time; its error stays shown.
    const std::string shownError = v.Text(ResultField::TransitTimeError);
    Leave(InputField::SensorBase, "-0");
    v.Recalculate();
    EXPECT_EQ(v.state.calculatedTransitTime, 0);
    EXPECT_EQ(v.Text(ResultField::TransitTimeError), shownError);
}

TEST_F(VerificationTest, CurrentRangeWithZeroFlowAndPulseOutput) {
    v.SelectOutput(OutputSelector::Current4To20);
    Leave(InputField::MeasuredCurrent, "5");
    v.Recalculate();
    EXPECT_EQ(v.state.calculatedCurrent, 4);
    // With no flow the 4-20 mA output rests at 4, so a measured 5 is (5 - 4) / 4 = 25 % off.
    EXPECT_EQ(v.state.currentError, 25);

    Leave(InputField::SensorBase, "100");
    Leave(InputField::MeasuredTransitTime, "67,5");
    v.SelectOutput(OutputSelector::FrequencyDivisor256);
    // One pass is enough: the flow depends on the base and the measured time, not on the speed of
    // sound.
    v.Recalculate();
    // Product and quotient are taken in extended precision and rounded at the store; the value is
    // about 775.70 / 256 = 3.03.
    EXPECT_EQ(v.state.calculatedFrequency,
              static_cast<double>((static_cast<long double>(v.state.calculatedFlow) * 100) / 256));
}

// The calculated time takes the sign of the base, since it is base / speed. That sign is lost in
// the flow, which goes with the square of the base, and the error is a magnitude that is not
// negative either way.
TEST_F(VerificationTest, NegativeBaseGivesNegativeTimeButPositiveFlow) {
    v.StoreInput(InputField::SensorBase, -100);
    Leave(InputField::MeasuredTransitTime, "67,5");
    v.Recalculate();
    v.Recalculate();
    EXPECT_LT(v.state.calculatedTransitTime, 0);
    EXPECT_GT(v.state.calculatedFlow, 0);
    EXPECT_GE(v.state.transitTimeError, 0);
}

TEST_F(VerificationTest, OverflowEndsThePassAndKeepsEarlierSteps) {
    // A transit time of 1E-160 us with a base of 100 mm: the flow overflows at step 6.
    Leave(InputField::SensorBase, "100");
    v.Recalculate();
    // The flow goes with 1 / time squared: 7.757 at 67.5 us becomes 7.757 * (67.5 / 1E-160)^2,
    // about 3.5E324, beyond the double range.
    Leave(InputField::MeasuredTransitTime, "1E-160");
    Leave(InputField::IndicatorFlow, "3");
    const double flowBefore = v.state.calculatedFlow;
    const std::string edit26Before = v.Text(ResultField::CalculatedFlow);
    for (int pass = 0; pass < 2; ++pass) {
        try {
            v.Recalculate();
            FAIL() << "no overflow";
        } catch (const EOverflow& e) {
            EXPECT_STREQ(e.what(), "Floating point overflow");
        }
        // Steps 1-5 ran: the transit-time error and speed are new.
        EXPECT_EQ(v.Text(ResultField::CalculatedTransitTime), "67,4633");
        // The measured time is next to nothing beside 67.4633, so it is 100 % off.
        EXPECT_EQ(v.Text(ResultField::TransitTimeError), "100,00");
        EXPECT_EQ(FormatGeneral(v.state.soundSpeed), "1482,28815");
        // Step 6 and later did not.
        EXPECT_EQ(v.state.calculatedFlow, flowBefore);
        EXPECT_EQ(v.Text(ResultField::CalculatedFlow), edit26Before);
        EXPECT_EQ(v.state.flowError, 0);
    }
    // Removing the cause lets the next pass complete.
    Leave(InputField::MeasuredTransitTime, "67,5");
    EXPECT_NO_THROW(v.Recalculate());
    EXPECT_EQ(v.Text(ResultField::CalculatedFlow), "7,7570");
}

TEST_F(VerificationTest, HugeTemperatureOverflowsAtTheSpeedStore) {
    v.Recalculate();
    const double speed = v.state.soundSpeed;
    // The cubic term decides: 5.55E-5 * (1E105)^3 is about 5.6E310, more than a double holds,
    // though extended precision can still compute it.
    Leave(InputField::WaterTemperature, "1E105");
    EXPECT_THROW(v.Recalculate(), EOverflow);
    EXPECT_EQ(v.state.soundSpeed, speed);
    EXPECT_EQ(v.state.coefficients, highTemperatureSet);  // loaded before the store failed
    Leave(InputField::WaterTemperature, "-1E105");
    EXPECT_THROW(v.Recalculate(), EOverflow);
    EXPECT_EQ(v.state.coefficients, lowTemperatureSet);
}

TEST_F(VerificationTest, ComputeBaseBeforeTheFirstPass) {
    Leave(InputField::MeasuredTransitTime, "67,5");
    // soundSpeed is still 0 before a pass, so speed times time gives 0 instead of an error.
    v.ComputeBase();
    EXPECT_EQ(v.state.calculatedBase, 0);
    EXPECT_EQ(v.Text(ResultField::CalculatedBase), "0,0000");
}

// --- Verdict, report and reset ---------------------------------------------

TEST_F(VerificationTest, ReportHeader) {
    // Day and month are written without leading zeros, and HeaderDate and ReadReport read the same
    // form back.
    v.AppendReportHeader(Date{14, 4, 2005});
    EXPECT_EQ(v.report.Lines(), (std::vector<std::string>{
                                    "                     ОТЧЕТ",
                                    "об иммитационной поверке расходомеров RK371",
                                    "Дата поверки:14.4.2005г.",
                                }));
}

// The readings of the worked report example; rows change some of them.
struct Readings {
    const char* sensorBase = "150";
    const char* transitTime = "101,2";
    const char* temperature = "20,0";
    const char* indicatorFlow = "7,78";
    const char* frequency = "777";
    const char* current = "16,45";
    const char* volumeStart = "12,345";
    const char* volumeEnd = "13,121";
    const char* duration = "360";
};

// Types the readings; the output selections stay as they are.
void TypeReadings(Verification& v, const Readings& r) {
    const std::pair<InputField, const char*> fields[] = {
        {InputField::SensorBase, r.sensorBase},
        {InputField::MeasuredTransitTime, r.transitTime},
        {InputField::WaterTemperature, r.temperature},
        {InputField::IndicatorFlow, r.indicatorFlow},
        {InputField::MeasuredFrequency, r.frequency},
        {InputField::MeasuredCurrent, r.current},
        {InputField::VolumeStart, r.volumeStart},
        {InputField::VolumeEnd, r.volumeEnd},
        {InputField::MeasureDuration, r.duration},
    };
    // EnterField also marks the field as typed, and the call after the loop does so for the device
    // number. TakeReportBlock refuses a block while a needed mark is missing, whatever the state
    // holds: the 20 degrees set at the start do not count as typed.
    for (const auto& [field, text] : fields) v.EnterField(field, text);
    v.NoteDeviceNumberTyped();
}

// A started verification with "4-20 mA" and divisor 1 selected and one pass
// run, so that the speed of sound is known, as the window's first tick leaves it.
void StartWithOutputs(Verification& v) {
    v.StartVerification();
    v.SelectOutput(OutputSelector::Current4To20);
    v.SelectOutput(OutputSelector::FrequencyDivisor1);
    // Runs at the start temperature of 20 degrees, the same that Readings types later, so a case
    // needs a single further pass for settled results.
    v.Recalculate();
}

class WorkedReportExample : public VerificationTest {
  protected:
    void TypeInputs(const char* current) {
        v.SelectOutput(OutputSelector::Current4To20);
        v.SelectOutput(OutputSelector::FrequencyDivisor1);
        TypeReadings(v, Readings{.current = current});
        v.Recalculate();
        v.Recalculate();
    }
};

TEST_F(WorkedReportExample, FitBlock) {
    TypeInputs("16,45");
    const auto& s = v.state;
    // The reference flow is 7.764686, so the indicator's 7.78 is 0.0153 off, 0.197 %. The current
    // should be 4 + 16 * 0.7764686 = 16.4235 and was 16.45, 0.161 % off. All five errors lie below
    // their limits, hence the fit verdict.
    EXPECT_NEAR(s.transitTimeError, 0.00504052, 1e-8);
    EXPECT_NEAR(s.flowError, 0.197228460, 1e-9);
    EXPECT_NEAR(s.frequencyError, 0.0684402485, 1e-10);
    EXPECT_NEAR(s.currentError, 0.161370455, 1e-9);
    EXPECT_NEAR(s.volumeError, 0.0603479629, 1e-10);

    v.AppendReportBlock("1234");
    EXPECT_EQ(v.report.Lines(), (std::vector<std::string>{
                                    " ",
                                    "Погрешность при измерении:  RK371 № 1234",
                                    "времени распр. УЗИ = 0,01%",
                                    "расхода по индикатору = 0,20%",
                                    "расхода по част.вых. = 0,07%",
                                    "расхода по ток.вых. = 0,16%",
                                    "объема = 0,06%",
                                    "ЭБ годен к эксплуатации",
                                }));
}

TEST_F(WorkedReportExample, NotFitBlockWith16_60) {
    TypeInputs("16,60");
    // (16.60 - 16.4235) / 16.4235 = 1.07 %, above the limit of 0.8 % for the current; the other
    // four errors still fit, so one is enough to fail the block.
    EXPECT_NEAR(v.state.currentError, 1.07469602, 1e-8);
    EXPECT_EQ(v.Text(ResultField::CurrentError), "1,07");
    v.AppendReportBlock("1234");
    EXPECT_EQ(v.report.Lines().back(), "ЭБ не годен !");
}

// The current range stays selected across the reset: the second block, typed
// without selecting the range again, is judged on the 4-20 mA current.
TEST_F(WorkedReportExample, SecondBlockKeepsTheCurrentRange) {
    TypeInputs("16,45");
    // TakeReportBlock runs a pass of its own, appends the block, commits and then resets for the
    // next device.
    v.TakeReportBlock({"1234"});
    // The reset cleared the readings and the temperature, not the range.
    EXPECT_EQ(v.state.measuredCurrent, 0);
    EXPECT_EQ(v.state.waterTemperature, 0);
    EXPECT_EQ(v.state.currentMin, 4);
    EXPECT_EQ(v.state.currentMax, 20);

    // The kept speed of sound lets the block's own pass compute the reference.
    TypeReadings(v, Readings{.current = "16,60"});
    v.TakeReportBlock({"1235"});
    EXPECT_EQ(v.report.Lines(), (std::vector<std::string>{
                                    " ",
                                    "Погрешность при измерении:  RK371 № 1234",
                                    "времени распр. УЗИ = 0,01%",
                                    "расхода по индикатору = 0,20%",
                                    "расхода по част.вых. = 0,07%",
                                    "расхода по ток.вых. = 0,16%",
                                    "объема = 0,06%",
                                    "ЭБ годен к эксплуатации",
                                    " ",
                                    "Погрешность при измерении:  RK371 № 1235",
                                    "времени распр. УЗИ = 0,01%",
                                    "расхода по индикатору = 0,20%",
                                    "расхода по част.вых. = 0,07%",
                                    "расхода по ток.вых. = 1,07%",
                                    "объема = 0,06%",
                                    "ЭБ не годен !",
                                }));
}

// "нет" judges no current: neither the error that the kept 4-20 mA range
// computed against the cleared current at the ticks after a block, nor the
// error of a range selected by mistake in the same block.
TEST(NoCurrentOutput, JudgesNoCurrent) {
    struct Case {
        const char* name;
        bool blockBefore;    // a fit 4-20 mA block taken first, ticks after it
        bool rangeMistaken;  // 0-5 mA selected, its error computed, then "нет"
    } cases[] = {{"after a 4-20 mA block", true, false},
                 {"a range chosen by mistake", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Verification v;
        StartWithOutputs(v);
        if (c.blockBefore) {
            TypeReadings(v, Readings{});
            v.Recalculate();
            v.TakeReportBlock({"1234"});
            ASSERT_EQ(v.report.Lines().back(), "ЭБ годен к эксплуатации");
            v.Recalculate();
            v.Recalculate();
            ASSERT_NE(v.state.currentError, 0);  // 100 % against a current of 0
        }
        TypeReadings(v, Readings{.current = c.rangeMistaken ? "3" : "0"});
        if (c.rangeMistaken) {
            v.SelectOutput(OutputSelector::Current0To5);
            v.Recalculate();
            ASSERT_NE(v.state.currentError, 0);
        }
        v.SelectOutput(OutputSelector::CurrentNone);
        v.Recalculate();
        v.TakeReportBlock({"1235"});
        const auto& lines = v.report.Lines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 3], "расхода по ток.вых. = 0,00%");
        EXPECT_EQ(lines.back(), "ЭБ годен к эксплуатации");
    }
}

// A block is refused, with the readings that are zero named, when a reference
// it compares against is zero; nothing is appended, committed or reset.
TEST(TakeReportBlock, RefusesABlockWithoutItsReference) {
    const std::string refused = "Блок не добавлен в отчет. ";
    // Two kinds of refusal. Where a typed base, time or duration is 0 or -0, the message names
    // these readings; where all are nonzero but a reference comes out as 0, there is nothing to
    // name and the message says the references are 0. A double bottoms out near 4.9E-324, which is
    // why 2E-326 m3 is stored as 0.
    struct Row {
        Readings readings;
        std::string message;
    } rows[] = {
        {{.sensorBase = "0"}, "Не введены: База датчиков."},
        {{.transitTime = "-0"}, "Не введены: Тср (T3)."},
        {{.duration = "0"}, "Не введены: Время."},
        {{.sensorBase = "-0", .transitTime = "0"}, "Не введены: База датчиков, Тср (T3)."},
        {{.sensorBase = "0", .duration = "-0"}, "Не введены: База датчиков, Время."},
        {{.transitTime = "0", .duration = "0"}, "Не введены: Тср (T3), Время."},
        {{.sensorBase = "0", .transitTime = "0", .duration = "0"},
         "Не введены: База датчиков, Тср (T3), Время."},
        // Every reading typed, but a reference underflows to zero: the flow
        // (about 3.4E-404 m3/h from 1E-203 m), the flow again (about 8E-396
        // from a time of 1E200 us), or the volume alone (7.76 m3/h for
        // 9.9E-324 s is about 2E-326 m3).
        {{.sensorBase = "1E-200"}, "Эталонные значения равны 0."},
        {{.transitTime = "1E200"}, "Эталонные значения равны 0."},
        {{.duration = "1E-323"}, "Эталонные значения равны 0."},
    };
    for (const Row& row : rows) {
        Verification v;
        StartWithOutputs(v);
        TypeReadings(v, row.readings);
        v.Recalculate();
        v.Recalculate();  // settled: the block's own pass changes nothing
        int commits = 0;
        v.report.AddCommitListener([&] { ++commits; });
        const VerificationState before = v.state;
        const std::string shownFlow = v.Text(ResultField::CalculatedFlow);
        try {
            v.TakeReportBlock({"1234"});
            ADD_FAILURE() << "taken: " << row.message;
        } catch (const EIncompleteBlock& e) {
            EXPECT_EQ(e.what(), refused + row.message);
        }
        EXPECT_EQ(v.state, before) << row.message;  // no reset ran
        EXPECT_EQ(v.Text(ResultField::CalculatedFlow), shownFlow);
        EXPECT_TRUE(v.report.Lines().empty()) << row.message;
        EXPECT_EQ(commits, 0);
        EXPECT_EQ(v.Preview({"1234"}), BlockPreview::NoReadings) << row.message;
    }
}

// A reading typed as 0 is a reading: the block is taken and is not fit.
TEST(TakeReportBlock, ZeroReadingIsJudgedNotRefused) {
    struct Row {
        Readings readings;
        // Index within the block: 0 is the " " line, 1 the number, 2 to 6 the errors and 7 the
        // verdict.
        std::size_t line;
        const char* text;
    } rows[] = {
        {{.indicatorFlow = "0"}, 3, "расхода по индикатору = 100,00%"},
        {{.frequency = "0"}, 4, "расхода по част.вых. = 100,00%"},
        {{.current = "0"}, 5, "расхода по ток.вых. = 100,00%"},
        {{.volumeEnd = "12,345"}, 6, "объема = 100,00%"},
    };
    for (const Row& row : rows) {
        Verification v;
        StartWithOutputs(v);
        // A measured 0 against a nonzero reference x is |0 - x| / x = 100 % off. For the volume,
        // the end equals the start of 12,345, so the measured volume is 0.
        TypeReadings(v, row.readings);
        v.Recalculate();
        ASSERT_NO_THROW(v.TakeReportBlock({"7"})) << row.text;
        ASSERT_EQ(v.report.Lines().size(), 8u);
        EXPECT_EQ(v.report.Lines()[row.line], row.text);
        EXPECT_EQ(v.report.Lines()[7], "ЭБ не годен !") << row.text;
    }
}

TEST(TakeReportBlock, CommitsAfterTheHeaderAndEachTakenBlockOnly) {
    Verification v;
    StartWithOutputs(v);
    std::vector<std::size_t> commits;  // the line count at each commit
    std::size_t lines = 0;
    v.report.AddCommitListener([&] { commits.push_back(v.report.Lines().size()); });
    v.report.AddListener([&](const std::string&) { ++lines; });

    v.AppendReportHeader(Date{14, 4, 2005});
    EXPECT_EQ(commits, std::vector<std::size_t>{3});
    EXPECT_THROW(v.TakeReportBlock({"1"}), EIncompleteBlock);  // nothing typed yet
    EXPECT_EQ(commits, std::vector<std::size_t>{3});

    TypeReadings(v, Readings{});
    v.Recalculate();
    v.TakeReportBlock({"2"});
    EXPECT_EQ(commits, (std::vector<std::size_t>{3, 11}));
    EXPECT_EQ(v.state.sensorBase, 0);  // the reset followed the block

    // A block that the full report stops halfway is not committed.
    TypeReadings(v, Readings{});
    v.Recalculate();
    // A line costs its bytes plus 2, so " " takes 3 and the number line after it no longer fits.
    v.report.SetCapacityBytes(v.report.StoredBytes() + 3);  // room for the " " line only
    EXPECT_THROW(v.TakeReportBlock({"3"}), ELineInsertionError);
    // The line that did fit stays in the report, 11 + 1 = 12, and the line listener heard it; the
    // commit is what marks a block as complete.
    EXPECT_EQ(v.report.Lines().size(), 12u);
    EXPECT_EQ(commits, (std::vector<std::size_t>{3, 11}));
    EXPECT_EQ(lines, 12u);

    // Cleared listeners hear nothing more.
    v.report.ClearListeners();
    v.report.SetCapacityBytes(ReportText::kDefaultCapacityBytes);
    // The readings typed for block 3 are still there, since a failed block runs no reset; 12 + 8 =
    // 20 lines.
    v.TakeReportBlock({"4"});
    EXPECT_EQ(v.report.Lines().size(), 20u);
    EXPECT_EQ(commits, (std::vector<std::size_t>{3, 11}));
    EXPECT_EQ(lines, 12u);
}

// The preview tells what the click would do, the edited field's text
// counted as if it were left.
TEST(TakeReportBlock, PreviewIsTheClick) {
    struct Row {
        Readings readings;
        // Without a value, no field is being edited. An empty string is different: the field is
        // open and holds no number.
        std::optional<std::string> editedDuration;  // "Время" still being typed
        BlockPreview preview;
    } rows[] = {
        {{}, {}, BlockPreview::Fit},
        {{.current = "16,60"}, {}, BlockPreview::NotFit},
        {{.indicatorFlow = "0"}, {}, BlockPreview::NotFit},
        {{.duration = "0"}, {}, BlockPreview::NoReadings},
        {{.sensorBase = "1E-200"}, {}, BlockPreview::NoReadings},
        {{.duration = "0"}, "360", BlockPreview::Fit},
        {{}, "", BlockPreview::NoReadings},
        {{}, "1" + std::string(400, '0'), BlockPreview::NoReadings},
    };
    for (const Row& row : rows) {
        Verification v;
        StartWithOutputs(v);
        TypeReadings(v, row.readings);
        BlockRequest shown{"1234"};
        std::optional<InputField> editing;
        if (row.editedDuration) {
            editing = InputField::MeasureDuration;
            shown.texts[9] = *row.editedDuration;
        }
        const VerificationState before = v.state;
        const BlockPreview preview = v.Preview(shown, editing);
        EXPECT_EQ(preview, row.preview) << PreviewText(preview);
        EXPECT_EQ(v.state, before);  // the preview changes nothing
        // The click on the same inputs: the field is left, then the block asked for.
        Verification click = v;
        std::optional<Verdict> taken;
        // A text that cannot be stored, empty or 1 with 400 zeros, throws here and the field keeps
        // its 360. The request still carries the text, and the block below is refused for it.
        try {
            if (row.editedDuration) click.LeaveField(InputField::MeasureDuration, *row.editedDuration);
        } catch (const EPoverkaError&) {
        }
        try {
            taken = click.TakeReportBlock(shown).verdict;
        } catch (const EPoverkaError&) {
        }
        const BlockPreview clicked = !taken                   ? BlockPreview::NoReadings
                                     : *taken == Verdict::Fit ? BlockPreview::Fit
                                                              : BlockPreview::NotFit;
        EXPECT_EQ(clicked, preview);
    }
}

// Two verifications with their own separators, worked in turn: each reads
// and writes only its own, and the report texts differ only there.
TEST(VerificationFormats, TwoSeparatorsSideBySide) {
    Verification comma;
    Verification point;
    point.SetFormat(kPointFormat);
    StartWithOutputs(comma);
    StartWithOutputs(point);
    TypeReadings(comma, Readings{});
    TypeReadings(point, Readings{.transitTime = "101.2",
                                 .temperature = "20.0",
                                 .indicatorFlow = "7.78",
                                 .current = "16.45",
                                 .volumeStart = "12.345",
                                 .volumeEnd = "13.121"});
    // Each object rejects the other's separator, and the failed store keeps 13.121 in both, so the
    // states can still be equal below.
    EXPECT_THROW(point.LeaveField(InputField::VolumeEnd, "13,121"), EConvertError);
    EXPECT_THROW(comma.LeaveField(InputField::VolumeEnd, "13.121"), EConvertError);
    for (int pass = 0; pass < 2; ++pass) {
        comma.Recalculate();
        point.Recalculate();
    }
    EXPECT_EQ(comma.state, point.state);
    EXPECT_EQ(comma.Text(ResultField::CalculatedFrequency), "776,4686");
    EXPECT_EQ(point.Text(ResultField::CalculatedFrequency), "776.4686");

    // A changed format shows from the next pass on.
    Verification switched = point;
    switched.SetFormat(kCommaFormat);
    switched.Recalculate();
    EXPECT_EQ(switched.Text(ResultField::CalculatedFrequency), "776,4686");

    comma.TakeReportBlock({"1"});
    point.TakeReportBlock({"1"});
    EXPECT_EQ(comma.report.Lines()[2], "времени распр. УЗИ = 0,01%");
    EXPECT_EQ(point.report.Lines()[2], "времени распр. УЗИ = 0.01%");
    EXPECT_EQ(point.report.Lines()[5], "расхода по ток.вых. = 0.16%");
}

TEST_F(VerificationTest, BlockReadsTheTextsAsShownNotTheRecord) {
    v.Recalculate();
    v.state.flowError = 0.7;  // stored, but no pass has shown it yet
    v.AppendReportBlock("");
    EXPECT_EQ(v.report.Lines()[1], "Погрешность при измерении:  RK371 № ");
    EXPECT_EQ(v.report.Lines()[3], "расхода по индикатору = 0,00%");
    // The lines print the shown texts, but the verdict is taken from the record, where 0.7 is over
    // the flow limit. A pass must therefore run before the block if the two are to agree.
    EXPECT_EQ(v.report.Lines()[7], "ЭБ не годен !");
}

TEST_F(VerificationTest, VerdictBoundaries) {
    struct Row {
        double VerificationState::*field;
        double value;
        Verdict verdict;
    } rows[] = {
        {&VerificationState::transitTimeError, 0.4, Verdict::NotFit},
        {&VerificationState::transitTimeError, NextDown(0.4), Verdict::Fit},
        {&VerificationState::flowError, 0.4, Verdict::NotFit},
        {&VerificationState::flowError, NextDown(0.4), Verdict::Fit},
        {&VerificationState::frequencyError, 0.4, Verdict::NotFit},
        {&VerificationState::frequencyError, NextDown(0.4), Verdict::Fit},
        {&VerificationState::currentError, 0.8, Verdict::NotFit},
        {&VerificationState::currentError, NextDown(0.8), Verdict::Fit},
        {&VerificationState::volumeError, 0.5, Verdict::Fit},
        {&VerificationState::volumeError, NextUp(0.5), Verdict::NotFit},
        {&VerificationState::currentError, 0.7, Verdict::Fit},
        {&VerificationState::flowError, 0.7, Verdict::NotFit},
        {&VerificationState::flowError, 0.396, Verdict::Fit},
        {&VerificationState::flowError, 0.4004, Verdict::NotFit},
    };
    for (const Row& row : rows) {
        v.state = VerificationState{};
        v.state.*row.field = row.value;
        EXPECT_EQ(v.DecideVerdict(), row.verdict) << row.value;
    }
}

TEST_F(VerificationTest, ResetClearsTheListedFieldsAndKeepsTheOthers) {
    // Pointers to doubles of the record, each set to 7, so that a cleared field and a kept one can
    // be told apart.
    double* all[] = {&v.state.measuredTransitTime, &v.state.transitTimeError,
                     &v.state.calculatedBase,      &v.state.volumeStart,
                     &v.state.volumeEnd,           &v.state.indicatorFlow,
                     &v.state.measuredFrequency,   &v.state.measuredCurrent,
                     &v.state.volumeError,         &v.state.flowError,
                     &v.state.frequencyError,      &v.state.currentError,
                     &v.state.calculatedVolume,    &v.state.measureDuration,
                     &v.state.calculatedFlow,      &v.state.calculatedFrequency,
                     &v.state.calculatedCurrent,   &v.state.frequencyDivisor,
                     &v.state.currentMin,          &v.state.currentMax,
                     &v.state.soundSpeed,          &v.state.calculatedTransitTime,
                     &v.state.waterTemperature,    &v.state.flowFactor,
                     &v.state.sensorBase,          &v.state.cableLength};
    for (double* f : all) *f = 7;
    v.state.coefficients = highTemperatureSet;
    // Shows a base text other than the formatted zero, 7 m/s * 7 us = 0.049 mm, so the last check
    // would notice a reset that rewrites it.
    v.ComputeBase();
    const std::string base = v.Text(ResultField::CalculatedBase);

    v.ResetForNextDevice();
    for (double* f : all) {
        // Kept are the output selections, the flow factor, the cable length and the speed of
        // sound; the next device's first pass relies on the last.
        const bool kept = f == &v.state.frequencyDivisor || f == &v.state.currentMin ||
                          f == &v.state.currentMax || f == &v.state.flowFactor ||
                          f == &v.state.soundSpeed || f == &v.state.cableLength;
        EXPECT_EQ(*f, kept ? 7 : 0) << (f - &v.state.measuredTransitTime);
    }
    // The whole record, the coefficients and any field not listed above included.
    VerificationState expected{};
    expected.frequencyDivisor = 7;
    expected.currentMin = 7;
    expected.currentMax = 7;
    expected.flowFactor = 7;
    expected.soundSpeed = 7;
    expected.cableLength = 7;
    expected.coefficients = highTemperatureSet;
    EXPECT_EQ(v.state, expected);
    EXPECT_EQ(v.Text(ResultField::CalculatedBase), base);  // the reset writes no result field

    // The next pass computes the speed for 0 degrees.
    v.Recalculate();
    EXPECT_EQ(v.state.soundSpeed, 1402.93025);  // the constant term alone
}

// Nothing typed: the block is refused. AppendReportBlock on its own does
// not judge the readings and writes the zero errors as fit.
TEST_F(VerificationTest, EmptyBlockAfterStartIsRefused) {
    v.Recalculate();
    try {
        v.TakeReportBlock({"0"});
        FAIL() << "an empty block was taken";
    } catch (const EIncompleteBlock& e) {
        EXPECT_STREQ(e.what(),
                     "Блок не добавлен в отчет. Не введены: Номер электронного блока, База "
                     "датчиков, Тср (T3), Температура воды, Индикатор, Частота, Начальный "
                     "объем, Конечный объем, Время. Показанное значение нужно набрать, даже "
                     "если оно верно: Температура воды.");
    }
    EXPECT_TRUE(v.report.Lines().empty());

    v.AppendReportBlock("0");
    for (int line = 2; line <= 6; ++line) {
        const std::string& text = v.report.Lines()[static_cast<std::size_t>(line)];
        EXPECT_EQ(text.substr(text.size() - 5), "0,00%");
    }
    EXPECT_EQ(v.report.Lines()[7], "ЭБ годен к эксплуатации");
}

TEST_F(VerificationTest, FullReportStopsTheBlockAtTheFailingLine) {
    std::vector<std::string> seen;
    v.report.AddListener([&](const std::string& line) { seen.push_back(line); });
    v.Recalculate();
    v.report.AppendReportLine(" ");
    v.report.AppendReportLine("");
    EXPECT_EQ(v.report.Text(), " \n\n");
    // Room for the block's first three lines only.
    const std::size_t firstThree =
        3 + (std::string("Погрешность при измерении:  RK371 № 7").size() + 2) +
        (std::string("времени распр. УЗИ = 0,00%").size() + 2);
    v.report.SetCapacityBytes(v.report.StoredBytes() + firstThree);
    try {
        v.AppendReportBlock("7");
        FAIL() << "the block did not fail";
    } catch (const ELineInsertionError& e) {
        EXPECT_STREQ(e.what(), "RichEdit line insertion error");
    }
    // The two lines from before and the three that fitted make 5; the block is cut off, not taken
    // back.
    ASSERT_EQ(v.report.Lines().size(), 5u);
    EXPECT_EQ(v.report.Lines().back(), "времени распр. УЗИ = 0,00%");
    EXPECT_EQ(seen, v.report.Lines());
}

}  // namespace

// The date of a report header's third line, as taking over an earlier run's
// report reads it back.
TEST(HeaderDate, ReadsTheHeaderLineOnly) {
    struct Row {
        const char* line;
        std::optional<poverka::Date> date;
    };
    // The form is strict: no space after the colon, the closing "г." required, exactly three
    // numbers without a sign, no month 13 and no day 0. A year of two digits is taken as it
    // stands, 99 and not 1999.
    const Row rows[] = {
        {"Дата поверки:14.4.2005г.", poverka::Date{14, 4, 2005}},
        {"Дата поверки:16.12.2026г.", poverka::Date{16, 12, 2026}},
        {"Дата поверки:1.1.99г.", poverka::Date{1, 1, 99}},
        {"Дата поверки: 14.4.2005г.", std::nullopt},
        {"Дата поверки:14.4.2005", std::nullopt},
        {"Дата поверки:14.13.2005г.", std::nullopt},
        {"Дата поверки:0.4.2005г.", std::nullopt},
        {"Дата поверки:14..2005г.", std::nullopt},
        {"Дата поверки:14.4.2005.1г.", std::nullopt},
        {"Дата поверки:14.4.-205г.", std::nullopt},
        {"об иммитационной поверке расходомеров RK371", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(poverka::HeaderDate(row.line), row.date) << row.line;
}

TEST_F(VerificationTest, AdoptedReportReplacesTheHeaderAndGivesItsDate) {
    std::vector<std::string> seen;
    int commits = 0;
    v.report.AddListener([&](const std::string& line) { seen.push_back(line); });
    v.report.AddCommitListener([&] { ++commits; });
    const std::vector<std::string> old = {"                     ОТЧЕТ",
                                          "об иммитационной поверке расходомеров RK371",
                                          "Дата поверки:3.11.2026г.",
                                          " ",
                                          "Погрешность при измерении:  RK371 № 7",
                                          "времени распр. УЗИ = 0,01%",
                                          "расхода по индикатору = 0,20%",
                                          "расхода по част.вых. = 0,07%",
                                          "расхода по ток.вых. = 0,16%",
                                          "объема = 0,06%",
                                          "ЭБ годен к эксплуатации"};
    // The third line holds 3.11.2026, which wins over the date passed in; the adopted lines go
    // through the listeners like new ones but make a single commit.
    v.AdoptReport(old, Date{16, 12, 2026});
    EXPECT_EQ(v.report.Lines(), old);
    EXPECT_EQ(seen, old);
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(v.ReportDate(), (Date{3, 11, 2026}));

    Verification other;
    // The third line "z" is no date line, so the date passed in is used.
    other.AdoptReport({"x", "y", "z"}, Date{16, 12, 2026});
    EXPECT_EQ(other.ReportDate(), (Date{16, 12, 2026}));
}

// After a block, a click with nothing typed is no refusal but says the block
// is in; the numbers of the report's blocks, taken over ones included, are
// known.
TEST(TakeReportBlock, SecondClickAndKnownNumbers) {
    Verification v;
    StartWithOutputs(v);
    v.AdoptReport({"                     ОТЧЕТ", "об иммитационной поверке расходомеров RK371",
                   "Дата поверки:3.11.2026г.", " ", "Погрешность при измерении:  RK371 № 77"},
                  Date{});
    // Found through the adopted number line alone: this block has no error lines and no verdict,
    // and its number is known all the same.
    EXPECT_TRUE(v.HasBlockNumber("77"));
    EXPECT_FALSE(v.HasBlockNumber("1234"));
    EXPECT_FALSE(v.NothingTypedSinceLastBlock());  // no block of this run yet
    TypeReadings(v, Readings{});
    v.TakeReportBlock({"1234"});
    EXPECT_TRUE(v.HasBlockNumber("1234"));
    EXPECT_TRUE(v.NothingTypedSinceLastBlock());
    const std::size_t lines = v.report.Lines().size();
    try {
        // The reset cleared the marks of typed fields and nothing new was entered; this gives
        // EBlockAlreadyTaken and not the long list of EIncompleteBlock.
        v.TakeReportBlock({"1234"});
        ADD_FAILURE() << "taken twice";
    } catch (const EBlockAlreadyTaken& e) {
        EXPECT_STREQ(e.what(), "Блок № 1234 уже добавлен в отчет.");
    }
    EXPECT_EQ(v.report.Lines().size(), lines);
    // The temperature, reset and not typed again, is not entered.
    v.NoteDeviceNumberTyped();
    for (InputField f : {InputField::SensorBase, InputField::MeasuredTransitTime,
                         InputField::IndicatorFlow, InputField::MeasuredFrequency,
                         InputField::MeasuredCurrent, InputField::VolumeStart,
                         InputField::VolumeEnd, InputField::MeasureDuration})
        v.EnterField(f, "5");
    try {
        v.TakeReportBlock({"1235"});
        ADD_FAILURE() << "taken without the temperature";
    } catch (const EIncompleteBlock& e) {
        EXPECT_STREQ(e.what(), "Блок не добавлен в отчет. Не введены: Температура воды.");
    }
}

// A record restored from a report holds the error texts only: a test is
// rated from the shown value where its rounding cannot matter, never
// otherwise.
TEST(PassesVerdictTestAsShown, RatesOnlyWhatTheShownDigitsDecide) {
    struct Case {
        VerdictTest test;
        const char* text;
        std::optional<bool> passed;
    };
    const Case cases[] = {
        {VerdictTest::TransitTime, "0,39", true},
        {VerdictTest::TransitTime, "0,40", std::nullopt},  // 0.3950 .. 0.4049
        {VerdictTest::TransitTime, "0,41", false},
        {VerdictTest::IndicatorFlow, "0.12", true},
        {VerdictTest::FrequencyOutput, " 12,35 ", false},
        {VerdictTest::FrequencyOutput, "0,395", true},
        {VerdictTest::FrequencyOutput, "0,405", false},
        {VerdictTest::CurrentOutput, "0,79", true},
        {VerdictTest::CurrentOutput, "0,80", std::nullopt},
        {VerdictTest::CurrentOutput, "1,07", false},
        {VerdictTest::Volume, "0,49", true},
        {VerdictTest::Volume, "0,51", false},
        {VerdictTest::Volume, "1", std::nullopt},  // 0.5 .. 1.5
        {VerdictTest::Volume, "2", false},
        {VerdictTest::Volume, "0", true},  // 0 .. 0.5
        {VerdictTest::Volume, "", std::nullopt},
        {VerdictTest::Volume, "-0,10", std::nullopt},
        {VerdictTest::Volume, "1E+03", std::nullopt},
        {VerdictTest::Volume, "0,", std::nullopt},
        {VerdictTest::Volume, ",5", std::nullopt},
        {VerdictTest::Volume, "INF", std::nullopt},
        {VerdictTest::Volume, "1234567890123456", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PassesVerdictTestAsShown(c.test, c.text), c.passed) << c.text;
}

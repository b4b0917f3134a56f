#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "separator_fixture.h"
#include "verification.h"

using namespace poverka;

namespace {

double NextUp(double x) { return std::nextafter(x, 2.0 * x + 1); }
double NextDown(double x) { return std::nextafter(x, -1.0); }

// A started verification with "," as separator, observing its report.
class VerificationTest : public CommaSeparator {
  protected:
    void SetUp() override {
        CommaSeparator::SetUp();
        v.StartVerification();
    }

    void Leave(InputField field, const char* text) { v.LeaveField(field, text); }

    Verification v;
};

TEST_F(VerificationTest, StartValues) {
    VerificationState expected{};
    expected.flowFactor = std::bit_cast<double>(std::uint64_t{0x3FA999999999999A});
    expected.waterTemperature = 20;
    expected.frequencyDivisor = 1;
    v.state.cableLength = 5;  // StartVerification sets everything afresh
    v.StartVerification();
    EXPECT_EQ(std::memcmp(&v.state, &expected, sizeof expected), 0);
    EXPECT_EQ(v.state.flowFactor, 0.05);
    EXPECT_EQ(v.Text(ResultField::Edit12), "20,0 ");
    EXPECT_EQ(v.Text(ResultField::Edit13), "0");
}

struct SpeedRow {
    double t;
    double speed;  // to ten significant digits
    bool high;
};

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
        EXPECT_NEAR(v.state.soundSpeed, row.speed, 5e-7) << row.t;
        EXPECT_EQ(v.state.coefficients, row.high ? highTemperatureSet : lowTemperatureSet);
    }
}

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
    Leave(InputField::Edit4, "150");
    EXPECT_EQ(v.state.sensorBase, 0.15);
    Leave(InputField::Edit6, "12,5");
    EXPECT_EQ(v.state.cableLength, 12.5);
    v.SelectOutput(OutputSelector::RadioButton5);
    EXPECT_EQ(v.state.currentMin, 4);
    EXPECT_EQ(v.state.currentMax, 20);
    v.SelectOutput(OutputSelector::RadioButton7);
    EXPECT_EQ(v.state.currentMin, 0);
    EXPECT_EQ(v.state.currentMax, 5);
    v.SelectOutput(OutputSelector::RadioButton6);
    EXPECT_EQ(v.state.currentMax, 20);
    v.SelectOutput(OutputSelector::RadioButton8);
    EXPECT_EQ(v.state.currentMin, 0);
    EXPECT_EQ(v.state.currentMax, 0);
    v.SelectOutput(OutputSelector::RadioButton10);
    EXPECT_EQ(v.state.frequencyDivisor, 256);
    v.SelectOutput(OutputSelector::RadioButton9);
    EXPECT_EQ(v.state.frequencyDivisor, 1);
}

TEST_F(VerificationTest, Edit4DividesInExtendedPrecisionAndRoundsOnce) {
    // 1/3 of a millimetre: (1/3 as long double) / 1000 rounded once.
    v.StoreInput(InputField::Edit4, 1.0L / 3);
    EXPECT_EQ(v.state.sensorBase, static_cast<double>((1.0L / 3) / 1000));
    v.StoreInput(InputField::Edit4, 101.2L);
    EXPECT_EQ(v.state.sensorBase, static_cast<double>(101.2L / 1000));
}

TEST_F(VerificationTest, FailedStoreKeepsTheValue) {
    Leave(InputField::Edit8, "67,5");
    EXPECT_THROW(Leave(InputField::Edit8, "1E309"), EOverflow);
    EXPECT_THROW(Leave(InputField::Edit8, "1E500"), EOverflow);
    EXPECT_THROW(Leave(InputField::Edit8, "1E5000"), EConvertError);
    EXPECT_THROW(Leave(InputField::Edit8, ""), EConvertError);
    EXPECT_EQ(v.state.measuredTransitTime, 67.5);
    // For Edit4 the quotient counts: 1E310 mm is 1E307 m.
    Leave(InputField::Edit4, "1E310");
    EXPECT_EQ(v.state.sensorBase, static_cast<double>(1e310L / 1000));
    EXPECT_THROW(Leave(InputField::Edit4, "1E312"), EOverflow);
}

// The worked example of the recalculation cycle.
TEST_F(VerificationTest, WorkedExampleOfThePass) {
    Leave(InputField::Edit4, "100");
    Leave(InputField::Edit14, "20");
    Leave(InputField::Edit8, "67,5");
    v.SelectOutput(OutputSelector::RadioButton5);
    v.SelectOutput(OutputSelector::RadioButton9);
    Leave(InputField::Edit19, "7,76");
    Leave(InputField::Edit20, "776");
    Leave(InputField::Edit21, "16,42");
    Leave(InputField::Edit29, "10");
    Leave(InputField::Edit30, "11,293");
    Leave(InputField::Edit31, "600");

    v.Recalculate();  // the first pass computes the speed after step 1 has used it
    EXPECT_EQ(v.Text(ResultField::Edit12), "0,0000");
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

    const std::pair<ResultField, const char*> texts[] = {
        {ResultField::Edit12, "67,4633"}, {ResultField::Edit13, "0,05"},
        {ResultField::Edit26, "7,7570"},  {ResultField::Edit27, "775,7019"},
        {ResultField::Edit28, "16,4112"}, {ResultField::Edit22, "0,04"},
        {ResultField::Edit23, "0,04"},    {ResultField::Edit24, "0,05"},
        {ResultField::Edit34, "1,2928"},  {ResultField::Edit37, "0,01"},
    };
    for (const auto& [field, text] : texts)
        EXPECT_EQ(v.Text(field), text) << ResultFieldName(field);

    v.ComputeBase();
    EXPECT_NEAR(s.calculatedBase, 100.054450, 1e-6);
    EXPECT_EQ(v.Text(ResultField::Edit18), "100,0545");
}

TEST_F(VerificationTest, TextListenerFiresOnlyOnChange) {
    std::vector<std::string> changed;
    v.SetTextListener(
        [&](ResultField f, const std::string&) { changed.emplace_back(ResultFieldName(f)); });
    v.Recalculate();
    // Every field changes from its design text "0" (or "20,0 ") to the formatted zero.
    EXPECT_EQ(changed,
              (std::vector<std::string>{"Edit12", "Edit13", "Edit26", "Edit27", "Edit28", "Edit34",
                                        "Edit37", "Edit22", "Edit23", "Edit24"}));
    changed.clear();
    v.Recalculate();
    v.Recalculate();
    EXPECT_TRUE(changed.empty());  // unchanged inputs write no text
}

TEST_F(VerificationTest, TemperatureReachesEdit12OnePassLate) {
    Leave(InputField::Edit4, "100");
    v.Recalculate();
    v.Recalculate();
    const std::string at20 = v.Text(ResultField::Edit12);
    Leave(InputField::Edit14, "60");
    v.Recalculate();  // uses the speed for 20, then computes the one for 60
    EXPECT_EQ(v.Text(ResultField::Edit12), at20);
    v.Recalculate();
    EXPECT_EQ(v.Text(ResultField::Edit12), FormatFixed(1e5 / 1551.0, 4));
}

TEST_F(VerificationTest, GuardsKeepThePreviousValueAndZeroOfEitherSignCounts) {
    Leave(InputField::Edit4, "100");
    Leave(InputField::Edit8, "67,5");
    v.SelectOutput(OutputSelector::RadioButton5);
    Leave(InputField::Edit21, "17");
    v.Recalculate();
    v.Recalculate();
    const double flow = v.state.calculatedFlow;
    const double currentError = v.state.currentError;
    ASSERT_NE(flow, 0);

    // A measured transit time of -0 fails the guard: the flow is kept and the
    // later steps compute from the kept flow.
    Leave(InputField::Edit8, "-0");
    Leave(InputField::Edit31, "3600");
    v.Recalculate();
    EXPECT_EQ(v.state.calculatedFlow, flow);
    EXPECT_EQ(v.state.calculatedVolume, flow);

    // No current output: calculatedCurrent 0, the current error is kept.
    v.SelectOutput(OutputSelector::RadioButton8);
    v.Recalculate();
    EXPECT_EQ(v.state.calculatedCurrent, 0);
    EXPECT_EQ(v.state.currentError, currentError);

    // A base set back to -0 zeroes the calculated time; its error stays shown.
    const std::string shownError = v.Text(ResultField::Edit13);
    Leave(InputField::Edit4, "-0");
    v.Recalculate();
    EXPECT_EQ(v.state.calculatedTransitTime, 0);
    EXPECT_EQ(v.Text(ResultField::Edit13), shownError);
}

TEST_F(VerificationTest, CurrentRangeWithZeroFlowAndPulseOutput) {
    v.SelectOutput(OutputSelector::RadioButton5);
    Leave(InputField::Edit21, "5");
    v.Recalculate();
    EXPECT_EQ(v.state.calculatedCurrent, 4);
    EXPECT_EQ(v.state.currentError, 25);

    Leave(InputField::Edit4, "100");
    Leave(InputField::Edit8, "67,5");
    v.SelectOutput(OutputSelector::RadioButton10);
    v.Recalculate();
    EXPECT_EQ(v.state.calculatedFrequency,
              static_cast<double>((static_cast<long double>(v.state.calculatedFlow) * 100) / 256));
}

TEST_F(VerificationTest, NegativeBaseGivesNegativeTimeButPositiveFlow) {
    v.StoreInput(InputField::Edit4, -100);
    Leave(InputField::Edit8, "67,5");
    v.Recalculate();
    v.Recalculate();
    EXPECT_LT(v.state.calculatedTransitTime, 0);
    EXPECT_GT(v.state.calculatedFlow, 0);
    EXPECT_GE(v.state.transitTimeError, 0);
}

TEST_F(VerificationTest, OverflowEndsThePassAndKeepsEarlierSteps) {
    // A transit time of 1E-160 us with a base of 100 mm: the flow overflows at step 6.
    Leave(InputField::Edit4, "100");
    v.Recalculate();
    Leave(InputField::Edit8, "1E-160");
    Leave(InputField::Edit19, "3");
    const double flowBefore = v.state.calculatedFlow;
    const std::string edit26Before = v.Text(ResultField::Edit26);
    for (int pass = 0; pass < 2; ++pass) {
        try {
            v.Recalculate();
            FAIL() << "no overflow";
        } catch (const EOverflow& e) {
            EXPECT_STREQ(e.what(), "Floating point overflow");
        }
        // Steps 1-5 ran: the transit-time error and speed are new.
        EXPECT_EQ(v.Text(ResultField::Edit12), "67,4633");
        EXPECT_EQ(v.Text(ResultField::Edit13), "100,00");
        EXPECT_EQ(FormatGeneral(v.state.soundSpeed), "1482,28815");
        // Step 6 and later did not.
        EXPECT_EQ(v.state.calculatedFlow, flowBefore);
        EXPECT_EQ(v.Text(ResultField::Edit26), edit26Before);
        EXPECT_EQ(v.state.flowError, 0);
    }
    // Removing the cause lets the next pass complete.
    Leave(InputField::Edit8, "67,5");
    EXPECT_NO_THROW(v.Recalculate());
    EXPECT_EQ(v.Text(ResultField::Edit26), "7,7570");
}

TEST_F(VerificationTest, HugeTemperatureOverflowsAtTheSpeedStore) {
    v.Recalculate();
    const double speed = v.state.soundSpeed;
    Leave(InputField::Edit14, "1E105");
    EXPECT_THROW(v.Recalculate(), EOverflow);
    EXPECT_EQ(v.state.soundSpeed, speed);
    EXPECT_EQ(v.state.coefficients, highTemperatureSet);  // loaded before the store failed
    Leave(InputField::Edit14, "-1E105");
    EXPECT_THROW(v.Recalculate(), EOverflow);
    EXPECT_EQ(v.state.coefficients, lowTemperatureSet);
}

TEST_F(VerificationTest, ComputeBaseBeforeTheFirstPass) {
    Leave(InputField::Edit8, "67,5");
    v.ComputeBase();
    EXPECT_EQ(v.state.calculatedBase, 0);
    EXPECT_EQ(v.Text(ResultField::Edit18), "0,0000");
}

// --- Verdict, report and reset ---------------------------------------------

TEST_F(VerificationTest, ReportHeader) {
    v.AppendReportHeader(Date{14, 4, 2005});
    EXPECT_EQ(v.report.Lines(), (std::vector<std::string>{
                                    "                     ОТЧЕТ",
                                    "об иммитационной поверке расходомеров RK371",
                                    "Дата поверки:14.4.2005г.",
                                }));
}

class WorkedReportExample : public VerificationTest {
  protected:
    void TypeInputs(const char* current) {
        Leave(InputField::Edit4, "150");
        Leave(InputField::Edit8, "101,2");
        Leave(InputField::Edit14, "20,0");
        v.SelectOutput(OutputSelector::RadioButton5);
        v.SelectOutput(OutputSelector::RadioButton9);
        Leave(InputField::Edit19, "7,78");
        Leave(InputField::Edit20, "777");
        Leave(InputField::Edit21, current);
        Leave(InputField::Edit29, "12,345");
        Leave(InputField::Edit30, "13,121");
        Leave(InputField::Edit31, "360");
        v.Recalculate();
        v.Recalculate();
    }
};

TEST_F(WorkedReportExample, FitBlock) {
    TypeInputs("16,45");
    const auto& s = v.state;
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
    EXPECT_NEAR(v.state.currentError, 1.07469602, 1e-8);
    EXPECT_EQ(v.Text(ResultField::Edit24), "1,07");
    v.AppendReportBlock("1234");
    EXPECT_EQ(v.report.Lines().back(), "ЭБ не годен !");
}

TEST_F(VerificationTest, BlockReadsTheTextsAsShownNotTheRecord) {
    v.Recalculate();
    v.state.flowError = 0.7;  // stored, but no pass has shown it yet
    v.AppendReportBlock("");
    EXPECT_EQ(v.report.Lines()[1], "Погрешность при измерении:  RK371 № ");
    EXPECT_EQ(v.report.Lines()[3], "расхода по индикатору = 0,00%");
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
    v.ComputeBase();
    const std::string base = v.Text(ResultField::Edit18);

    v.ResetForNextDevice();
    for (double* f : all) {
        const bool kept = f == &v.state.frequencyDivisor || f == &v.state.flowFactor ||
                          f == &v.state.soundSpeed || f == &v.state.cableLength;
        EXPECT_EQ(*f, kept ? 7 : 0) << (f - &v.state.measuredTransitTime);
    }
    EXPECT_EQ(v.state.coefficients, highTemperatureSet);
    EXPECT_EQ(v.Text(ResultField::Edit18), base);  // the reset writes no result field
    EXPECT_EQ(kResetTextFields.front(), "Edit25");
    EXPECT_EQ(kResetTextFields.back(), "Edit6");

    // The next pass computes the speed for 0 degrees.
    v.Recalculate();
    EXPECT_EQ(v.state.soundSpeed, 1402.93025);  // the constant term alone
}

TEST_F(VerificationTest, EmptyBlockAfterStartIsFit) {
    v.Recalculate();
    v.AppendReportBlock("0");
    for (int line = 2; line <= 6; ++line) {
        const std::string& text = v.report.Lines()[static_cast<std::size_t>(line)];
        EXPECT_EQ(text.substr(text.size() - 5), "0,00%");
    }
    EXPECT_EQ(v.report.Lines()[7], "ЭБ годен к эксплуатации");
}

TEST_F(VerificationTest, FullReportStopsTheBlockAtTheFailingLine) {
    std::vector<std::string> seen;
    v.report.SetListener([&](const std::string& line) { seen.push_back(line); });
    v.Recalculate();
    v.report.AppendReportLine(" ");
    v.report.AppendReportLine("");
    EXPECT_EQ(v.report.Text(), " \n\n");
    // Room for the block's first three lines only.
    const std::size_t firstThree =
        3 + (std::string("Погрешность при измерении:  RK371 № 7").size() + 2) +
        (std::string("времени распр. УЗИ = 0,00%").size() + 2);
    v.report.SetCapacityBytes(v.report.SizeBytes() + firstThree);
    try {
        v.AppendReportBlock("7");
        FAIL() << "the block did not fail";
    } catch (const ELineInsertionError& e) {
        EXPECT_STREQ(e.what(), "RichEdit line insertion error");
    }
    ASSERT_EQ(v.report.Lines().size(), 5u);
    EXPECT_EQ(v.report.Lines().back(), "времени распр. УЗИ = 0,00%");
    EXPECT_EQ(seen, v.report.Lines());
}

}  // namespace

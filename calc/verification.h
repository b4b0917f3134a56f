// The verification of one electronic block: the record of every quantity, the
// speed of sound, the recalculation pass, the verdict, the report text and the
// reset for the next block. Free of any window code: the window feeds inputs
// in and mirrors the texts that come out.
//
// Arithmetic: every formula keeps its intermediates in long double (x87,
// 64-bit significand, round to nearest) and rounds once to double when it
// stores. A value beyond the double range raises EOverflow at that store and
// the field keeps its previous value; steps already done keep their effects.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "numtext.h"

namespace poverka {

struct SoundSpeedCoefficients {
    double coeffA = 0;  // m/s
    double coeffB = 0;  // m/s per degree C
    double coeffC = 0;  // m/s per degree C^2
    double coeffD = 0;  // m/s per degree C^3
    friend bool operator==(const SoundSpeedCoefficients&, const SoundSpeedCoefficients&) = default;
};

// Below 55 degrees C.
extern const SoundSpeedCoefficients lowTemperatureSet;
// From 55 degrees C up.
extern const SoundSpeedCoefficients highTemperatureSet;

// Every quantity of the block under verification, in its declared order.
struct VerificationState {
    double measuredTransitTime = 0;  // us
    double transitTimeError = 0;     // %
    double calculatedBase = 0;       // mm
    double volumeStart = 0;          // m3
    double volumeEnd = 0;            // m3
    double indicatorFlow = 0;        // m3/h
    double measuredFrequency = 0;    // Hz
    double measuredCurrent = 0;      // mA
    double volumeError = 0;          // %
    double flowError = 0;            // %
    double frequencyError = 0;       // %
    double currentError = 0;         // %
    double calculatedVolume = 0;     // m3
    double measureDuration = 0;      // s
    double calculatedFlow = 0;       // m3/h
    double calculatedFrequency = 0;  // Hz
    double calculatedCurrent = 0;    // mA
    double frequencyDivisor = 0;     // 1 or 256
    double currentMin = 0;           // mA
    double currentMax = 0;           // mA
    double soundSpeed = 0;           // m/s
    SoundSpeedCoefficients coefficients;
    double calculatedTransitTime = 0;  // us
    double waterTemperature = 0;       // degrees C
    double flowFactor = 0;             // 0.05
    double sensorBase = 0;             // m (typed in mm)
    double cableLength = 0;            // m
    // Compares values (0 equals -0); no NaN is ever stored (EInvalidOp).
    friend bool operator==(const VerificationState&, const VerificationState&) = default;
};

// The numeric inputs, in the order Enter walks through their fields.
enum class InputField {
    SensorBase,           // mm, stored in m
    CableLength,          // m
    MeasuredTransitTime,  // us
    WaterTemperature,     // degrees C
    IndicatorFlow,        // m3/h
    MeasuredFrequency,    // Hz
    MeasuredCurrent,      // mA
    VolumeStart,          // m3
    VolumeEnd,            // m3
    MeasureDuration,      // s
};
inline constexpr std::array<InputField, 10> kInputFields = {
    InputField::SensorBase,        InputField::CableLength,     InputField::MeasuredTransitTime,
    InputField::WaterTemperature,  InputField::IndicatorFlow,   InputField::MeasuredFrequency,
    InputField::MeasuredCurrent,   InputField::VolumeStart,     InputField::VolumeEnd,
    InputField::MeasureDuration};

// The name a refusal gives the input field.
std::string_view InputName(InputField field);
// The device number is entered beside the numeric inputs, before them in the
// window's tab order.
inline constexpr std::string_view kDeviceNumberName = "Номер электронного блока";

// The result texts, in the order a pass writes them, then the computed base.
enum class ResultField {
    CalculatedTransitTime,
    TransitTimeError,
    CalculatedFlow,
    CalculatedFrequency,
    CalculatedCurrent,
    CalculatedVolume,
    VolumeError,
    FlowError,
    FrequencyError,
    CurrentError,
    CalculatedBase,
};
inline constexpr std::size_t kResultFieldCount = 11;

// The current-output ranges and the frequency-output divisors.
enum class OutputSelector {
    Current4To20,
    Current0To20,
    Current0To5,
    CurrentNone,
    FrequencyDivisor1,
    FrequencyDivisor256,
};

// The fixed texts of the report: the header's lines and the frame of a block
// (a block is kReportBlockLines lines, the first " ", the second the device
// number after kBlockNumberPrefix, the last a verdict).
inline constexpr std::size_t kReportHeaderLines = 3;
inline constexpr std::size_t kReportBlockLines = 8;
inline constexpr std::string_view kReportTitle = "                     ОТЧЕТ";
inline constexpr std::string_view kReportSubtitle = "об иммитационной поверке расходомеров RK371";
inline constexpr std::string_view kReportDatePrefix = "Дата поверки:";
inline constexpr std::string_view kReportDateSuffix = "г.";
inline constexpr std::string_view kBlockFirstLine = " ";
inline constexpr std::string_view kBlockNumberPrefix = "Погрешность при измерении:  RK371 № ";

// The date of a header's third line, "Дата поверки:14.4.2005г."; nothing
// when the line is not of that form.
std::optional<Date> HeaderDate(std::string_view line);

inline constexpr std::string_view kVerdictFit = "ЭБ годен к эксплуатации";
inline constexpr std::string_view kVerdictNotFit = "ЭБ не годен !";

// The report: an ordered sequence of lines that only grows. Views and the
// journal observe it: line listeners run after each line is stored, commit
// listeners after the header and after each complete block.
class ReportText {
  public:
    // Generous beyond any working day: a block is about 300 bytes, so this
    // holds some 200,000 blocks. Tests set a small capacity.
    static constexpr std::size_t kDefaultCapacityBytes = 64u * 1024u * 1024u;

    // Appends `line` unchanged. Throws ELineInsertionError, storing nothing,
    // when the line and its line break (2 bytes) would exceed the capacity.
    void AppendReportLine(std::string_view line);
    // The lines so far form whole blocks: tells the commit listeners.
    void Commit();

    const std::vector<std::string>& Lines() const { return lines_; }
    // The whole text as the report box holds it: each line then "\n".
    std::string Text() const;
    // Bytes the lines take as the report box stores them: each line's UTF-8
    // bytes plus 2 for its CR LF line break. The capacity limits this figure.
    std::size_t StoredBytes() const { return size_; }

    void SetCapacityBytes(std::size_t capacity) { capacity_ = capacity; }
    std::size_t CapacityBytes() const { return capacity_; }

    void AddListener(std::function<void(const std::string&)> listener) {
        listeners_.push_back(std::move(listener));
    }
    void AddCommitListener(std::function<void()> listener) {
        commitListeners_.push_back(std::move(listener));
    }
    void ClearListeners() {
        listeners_.clear();
        commitListeners_.clear();
    }

  private:
    std::vector<std::string> lines_;
    std::size_t size_ = 0;
    std::size_t capacity_ = kDefaultCapacityBytes;
    std::vector<std::function<void(const std::string&)>> listeners_;
    std::vector<std::function<void()>> commitListeners_;
};

enum class Verdict { Fit, NotFit };

// The five tests of the verdict, in the order they are made.
enum class VerdictTest { TransitTime, IndicatorFlow, FrequencyOutput, CurrentOutput, Volume };
inline constexpr std::array<VerdictTest, 5> kVerdictTests = {
    VerdictTest::TransitTime, VerdictTest::IndicatorFlow, VerdictTest::FrequencyOutput,
    VerdictTest::CurrentOutput, VerdictTest::Volume};
// Whether the stored error `error` (in %) passes `test`: at most 0.4 for the
// first three (the limit in long double), 0.8 for the current output, 0.5
// for the volume. PassesVerdictTest(VerdictTest::Volume, 0.5) is true.
bool PassesVerdictTest(VerdictTest test, double error);
// The limit PassesVerdictTest judges `test` by, in hundredths of a percent
// (40 for 0.4 %), for the texts that state it.
int VerdictLimitHundredths(VerdictTest test);
// Whether `test` passed, judged from its error as a report line shows it
// ("0,12", "1.07"; no "%"), for a record that holds only the text: a value
// shown below the limit passed and one shown above it failed whatever the
// rounded-off digits were; one shown at the limit, or no plain decimal
// number, cannot tell.
std::optional<bool> PassesVerdictTestAsShown(VerdictTest test, std::string_view errorText);

// What a block would be if it were taken now, from the last pass.
enum class BlockPreview { Fit, NotFit, NoReadings };
inline constexpr std::string_view kPreviewFit = "годен";
inline constexpr std::string_view kPreviewNotFit = "не годен";
inline constexpr std::string_view kPreviewNoReadings = "нет показаний";
std::string_view PreviewText(BlockPreview preview);

// What the window shows when a block is asked for (or previewed).
struct BlockRequest {
    std::string deviceNumber;
    // Each input field's text as shown, in kInputFields order; a field given
    // no text counts as showing the number stored for it.
    std::array<std::optional<std::string>, kInputFields.size()> texts{};
};

// What a taken block states.
struct BlockOutcome {
    std::string deviceNumber;
    Verdict verdict = Verdict::Fit;
};

// Which sweeps the coefficient fit runs.
enum class FitSweeps {
    UntilSettled,  // stop after the first sweep that changes no bit (same result)
    All,           // every one of the 50,000,001 sweeps
};

struct FitResult {
    SoundSpeedCoefficients coefficients;
    std::vector<std::string> lines;  // "a=...", "b=...", "c=...", "d=..."
    std::uint64_t sweepsRun = 0;
    // The last sweep that changed a bit (20423 for the reference points).
    std::uint64_t lastChangingSweep = 0;
};

inline constexpr std::uint64_t kFitSweeps = 50'000'001;

// The one verification of the program's run, with the texts of the result
// fields as the last operation produced them.
class Verification {
  public:
    Verification();

    VerificationState state;
    ReportText report;

    // How every number of this verification is written and read.
    const NumberFormat& Format() const { return format_; }
    void SetFormat(NumberFormat format) { format_ = std::move(format); }

    // Start values: flowFactor 0.05, waterTemperature 20, frequencyDivisor 1.
    void StartVerification();

    // Input stores, given the parsed number (the sensor base divides by 1000).
    void StoreInput(InputField field, long double parsed);
    // ParseNumber of the text, then the store.
    void LeaveField(InputField field, std::string_view text);
    void SelectOutput(OutputSelector selector);

    void ComputeSoundSpeed();
    void Recalculate();
    void ComputeBase();

    // Three heading lines for the given date, then a commit. A report holds
    // one heading per day a block was taken on.
    void AppendReportHeader(const Date& date);
    // Takes over the lines of an earlier run's report (its heading first) in
    // place of a new heading, then commits. The report's dates become those
    // its first and last headings name, or `fallback` when they name none.
    void AdoptReport(const std::vector<std::string>& lines, const Date& fallback);
    // The date of the report's last heading: the day its next block belongs to.
    const Date& ReportDate() const { return reportDate_; }
    // The date of the report's first heading: the day the report is named by.
    const Date& FirstReportDate() const { return firstReportDate_; }
    // Eight lines; reads the error texts as last produced.
    void AppendReportBlock(std::string_view deviceNumber);
    Verdict DecideVerdict() const;
    // Clears the record but for the block-independent settings: frequency
    // divisor, current range, flow factor, coefficients, cable length and the
    // speed of sound (which follows the cleared temperature at the next pass).
    // The window then writes "0" into the fields it clears.
    void ResetForNextDevice();

    // The operator typed or pasted into a field (or the device number) since
    // the run began or the last block was taken: its reading is entered. A
    // field the focus merely passed through is not.
    void NoteTyped(InputField field);
    void NoteDeviceNumberTyped();
    // Typed and left, as the operator does it.
    void EnterField(InputField field, std::string_view text);
    // Nothing was typed since the last block of this run was taken.
    bool NothingTypedSinceLastBlock() const;

    // The refusals of a block, before any pass, in this order: nothing typed
    // since the last block (EBlockAlreadyTaken); a field whose text is not
    // the number stored for it (EFieldNotStored, naming every such field);
    // readings not entered (EIncompleteBlock, naming them in tab order).
    void CheckBlockRequest(const BlockRequest& shown) const;
    // The device number stands in a block of this report already.
    bool HasBlockNumber(std::string_view deviceNumber) const;

    // The report button: the request's checks, a pass with the readings as
    // they stand, the check that the reference could be computed, the block,
    // a commit and the reset. A failing check or pass appends nothing and
    // resets nothing.
    // With `day`: when it is not the date of the report's last heading, a
    // heading of `day` comes before the block (after the checks).
    BlockOutcome TakeReportBlock(const BlockRequest& shown, std::optional<Date> day = {});
    // EIncompleteBlock when the reference transit time, flow or volume of the
    // last pass is zero: the block would certify readings never compared.
    void CheckBlockComplete() const;
    // What the report button would do now, with the text of the field being
    // edited counted as if it were left: the verdict, or NoReadings for any
    // refusal. Changes nothing.
    BlockPreview Preview(const BlockRequest& shown,
                         std::optional<InputField> editing = std::nullopt) const;

    // 91 lines "n=speed" for n = 10..100. Leaves highTemperatureSet loaded.
    std::vector<std::string> WriteSoundSpeedTable();
    // Gauss-Seidel fit of the high set through the four reference points.
    FitResult FitHighTemperatureSet(FitSweeps sweeps = FitSweeps::UntilSettled);

    const std::string& Text(ResultField field) const {
        return texts_[static_cast<std::size_t>(field)];
    }
    // Runs after a result text changes (not when it is written unchanged).
    void SetTextListener(std::function<void(ResultField, const std::string&)> listener) {
        textListener_ = std::move(listener);
    }

  private:
    void SetText(ResultField field, std::string text);
    // The refusals of CheckBlockRequest on a given record.
    // `left`: a field whose text was just stored, so not compared.
    void CheckRequestOn(const VerificationState& s, const BlockRequest& shown,
                        std::optional<InputField> left = std::nullopt) const;

    static constexpr unsigned kDeviceNumberBit = 1u << kInputFields.size();
    void AppendHeadingLines(const Date& date);

    NumberFormat format_;
    Date reportDate_;
    Date firstReportDate_;
    std::array<std::string, kResultFieldCount> texts_;
    std::function<void(ResultField, const std::string&)> textListener_;
    // Bit i: kInputFields[i] typed; kDeviceNumberBit: the device number.
    unsigned typed_ = 0;
    std::optional<std::string> lastTakenNumber_;
    // The device numbers of this report's blocks.
    std::unordered_set<std::string> blockNumbers_;
};

}  // namespace poverka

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
#include <string>
#include <string_view>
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
};

// The numeric input fields, in the order Enter walks through them.
enum class InputField {
    Edit4,
    Edit6,
    Edit8,
    Edit14,
    Edit19,
    Edit20,
    Edit21,
    Edit29,
    Edit30,
    Edit31
};
inline constexpr std::array<InputField, 10> kInputFields = {
    InputField::Edit4,  InputField::Edit6,  InputField::Edit8,  InputField::Edit14,
    InputField::Edit19, InputField::Edit20, InputField::Edit21, InputField::Edit29,
    InputField::Edit30, InputField::Edit31};
std::string_view InputFieldName(InputField field);

// The result fields, in the order a pass writes them, then Edit18.
enum class ResultField {
    Edit12,
    Edit13,
    Edit26,
    Edit27,
    Edit28,
    Edit34,
    Edit37,
    Edit22,
    Edit23,
    Edit24,
    Edit18
};
inline constexpr std::size_t kResultFieldCount = 11;
std::string_view ResultFieldName(ResultField field);

// The radio buttons of "Токовый выход" (5..8) and "Частотный выход" (9, 10).
enum class OutputSelector {
    RadioButton5,
    RadioButton6,
    RadioButton7,
    RadioButton8,
    RadioButton9,
    RadioButton10
};

// The fields that ResetForNextDevice writes "0" into, in this order.
inline constexpr std::array<std::string_view, 12> kResetTextFields = {
    "Edit25", "Edit5",  "Edit4",  "Edit8",  "Edit14", "Edit19",
    "Edit20", "Edit21", "Edit29", "Edit30", "Edit31", "Edit6"};

inline constexpr std::string_view kVerdictFit = "ЭБ годен к эксплуатации";
inline constexpr std::string_view kVerdictNotFit = "ЭБ не годен !";

// The report: an ordered sequence of lines that only grows. A view observes
// it through the listener, which runs after each line is stored.
class ReportText {
  public:
    // Generous beyond any working day: a block is about 300 bytes, so this
    // holds some 200,000 blocks. Tests set a small capacity.
    static constexpr std::size_t kDefaultCapacityBytes = 64u * 1024u * 1024u;

    // Appends `line` unchanged. Throws ELineInsertionError, storing nothing,
    // when the line and its line break (2 bytes) would exceed the capacity.
    void AppendReportLine(std::string_view line);

    const std::vector<std::string>& Lines() const { return lines_; }
    // The whole text as the report box holds it: each line then "\n".
    std::string Text() const;
    std::size_t SizeBytes() const { return size_; }

    void SetCapacityBytes(std::size_t capacity) { capacity_ = capacity; }
    std::size_t CapacityBytes() const { return capacity_; }

    void SetListener(std::function<void(const std::string&)> listener) {
        listener_ = std::move(listener);
    }

  private:
    std::vector<std::string> lines_;
    std::size_t size_ = 0;
    std::size_t capacity_ = kDefaultCapacityBytes;
    std::function<void(const std::string&)> listener_;
};

enum class Verdict { Fit, NotFit };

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

    // Start values: flowFactor 0.05, waterTemperature 20, frequencyDivisor 1.
    void StartVerification();

    // Input stores, given the parsed number (Edit4 divides by 1000).
    void StoreInput(InputField field, long double parsed);
    // ParseNumber of the text, then the store.
    void LeaveField(InputField field, std::string_view text);
    void SelectOutput(OutputSelector selector);

    void ComputeSoundSpeed();
    void Recalculate();
    void ComputeBase();

    // Three header lines for the given date.
    void AppendReportHeader(const Date& date);
    // Eight lines; reads the error texts as last produced.
    void AppendReportBlock(std::string_view deviceNumber);
    Verdict DecideVerdict() const;
    // Clears the record; the window then writes "0" into kResetTextFields.
    void ResetForNextDevice();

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

    std::array<std::string, kResultFieldCount> texts_;
    std::function<void(ResultField, const std::string&)> textListener_;
};

}  // namespace poverka

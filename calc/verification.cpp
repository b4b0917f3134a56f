#include "verification.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace poverka {

namespace {

using ld = long double;

constexpr double FromBits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// pi rounded to a 64-bit significand: C90FDAA22168C235 scaled by 2.
constexpr ld kPi = 0xC.90FDAA22168C235p-2L;
// The verdict limits, rounded to a 64-bit significand (not to double).
constexpr ld kTimeFlowFrequencyLimit = 0.4L;
constexpr ld kCurrentLimit = 0.8L;
constexpr double kVolumeLimit = 0.5;

constexpr double kHighSetFrom = 55.0;

// Reference points of the high-temperature fit.
constexpr double kFitT[4] = {60.0, 70.0, 80.1, 90.0};
constexpr double kFitC[4] = {1551.0, 1554.8, 1554.5, 1550.5};

const SoundSpeedCoefficients& SetFor(double temperature) {
    return temperature >= kHighSetFrom ? highTemperatureSet : lowTemperatureSet;
}

// The cubic in the order of operations that fixes its last bits: not Horner.
ld EvaluateCubic(const SoundSpeedCoefficients& k, double t) {
    ld s = static_cast<ld>(k.coeffB) * t;
    s = s + k.coeffA;
    const ld u = (static_cast<ld>(k.coeffC) * t) * t;
    s = s + u;
    const ld w = ((static_cast<ld>(k.coeffD) * t) * t) * t;
    s = s + w;
    return s;
}

// One Gauss-Seidel sweep; true when it changed a bit of a coefficient.
bool FitSweep(SoundSpeedCoefficients& k) {
    const ld t1 = kFitT[0], t2 = kFitT[1], t3 = kFitT[2], t4 = kFitT[3];
    const SoundSpeedCoefficients before = k;
    k.coeffA = static_cast<double>(((kFitC[0] - k.coeffB * t1) - (k.coeffC * t1) * t1) -
                                   ((k.coeffD * t1) * t1) * t1);
    k.coeffB =
        static_cast<double>((((kFitC[1] - static_cast<ld>(k.coeffA)) - (k.coeffC * t2) * t2) -
                             ((k.coeffD * t2) * t2) * t2) /
                            t2);
    k.coeffC = static_cast<double>(
        (((kFitC[2] - static_cast<ld>(k.coeffA)) - k.coeffB * t3) - ((k.coeffD * t3) * t3) * t3) /
        (t3 * t3));
    k.coeffD = static_cast<double>(
        (((kFitC[3] - static_cast<ld>(k.coeffA)) - k.coeffB * t4) - (k.coeffC * t4) * t4) /
        ((t4 * t4) * t4));
    return std::bit_cast<std::uint64_t>(before.coeffA) != std::bit_cast<std::uint64_t>(k.coeffA) ||
           std::bit_cast<std::uint64_t>(before.coeffB) != std::bit_cast<std::uint64_t>(k.coeffB) ||
           std::bit_cast<std::uint64_t>(before.coeffC) != std::bit_cast<std::uint64_t>(k.coeffC) ||
           std::bit_cast<std::uint64_t>(before.coeffD) != std::bit_cast<std::uint64_t>(k.coeffD);
}

std::string Concat(std::string_view a, std::string_view b, std::string_view c = {}) {
    std::string s;
    s.reserve(a.size() + b.size() + c.size());
    s.append(a).append(b).append(c);
    return s;
}

}  // namespace

const SoundSpeedCoefficients lowTemperatureSet = {
    FromBits(0x4095EBB89374BC6A), FromBits(0x4013BDA202AD11C6), FromBits(0xBFAAA4B9884C6A11),
    FromBits(0x3F2812D4A7450C3E)};
const SoundSpeedCoefficients highTemperatureSet = {
    FromBits(0x40963F9D8C532B3B), FromBits(0x400EBB66B43FBA40), FromBits(0xBFA0694AA9AC0B29),
    FromBits(0x3F0D1F2BE232DDF5)};

std::string_view InputFieldName(InputField field) {
    static constexpr std::string_view kNames[] = {"Edit4",  "Edit6",  "Edit8",  "Edit14", "Edit19",
                                                  "Edit20", "Edit21", "Edit29", "Edit30", "Edit31"};
    return kNames[static_cast<std::size_t>(field)];
}

std::string_view ResultFieldName(ResultField field) {
    static constexpr std::string_view kNames[] = {"Edit12", "Edit13", "Edit26", "Edit27",
                                                  "Edit28", "Edit34", "Edit37", "Edit22",
                                                  "Edit23", "Edit24", "Edit18"};
    return kNames[static_cast<std::size_t>(field)];
}

// --- ReportText -------------------------------------------------------------

void ReportText::AppendReportLine(std::string_view line) {
    const std::size_t needed = line.size() + 2;  // the line and its CR LF
    if (needed > capacity_ || size_ > capacity_ - needed) throw ELineInsertionError();
    lines_.emplace_back(line);
    size_ += needed;
    if (listener_) listener_(lines_.back());
}

std::string ReportText::Text() const {
    std::string text;
    text.reserve(size_);
    for (const auto& line : lines_) text.append(line).append("\n");
    return text;
}

// --- Verification -----------------------------------------------------------

Verification::Verification() {
    texts_.fill("0");
    // The design text of the calculated transit time, until the first pass.
    texts_[static_cast<std::size_t>(ResultField::Edit12)] = "20,0 ";
}

void Verification::SetText(ResultField field, std::string text) {
    std::string& slot = texts_[static_cast<std::size_t>(field)];
    if (slot == text) return;
    slot = std::move(text);
    if (textListener_) textListener_(field, slot);
}

void Verification::StartVerification() {
    state = VerificationState{};
    state.flowFactor = FromBits(0x3FA999999999999A);
    state.waterTemperature = 20.0;
    state.frequencyDivisor = 1.0;
}

void Verification::StoreInput(InputField field, long double parsed) {
    switch (field) {
        case InputField::Edit4:
            state.sensorBase = StoreDouble(parsed / 1000);
            break;
        case InputField::Edit6:
            state.cableLength = StoreDouble(parsed);
            break;
        case InputField::Edit8:
            state.measuredTransitTime = StoreDouble(parsed);
            break;
        case InputField::Edit14:
            state.waterTemperature = StoreDouble(parsed);
            break;
        case InputField::Edit19:
            state.indicatorFlow = StoreDouble(parsed);
            break;
        case InputField::Edit20:
            state.measuredFrequency = StoreDouble(parsed);
            break;
        case InputField::Edit21:
            state.measuredCurrent = StoreDouble(parsed);
            break;
        case InputField::Edit29:
            state.volumeStart = StoreDouble(parsed);
            break;
        case InputField::Edit30:
            state.volumeEnd = StoreDouble(parsed);
            break;
        case InputField::Edit31:
            state.measureDuration = StoreDouble(parsed);
            break;
    }
}

void Verification::LeaveField(InputField field, std::string_view text) {
    StoreInput(field, ParseNumber(text));
}

void Verification::SelectOutput(OutputSelector selector) {
    switch (selector) {
        case OutputSelector::RadioButton5:
            state.currentMin = 4;
            state.currentMax = 20;
            break;
        case OutputSelector::RadioButton6:
            state.currentMin = 0;
            state.currentMax = 20;
            break;
        case OutputSelector::RadioButton7:
            state.currentMin = 0;
            state.currentMax = 5;
            break;
        case OutputSelector::RadioButton8:
            state.currentMin = 0;
            state.currentMax = 0;
            break;
        case OutputSelector::RadioButton9:
            state.frequencyDivisor = 1;
            break;
        case OutputSelector::RadioButton10:
            state.frequencyDivisor = 256;
            break;
    }
}

void Verification::ComputeSoundSpeed() {
    const double t = state.waterTemperature;
    state.coefficients = SetFor(t);
    state.soundSpeed = StoreDouble(EvaluateCubic(state.coefficients, t));
}

void Verification::Recalculate() {
    VerificationState& s = state;
    // 1-3: transit time, with the speed of the previous pass.
    if (s.soundSpeed != 0) {
        s.calculatedTransitTime = StoreDouble((1e6L * s.sensorBase) / s.soundSpeed);
    }
    if (s.calculatedTransitTime != 0) {
        s.transitTimeError =
            StoreDouble(((static_cast<ld>(s.measuredTransitTime) - s.calculatedTransitTime) * 100) /
                        s.calculatedTransitTime);
    }
    s.transitTimeError = std::fabs(s.transitTimeError);
    // 4
    SetText(ResultField::Edit12, FormatFixed(s.calculatedTransitTime, 4));
    SetText(ResultField::Edit13, FormatFixed(s.transitTimeError, 2));
    // 5
    ComputeSoundSpeed();
    // 6-8: reference flow, frequency and current.
    if (s.measuredTransitTime != 0) {
        const ld numerator = ((((kPi * s.flowFactor) * 450) * 50000) * s.sensorBase) * s.sensorBase;
        const ld divisor = static_cast<ld>(s.measuredTransitTime) * s.measuredTransitTime;
        s.calculatedFlow = StoreDouble(numerator / divisor);
    }
    if (s.frequencyDivisor != 0) {
        s.calculatedFrequency =
            StoreDouble((static_cast<ld>(s.calculatedFlow) * 100) / s.frequencyDivisor);
    }
    s.calculatedCurrent = StoreDouble(
        (((static_cast<ld>(s.currentMax) - s.currentMin) * s.calculatedFlow) / 10) + s.currentMin);
    // 9
    SetText(ResultField::Edit26, FormatFixed(s.calculatedFlow, 4));
    SetText(ResultField::Edit27, FormatFixed(s.calculatedFrequency, 4));
    SetText(ResultField::Edit28, FormatFixed(s.calculatedCurrent, 4));
    // 10-13: errors of the readings.
    if (s.calculatedFlow != 0) {
        s.flowError = StoreDouble(((static_cast<ld>(s.indicatorFlow) - s.calculatedFlow) * 100) /
                                  s.calculatedFlow);
    }
    if (s.calculatedFrequency != 0) {
        s.frequencyError =
            StoreDouble(((static_cast<ld>(s.measuredFrequency) - s.calculatedFrequency) * 100) /
                        s.calculatedFrequency);
    }
    if (s.calculatedCurrent != 0) {
        s.currentError =
            StoreDouble(((static_cast<ld>(s.measuredCurrent) - s.calculatedCurrent) * 100) /
                        s.calculatedCurrent);
    }
    s.flowError = std::fabs(s.flowError);
    s.frequencyError = std::fabs(s.frequencyError);
    s.currentError = std::fabs(s.currentError);
    // 14-16: volume.
    s.calculatedVolume =
        StoreDouble((static_cast<ld>(s.calculatedFlow) * s.measureDuration) / 3600);
    if (s.calculatedVolume != 0) {
        s.volumeError = StoreDouble(
            (((static_cast<ld>(s.volumeEnd) - s.volumeStart) - s.calculatedVolume) * 100) /
            s.calculatedVolume);
    }
    s.volumeError = std::fabs(s.volumeError);
    // 17
    SetText(ResultField::Edit34, FormatFixed(s.calculatedVolume, 4));
    SetText(ResultField::Edit37, FormatFixed(s.volumeError, 2));
    SetText(ResultField::Edit22, FormatFixed(s.flowError, 2));
    SetText(ResultField::Edit23, FormatFixed(s.frequencyError, 2));
    SetText(ResultField::Edit24, FormatFixed(s.currentError, 2));
}

void Verification::ComputeBase() {
    if (state.soundSpeed != 0) {
        state.calculatedBase =
            StoreDouble((static_cast<ld>(state.measuredTransitTime) * state.soundSpeed) / 1000);
    }
    SetText(ResultField::Edit18, FormatFixed(state.calculatedBase, 4));
}

// --- Report -----------------------------------------------------------------

void Verification::AppendReportHeader(const Date& date) {
    report.AppendReportLine("                     ОТЧЕТ");
    report.AppendReportLine("об иммитационной поверке расходомеров RK371");
    report.AppendReportLine("Дата поверки:" + FormatInteger(date.day) + "." +
                            FormatInteger(date.month) + "." + FormatInteger(date.year) + "г.");
}

void Verification::AppendReportBlock(std::string_view deviceNumber) {
    report.AppendReportLine(" ");
    report.AppendReportLine(Concat("Погрешность при измерении:  RK371 № ", deviceNumber));
    report.AppendReportLine(Concat("времени распр. УЗИ = ", Text(ResultField::Edit13), "%"));
    report.AppendReportLine(Concat("расхода по индикатору = ", Text(ResultField::Edit22), "%"));
    report.AppendReportLine(Concat("расхода по част.вых. = ", Text(ResultField::Edit23), "%"));
    report.AppendReportLine(Concat("расхода по ток.вых. = ", Text(ResultField::Edit24), "%"));
    report.AppendReportLine(Concat("объема = ", Text(ResultField::Edit37), "%"));
    report.AppendReportLine(DecideVerdict() == Verdict::Fit ? kVerdictFit : kVerdictNotFit);
}

Verdict Verification::DecideVerdict() const {
    const VerificationState& s = state;
    const bool fit = s.transitTimeError <= kTimeFlowFrequencyLimit &&
                     s.flowError <= kTimeFlowFrequencyLimit &&
                     s.frequencyError <= kTimeFlowFrequencyLimit &&
                     s.currentError <= kCurrentLimit && s.volumeError <= kVolumeLimit;
    return fit ? Verdict::Fit : Verdict::NotFit;
}

void Verification::ResetForNextDevice() {
    VerificationState& s = state;
    for (double* field : {&s.measuredTransitTime, &s.transitTimeError,
                          &s.calculatedBase,      &s.volumeStart,
                          &s.volumeEnd,           &s.indicatorFlow,
                          &s.measuredFrequency,   &s.measuredCurrent,
                          &s.volumeError,         &s.flowError,
                          &s.frequencyError,      &s.currentError,
                          &s.calculatedVolume,    &s.measureDuration,
                          &s.calculatedFlow,      &s.calculatedFrequency,
                          &s.calculatedCurrent,   &s.currentMin,
                          &s.currentMax,          &s.calculatedTransitTime,
                          &s.waterTemperature,    &s.sensorBase}) {
        *field = 0;
    }
}

// --- Sound-speed tools ------------------------------------------------------

std::vector<std::string> Verification::WriteSoundSpeedTable() {
    std::vector<std::string> lines;
    lines.reserve(91);
    for (int n = 10; n <= 100; ++n) {
        const double t = n;
        state.coefficients = SetFor(t);
        const double speed = static_cast<double>(EvaluateCubic(state.coefficients, t));
        lines.push_back(FormatInteger(n) + "=" + FormatGeneral(speed));
    }
    return lines;
}

FitResult Verification::FitHighTemperatureSet(FitSweeps sweeps) {
    FitResult result;
    SoundSpeedCoefficients& k = state.coefficients;
    k = lowTemperatureSet;
    for (std::uint64_t sweep = 1; sweep <= kFitSweeps; ++sweep) {
        ++result.sweepsRun;
        if (FitSweep(k)) {
            result.lastChangingSweep = sweep;
        } else if (sweeps == FitSweeps::UntilSettled) {
            // The sweep is a pure function of the four doubles: once one sweep
            // changes nothing, every later sweep gives the same bits back.
            break;
        }
    }
    result.coefficients = k;
    result.lines = {"a=" + FormatGeneral(k.coeffA), "b=" + FormatGeneral(k.coeffB),
                    "c=" + FormatGeneral(k.coeffC), "d=" + FormatGeneral(k.coeffD)};
    return result;
}

}  // namespace poverka

#include "verification.h"

#include <bit>
#include <charconv>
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

// --- ReportText -------------------------------------------------------------

void ReportText::AppendReportLine(std::string_view line) {
    const std::size_t needed = line.size() + 2;  // the line and its CR LF
    if (needed > capacity_ || size_ > capacity_ - needed) throw ELineInsertionError();
    lines_.emplace_back(line);
    size_ += needed;
    for (const auto& listener : listeners_) listener(lines_.back());
}

void ReportText::Commit() {
    for (const auto& listener : commitListeners_) listener();
}

std::string ReportText::Text() const {
    std::string text;
    text.reserve(size_);
    for (const auto& line : lines_) text.append(line).append("\n");
    return text;
}

// --- Verification -----------------------------------------------------------

Verification::Verification() { texts_.fill("0"); }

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
        case InputField::SensorBase:
            state.sensorBase = StoreDouble(parsed / 1000);
            break;
        case InputField::CableLength:
            state.cableLength = StoreDouble(parsed);
            break;
        case InputField::MeasuredTransitTime:
            state.measuredTransitTime = StoreDouble(parsed);
            break;
        case InputField::WaterTemperature:
            state.waterTemperature = StoreDouble(parsed);
            break;
        case InputField::IndicatorFlow:
            state.indicatorFlow = StoreDouble(parsed);
            break;
        case InputField::MeasuredFrequency:
            state.measuredFrequency = StoreDouble(parsed);
            break;
        case InputField::MeasuredCurrent:
            state.measuredCurrent = StoreDouble(parsed);
            break;
        case InputField::VolumeStart:
            state.volumeStart = StoreDouble(parsed);
            break;
        case InputField::VolumeEnd:
            state.volumeEnd = StoreDouble(parsed);
            break;
        case InputField::MeasureDuration:
            state.measureDuration = StoreDouble(parsed);
            break;
    }
}

void Verification::LeaveField(InputField field, std::string_view text) {
    StoreInput(field, ParseNumber(text, format_));
}

void Verification::SelectOutput(OutputSelector selector) {
    switch (selector) {
        case OutputSelector::Current4To20:
            state.currentMin = 4;
            state.currentMax = 20;
            break;
        case OutputSelector::Current0To20:
            state.currentMin = 0;
            state.currentMax = 20;
            break;
        case OutputSelector::Current0To5:
            state.currentMin = 0;
            state.currentMax = 5;
            break;
        case OutputSelector::CurrentNone:
            state.currentMin = 0;
            state.currentMax = 0;
            break;
        case OutputSelector::FrequencyDivisor1:
            state.frequencyDivisor = 1;
            break;
        case OutputSelector::FrequencyDivisor256:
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
    SetText(ResultField::CalculatedTransitTime, FormatFixed(s.calculatedTransitTime, 4, format_));
    SetText(ResultField::TransitTimeError, FormatFixed(s.transitTimeError, 2, format_));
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
    SetText(ResultField::CalculatedFlow, FormatFixed(s.calculatedFlow, 4, format_));
    SetText(ResultField::CalculatedFrequency, FormatFixed(s.calculatedFrequency, 4, format_));
    SetText(ResultField::CalculatedCurrent, FormatFixed(s.calculatedCurrent, 4, format_));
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
    SetText(ResultField::CalculatedVolume, FormatFixed(s.calculatedVolume, 4, format_));
    SetText(ResultField::VolumeError, FormatFixed(s.volumeError, 2, format_));
    SetText(ResultField::FlowError, FormatFixed(s.flowError, 2, format_));
    SetText(ResultField::FrequencyError, FormatFixed(s.frequencyError, 2, format_));
    SetText(ResultField::CurrentError, FormatFixed(s.currentError, 2, format_));
}

void Verification::ComputeBase() {
    if (state.soundSpeed != 0) {
        state.calculatedBase =
            StoreDouble((static_cast<ld>(state.measuredTransitTime) * state.soundSpeed) / 1000);
    }
    SetText(ResultField::CalculatedBase, FormatFixed(state.calculatedBase, 4, format_));
}

// --- Report -----------------------------------------------------------------

namespace {

// Reads "<digits>" up to `stop`; false when there are none or too many.
bool ReadNumber(std::string_view& text, char stop, int& out) {
    const std::size_t end = text.find(stop);
    if (end == 0 || end == std::string_view::npos || end > 4) return false;
    if (text[0] < '0' || text[0] > '9') return false;
    int value = 0;
    const auto res = std::from_chars(text.data(), text.data() + end, value);
    if (res.ptr != text.data() + end) return false;
    out = value;
    text.remove_prefix(end + 1);
    return true;
}
}  // namespace

std::optional<Date> HeaderDate(std::string_view line) {
    if (!line.starts_with(kReportDatePrefix) || !line.ends_with(kReportDateSuffix)) return {};
    std::string_view rest = line.substr(kReportDatePrefix.size(),
                                        line.size() - kReportDatePrefix.size() - kReportDateSuffix.size());
    std::string text(rest);
    text += '.';
    std::string_view view(text);
    Date date;
    if (!ReadNumber(view, '.', date.day) || !ReadNumber(view, '.', date.month) ||
        !ReadNumber(view, '.', date.year) || !view.empty())
        return {};
    if (date.day < 1 || date.day > 31 || date.month < 1 || date.month > 12) return {};
    return date;
}

void Verification::AdoptReport(const std::vector<std::string>& lines, const Date& fallback) {
    reportDate_ = fallback;
    if (lines.size() >= 3) reportDate_ = HeaderDate(lines[2]).value_or(fallback);
    for (const std::string& line : lines) report.AppendReportLine(line);
    report.Commit();
}

void Verification::AppendReportHeader(const Date& date) {
    reportDate_ = date;
    report.AppendReportLine(kReportTitle);
    report.AppendReportLine(kReportSubtitle);
    report.AppendReportLine(std::string(kReportDatePrefix) + FormatInteger(date.day) + "." +
                            FormatInteger(date.month) + "." + FormatInteger(date.year) +
                            std::string(kReportDateSuffix));
    report.Commit();
}

void Verification::AppendReportBlock(std::string_view deviceNumber) {
    report.AppendReportLine(kBlockFirstLine);
    report.AppendReportLine(Concat(kBlockNumberPrefix, deviceNumber));
    report.AppendReportLine(Concat("времени распр. УЗИ = ", Text(ResultField::TransitTimeError), "%"));
    report.AppendReportLine(Concat("расхода по индикатору = ", Text(ResultField::FlowError), "%"));
    report.AppendReportLine(Concat("расхода по част.вых. = ", Text(ResultField::FrequencyError), "%"));
    report.AppendReportLine(Concat("расхода по ток.вых. = ", Text(ResultField::CurrentError), "%"));
    report.AppendReportLine(Concat("объема = ", Text(ResultField::VolumeError), "%"));
    report.AppendReportLine(DecideVerdict() == Verdict::Fit ? kVerdictFit : kVerdictNotFit);
}

bool PassesVerdictTest(VerdictTest test, double error) {
    switch (test) {
        case VerdictTest::TransitTime:
        case VerdictTest::IndicatorFlow:
        case VerdictTest::FrequencyOutput:
            return error <= kTimeFlowFrequencyLimit;
        case VerdictTest::CurrentOutput:
            return error <= kCurrentLimit;
        case VerdictTest::Volume:
            break;
    }
    return error <= kVolumeLimit;
}

Verdict Verification::DecideVerdict() const {
    const VerificationState& s = state;
    const bool fit = PassesVerdictTest(VerdictTest::TransitTime, s.transitTimeError) &&
                     PassesVerdictTest(VerdictTest::IndicatorFlow, s.flowError) &&
                     PassesVerdictTest(VerdictTest::FrequencyOutput, s.frequencyError) &&
                     PassesVerdictTest(VerdictTest::CurrentOutput, s.currentError) &&
                     PassesVerdictTest(VerdictTest::Volume, s.volumeError);
    return fit ? Verdict::Fit : Verdict::NotFit;
}

void Verification::ResetForNextDevice() {
    // A fresh record clears every field that is not named here, so a field
    // added later starts each block cleared.
    VerificationState next;
    next.frequencyDivisor = state.frequencyDivisor;
    next.currentMin = state.currentMin;
    next.currentMax = state.currentMax;
    next.flowFactor = state.flowFactor;
    next.coefficients = state.coefficients;
    next.cableLength = state.cableLength;
    next.soundSpeed = state.soundSpeed;
    state = next;
}

bool Verification::HasReference() const {
    const VerificationState& s = state;
    return s.calculatedTransitTime != 0 && s.calculatedFlow != 0 && s.calculatedVolume != 0;
}

void Verification::CheckBlockComplete() const {
    if (HasReference()) return;
    const VerificationState& s = state;
    std::string missing;
    auto name = [&missing](bool absent, std::string_view reading) {
        if (!absent) return;
        if (!missing.empty()) missing += ", ";
        missing += reading;
    };
    name(s.sensorBase == 0, "База датчиков");
    name(s.measuredTransitTime == 0, "Тср (T3)");
    name(s.measureDuration == 0, "Время");
    if (missing.empty())
        throw EIncompleteBlock("Блок не добавлен в отчет. Эталонные значения равны 0.");
    throw EIncompleteBlock("Блок не добавлен в отчет. Не введены: " + missing + ".");
}

void Verification::TakeReportBlock(std::string_view deviceNumber) {
    Recalculate();
    CheckBlockComplete();
    AppendReportBlock(deviceNumber);
    report.Commit();
    ResetForNextDevice();
}

BlockPreview Verification::Preview() const {
    if (!HasReference()) return BlockPreview::NoReadings;
    return DecideVerdict() == Verdict::Fit ? BlockPreview::Fit : BlockPreview::NotFit;
}

std::string_view PreviewText(BlockPreview preview) {
    switch (preview) {
        case BlockPreview::Fit:
            return kPreviewFit;
        case BlockPreview::NotFit:
            return kPreviewNotFit;
        case BlockPreview::NoReadings:
            break;
    }
    return kPreviewNoReadings;
}

// --- Sound-speed tools ------------------------------------------------------

std::vector<std::string> Verification::WriteSoundSpeedTable() {
    std::vector<std::string> lines;
    lines.reserve(91);
    for (int n = 10; n <= 100; ++n) {
        const double t = n;
        state.coefficients = SetFor(t);
        const double speed = static_cast<double>(EvaluateCubic(state.coefficients, t));
        lines.push_back(FormatInteger(n) + "=" + FormatGeneral(speed, format_));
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
    result.lines = {"a=" + FormatGeneral(k.coeffA, format_), "b=" + FormatGeneral(k.coeffB, format_),
                    "c=" + FormatGeneral(k.coeffC, format_), "d=" + FormatGeneral(k.coeffD, format_)};
    return result;
}

}  // namespace poverka

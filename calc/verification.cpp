/*
 * Turns the readings of a flow meter check into reference values, percentage errors and a verdict,
 * and writes each finished device as a block of the report. Typed text is parsed and stored in one
 * record, the calculation pass reads that record and writes its results back into it, and the
 * verdict and the report lines are drawn from those results. A speed of sound must be in the
 * record before a pass can compute a transit time, because the pass uses the speed first and
 * renews it afterwards. Taking a block runs checks, pass, writing and reset in a fixed order, and
 * the preview runs the same checks and pass on a copy. A separate bit mask remembers which inputs
 * were typed since the last block, so that start values and leftovers do not count as readings.
 */
#include "verification.h"

#include "report_grammar.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace poverka {

namespace {

using ld = long double;

// Constants given as bit patterns are exactly these doubles; no decimal conversion can move their
// last bit.
constexpr double FromBits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// pi rounded to a 64-bit significand: C90FDAA22168C235 scaled by 2.
constexpr ld kPi = 0xC.90FDAA22168C235p-2L;
// The verdict limits, rounded to a 64-bit significand (not to double).
constexpr ld kTimeFlowFrequencyLimit = 0.4L;
// Where long double is wider than double, this matters at the edge: the double nearest 0.8 lies
// slightly above 0.8L, so an error stored as that double fails. The same holds for 0.4.
constexpr ld kCurrentLimit = 0.8L;
// 0.5 is exact in binary, so double loses nothing here and an error of exactly 0.5 passes.
constexpr double kVolumeLimit = 0.5;

constexpr double kHighSetFrom = 55.0;

// Reference points of the high-temperature fit.
constexpr double kFitT[4] = {60.0, 70.0, 80.1, 90.0};
// kFitC[i] is the speed the cubic must give at kFitT[i]. Four points for four coefficients: a
// settled fit has no freedom left.
constexpr double kFitC[4] = {1551.0, 1554.8, 1554.5, 1550.5};

// The boundary belongs to the high set: 55.0 uses it, 54.9 uses the low one.
const SoundSpeedCoefficients& SetFor(double temperature) {
    return temperature >= kHighSetFrom ? highTemperatureSet : lowTemperatureSet;
}

// The cubic in the order of operations that fixes its last bits: not Horner.
ld EvaluateCubic(const SoundSpeedCoefficients& k, double t) {
    // The cast makes the product long double; without it coeffB * t could be rounded to double
    // before the sum. The casts on C and D do the same.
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
    // Point i is solved for the i-th coefficient while the other three are held. Each line uses
    // the coefficients already renewed in this sweep, rounded to double, so reordering the four
    // assignments changes the path and the last bits of the result.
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
    // Bits are compared instead of values because == takes 0.0 and -0.0 as equal and a NaN as
    // different from itself, which would never count as settled.
    return std::bit_cast<std::uint64_t>(before.coeffA) != std::bit_cast<std::uint64_t>(k.coeffA) ||
           std::bit_cast<std::uint64_t>(before.coeffB) != std::bit_cast<std::uint64_t>(k.coeffB) ||
           std::bit_cast<std::uint64_t>(before.coeffC) != std::bit_cast<std::uint64_t>(k.coeffC) ||
           std::bit_cast<std::uint64_t>(before.coeffD) != std::bit_cast<std::uint64_t>(k.coeffD);
}

// The chosen set is stored along with the speed, so the record shows which coefficients produced
// it.
void SoundSpeedStep(VerificationState& s) {
    const double t = s.waterTemperature;
    s.coefficients = SetFor(t);
    s.soundSpeed = StoreDouble(EvaluateCubic(s.coefficients, t));
}

// The recalculation pass on a record; `text(field, value, decimals)` is told
// each result as the pass reaches it, so a failing step leaves the texts of
// the steps before it written.
template <class TextSink>
void RunPass(VerificationState& s, TextSink&& text) {
    // 1-3: transit time, with the speed of the previous pass.
    if (s.soundSpeed != 0) {
        // Metres divided by metres per second, times 1e6, gives microseconds: a base of 0.15 at
        // 1500 gives 100. With a speed of 0 the step is skipped and the earlier value stays.
        s.calculatedTransitTime = StoreDouble((1e6L * s.sensorBase) / s.soundSpeed);
    }
    // A zero reference would be a division by zero. The error then keeps its earlier value, and
    // the same guard stands before each error below.
    if (s.calculatedTransitTime != 0) {
        s.transitTimeError =
            StoreDouble(((static_cast<ld>(s.measuredTransitTime) - s.calculatedTransitTime) * 100) /
                        s.calculatedTransitTime);
    }
    // Taken outside the guard, which is harmless for a kept value since it is already absolute.
    // The verdict tests compare with upper limits only, so a negative error must not reach them.
    s.transitTimeError = std::fabs(s.transitTimeError);
    // 4
    text(ResultField::CalculatedTransitTime, s.calculatedTransitTime, 4);
    text(ResultField::TransitTimeError, s.transitTimeError, 2);
    // 5
    SoundSpeedStep(s);
    // 6-8: reference flow, frequency and current.
    if (s.measuredTransitTime != 0) {
        // Flow grows with the square of the base and falls with the square of the time. With a
        // factor of 0.05, a base of 0.2 and a time of 100: 3534291.7 * 0.04 / 10000 = 14.137. The
        // product starts with kPi, so the whole chain is long double.
        const ld numerator = ((((kPi * s.flowFactor) * 450) * 50000) * s.sensorBase) * s.sensorBase;
        const ld divisor = static_cast<ld>(s.measuredTransitTime) * s.measuredTransitTime;
        s.calculatedFlow = StoreDouble(numerator / divisor);
    }
    // A flow of 14.137 gives 1413.7 with divisor 1 and about 5.522 with divisor 256.
    if (s.frequencyDivisor != 0) {
        s.calculatedFrequency =
            StoreDouble((static_cast<ld>(s.calculatedFlow) * 100) / s.frequencyDivisor);
    }
    // Maps a flow of 0 to 10 linearly onto the output range: at 4 to 20 a flow of 5 gives 12. With
    // no current output both ends are 0, so the result is 0 and the current error below is not
    // computed.
    s.calculatedCurrent = StoreDouble(
        (((static_cast<ld>(s.currentMax) - s.currentMin) * s.calculatedFlow) / 10) + s.currentMin);
    // 9
    text(ResultField::CalculatedFlow, s.calculatedFlow, 4);
    text(ResultField::CalculatedFrequency, s.calculatedFrequency, 4);
    text(ResultField::CalculatedCurrent, s.calculatedCurrent, 4);
    // 10-13: errors of the readings.
    if (s.calculatedFlow != 0) {
        // Signed percentage of the reference: an indicator of 10.03 against 10 gives 0.3, and 9.97
        // gives -0.3 until the fabs below.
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
    // The reference is flow per hour times seconds: 10 for 360 s gives 1. A meter going from 5 to
    // 5.996 counted 0.996, which is an error of -0.4. A duration of 0 makes the reference 0 and
    // skips this step.
    if (s.calculatedVolume != 0) {
        s.volumeError = StoreDouble(
            (((static_cast<ld>(s.volumeEnd) - s.volumeStart) - s.calculatedVolume) * 100) /
            s.calculatedVolume);
    }
    s.volumeError = std::fabs(s.volumeError);
    // 17
    text(ResultField::CalculatedVolume, s.calculatedVolume, 4);
    text(ResultField::VolumeError, s.volumeError, 2);
    text(ResultField::FlowError, s.flowError, 2);
    text(ResultField::FrequencyError, s.frequencyError, 2);
    text(ResultField::CurrentError, s.currentError, 2);
}


// The member each input stores into, in kInputFields order.
constexpr double VerificationState::* kInputMembers[] = {
    &VerificationState::sensorBase,        &VerificationState::cableLength,
    &VerificationState::measuredTransitTime, &VerificationState::waterTemperature,
    &VerificationState::indicatorFlow,     &VerificationState::measuredFrequency,
    &VerificationState::measuredCurrent,   &VerificationState::volumeStart,
    &VerificationState::volumeEnd,         &VerificationState::measureDuration,
};
// This catches a missing entry but not a wrong order. The order matters, because positions in
// kInputFields, in this table and in a request's texts are used interchangeably with Index(field).
static_assert(std::size(kInputMembers) == kInputFields.size());

constexpr std::size_t Index(InputField field) { return static_cast<std::size_t>(field); }

// The double an input's parsed number is stored as (the base is typed in mm,
// kept in m); EOverflow or EInvalidOp when it cannot be stored.
double StoredValue(InputField field, long double parsed) {
    // A base typed as 200 is stored as 0.2. The division is done in long double, so the value is
    // rounded to double only once, at the end.
    return StoreDouble(field == InputField::SensorBase ? parsed / 1000 : parsed);
}

// StoredValue throws before the assignment takes place, so a number that cannot be stored leaves
// the old one in the record.
void StoreInto(VerificationState& s, InputField field, long double parsed) {
    s.*kInputMembers[Index(field)] = StoredValue(field, parsed);
}

// The text reads as exactly the number stored for the field.
bool ShowsStoredNumber(const VerificationState& s, InputField field, std::string_view text,
                       const NumberFormat& format) {
    // The text goes through the same conversion as storing did, so equality is exact even for the
    // base, where "200" must match 0.2. Text that does not parse counts as not shown.
    try {
        return StoredValue(field, ParseNumber(text, format)) == s.*kInputMembers[Index(field)];
    } catch (const EPoverkaError&) {
        return false;
    }
}

// Frequency and current are left out on purpose of the test: a device without a current output has
// a reference current of 0 and is still complete.
bool HasReferenceIn(const VerificationState& s) {
    return s.calculatedTransitTime != 0 && s.calculatedFlow != 0 && s.calculatedVolume != 0;
}

// Names joined by ", ".
void AddName(std::string& list, std::string_view name) {
    if (!list.empty()) list += ", ";
    list += name;
}

// An error the pass never computed is still 0 in a cleared record and passes its test. That is how
// a device without a current output can be fit.
Verdict VerdictOf(const VerificationState& s) {
    const bool fit = PassesVerdictTest(VerdictTest::TransitTime, s.transitTimeError) &&
                     PassesVerdictTest(VerdictTest::IndicatorFlow, s.flowError) &&
                     PassesVerdictTest(VerdictTest::FrequencyOutput, s.frequencyError) &&
                     PassesVerdictTest(VerdictTest::CurrentOutput, s.currentError) &&
                     PassesVerdictTest(VerdictTest::Volume, s.volumeError);
    return fit ? Verdict::Fit : Verdict::NotFit;
}

}  // namespace

// Serves below 55 degrees and is also the starting point of FitHighTemperatureSet, so changing it
// changes the path of the fit too.
const SoundSpeedCoefficients lowTemperatureSet = {
    FromBits(0x4095EBB89374BC6A), FromBits(0x4013BDA202AD11C6), FromBits(0xBFAAA4B9884C6A11),
    FromBits(0x3F2812D4A7450C3E)};
const SoundSpeedCoefficients highTemperatureSet = {
    FromBits(0x40963F9D8C532B3B), FromBits(0x400EBB66B43FBA40), FromBits(0xBFA0694AA9AC0B29),
    FromBits(0x3F0D1F2BE232DDF5)};

// --- ReportText -------------------------------------------------------------

void ReportText::AppendReportLine(std::string_view line) {
    const std::size_t needed = line.size() + 2;  // the line and its CR LF
    // Written as a subtraction so that size_ + needed cannot overflow; the first test keeps
    // capacity_ - needed from wrapping. With capacity 10 and 5 used, a line of 3 bytes needs 5 and
    // fits, one of 4 is refused. The throw comes before any change.
    if (needed > capacity_ || size_ > capacity_ - needed) throw ELineInsertionError();
    lines_.emplace_back(line);
    size_ += needed;
    // Listeners are called once the line is stored and counted, so they see a report that already
    // holds it.
    for (const auto& listener : listeners_) listener(lines_.back());
}

// Marks the end of a group of lines that belong together. Code that appends several lines calls
// this once after the last, so commit listeners are not told of a half-written block.
void ReportText::Commit() {
    for (const auto& listener : commitListeners_) listener();
}

// Lines end in one LF here while size_ counts two bytes for the ending, so the reservation is
// always large enough.
std::string ReportText::Text() const {
    std::string text;
    text.reserve(size_);
    for (const auto& line : lines_) text.append(line).append("\n");
    return text;
}

// --- Verification -----------------------------------------------------------

Verification::Verification() { texts_.fill("0"); }

// An unchanged text returns early, so the listener hears only real changes and not every pass.
void Verification::SetText(ResultField field, std::string text) {
    std::string& slot = texts_[static_cast<std::size_t>(field)];
    if (slot == text) return;
    slot = std::move(text);
    if (textListener_) textListener_(field, slot);
}

// Clears the record and the typed marks, but not the result texts, the report or the last taken
// number. After a block was taken, something must therefore be typed before the next can be.
void Verification::StartVerification() {
    state = VerificationState{};
    typed_ = 0;
    state.flowFactor = FromBits(0x3FA999999999999A);
    state.waterTemperature = 20.0;
    state.frequencyDivisor = 1.0;
}

void Verification::StoreInput(InputField field, long double parsed) {
    StoreInto(state, field, parsed);
}

// Stores without marking the field as typed; EnterField does both. If parsing throws, the record
// keeps the old number and CheckRequestOn later finds that the shown text does not match it.
void Verification::LeaveField(InputField field, std::string_view text) {
    StoreInput(field, ParseNumber(text, format_));
}

// Each case sets only the current range or only the divisor, so the two choices are independent of
// each other.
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
        // Both ends at 0 is the mark for "no current output"; CheckRequestOn reads it to stop
        // asking for a measured current.
        case OutputSelector::CurrentNone:
            state.currentMin = 0;
            state.currentMax = 0;
            // A block without a current output is never judged on an error
            // computed under a range selected before.
            state.currentError = 0;
            break;
        case OutputSelector::FrequencyDivisor1:
            state.frequencyDivisor = 1;
            break;
        case OutputSelector::FrequencyDivisor256:
            state.frequencyDivisor = 256;
            break;
    }
}

// Gives the record a speed without a full pass, so that the next pass can compute the transit time
// in its first step.
void Verification::ComputeSoundSpeed() { SoundSpeedStep(state); }

// Works on the live record: if a step throws, the fields computed before it keep their new values.
void Verification::Recalculate() {
    RunPass(state, [this](ResultField field, double value, int decimals) {
        SetText(field, FormatFixed(value, decimals, format_));
    });
}

void Verification::ComputeBase() {
    if (state.soundSpeed != 0) {
        // Microseconds times metres per second, divided by 1000, gives millimetres, the unit in
        // which the base is typed: 100 at 1500 gives 150. With no speed the earlier result is
        // shown again.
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
    // from_chars accepts a leading minus, so the first character is checked here.
    if (text[0] < '0' || text[0] > '9') return false;
    int value = 0;
    const auto res = std::from_chars(text.data(), text.data() + end, value);
    // Stopping early means a foreign character, as in "1a". `text` and `out` change only after
    // this test, so a failed read leaves both as they were.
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
    // The added dot lets the year be read like the day and the month: "16.12.2026." yields 16, 12
    // and 2026 and leaves nothing, while a fourth part would leave a rest and be refused.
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
    // The dates of the first and the last heading.
    std::optional<Date> first;
    std::optional<Date> last;
    // Written as i + 2 < size because size - 2 would wrap for a report of fewer than two lines.
    for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
        if (lines[i] != kReportTitle || lines[i + 1] != kReportSubtitle) continue;
        const std::optional<Date> date = HeaderDate(lines[i + 2]);
        // `first` skips headings whose date cannot be read, while `last` follows the final heading
        // even then and so gives way to the fallback.
        if (!first) first = date;
        last = date;
    }
    firstReportDate_ = first.value_or(fallback);
    reportDate_ = last.value_or(fallback);
    for (const std::string& line : lines) {
        // Throws when the lines exceed the capacity. ReadReport counts bytes the same way, so
        // lines it read under this report's capacity fit into an empty report.
        report.AppendReportLine(line);
        if (line.starts_with(kBlockNumberPrefix))
            blockNumbers_.insert(line.substr(kBlockNumberPrefix.size()));
    }
    report.Commit();
}

void Verification::AppendHeadingLines(const Date& date) {
    for (const std::string& line : HeadingLines(date)) report.AppendReportLine(line);
    // The count equals one heading's lines only if the report was empty before, so later headings
    // leave the first date alone.
    if (report.Lines().size() == kReportHeaderLines) firstReportDate_ = date;
    reportDate_ = date;
}

void Verification::AppendReportHeader(const Date& date) {
    AppendHeadingLines(date);
    report.Commit();
}

// Needs a finished pass: the error texts come from the last Recalculate and the verdict from the
// unrounded errors in the record. An error of 0.404 is printed with two decimals as 0.40 and is
// still over the limit of 0.4.
void Verification::AppendReportBlock(std::string_view deviceNumber) {
    const std::array<std::string, 5> errors = {
        Text(ResultField::TransitTimeError), Text(ResultField::FlowError),
        Text(ResultField::FrequencyError), Text(ResultField::CurrentError),
        Text(ResultField::VolumeError)};
    for (const std::string& line : BlockLines(deviceNumber, errors, DecideVerdict()))
        report.AppendReportLine(line);
    blockNumbers_.insert(std::string(deviceNumber));
}

// The limits are inclusive, and a NaN error fails since its comparison is false.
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

int VerdictLimitHundredths(VerdictTest test) {
    const ld limit = test == VerdictTest::CurrentOutput ? kCurrentLimit
                     : test == VerdictTest::Volume      ? ld{kVolumeLimit}
                                                        : kTimeFlowFrequencyLimit;
    // Adding 0.5 rounds to the nearest integer, so a product slightly below 40 does not become 39.
    // The results are 40, 80 and 50.
    return static_cast<int>(limit * 100 + 0.5L);
}

// Judges a printed error, which has lost its further digits. The answer is empty both for text
// that is no plain number and for a value too close to the limit to decide.
std::optional<bool> PassesVerdictTestAsShown(VerdictTest test, std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    // The errors are absolute values: a sign or an exponent is not a report's.
    std::int64_t digits = 0;
    int decimals = -1;  // digits after the separator; -1: none yet
    int count = 0;
    for (const char c : text) {
        if (c == ',' || c == '.') {
            // Refuses a second separator and one with no digit before it, such as ",5".
            if (decimals >= 0 || count == 0) return std::nullopt;
            decimals = 0;
            continue;
        }
        // Fifteen digits keep the arithmetic below in range: the largest scale is 1000, so the
        // product stays under 1e18 and fits 64 bits.
        if (c < '0' || c > '9' || ++count > 15) return std::nullopt;
        digits = digits * 10 + (c - '0');
        if (decimals >= 0) ++decimals;
    }
    // decimals is 0 here only when a separator ended the number, as in "1,"; a number without one
    // still has -1.
    if (count == 0 || decimals == 0) return std::nullopt;
    if (decimals < 0) decimals = 0;
    // In units of a tenth of the shown value's last place (at least 0.001):
    // the value shown stands for any within half a unit of its last place.
    const int places = std::max(decimals, 2);
    std::int64_t scale = 10;
    for (int i = decimals; i < places; ++i) scale *= 10;
    const std::int64_t shown = digits * scale;
    const std::int64_t half = scale / 2;
    std::int64_t limit = std::int64_t{VerdictLimitHundredths(test)} * 10;
    for (int i = 2; i < places; ++i) limit *= 10;
    // For a limit of 0.4, "0,39" is 390 with half 5 against 400, so even 395 passes. "0,41" fails
    // because 405 is over. "0,40" may stand for 395 to 405 and stays undecided, as does "0,4" with
    // half 50.
    if (shown + half <= limit) return true;
    if (shown - half > limit) return false;
    return std::nullopt;
}

Verdict Verification::DecideVerdict() const { return VerdictOf(state); }

void Verification::ResetForNextDevice() {
    // A fresh record clears every field that is not named here, so a field
    // added later starts each block cleared.
    VerificationState next;
    // What is carried over belongs to the setup and not to one device. The typed readings and the
    // errors go back to the record's defaults.
    next.frequencyDivisor = state.frequencyDivisor;
    next.currentMin = state.currentMin;
    next.currentMax = state.currentMax;
    next.flowFactor = state.flowFactor;
    next.coefficients = state.coefficients;
    next.cableLength = state.cableLength;
    // The next pass divides by this speed before it computes a new one; cleared, that pass would
    // skip the transit time.
    next.soundSpeed = state.soundSpeed;
    state = next;
}

void Verification::NoteTyped(InputField field) { typed_ |= 1u << Index(field); }

void Verification::NoteDeviceNumberTyped() { typed_ |= kDeviceNumberBit; }

void Verification::EnterField(InputField field, std::string_view text) {
    // Marked before parsing, so a text that fails to parse still counts as typed. It cannot slip
    // into a block, because it does not match the stored number.
    NoteTyped(field);
    LeaveField(field, text);
}

// Without a taken block this is false, so an untouched first device is refused for its missing
// inputs and not as already added.
bool Verification::NothingTypedSinceLastBlock() const {
    return typed_ == 0 && lastTakenNumber_.has_value();
}

// Only answers the question. TakeReportBlock does not ask it, so a repeated number is written
// unless the caller checks first.
bool Verification::HasBlockNumber(std::string_view deviceNumber) const {
    return blockNumbers_.contains(std::string(deviceNumber));
}

// Refuses in a fixed order: nothing typed since the last block, then shown texts that differ from
// the record, then inputs not entered. It changes nothing. `left` names a field whose text is not
// compared, because Preview has handled it already.
void Verification::CheckRequestOn(const VerificationState& s, const BlockRequest& shown,
                                  std::optional<InputField> left) const {
    if (NothingTypedSinceLastBlock())
        throw EBlockAlreadyTaken("Блок № " + *lastTakenNumber_ + " уже добавлен в отчет.");

    std::string unreadable;
    int first = -1;
    for (std::size_t i = 0; i < kInputFields.size(); ++i) {
        const std::optional<std::string>& text = shown.texts[i];
        if (!text || kInputFields[i] == left || ShowsStoredNumber(s, kInputFields[i], *text, format_))
            continue;
        if (first < 0) first = static_cast<int>(i);
        AddName(unreadable, InputName(kInputFields[i]));
    }
    // The index of the first bad field goes with the exception, while the message names all of
    // them.
    if (first >= 0)
        throw EFieldNotStored("Блок не добавлен в отчет. Неверное значение: " + unreadable + ".",
                              first);

    std::string missing;
    std::string shownOnly;
    // A number left from the previous block does not count: it must be typed again and hold more
    // than blanks.
    if ((typed_ & kDeviceNumberBit) == 0 || TrimBlanks(shown.deviceNumber).empty())
        AddName(missing, kDeviceNumberName);
    for (const InputField field : kInputFields) {
        if (field == InputField::CableLength) continue;  // kept from block to block
        // The current is read only from a device with a current output.
        if (field == InputField::MeasuredCurrent && s.currentMin == 0 && s.currentMax == 0)
            continue;
        bool entered = (typed_ & (1u << Index(field))) != 0;
        // No reference can be computed without these: 0 is not a reading.
        if (field == InputField::SensorBase || field == InputField::MeasuredTransitTime ||
            field == InputField::MeasureDuration)
            entered = entered && s.*kInputMembers[Index(field)] != 0;
        // The water temperature of 20 set by StartVerification, if never typed, is named here and
        // again in shownOnly.
        if (!entered) AddName(missing, InputName(field));
        // A start value shown but never typed reads as entered to the eye.
        if (!entered && s.*kInputMembers[Index(field)] != 0) AddName(shownOnly, InputName(field));
    }
    // Enough as a test, since a name enters shownOnly only when it also entered missing.
    if (missing.empty()) return;
    std::string refusal = "Блок не добавлен в отчет. Не введены: " + missing + ".";
    if (!shownOnly.empty())
        refusal += " Показанное значение нужно набрать, даже если оно верно: " + shownOnly + ".";
    throw EIncompleteBlock(refusal);
}

void Verification::CheckBlockRequest(const BlockRequest& shown) const {
    CheckRequestOn(state, shown);
}

// Meaningful only after a pass, since it looks at computed references. CheckRequestOn looks at
// what was entered, this at what came out of it.
void Verification::CheckBlockComplete() const {
    if (HasReferenceIn(state)) return;
    const VerificationState& s = state;
    std::string missing;
    if (s.sensorBase == 0) AddName(missing, InputName(InputField::SensorBase));
    if (s.measuredTransitTime == 0) AddName(missing, InputName(InputField::MeasuredTransitTime));
    if (s.measureDuration == 0) AddName(missing, InputName(InputField::MeasureDuration));
    // The inputs are there and a reference is still 0, for example because the pass had no sound
    // speed.
    if (missing.empty())
        throw EIncompleteBlock("Блок не добавлен в отчет. Эталонные значения равны 0.");
    throw EIncompleteBlock("Блок не добавлен в отчет. Не введены: " + missing + ".");
}

BlockOutcome Verification::TakeReportBlock(const BlockRequest& shown, std::optional<Date> day) {
    // Checked before the pass, so a refused request leaves the results and their texts as they
    // were.
    CheckBlockRequest(shown);
    Recalculate();
    CheckBlockComplete();
    // The verdict is taken now because ResetForNextDevice clears the errors it rests on.
    BlockOutcome taken{shown.deviceNumber, DecideVerdict()};
    // A new day gets its own heading, uncommitted, so that heading and block reach the commit
    // listeners as one group.
    if (day && !(*day == reportDate_)) AppendHeadingLines(*day);
    AppendReportBlock(shown.deviceNumber);
    report.Commit();
    // Reached only when every line was appended. If the report is full, the exception leaves the
    // readings and typed marks in place.
    ResetForNextDevice();
    typed_ = 0;
    lastTakenNumber_ = shown.deviceNumber;
    return taken;
}

BlockPreview Verification::Preview(const BlockRequest& shown,
                                   std::optional<InputField> editing) const {
    // The click's own steps on a copy of the record: leaving the edited
    // field, the checks and the pass.
    VerificationState s = state;
    try {
        // The edited text is stored in the copy only, as leaving the field would do on a click. If
        // it does not parse, the preview reports no readings.
        if (editing) {
            if (const std::optional<std::string>& text = shown.texts[Index(*editing)])
                StoreInto(s, *editing, ParseNumber(*text, format_));
        }
        CheckRequestOn(s, shown, editing);
        // The empty sink keeps the pass from touching the shown texts or their listener.
        RunPass(s, [](ResultField, double, int) {});
    } catch (const EPoverkaError&) {
        return BlockPreview::NoReadings;
    }
    if (!HasReferenceIn(s)) return BlockPreview::NoReadings;
    return VerdictOf(s) == Verdict::Fit ? BlockPreview::Fit : BlockPreview::NotFit;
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

// There is no default label, so a compiler can warn when a new field has no name; the last case
// leaves through the return below the switch.
std::string_view InputName(InputField field) {
    switch (field) {
        case InputField::SensorBase:
            return "База датчиков";
        case InputField::CableLength:
            return "Длина кабеля";
        case InputField::MeasuredTransitTime:
            return "Тср (T3)";
        case InputField::WaterTemperature:
            return "Температура воды";
        case InputField::IndicatorFlow:
            return "Индикатор";
        case InputField::MeasuredFrequency:
            return "Частота";
        case InputField::MeasuredCurrent:
            return "Ток";
        case InputField::VolumeStart:
            return "Начальный объем";
        case InputField::VolumeEnd:
            return "Конечный объем";
        case InputField::MeasureDuration:
            break;
    }
    return "Время";
}

// --- Sound-speed tools ------------------------------------------------------

std::vector<std::string> Verification::WriteSoundSpeedTable() {
    std::vector<std::string> lines;
    lines.reserve(91);
    for (int n = 10; n <= 100; ++n) {
        const double t = n;
        // Writes into the record, which holds the set for 100 degrees afterwards. The stored speed
        // is not touched, and the next sound-speed step chooses the set anew.
        state.coefficients = SetFor(t);
        const double speed = static_cast<double>(EvaluateCubic(state.coefficients, t));
        lines.push_back(FormatInteger(n) + "=" + FormatGeneral(speed, format_));
    }
    return lines;
}

FitResult Verification::FitHighTemperatureSet(FitSweeps sweeps) {
    FitResult result;
    // The fit runs in the record itself, so its result stays there as the current coefficients
    // until a sound-speed step replaces them.
    SoundSpeedCoefficients& k = state.coefficients;
    k = lowTemperatureSet;
    for (std::uint64_t sweep = 1; sweep <= kFitSweeps; ++sweep) {
        // Counts the sweep that changes nothing as well: if the fifth is the first without a
        // change, UntilSettled gives sweepsRun 5 and lastChangingSweep 4.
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

/*
 * Turns a taken block into one checksummed line of tab-separated text and back, and keeps such
 * lines in a file per run. EntryLine and ParseEntryLine agree on the fields by position alone, so
 * a change to one needs the same change in the other. EntryLog::Write creates the file on first
 * use and appends a line, and EntryLog::Sync then syncs the data written. ReadEntries goes from
 * the files of a folder through ParseEntryLine back to blocks, dropping what does not parse.
 */
#include "block_entry.h"

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "journal.h"

namespace poverka::journal {

namespace {

// The layout a line is written in: the state's doubles bit for bit, then
// the texts.
constexpr std::string_view kVersion = "e1";
// EntryLine and ParseEntryLine copy the state with memcpy, which is defined only for a trivially
// copyable type.
static_assert(std::is_trivially_copyable_v<VerificationState>);
static_assert(sizeof(VerificationState) % sizeof(double) == 0);
constexpr std::size_t kStateDoubles = sizeof(VerificationState) / sizeof(double);

// Mixes in each byte by XOR and a multiplication that wraps modulo 2^64. Both constants are part
// of the file format: with others, lines already on disk would fail their check.
std::uint64_t Fnv1a(std::string_view text) {
    std::uint64_t h = 1469598103934665603ull;
    // Unsigned, so that a byte above 0x7F is not sign-extended into the upper bits of h.
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Fills from the last digit back and keeps leading zeros: 255 gives 00000000000000ff. The fixed
// width lets ParseEntryLine cut the state into 16-character pieces.
std::string Hex(std::uint64_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4) out[std::size_t(i)] = kDigits[v & 15];
    return out;
}

// from_chars stops at the first character that is not a hex digit, so the end is checked too;
// sixteen digits cannot overflow 64 bits.
std::optional<std::uint64_t> FromHex(std::string_view text) {
    std::uint64_t v = 0;
    if (text.size() != 16) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Leaves no raw tab or line break in a field, so a raw tab can only be a separator and '\n' can
// only end the line.
void Escaped(std::string& out, std::string_view field) {
    for (char c : field) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
}

// Undoes Escaped while splitting at raw tabs. It starts with one empty field and adds one per tab,
// so empty texts keep their place.
std::optional<std::vector<std::string>> Fields(std::string_view body) {
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\') {
            if (++i == body.size()) return std::nullopt;
            switch (body[i]) {
                case '\\': fields.back() += '\\'; break;
                case 't': fields.back() += '\t'; break;
                case 'n': fields.back() += '\n'; break;
                case 'r': fields.back() += '\r'; break;
                default: return std::nullopt;
            }
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// The whole text must be the number: "12x", an empty text, a leading space or plus, and a value
// too large for T all fail. A failure may still have changed out.
template <class T>
bool Number(const std::string& text, T& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string EntryLine(const TakenBlock& b) {
    std::vector<std::string> f;
    f.reserve(32 + b.lines.size());
    f.push_back(std::string(kVersion));
    f.push_back(b.recordId);
    f.push_back(b.runId);
    f.push_back(b.journalName);
    f.push_back(std::to_string(b.blockIndex));
    f.push_back(std::to_string(b.takenUtcMs));
    f.push_back(std::to_string(b.utcOffsetSeconds));
    f.push_back(std::to_string(b.runBeganUtcMs));
    f.push_back(std::to_string(b.runUtcOffsetSeconds));
    f.push_back(std::to_string(b.reportDate.day) + "." + std::to_string(b.reportDate.month) + "." +
                std::to_string(b.reportDate.year));
    f.push_back(b.deviceNumber);
    std::string state;
    double values[kStateDoubles];
    std::memcpy(values, &b.state, sizeof values);
    // The bits go out as hex, not as a decimal number, so the value comes back exactly, signed
    // zero included: 1.0 becomes 3ff0000000000000.
    for (double v : values) state += Hex(std::bit_cast<std::uint64_t>(v));
    f.push_back(std::move(state));
    for (const std::string& t : b.inputTexts) f.push_back(t);
    for (const std::string& t : b.resultTexts) f.push_back(t);
    f.push_back(std::to_string(int(b.currentRange)));
    f.push_back(std::to_string(int(b.frequencyOutput)));
    f.push_back(std::to_string(int(b.verdict)));
    f.push_back(b.labKnown ? "1" : "0");
    f.push_back(b.labSnapshot);
    f.push_back(b.verifier);
    f.push_back(b.sticker);
    // The report lines vary in number, so they come last, with their count before them.
    f.push_back(std::to_string(b.lines.size()));
    for (const std::string& line : b.lines) f.push_back(line);
    std::string body;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (i > 0) body += '\t';
        Escaped(body, f[i]);
    }
    return body + '\t' + Hex(Fnv1a(body)) + '\n';
}

std::optional<TakenBlock> ParseEntryLine(std::string_view line) {
    const std::size_t tab = line.rfind('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    const std::string_view body = line.substr(0, tab);
    // A malformed sum gives nullopt, which is unequal to any number, so it is refused here as
    // well.
    if (FromHex(line.substr(tab + 1)) != Fnv1a(body)) return std::nullopt;
    const std::optional<std::vector<std::string>> fields = Fields(body);
    if (!fields) return std::nullopt;
    const std::vector<std::string>& f = *fields;
    // Twelve fields from the version to the state, the input and result texts, then eight from the
    // current range to the line count. Checking this first keeps each f[at++] below in bounds.
    constexpr std::size_t kFixed = 12 + kInputFields.size() + kResultFieldCount + 8;
    if (f.size() < kFixed || f[0] != kVersion) return std::nullopt;
    TakenBlock b;
    std::size_t at = 1;
    b.recordId = f[at++];
    b.runId = f[at++];
    b.journalName = f[at++];
    if (!Number(f[at++], b.blockIndex) || !Number(f[at++], b.takenUtcMs) ||
        !Number(f[at++], b.utcOffsetSeconds) || !Number(f[at++], b.runBeganUtcMs) ||
        !Number(f[at++], b.runUtcOffsetSeconds))
        return std::nullopt;
    {
        const std::string& d = f[at++];
        const std::size_t p1 = d.find('.');
        const std::size_t p2 = p1 == std::string::npos ? p1 : d.find('.', p1 + 1);
        if (p2 == std::string::npos || !Number(d.substr(0, p1), b.reportDate.day) ||
            !Number(d.substr(p1 + 1, p2 - p1 - 1), b.reportDate.month) ||
            !Number(d.substr(p2 + 1), b.reportDate.year))
            return std::nullopt;
    }
    b.deviceNumber = f[at++];
    {
        const std::string& state = f[at++];
        if (state.size() != kStateDoubles * 16) return std::nullopt;
        double values[kStateDoubles];
        for (std::size_t i = 0; i < kStateDoubles; ++i) {
            const std::optional<std::uint64_t> bits =
                FromHex(std::string_view(state).substr(i * 16, 16));
            if (!bits) return std::nullopt;
            values[i] = std::bit_cast<double>(*bits);
        }
        std::memcpy(&b.state, values, sizeof values);
    }
    for (std::string& t : b.inputTexts) t = f[at++];
    for (std::string& t : b.resultTexts) t = f[at++];
    int range = 0, output = 0, verdict = 0;
    constexpr int kFirst = int(OutputSelector::Current4To20);
    constexpr int kLast = int(OutputSelector::FrequencyDivisor256);
    // The numbers are checked before the casts, so that the enums take only values from kFirst to
    // kLast, or Fit and NotFit.
    if (!Number(f[at++], range) || !Number(f[at++], output) || !Number(f[at++], verdict) ||
        range < kFirst || range > kLast || output < kFirst || output > kLast ||
        (verdict != int(Verdict::Fit) && verdict != int(Verdict::NotFit)))
        return std::nullopt;
    b.currentRange = OutputSelector(range);
    b.frequencyOutput = OutputSelector(output);
    b.verdict = Verdict(verdict);
    b.labKnown = f[at++] == "1";
    b.labSnapshot = f[at++];
    b.verifier = f[at++];
    b.sticker = f[at++];
    std::size_t lines = 0;
    // The left side of || runs first, so at is already past the count here; a count of 0 needs at
    // to equal f.size().
    if (!Number(f[at++], lines) || f.size() - at != lines) return std::nullopt;
    b.lines.assign(f.begin() + std::ptrdiff_t(at), f.end());
    return b;
}

int EntryLog::Write(const TakenBlock& block) noexcept {
    if (!IsOpen()) return ENOENT;
    try {
        int error = 0;
        if (!file_.IsOpen()) {
            FileHandle file = files::CreateNew(*folder_, name_, error);
            if (!file.IsOpen()) return error != 0 ? error : EIO;
            // Its name must outlive a kill as its lines do.
            if (!files::MakePrivate(file, error) || !files::SyncFolder(*folder_, error))
                return error != 0 ? error : EIO;
            file_ = std::move(file);
        }
        const std::string line = EntryLine(block);
        if (!files::WriteAll(file_, line, error)) return error != 0 ? error : EIO;
        files::StartWriteback(file_);
        unsynced_ = true;
        return 0;
    } catch (...) {
        // Building the line allocates, and an exception leaving a noexcept function would end the
        // program.
        return ENOMEM;
    }
}

int EntryLog::Sync() noexcept {
    if (!unsynced_) return 0;
    int error = 0;
    // On failure unsynced_ stays set, so a later call syncs again rather than returning 0 at once.
    if (!files::SyncData(file_, error)) return error != 0 ? error : EIO;
    unsynced_ = false;
    return 0;
}

std::vector<EntriesFile> ReadEntries(const Folder& folder) {
    std::vector<EntriesFile> found;
    if (!folder.IsOpen()) return found;
    for (const std::string& name : files::List(folder)) {
        if (!name.ends_with(kEntriesEnding) || name.starts_with(".")) continue;
        files::FileInfo info;
        const FileHandle file = files::OpenOwn(folder, name, true, info);
        std::string text;
        // The size is checked before the read, so an oversized file is not loaded. A file skipped
        // here is absent from the result, while one with no valid line is listed without blocks.
        if (!file.IsOpen() || info.size > kMaxJournalBytes ||
            !files::ReadUpTo(file, std::size_t(info.size), text))
            continue;
        EntriesFile entries{name, {}};
        // A line without its '\n' was torn by a kill.
        std::size_t from = 0;
        for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
            if (std::optional<TakenBlock> block =
                    ParseEntryLine(std::string_view(text).substr(from, end - from)))
                entries.blocks.push_back(std::move(*block));
        found.push_back(std::move(entries));
    }
    return found;
}

}  // namespace poverka::journal

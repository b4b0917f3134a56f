/*
 * Writes and reads the text form of a report: headings, blocks with a device number, five errors
 * and a verdict, and annulment notes. The writing functions build lines that ReportTextOf joins.
 * ReadReport goes the other way: it splits the text, has Reader recognise whole parts, treats what
 * lies between them as damage, takes parts until the capacity is reached and then fills the
 * result. Both directions share the same phrases, so changing one affects how existing reports are
 * read.
 */
#include "report_grammar.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "numtext.h"

namespace poverka {

namespace {

bool IsVerdict(std::string_view line) { return line == kVerdictFit || line == kVerdictNotFit; }

// The size check keeps prefix and suffix from sharing characters, so that ReadReport can strip
// both without running past the line.
bool IsErrorLine(std::string_view line, std::size_t index) {
    return line.starts_with(kBlockErrorPrefixes[index]) && line.ends_with(kBlockErrorSuffix) &&
           line.size() >= kBlockErrorPrefixes[index].size() + kBlockErrorSuffix.size();
}

// A run of source lines. With heading, note and damage all false it is a whole block. ReadReport
// fills the other kinds by position, so the order of the fields matters.
struct Part {
    bool heading = false;
    bool note = false;
    std::size_t first = 0;  // text line
    std::size_t count = 0;  // text lines
    std::string number;     // a block's second line, joined
    bool damage = false;
};

class Reader {
  public:
    explicit Reader(const std::vector<std::string_view>& lines) : lines_(lines) {}

    bool HeadingAt(std::size_t i) const {
        return i + 2 < lines_.size() && lines_[i] == kReportTitle &&
               lines_[i + 1] == kReportSubtitle && HeaderDate(lines_[i + 2]).has_value() &&
               IsValidUtf8(lines_[i + 2]);
    }
    bool BlockStartsAt(std::size_t i) const {
        return i + 1 < lines_.size() && lines_[i] == kBlockFirstLine &&
               lines_[i + 1].starts_with(kBlockNumberPrefix);
    }
    bool NoteAt(std::size_t i) const {
        return i + 1 < lines_.size() && lines_[i] == kBlockFirstLine &&
               lines_[i + 1].starts_with(kAnnulmentPrefix) &&
               lines_[i + 1].find(kAnnulmentMiddle) != std::string_view::npos &&
               IsValidUtf8(lines_[i + 1]);
    }
    // Looser than HeadingAt: title and subtitle are enough, without a readable date. A damaged
    // heading therefore still ends the block or damage before it, instead of being swallowed into
    // a device number.
    bool PartStartsAt(std::size_t i) const {
        return BlockStartsAt(i) || NoteAt(i) ||
               (i + 1 < lines_.size() && lines_[i] == kReportTitle &&
                lines_[i + 1] == kReportSubtitle);
    }

    // A whole block from line i: its part, or nothing.
    std::optional<Part> BlockAt(std::size_t i) const {
        if (!BlockStartsAt(i)) return {};
        // The verdict: the first one with no new part starting before it.
        std::size_t verdict = i + 2;
        while (verdict < lines_.size() && !IsVerdict(lines_[verdict]) && !PartStartsAt(verdict))
            ++verdict;
        if (verdict >= lines_.size() || !IsVerdict(lines_[verdict]) ||
            verdict - i + 1 < kReportBlockLines)
            return {};
        // The errors are counted back from the verdict because the device number may span several
        // lines. With the verdict at i + 8 the five errors start at i + 3, and lines i + 1 and i +
        // 2 are the number.
        const std::size_t errorsAt = verdict - kBlockErrorPrefixes.size();
        Part part;
        part.first = i;
        part.count = verdict - i + 1;
        for (std::size_t k = 0; k < kBlockErrorPrefixes.size(); ++k)
            if (!IsErrorLine(lines_[errorsAt + k], k) || !IsValidUtf8(lines_[errorsAt + k]))
                return {};
        for (std::size_t k = i + 1; k < errorsAt; ++k) {
            if (k > i + 1) part.number += '\n';
            part.number += lines_[k];
        }
        if (!IsValidUtf8(part.number)) return {};
        return part;
    }

  private:
    const std::vector<std::string_view>& lines_;
};

}  // namespace

// Decodes each character and rejects stray or missing continuation bytes, overlong forms,
// surrogates and codes above 0x10FFFF. E2 82 AC passes: the code grows from 2 to 0x82 to 0x20AC,
// which is not below 0x800. C0 80 decodes to 0 and fails against 0x80. Empty text is valid.
bool IsValidUtf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        char32_t code;
        char32_t least;
        if ((c & 0xE0) == 0xC0) {
            length = 2, code = c & 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, code = c & 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, code = c & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (n - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            code = (code << 6) | (d & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::string DateText(const Date& date) {
    return FormatInteger(date.day) + "." + FormatInteger(date.month) + "." +
           FormatInteger(date.year);
}

std::array<std::string, kReportHeaderLines> HeadingLines(const Date& date) {
    return {std::string(kReportTitle), std::string(kReportSubtitle),
            std::string(kReportDatePrefix) + DateText(date) + std::string(kReportDateSuffix)};
}

// The device number goes in unchanged, so a line break in it stays inside the second element. Once
// ReportTextOf has written it, the number covers several text lines, which BlockAt joins again.
std::vector<std::string> BlockLines(std::string_view deviceNumber,
                                    const std::array<std::string, 5>& errorTexts,
                                    Verdict verdict) {
    std::vector<std::string> lines;
    lines.reserve(kReportBlockLines);
    lines.emplace_back(kBlockFirstLine);
    lines.push_back(std::string(kBlockNumberPrefix).append(deviceNumber));
    for (std::size_t k = 0; k < errorTexts.size(); ++k)
        lines.push_back(std::string(kBlockErrorPrefixes[k])
                            .append(errorTexts[k])
                            .append(kBlockErrorSuffix));
    lines.emplace_back(verdict == Verdict::Fit ? kVerdictFit : kVerdictNotFit);
    return lines;
}

std::array<std::string, 2> AnnulmentLines(std::string_view deviceNumber, std::size_t place,
                                          std::string_view reason) {
    std::string note = std::string(kAnnulmentPrefix)
                           .append(deviceNumber);
    if (place > 0)
        note.append(kAnnulmentPlacePrefix)
            .append(std::to_string(place))
            .append(kAnnulmentPlaceSuffix);
    note.append(kAnnulmentMiddle).append(reason);
    // NoteAt and ReadAnnulmentLine expect the note on a single line, so breaks in the number or
    // the reason become spaces; "\r\n" gives two.
    for (char& c : note)
        if (c == '\n' || c == '\r') c = ' ';
    return {std::string(kBlockFirstLine), std::move(note)};
}

// Takes a note line apart: the text between the prefix and the first middle phrase is the head,
// and the rest is the reason, which may therefore contain that phrase again. The head is the
// device number, less a place at its end if one is recognised.
std::optional<AnnulmentNote> ReadAnnulmentLine(std::string_view line) {
    if (!line.starts_with(kAnnulmentPrefix)) return std::nullopt;
    const std::size_t middle = line.find(kAnnulmentMiddle, kAnnulmentPrefix.size());
    if (middle == std::string_view::npos) return std::nullopt;
    AnnulmentNote note;
    std::string_view head = line.substr(kAnnulmentPrefix.size(), middle - kAnnulmentPrefix.size());
    note.reason = std::string(line.substr(middle + kAnnulmentMiddle.size()));
    if (head.ends_with(kAnnulmentPlaceSuffix)) {
        const std::size_t open = head.rfind(kAnnulmentPlacePrefix);
        if (open != std::string_view::npos) {
            const std::string_view digits =
                head.substr(open + kAnnulmentPlacePrefix.size(),
                            head.size() - kAnnulmentPlaceSuffix.size() - open -
                                kAnnulmentPlacePrefix.size());
            std::size_t place = 0;
            const auto [end, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), place);
            // Digits in a form AnnulmentLines would not write, such as 0, 07 or 3a, stay part of
            // the device number. An empty or overflowing number sets error, which is tested before
            // front() needs a character.
            if (error == std::errc() && end == digits.data() + digits.size() && place > 0 &&
                digits.front() != '0') {
                note.place = place;
                head = head.substr(0, open);
            }
        }
    }
    note.deviceNumber = std::string(head);
    return note;
}

// Ends the last line with '\n' too; ReadReport counts a final line without one as torn.
std::string ReportTextOf(const std::vector<std::string>& lines) {
    std::size_t size = 0;
    for (const std::string& line : lines) size += line.size() + 1;
    std::string text;
    text.reserve(size);
    for (const std::string& line : lines) text.append(line).push_back('\n');
    return text;
}

std::string_view DeviceNumberOf(std::string_view secondLine) {
    if (secondLine.starts_with(kBlockNumberPrefix)) secondLine.remove_prefix(kBlockNumberPrefix.size());
    return secondLine;
}

ReadReportResult ReadReport(std::string_view text, std::size_t capacityBytes) {
    ReadReportResult result;
    std::vector<std::string_view> lines;
    lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) break;
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    // A last line without '\n' may be incomplete, so it is not parsed, only counted.
    const std::size_t unterminated = pos < text.size() ? 1 : 0;
    const Reader reader(lines);
    if (!reader.HeadingAt(0)) {
        result.tornLines = lines.size() + unterminated;
        return result;
    }
    result.isReport = true;

    // The whole parts and the damage between them.
    std::vector<Part> parts;
    parts.reserve(lines.size() / kReportBlockLines + 1);
    for (std::size_t i = 0; i < lines.size();) {
        if (reader.HeadingAt(i)) {
            parts.push_back({true, false, i, kReportHeaderLines, {}, false});
            i += kReportHeaderLines;
            continue;
        }
        if (std::optional<Part> block = reader.BlockAt(i)) {
            i += block->count;
            parts.push_back(std::move(*block));
            continue;
        }
        // A whole block wins over a note: a device number may read like one.
        if (reader.NoteAt(i)) {
            parts.push_back({false, true, i, 2, {}, false});
            i += 2;
            continue;
        }
        // Damage runs to the next line where a part could start.
        std::size_t next = i + 1;
        while (next < lines.size() && !reader.PartStartsAt(next)) ++next;
        // Two damage runs meet when a line looks like the start of a part but no whole part stands
        // there. They are merged so that the gap is reported once.
        if (!parts.empty() && parts.back().damage) {
            parts.back().count += next - i;
        } else {
            parts.push_back({false, false, i, next - i, {}, true});
        }
        i = next;
    }

    std::size_t bytes = 0;
    std::size_t taken = 0;
    // Adds up parts until one does not fit and takes nothing after it, not even a smaller part, so
    // the result never skips a whole part in the middle. Each entry costs its length plus 2.
    // Damage costs nothing, as its lines are not copied into the result.
    for (; taken < parts.size(); ++taken) {
        const Part& part = parts[taken];
        if (part.damage) continue;
        std::size_t needed = 0;
        if (part.heading || part.note) {
            for (std::size_t k = 0; k < part.count; ++k) needed += lines[part.first + k].size() + 2;
        } else {
            // The joined number is one entry, so its inner breaks count one byte each. The last
            // six lines of a block are the five errors and the verdict.
            needed = kBlockFirstLine.size() + 2 + part.number.size() + 2;
            for (std::size_t k = part.count - 6; k < part.count; ++k)
                needed += lines[part.first + k].size() + 2;
        }
        // The first test keeps the subtraction from wrapping below zero. With a capacity of 100
        // and 90 bytes taken, a part of 20 stops the loop because 90 is above 80.
        if (needed > capacityBytes || bytes > capacityBytes - needed) break;
        bytes += needed;
    }
    for (std::size_t k = taken; k < parts.size(); ++k)
        if (!parts[k].heading && !parts[k].note && !parts[k].damage)
            ++result.blocksBeyondCapacity;
    // Damage with no whole part after it is the torn end.
    std::size_t last = taken;
    while (last > 0 && parts[last - 1].damage) {
        --last;
        result.tornLines += parts[last].count;
    }
    if (taken == parts.size()) result.tornLines += unterminated;

    for (std::size_t k = 0; k < last; ++k) {
        const Part& part = parts[k];
        if (part.damage) {
            // The first value is the number the next whole block will have, counted from 1: damage
            // after two blocks gets 3.
            result.damaged.push_back({result.blocks + 1, part.count, 0});
            continue;
        }
        if (part.heading) {
            for (std::size_t n = 0; n < part.count; ++n)
                result.lines.emplace_back(lines[part.first + n]);
            const std::optional<Date> date = HeaderDate(lines[part.first + 2]);
            if (result.headings == 0) result.firstDate = date;
            result.lastDate = date;
            ++result.headings;
            continue;
        }
        if (part.note) {
            result.lines.emplace_back(lines[part.first]);
            result.lines.emplace_back(lines[part.first + 1]);
            ++result.notes;
            continue;
        }
        ReportBlock block;
        block.line = result.lines.size();
        block.date = result.lastDate;
        result.lines.emplace_back(kBlockFirstLine);
        result.lines.push_back(part.number);
        for (std::size_t n = part.count - 6; n < part.count; ++n)
            result.lines.emplace_back(lines[part.first + n]);
        const std::string_view device = DeviceNumberOf(result.lines[result.lines.size() - 7]);
        if (result.blocks == 0) result.firstDevice = device;
        result.lastDevice = device;
        block.deviceNumber = device;
        for (std::size_t e = 0; e < block.errorTexts.size(); ++e) {
            std::string_view error = result.lines[result.lines.size() - 6 + e];
            error.remove_prefix(kBlockErrorPrefixes[e].size());
            error.remove_suffix(kBlockErrorSuffix.size());
            block.errorTexts[e] = error;
        }
        block.verdict = result.lines.back() == kVerdictFit ? Verdict::Fit : Verdict::NotFit;
        result.blockList.push_back(std::move(block));
        ++result.blocks;
        // Each block adds one to all damage recorded so far, so damage followed by three blocks
        // ends with 3.
        for (DamagedPart& damage : result.damaged) ++damage.blocksAfter;
    }
    return result;
}

}  // namespace poverka

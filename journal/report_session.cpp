#include "report_session.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <stdexcept>
#include <utility>

#include "errors.h"
#include "journal_files.h"

namespace poverka::journal {

namespace {

std::string Trimmed(const std::string& text) {
    constexpr std::string_view kSpace = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Characters of UTF-8 text, as the Fund counts them.
std::size_t CharactersOf(const std::string& text) {
    return std::size_t(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Eleven digits, leading zeros kept.
std::string StickerText(std::int64_t number) {
    char text[24];
    std::snprintf(text, sizeof text, "%011lld", static_cast<long long>(number));
    return text;
}

bool Before(const Date& a, const Date& b) {
    if (a.year != b.year) return a.year < b.year;
    if (a.month != b.month) return a.month < b.month;
    return a.day < b.day;
}

// What a result field shows before anything is calculated.
constexpr const char* kUncalculatedText = "0";

// The completed journal of the run whose journal was `partialName`, when the
// folder holds one of this user's (a regular 0600 file of at most
// kMaxJournalBytes): its text and the time of its last change.
std::optional<std::string> ReadCompletedJournal(const Folder& folder,
                                                const std::string& partialName,
                                                std::int64_t* modifiedUtcMs) {
    constexpr std::string_view kPartial = ".partial.txt";
    if (!folder.IsOpen() || !partialName.ends_with(kPartial) ||
        partialName.find('/') != std::string::npos)
        return std::nullopt;
    // The completed journal differs only in its ending: "a.partial.txt" is looked for as "a.txt".
    const std::string name = partialName.substr(0, partialName.size() - kPartial.size()) + ".txt";
    files::FileInfo info;
    const FileHandle file = files::OpenOwn(folder, name, true, info);
    std::string bytes;
    // The size is checked before the read, so an oversized file is never loaded. The comparison
    // after it rejects a file that became shorter in between.
    if (!file.IsOpen() || info.size > kMaxJournalBytes ||
        !files::ReadUpTo(file, std::size_t(info.size), bytes) || bytes.size() != info.size)
        return std::nullopt;
    *modifiedUtcMs = info.modifiedUtcMs;
    return bytes;
}

}  // namespace

std::string RandomUuid() {
    std::random_device device;
    std::array<unsigned char, 16> bytes;
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const unsigned int word = device();
        // Each 32-bit word fills four bytes, lowest first, with shifts of 0, 8, 16 and 24.
        for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
    }
    // Only the high half of the byte is fixed: 0xAB becomes 0x4B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    // The top two bits become 10, so this group begins with 8, 9, a or b: 0xFF becomes 0xBF.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // 32 hex digits, 4 hyphens and the closing zero.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7],
                  bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14],
                  bytes[15]);
    return text;
}

std::string RecoveryQuestion(const RecoveryOffer& offer) {
    const ReadReportResult& r = offer.report;
    std::string text = "Найден отчет, который программа не завершила: отчет от ";
    text += r.firstDate ? DateText(*r.firstDate) : "?";
    // The number of days and the last date are added only when the report has more than one
    // heading.
    if (r.headings > 1 && r.lastDate)
        text += " (дней поверки: " + std::to_string(r.headings) + ", последний " +
                DateText(*r.lastDate) + ")";
    text += ", блоков: " + std::to_string(r.blocks) + ", приборы № " + r.firstDevice;
    if (r.blocks > 1) text += " - № " + r.lastDevice;
    text += ".";
    for (const DamagedPart& damage : r.damaged)
        text += "\nблок " + std::to_string(damage.block) +
                " поврежден и не будет восстановлен; блоков после него: " +
                std::to_string(damage.blocksAfter) + ".";
    if (r.tornLines > 0)
        text += "\nПоследний блок записан не полностью; отброшено строк: " +
                std::to_string(r.tornLines) + ".";
    // Either blocks were counted that do not fit, or the end of the journal was not read at all.
    if (r.blocksBeyondCapacity > 0 || offer.unreadTail) {
        text += "\nОтчет больше, чем вмещает окно: восстанавливается только начало (блоков: " +
                std::to_string(r.blocks) + ")";
        // With an unread tail the count of left-out blocks would be incomplete, so it is not
        // shown.
        if (r.blocksBeyondCapacity > 0 && !offer.unreadTail)
            text += ", не войдут блоков: " + std::to_string(r.blocksBeyondCapacity);
        text += ".";
    }
    text += "\nВосстановить этот отчет?";
    return text;
}

ReportSession::ReportSession(Verification& core, Settings settings, Operator op)
    : core_(core), settings_(std::move(settings)), operator_(std::move(op)) {
    if (!settings_.clock) settings_.clock = &Now;
    journal_ = Journal([this](const std::string& message) {
        if (operator_.showFailure) operator_.showFailure(message);
    });
    core_.report.AddCommitListener([this] { OnCommit(); });
}

ReportSession::~ReportSession() = default;

Date ReportSession::Today() const { return LocalDateOf(settings_.clock()); }

// Failure here does not throw: the journal is told why and the run goes on without one. Start
// relies on this to reach the records and the heading.
void ReportSession::StartJournal(const Moment& now) {
    if (!settings_.keepJournal) return;
    if (settings_.folder.empty()) settings_.folder = DefaultStateFolder();
    PrivateFolder folder = OpenPrivateFolder(settings_.folder);
    if (!folder.folder.IsOpen()) {
        journal_.FailWith(folder.failure);
        return;
    }
    journal_.Open(std::move(folder.folder), LocalStampOf(now));
    journal_.SetAdoptStepListener(settings_.onAdoptStep);
}

void ReportSession::Start() {
    if (started_) return;
    started_ = true;
    began_ = settings_.clock();
    runId_ = RandomUuid();
    const Date today = LocalDateOf(began_);
    try {
        StartJournal(began_);
        if (journal_.Writing()) {
            earlierEntries_ = ReadEntries(journal_.Dir());
            // Numbers given by clicks whose records may not be written yet.
            for (const EntriesFile& file : earlierEntries_)
                for (const TakenBlock& block : file.blocks)
                    if (!block.sticker.empty()) given_.push_back(std::stoll(block.sticker));
            std::sort(given_.begin(), given_.end());
            entries_.Open(&journal_.Dir(), runId_);
        }
        if (settings_.records) {
            try {
                announcedJournal_ = journal_.Name();
                settings_.records->RunStarted(
                    RunInfo{runId_, announcedJournal_, began_.utcMs, began_.utcOffsetSeconds});
            } catch (...) {
            }
            HandBackCompletedJournals();
        }
        std::optional<Recovery> old;
        if (journal_.Writing())
            old = FindRecovery(journal_.Dir(),
                               core_.report.CapacityBytes() - core_.report.StoredBytes());
        bool adopted = false;
        if (old) {
            const RecoveryOffer offer{old->name, old->report, old->unreadTail};
            if (operator_.askRecovery && operator_.askRecovery(offer, RecoveryQuestion(offer))) {
                Adopt(*old, today);
                adopted = true;
            }
            // "No" leaves the old journal as it is; it is offered again next time.
            old.reset();
        }
        if (!adopted) core_.AppendReportHeader(today);
    } catch (const std::exception& e) {
        if (operator_.showFailure) operator_.showFailure(e.what());
    } catch (...) {
        if (operator_.showFailure) operator_.showFailure("Unknown exception");
    }
    if (core_.report.Lines().empty()) {
        try {
            core_.AppendReportHeader(today);
        } catch (...) {
        }
    }
}

namespace {

// Beside a journal whose run ended with records still waiting: the run, so
// that the next start hands the completed journal to the records even when
// they never heard of the run.
constexpr std::string_view kUnrecordedEnding = ".unrecorded";

std::string UnrecordedText(const RunInfo& run) {
    return run.runId + "\t" + std::to_string(run.beganUtcMs) + "\t" +
           std::to_string(run.utcOffsetSeconds) + "\n";
}

// Reads back the line UnrecordedText writes, such as "id", tab, "1700000000000", tab, "10800" and
// a line end. The journal name is not in the text; it is rebuilt from the stem of the note's file
// name.
std::optional<RunInfo> ParseUnrecorded(const std::string& stem, const std::string& text) {
    const std::size_t tab1 = text.find('\t');
    // A missing separator is passed on as npos, so the one test of the end below covers all three
    // searches.
    const std::size_t tab2 = tab1 == std::string::npos ? tab1 : text.find('\t', tab1 + 1);
    const std::size_t end = tab2 == std::string::npos ? tab2 : text.find('\n', tab2 + 1);
    // The line end is required, so a note cut off before it is rejected instead of being read with
    // a shortened number.
    if (end == std::string::npos || tab1 == 0) return std::nullopt;
    try {
        // The conversions throw on text without a number and on overflow; both give no run.
        return RunInfo{text.substr(0, tab1), stem + ".partial.txt",
                       std::stoll(text.substr(tab1 + 1, tab2 - tab1 - 1)),
                       std::stoi(text.substr(tab2 + 1, end - tab2 - 1))};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

void ReportSession::HandBackCompletedJournals() {
    if (!journal_.Writing()) return;
    const Folder& folder = journal_.Dir();
    RecordSink& records = *settings_.records;
    std::vector<RunInfo> runs;
    try {
        runs = records.UnendedRuns();
    } catch (...) {
    }
    std::vector<std::string> noted;
    for (const std::string& stem : StemsWith(folder, kUnrecordedEnding)) {
        const std::optional<std::string> text = ReadBeside(folder, stem, kUnrecordedEnding);
        const std::optional<RunInfo> run = text ? ParseUnrecorded(stem, *text) : std::nullopt;
        if (run) {
            runs.push_back(*run);
            noted.push_back(run->journalName);
        } else if (!files::Exists(folder, stem + ".partial.txt")) {
            RemoveBeside(folder, stem, kUnrecordedEnding);
        }
    }
    std::vector<std::string> done;
    for (const RunInfo& run : runs) {
        if (run.runId == runId_) continue;
        if (std::find(done.begin(), done.end(), run.journalName) != done.end()) continue;
        const bool isNoted = std::find(noted.begin(), noted.end(), run.journalName) != noted.end();
        std::int64_t endedUtcMs = 0;
        const std::optional<std::string> text =
            ReadCompletedJournal(folder, run.journalName, &endedUtcMs);
        // A journal still unfinished is offered instead; one taken over is
        // recorded with the report that took it.
        if (!text) {
            if (isNoted && !files::Exists(folder, run.journalName))
                RemoveBeside(folder, run.journalName, kUnrecordedEnding);
            continue;
        }
        done.push_back(run.journalName);
        bool written = false;
        try {
            const std::vector<Takeover> links = ReadTakeovers(folder, run.journalName);
            records.TakeoversKnown(links);
            const ReadReportResult report = ReadReport(*text);
            const std::vector<std::string>& lines = report.lines;
            HandEntries(run.journalName, report.blocks, links);
            written = records.ReportCompleted(run, lines, endedUtcMs);
            // An annulment noted in the run may have waited for the records
            // when it ended.
            std::vector<std::string> journals{run.journalName};
            for (const Takeover& link : links) journals.push_back(link.taken);
            // The note beside the journal stays until they are in.
            if (written) written = AnnulNotedRecords(journals, lines);
        } catch (...) {
        }
        if (written) {
            handedJournals_.push_back(run.journalName);
            if (isNoted) RemoveBeside(folder, run.journalName, kUnrecordedEnding);
        }
    }
}

void ReportSession::HandEntries(const std::string& journal, std::size_t blocks,
                                const std::vector<Takeover>& links) {
    std::vector<std::pair<std::string, std::size_t>> journals{{journal, blocks}};
    for (const Takeover& link : links) journals.emplace_back(link.taken, link.blocks);
    for (const EntriesFile& file : earlierEntries_)
        for (const TakenBlock& block : file.blocks) {
            // A block past its report's end never reached the paper.
            const auto of = std::find_if(journals.begin(), journals.end(), [&](const auto& j) {
                return j.first == block.journalName;
            });
            if (of == journals.end() || block.blockIndex > of->second) continue;
            try {
                settings_.records->BlockTaken(block);
            } catch (...) {
            }
        }
}

void ReportSession::RemoveWrittenEntries() {
    if (!journal_.Writing()) return;
    // Every block of this run, and of the reports handed back or taken over
    // at the start, has its record now: their entries are done with.
    auto handed = [this](const std::string& journal) {
        return std::find(handedJournals_.begin(), handedJournals_.end(), journal) !=
                   handedJournals_.end() ||
               std::find(adoptedJournals_.begin(), adoptedJournals_.end(), journal) !=
                   adoptedJournals_.end();
    };
    for (const EntriesFile& file : earlierEntries_) {
        if (file.blocks.empty()) continue;
        if (std::all_of(file.blocks.begin(), file.blocks.end(),
                        [&](const TakenBlock& b) { return handed(b.journalName); }))
            files::Remove(journal_.Dir(), file.name);
    }
    files::Remove(journal_.Dir(), entries_.Name());
}

void ReportSession::Adopt(Recovery& old, const Date& today) {
    const std::vector<std::string>& lines = old.report.lines;
    // The reader kept to the report's capacity, so this takes every line.
    try {
        core_.AdoptReport(lines, today);
    } catch (const std::exception& e) {
        throw std::runtime_error("Отчет " + old.path + " не восстановлен: " + e.what());
    }
    blocks_ = old.report.blocks;
    journaledLines_ = core_.report.Lines().size();
    const std::string name = old.name;
    if (journal_.Writing() && !journal_.Adopt(old, ReportTextOf(lines)) && !journal_.Failed())
        journal_.FailWith(FailureText(old.path, "отчет не перенесен в журнал этого запуска"));
    // The chain of reports this one stands at the end of: their records are
    // this report's too.
    std::vector<Takeover> links;
    if (journal_.Dir().IsOpen()) {
        links = ReadTakeovers(journal_.Dir(), name);
        for (Takeover& link : ReadTakeovers(journal_.Dir(), journal_.Name()))
            if (std::find(links.begin(), links.end(), link) == links.end())
                links.push_back(std::move(link));
    }
    adoptedJournals_.push_back(name);
    for (const Takeover& link : links)
        if (std::find(adoptedJournals_.begin(), adoptedJournals_.end(), link.taken) ==
            adoptedJournals_.end())
            adoptedJournals_.push_back(link.taken);
    if (settings_.records) {
        try {
            if (!links.empty()) settings_.records->TakeoversKnown(links);
            HandEntries(name, old.report.blocks, links);
            settings_.records->ReportRecovered(name, lines);
            ReconcileAnnulments(lines);
        } catch (...) {
        }
    }
}

void ReportSession::ReconcileAnnulments(const std::vector<std::string>& lines) {
    RecordSink& records = *settings_.records;
    // Records annulled whose note the paper lacks: the note.
    for (const AnnulledBlock& annulled : records.Annulled(adoptedJournals_)) {
        // An older report's note names no place.
        const std::string device = ReadAnnulmentLine(AnnulmentLines(
            annulled.deviceNumber, annulled.blockIndex, annulled.reason)[1])->deviceNumber;
        const bool onPaper = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            const std::optional<AnnulmentNote> note = ReadAnnulmentLine(line);
            return note && note->deviceNumber == device && note->reason == annulled.reason &&
                   (note->place == 0 || note->place == annulled.blockIndex);
        });
        if (onPaper) continue;
        try {
            AppendAnnulment(annulled.deviceNumber, annulled.blockIndex, annulled.reason);
        } catch (const std::exception& e) {
            if (operator_.showFailure) operator_.showFailure(e.what());
        }
    }
    // Notes whose record is not annulled: the annulment.
    AnnulNotedRecords(adoptedJournals_, lines);
}

bool ReportSession::AnnulNotedRecords(const std::vector<std::string>& journals,
                                      const std::vector<std::string>& lines) {
    bool all = true;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i - 1] != kBlockFirstLine) continue;
        const std::optional<AnnulmentNote> note = ReadAnnulmentLine(lines[i]);
        if (!note) continue;
        NotedAnnulment annul{{}, note->deviceNumber, note->place, note->reason, {}};
        // The block's entry names its record and the verifier at the bench.
        for (const EntriesFile& file : earlierEntries_)
            for (const TakenBlock& block : file.blocks) {
                if (note->place == 0 || block.blockIndex != note->place ||
                    std::find(journals.begin(), journals.end(), block.journalName) ==
                        journals.end() ||
                    ReadAnnulmentLine(AnnulmentLines(block.deviceNumber, 1, {})[1])
                            ->deviceNumber != note->deviceNumber)
                    continue;
                annul.recordId = block.recordId;
                annul.by = block.verifier;
            }
        if (annul.by.empty() && lab_) annul.by = lab_->verifier;
        if (!settings_.records->AnnulNoted(journals, annul, settings_.clock().utcMs)) all = false;
    }
    return all;
}

void ReportSession::OnCommit() {
    if (!taking_ && !noting_) return;  // headings wait for their first block
    const std::vector<std::string>& lines = core_.report.Lines();
    if (noting_) {
        if (journal_.Writing()) {
            std::string text;
            for (std::size_t i = journaledLines_; i < lines.size(); ++i)
                text.append(lines[i]).push_back('\n');
            journal_.Write(text);
        }
        journaledLines_ = lines.size();
        return;
    }
    // The block as the click decided it, on the disk before its lines: every
    // block of the journal has its entry.
    const BlockEntry& entry = *takingEntry_;
    TakenBlock& block = taken_;
    block = TakenBlock{};
    committed_ = true;
    block.recordId = RandomUuid();
    block.runId = runId_;
    block.journalName = journal_.Name();
    block.blockIndex = blocks_ + 1;
    block.takenUtcMs = takingAt_.utcMs;
    block.utcOffsetSeconds = takingAt_.utcOffsetSeconds;
    block.runBeganUtcMs = began_.utcMs;
    block.runUtcOffsetSeconds = began_.utcOffsetSeconds;
    block.reportDate = core_.ReportDate();
    block.deviceNumber = entry.request.deviceNumber;
    block.state = core_.state;
    for (std::size_t i = 0; i < block.inputTexts.size(); ++i)
        block.inputTexts[i] = entry.request.texts[i].value_or(std::string());
    for (std::size_t i = 0; i < kResultFieldCount; ++i)
        block.resultTexts[i] = core_.Text(static_cast<ResultField>(i));
    // The base field keeps the text of the last "Расчитать L", perhaps for
    // another device, while the value is cleared with each device: a base
    // not calculated for this block is recorded as the field's start text.
    if (std::bit_cast<std::uint64_t>(block.state.calculatedBase) == 0)
        block.resultTexts[std::size_t(ResultField::CalculatedBase)] = kUncalculatedText;
    block.currentRange = entry.currentRange;
    block.frequencyOutput = entry.frequencyOutput;
    block.verdict = core_.DecideVerdict();
    const std::size_t blockStart =
        lines.size() >= kReportBlockLines ? lines.size() - kReportBlockLines : 0;
    block.lines.assign(lines.begin() + static_cast<std::ptrdiff_t>(blockStart), lines.end());
    if (lab_) {
        block.labKnown = true;
        block.labSnapshot = lab_->snapshot;
        block.verifier = lab_->verifier;
        if (block.verdict == Verdict::Fit) {
            const std::optional<std::int64_t> next = NextStickerNumber();
            if (next && *next > 0) block.sticker = StickerText(*next);
        }
    }
    // The entry's write comes before the journal's, so that a kill at any
    // instant leaves no block in the journal without its entry; both are
    // synced after both writes, the disk taking the two flushes as nearly
    // one, and the click returns only once both are on the disk.
    const bool withEntry = settings_.records && journal_.Writing() && !entryFailed_;
    int entryError = withEntry ? entries_.Write(block) : 0;
    const bool both = withEntry && entryError == 0;
    if (journal_.Writing()) {
        std::string text;
        for (std::size_t i = journaledLines_; i < lines.size(); ++i)
            text.append(lines[i]).push_back('\n');
        if (both)
            journal_.WriteUnsynced(text);
        else
            journal_.Write(text);
    }
    journaledLines_ = lines.size();
    if (both) {
        entryError = entries_.Sync();
        journal_.SyncWritten();
    }
    if (entryError != 0) {
        // Said once, and not beside the journal's own box of the same folder;
        // the blocks go on in the journal and the records.
        entryFailed_ = true;
        if (journal_.Writing() && operator_.showFailure)
            operator_.showFailure(FailureText(journal_.Dir().Path(), entryError));
    }
}

void ReportSession::AddBlockCheck(BlockCheck check) {
    if (check) checks_.push_back(std::move(check));
}

void ReportSession::RunBlockChecks(const BlockEntry& entry, const Date& blockDay) const {
    // The Fund takes no longer serial number; an empty one is the core's
    // own refusal.
    if (const std::size_t length = CharactersOf(Trimmed(entry.request.deviceNumber)); length > 128)
        throw EPoverkaError("Блок не добавлен в отчет. Заводской номер: от 1 до 128 символов.");
    if (lab_) {
        std::string expired;
        for (const MeansAtClick& means : lab_->means) {
            if (!Before(means.validUntil, blockDay)) continue;
            if (!expired.empty()) expired += ", ";
            expired += means.name + " № " + means.number + " (действителен до " +
                       std::to_string(means.validUntil.day) + "." +
                       std::to_string(means.validUntil.month) + "." +
                       std::to_string(means.validUntil.year) + ")";
        }
        if (!expired.empty())
            throw EPoverkaError("Блок не добавлен в отчет. Истек срок поверки: " + expired + ".");
    }
    const bool fit = core_.Preview(entry.request) == BlockPreview::Fit;
    if (fit && NextStickerNumber() == 0)
        throw EPoverkaError(
            "Блок не добавлен в отчет. Номера наклеек закончились: добавьте рулон в данных "
            "лаборатории.");
    if (checks_.empty()) return;
    const BlockToCheck block{entry, blockDay, fit};
    for (const BlockCheck& check : checks_) {
        std::optional<std::string> refusal;
        try {
            refusal = check(block);
        } catch (const EPoverkaError&) {
            throw;
        } catch (const std::exception& e) {
            throw EPoverkaError(e.what());
        }
        if (refusal) throw EPoverkaError(*refusal);
    }
}

// Tests the request without taking it. Success here is no promise, since TakeBlock runs the added
// checks again with its own date.
void ReportSession::CheckBlock(const BlockEntry& entry) const {
    core_.CheckBlockRequest(entry.request);
    RunBlockChecks(entry, Today());
}

bool ReportSession::AsksAgain(const BlockEntry& entry) const {
    return core_.HasBlockNumber(entry.request.deviceNumber);
}

void ReportSession::TakeBlock(const BlockEntry& entry) {
    if (!started_) Start();
    const Moment now = settings_.clock();
    // Never skipped: the window's question may have waited past midnight.
    RunBlockChecks(entry, LocalDateOf(now));
    committed_ = false;
    taking_ = true;
    takingEntry_ = &entry;
    takingAt_ = now;
    try {
        core_.TakeReportBlock(entry.request, LocalDateOf(now));
    } catch (...) {
        taking_ = false;
        takingEntry_ = nullptr;
        throw;
    }
    taking_ = false;
    takingEntry_ = nullptr;
    if (!committed_) return;
    ++blocks_;
    TakenBlock block = std::move(taken_);
    // The journal's first write may have found its name taken.
    block.journalName = journal_.Name();
    if (!block.sticker.empty())
        given_.insert(std::upper_bound(given_.begin(), given_.end(), std::stoll(block.sticker)),
                      std::stoll(block.sticker));
    const bool withoutLab = lab_ && lab_->lacking;
    lastTaken_ = LastBlock{block.deviceNumber, block.sticker, withoutLab && !tookWithoutLab_};
    tookWithoutLab_ = tookWithoutLab_ || withoutLab;
    Hand(std::move(block));
}

void ReportSession::SetLab(std::optional<LabAtClick> lab) { lab_ = std::move(lab); }

std::optional<std::int64_t> NextStickerNumber(const std::vector<StickerRollAtClick>& rolls,
                                              const std::vector<std::int64_t>& given) {
    if (rolls.empty()) return std::nullopt;
    for (const StickerRollAtClick& roll : rolls) {
        if (roll.count < 1) continue;
        const std::int64_t last = roll.first + roll.count - 1;
        std::int64_t after = roll.lastGiven;
        const auto above = std::upper_bound(given.begin(), given.end(), last);
        if (above != given.begin() && *std::prev(above) >= roll.first)
            after = std::max(after, *std::prev(above));
        std::int64_t n = std::max(after + 1, roll.first);
        while (n <= last && (std::binary_search(roll.held.begin(), roll.held.end(), n) ||
                             std::binary_search(given.begin(), given.end(), n)))
            ++n;
        if (n <= last) return n;
    }
    return 0;
}

std::optional<std::int64_t> ReportSession::NextStickerNumber() const {
    if (!lab_) return std::nullopt;
    return journal::NextStickerNumber(lab_->rolls, given_);
}

std::optional<std::string> ReportSession::NextSticker() const {
    const std::optional<std::int64_t> next = NextStickerNumber();
    if (!next) return std::nullopt;
    if (*next == 0) return std::string();
    return StickerText(*next);
}

// The block is already in the report by now, so a sink that throws must not make TakeBlock look
// failed. Without a sink the record is dropped.
void ReportSession::Hand(TakenBlock block) {
    if (settings_.records == nullptr) return;
    try {
        // The first block found the name taken and went on under another.
        if (block.journalName != announcedJournal_) {
            announcedJournal_ = block.journalName;
            settings_.records->RunStarted(
                RunInfo{runId_, announcedJournal_, began_.utcMs, began_.utcOffsetSeconds});
        }
        // Handed once: what cannot be written now waits in the sink's queue.
        settings_.records->BlockTaken(block);
    } catch (...) {
    }
}

bool ReportSession::RetryRecords() {
    if (settings_.records == nullptr) return true;
    try {
        return settings_.records->Retry();
    } catch (...) {
        // An exception counts as records still waiting, which makes Finish leave the run without
        // an end.
        return false;
    }
}

std::size_t ReportSession::QueuedRecords() const {
    return settings_.records ? settings_.records->Pending() : 0;
}

// True for records of this run and of the journals it took over. Before Start there is no run id
// to compare with.
bool ReportSession::HoldsRecord(const std::string& runId, const std::string& journalName) const {
    if (!started_) return false;
    return runId == runId_ || std::find(adoptedJournals_.begin(), adoptedJournals_.end(),
                                        journalName) != adoptedJournals_.end();
}

AnnulOutcome ReportSession::Annul(const AnnulRequest& request) {
    if (settings_.records == nullptr) return {AnnulState::Refused, "Записи не ведутся"};
    // The note and the record state the same reason.
    const std::string reason = Trimmed(request.reason);
    if (reason.empty()) return {AnnulState::Refused, "Укажите причину аннулирования"};
    const bool noted = request.inReport && HoldsRecord(request.runId, request.journalName);
    if (noted) AppendAnnulment(request.deviceNumber, request.blockIndex, reason);
    try {
        return settings_.records->AnnulRecord(request.recordId, request.by, reason,
                                              settings_.clock().utcMs, noted);
    } catch (const std::exception& e) {
        return {AnnulState::Refused, e.what()};
    }
}

void ReportSession::AppendAnnulment(std::string_view deviceNumber, std::size_t blockIndex,
                                    std::string_view reason) {
    const std::array<std::string, 2> note = AnnulmentLines(deviceNumber, blockIndex, reason);
    ReportText& report = core_.report;
    // Both lines or neither: a lone " " would read as a torn block.
    const std::size_t needed = note[0].size() + note[1].size() + 4;
    if (needed > report.CapacityBytes() || report.StoredBytes() > report.CapacityBytes() - needed)
        throw ELineInsertionError();
    noting_ = true;
    try {
        for (const std::string& line : note) report.AppendReportLine(line);
        report.Commit();
    } catch (...) {
        noting_ = false;
        throw;
    }
    noting_ = false;
    noteUnkept_ = true;
    noteEndsAt_ = report.Lines().size();
}

// The counts are taken along with the text, so MarkKept can tell later how much of the report that
// text covered, whatever was added meanwhile.
ReportSession::Snapshot ReportSession::TakeSnapshot() const {
    return Snapshot{blocks_, core_.report.Lines().size(), core_.report.Text(),
                    core_.FirstReportDate()};
}

void ReportSession::MarkKept(const Snapshot& snapshot) {
    // The count only grows: with kept_ at 5, a late snapshot of 3 blocks changes nothing. A count
    // above blocks_ is ignored.
    if (snapshot.blocks > kept_ && snapshot.blocks <= blocks_) kept_ = snapshot.blocks;
    if (snapshot.lines >= noteEndsAt_) noteUnkept_ = false;
}

void ReportSession::Finish() {
    if (finished_) return;
    finished_ = true;
    // A run whose records are incomplete gets no end: the next start hands
    // its completed journal back to the records.
    const RunInfo run{runId_, journal_.Name(), began_.utcMs, began_.utcOffsetSeconds};
    if (RetryRecords() && settings_.records) {
        try {
            settings_.records->RunEnded(run, settings_.clock().utcMs);
        } catch (...) {
        }
        RemoveWrittenEntries();
    } else if (settings_.records && journal_.Writing() && journal_.BytesWritten() > 0) {
        // The records may never have heard of this run (their database down
        // since the start): the note beside the journal, made before it
        // becomes complete, makes the next start hand it back. Without it
        // the journal stays unfinished and is offered instead.
        if (WriteBeside(journal_.Dir(), journal_.Name(), kUnrecordedEnding,
                        UnrecordedText(run)) != 0)
            return;
    }
    journal_.Finish();
}

}  // namespace poverka::journal

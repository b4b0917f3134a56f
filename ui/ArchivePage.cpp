#include "ArchivePage.h"

#include <QCheckBox>
#include <QColor>
#include <QDateEdit>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTimeZone>
#include <QTimer>
#include <algorithm>
#include <bit>
#include <utility>

#include "clock_qt.h"
#include "fund_export.h"
#include "lab_server.h"
#include "labdata.h"
#include "local_disk.h"
#include "record_access.h"
#include "record_fields.h"
#include "record_store.h"
#include "server_archive.h"
#include "PeriodReportDialog.h"
#include "ui_AnnulDialog.h"
#include "ui_ArchivePage.h"

namespace {

using poverka::records::Record;

// The busy bar shows only for a search that takes longer than this.
constexpr int kBusyAfterMs = 200;
// The rows of one screen and then some; a search names a device to go further.
constexpr int kRowLimit = 200;
// The table's column of the bench a record was taken on.
constexpr int kBenchColumn = 9;
// A list reads each text to this many characters (the program's own are far
// shorter); a record opened is read whole.
constexpr int kListTextChars = 256;
// The Fund's cells of a row (FundPanel::FundCells): sticker, owner, state,
// deadline; the deadline's mark follows them, then the verifier with the
// amendments and the mark of a record without lab data (none a column of
// its own).
constexpr int kFundCells = 4;
constexpr int kFundVerifierCell = 5;
// Set for a record without its lab data, until it is completed.
constexpr int kFundLacksLabCell = 6;

// A deadline near in amber, one past in red.
void MarkDeadline(QTableWidgetItem* item, const QString& mark) {
    if (!item || mark.isEmpty()) return;
    const bool past = mark == QStringLiteral("просрочена");
    item->setBackground(past ? QColor(0xF4, 0xC7, 0xC3) : QColor(0xFF, 0xE8, 0xA8));
    item->setToolTip(past ? QStringLiteral("Срок внесения во ФГИС прошел")
                          : QStringLiteral("Срок внесения во ФГИС близок"));
}

QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// A missing text becomes a dash, while an empty text that is present stays an empty cell.
QString Optional(const std::optional<std::string>& text) {
    return text ? FromUtf8(*text) : QStringLiteral("—");
}

// The taken time as the bench's clock showed it.
QString TakenText(std::int64_t utcMs, int offsetSeconds) {
    // The zone is a fixed offset taken from the record, so the machine's own zone plays no part:
    // 10:00 UTC with an offset of 7200 seconds reads 12:00.
    return QDateTime::fromMSecsSinceEpoch(utcMs, QTimeZone(offsetSeconds))
        .toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
}

// The stored number in its shortest text that reads back to the same bits
// (16,45 for a typed 16,45, never 16.449999999999999), with `separator`.
QString StoredText(const std::optional<std::int64_t>& bits, const QString& separator) {
    // No stored number is a dash; a stored zero still prints as 0.
    if (!bits) return QStringLiteral("—");
    // The integer holds the bit pattern of a double, so it is reinterpreted, not converted by
    // value.
    QString text =
        QString::number(std::bit_cast<double>(*bits), 'g', QLocale::FloatingPointShortest);
    // QString::number writes a point in any locale, so the point is the one character to swap.
    return text.replace(QLatin1Char('.'), separator);
}

// The sensor base is kept in metres and typed in millimetres.
constexpr std::size_t kSensorBaseInput = 0;
QString StoredMillimetres(const std::optional<std::int64_t>& bits, const QString& separator) {
    if (!bits) return QStringLiteral("—");
    // 15 digits: the metres' last bit is no millimetre's.
    QString text = QString::number(std::bit_cast<double>(*bits) * 1000, 'g', 15);
    return text.replace(QLatin1Char('.'), separator);
}

// ShowDetail pairs these names with kInputColumns by index: keep the same order, with no fewer
// names than columns. The literals are decoded as UTF-8 there.
const char* const kInputNames[] = {"База датчика, мм",
                                   "Длина кабеля, м",
                                   "Время распр. УЗИ, мкс",
                                   "Температура воды, °C",
                                   "Расход по индикатору, м3/ч",
                                   "Частота, Гц",
                                   "Ток, мА",
                                   "Начальный объем, м3",
                                   "Конечный объем, м3",
                                   "Время измерения, с"};
// Paired by index with kResultColumns in the same way, so a new result column needs its name at
// the same position.
const char* const kResultNames[] = {"Время распр. УЗИ расч., мкс",
                                    "Погрешность времени, %",
                                    "Расход расч., м3/ч",
                                    "Частота расч., Гц",
                                    "Ток расч., мА",
                                    "Объем расч., м3",
                                    "Погрешность объема, %",
                                    "Погрешность по индикатору, %",
                                    "Погрешность по част. вых., %",
                                    "Погрешность по ток. вых., %",
                                    "База расч., мм"};

// Asks for the reason of an annulment. It changes no record itself: the caller runs it and reads
// Reason() after it was accepted.
class AnnulDialog : public QDialog {
  public:
    AnnulDialog(QWidget* parent, const QString& question) : QDialog(parent) {
        ui_.setupUi(this);
        // The question has to be in place before adjustSize() below, or the height would be worked
        // out for the wrong text.
        ui_.annulQuestionLabel->setText(question);
        // As tall as the wrapped question needs, at any scale.
        adjustSize();
        QPushButton* ok = ui_.annulButtons->button(QDialogButtonBox::Ok);
        ok->setText(QStringLiteral("Аннулировать"));
        ui_.annulButtons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Отмена"));
        // textChanged fires on a change only, so the button of the still empty field is disabled
        // by hand.
        ok->setEnabled(false);
        // A reason is required: blanks alone are none.
        connect(ui_.annulReasonEdit, &QLineEdit::textChanged, this,
                [ok](const QString& text) { ok->setEnabled(!text.trimmed().isEmpty()); });
        connect(ui_.annulButtons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(ui_.annulButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    }
    // Trimmed like the check that enables the button, so an accepted reason has at least one
    // visible character and no blanks around it.
    QString Reason() const { return ui_.annulReasonEdit->text().trimmed(); }

  private:
    Ui::AnnulDialog ui_;
};

}  // namespace

ArchivePage::ArchivePage(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::ArchivePage>()) {
    ui_->setupUi(this);
    pool_.setMaxThreadCount(1);
    serverSearch_ = std::make_shared<poverka::records::ServerCancel>();
    // The verifier at the bench, with the login beside it.
    annulledBy = [this] {
        const std::string login = poverka::records::LoginName();
        QString verifier;
        // Unreadable lab data: the login alone still says who.
        if (store_ != nullptr) verifier = store_->CurrentVerifier();
        if (verifier.isEmpty()) return login;
        return verifier.toStdString() + " (" + login + ")";
    };
    decimalSeparator = [] {
        const QString point = QLocale::system().decimalPoint();
        return point.size() == 1 ? point : QStringLiteral(".");
    };
    // A long title (an annulment's reason) wraps inside the page.
    ui_->archiveDetailTitle->setWordWrap(true);
    nowUtcMs = [] { return poverka::records::ClockUtcMs(); };
    showFailure = [this](const QString& message) {
        QMessageBox::warning(this, window()->windowTitle(), message);
    };

    // A date bounds the search while its box is ticked: all dates until
    // then, and again once it is unticked. Changing the date ticks it. The
    // fields always hold a real date, today at first, so typing and the
    // calendar start from today.
    const std::pair<QCheckBox*, QDateEdit*> bounds[] = {
        {ui_->archiveFromCheck, ui_->archiveFromDate}, {ui_->archiveToCheck, ui_->archiveToDate}};
    for (const auto& [check, edit] : bounds) {
        edit->setDate(poverka::records::ClockToday());
        connect(check, &QCheckBox::toggled, this, &ArchivePage::Refresh);
        connect(edit, &QDateEdit::dateChanged, this, [this, check = check] {
            if (check->isChecked())
                Refresh();
            else
                check->setChecked(true);
        });
    }
    connect(ui_->archiveSearchEdit, &QLineEdit::textChanged, this, &ArchivePage::Refresh);
    connect(ui_->archiveVerdictFilter, &QComboBox::currentIndexChanged, this,
            &ArchivePage::Refresh);
    connect(ui_->archiveTable, &QTableWidget::cellDoubleClicked, this, [this] { OpenSelected(); });
    connect(ui_->archiveBackButton, &QPushButton::clicked, this, &ArchivePage::CloseDetail);
    connect(ui_->archiveAnnulButton, &QPushButton::clicked, this, &ArchivePage::AnnulShown);
    connect(ui_->archivePeriodReportButton, &QPushButton::clicked, this,
            &ArchivePage::ShowPeriodReport);
    ui_->archiveSearchEdit->installEventFilter(this);
    ui_->archiveTable->installEventFilter(this);
    ui_->archiveDetailPage->installEventFilter(this);
    ui_->archiveDetailTable->installEventFilter(this);
    ui_->archiveAnnulButton->installEventFilter(this);
    ui_->archiveBackButton->installEventFilter(this);

    ui_->archiveNoticeLabel->setVisible(false);
    ui_->archiveUnsentLabel->setVisible(false);
    // A bench's own records are all of this bench.
    ui_->archiveTable->setColumnHidden(kBenchColumn, true);

    busyTimer_ = new QTimer(this);
    busyTimer_->setSingleShot(true);
    busyTimer_->setInterval(kBusyAfterMs);
    connect(busyTimer_, &QTimer::timeout, this, [this] {
        if (searching_) ui_->archiveProgress->setVisible(true);
    });
}

ArchivePage::~ArchivePage() {
    // Queued searches are dropped first, so that only the running one has to end.
    pool_.clear();
    // A search on the server gives up instead of being waited for.
    serverSearch_->cancel();
    // The worker posts its answer through this object, so the object must outlive the worker. An
    // answer already posted but not delivered is discarded by Qt together with the page.
    pool_.waitForDone();
}

// Makes searches read the database of this store. The store is kept as a plain pointer and has to
// stay alive while set; null removes the searcher, and the next Refresh reports that the database
// is not open.
void ArchivePage::SetStore(poverka::records::RecordAccess* store) {
    store_ = store;
    if (store_ == nullptr) {
        searcher_ = nullptr;
        return;
    }
    // The path is copied into the searcher, so the worker does not touch the store. A Qt database
    // connection belongs to the thread that made it, hence a reader opened anew inside each
    // search.
    const std::string path = store_->Path();
    searcher_ = [path](const poverka::records::SearchFilter& filter, QString* error) {
        poverka::records::ReaderConnection reader(path);
        if (!reader.ok()) {
            *error = reader.error();
            return std::vector<Record>{};
        }
        return poverka::records::Search(reader.db(), filter, error);
    };
    // The database opens after the window is shown: a page opened before
    // that searches again now.
    if (isVisible()) Refresh();
}

// Replaces the bench's own search without starting one. A later SetStore overwrites it, and
// Refresh still passes it over when the lab archive chooses the server.
void ArchivePage::SetSearcher(Searcher searcher) { searcher_ = std::move(searcher); }

// Null returns the page to the bench's own search, but only from the next Refresh on.
void ArchivePage::SetLabArchive(poverka::records::LabArchive* archive) {
    labArchive_ = archive;
    if (archive && isVisible()) Refresh();
}

void ArchivePage::SetUnsentStatus(const QString& text) {
    ui_->archiveUnsentLabel->setText(text);
    ui_->archiveUnsentLabel->setVisible(!text.isEmpty());
}

void ArchivePage::AddPanel(QWidget* panel) { ui_->archiveLayout->addWidget(panel); }

// The id of the record the user is dealing with: the open detail's if there is one, else the
// current row's. Empty when no row is current.
QString ArchivePage::SelectedRecordId() const {
    if (DetailOpen()) return FromUtf8(shownId_);
    const int row = ui_->archiveTable->currentRow();
    if (row < 0 || row >= int(rows_.size())) return {};
    return FromUtf8(rows_[std::size_t(row)].id);
}

QStringList ArchivePage::SelectedRecordIds() const {
    if (DetailOpen()) return {FromUtf8(shownId_)};
    QStringList ids;
    // In the list's order, whatever order the rows were chosen in.
    QModelIndexList chosen = ui_->archiveTable->selectionModel()->selectedRows();
    std::sort(chosen.begin(), chosen.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    for (const QModelIndex& index : chosen) {
        const int row = index.row();
        if (row >= 0 && row < int(rows_.size())) ids << FromUtf8(rows_[std::size_t(row)].id);
    }
    return ids;
}

void ArchivePage::Activate() {
    // The clear button's icon loads Qt's image plugins: not before the page
    // is first opened, so that the window's start does not wait for them.
    ui_->archiveSearchEdit->setClearButtonEnabled(true);
    // CloseDetail moves the focus to the table when a detail was open, so the search field takes
    // the focus after it.
    CloseDetail();
    ui_->archiveSearchEdit->setFocus(Qt::OtherFocusReason);
    ui_->archiveSearchEdit->selectAll();
    Refresh();
}

bool ArchivePage::DetailOpen() const {
    return ui_->archiveStack->currentWidget() == ui_->archiveDetailPage;
}

void ArchivePage::ShowPeriodReport() {
    if (store_ == nullptr) return;
    // This bench's records of the dates chosen, every run's, whatever else
    // the list is filtered by.
    const poverka::records::SearchFilter filter = CurrentFilter();
    QString error;
    const std::vector<std::string> lines =
        store_->PeriodReport(filter.fromUtcMs, filter.toUtcMs, &error);
    if (!error.isEmpty()) {
        showFailure(error);
        return;
    }
    const bool from = ui_->archiveFromCheck->isChecked();
    const bool to = ui_->archiveToCheck->isChecked();
    const QString fromText = ui_->archiveFromDate->date().toString(QStringLiteral("d.M.yyyy"));
    const QString toText = ui_->archiveToDate->date().toString(QStringLiteral("d.M.yyyy"));
    QString period = QStringLiteral("за все даты");
    if (from && to && ui_->archiveFromDate->date() == ui_->archiveToDate->date())
        period = QStringLiteral("за %1").arg(fromText);
    else if (from && to)
        period = QStringLiteral("с %1 по %2").arg(fromText, toText);
    else if (from)
        period = QStringLiteral("с %1").arg(fromText);
    else if (to)
        period = QStringLiteral("по %1").arg(toText);
    auto* dialog = new poverka::PeriodReportDialog(lines, period, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

poverka::records::SearchFilter ArchivePage::CurrentFilter() const {
    poverka::records::SearchFilter filter;
    filter.devicePrefix = ui_->archiveSearchEdit->text();
    filter.limit = kRowLimit;
    filter.textChars = kListTextChars;
    if (ui_->archiveFromCheck->isChecked())
        filter.fromUtcMs = QDateTime(ui_->archiveFromDate->date(), QTime(0, 0)).toMSecsSinceEpoch();
    if (ui_->archiveToCheck->isChecked())
        filter.toUtcMs =
            QDateTime(ui_->archiveToDate->date().addDays(1), QTime(0, 0)).toMSecsSinceEpoch();
    switch (ui_->archiveVerdictFilter->currentIndex()) {
        case 1:
            filter.verdict = poverka::records::VerdictFilter::Fit;
            break;
        case 2:
            filter.verdict = poverka::records::VerdictFilter::NotFit;
            break;
        default:
            break;
    }
    return filter;
}

void ArchivePage::Refresh() {
    const std::uint64_t generation = ++generation_;
    if (!searcher_) {
        ShowRows(generation, {}, QStringLiteral("База записей не открыта"));
        return;
    }
    Searcher searcher = searcher_;
    bool onServer = false;
    if (labArchive_) {
        // Decided here from the sender's state alone; the search itself
        // opens a server connection of its own on the worker.
        onServer = labArchive_->chooseServer();
        const QString notice = labArchive_->notice();
        ui_->archiveNoticeLabel->setText(notice);
        ui_->archiveNoticeLabel->setVisible(!notice.isEmpty());
        if (onServer) {
            searcher = [server = labArchive_->server(), generation, page = quintptr(this),
                        cancel = serverSearch_, local = store_ ? store_->Path() : std::string(),
                        refusal = labArchive_->recordsRefused()](
                           poverka::records::SearchFilter filter, QString* error) {
                // Listed as the server received them: no bench's clock decides.
                filter.receiptOrder = true;
                const QString name =
                    QStringLiteral("poverka-archive-%1-%2").arg(page, 0, 16).arg(generation);
                std::vector<Record> rows;
                if (poverka::records::OpenLabSearch(server, name, error, cancel.get())) {
                    QSqlDatabase db = QSqlDatabase::database(name, false);
                    rows = poverka::records::Search(db, filter, error);
                    if (error->isEmpty())
                        poverka::records::MergeUnsentLocal(db, local, filter, rows, refusal);
                    cancel->disarm();
                    db.close();
                    poverka::records::MarkMissingLocally(local, rows);
                }
                QSqlDatabase::removeDatabase(name);
                return rows;
            };
        }
    }
    ui_->archiveTable->setColumnHidden(kBenchColumn, !onServer);
    // On the server the list is in its order of receipt; the time shown is
    // still the one the bench's clock gave.
    if (QTableWidgetItem* header = ui_->archiveTable->horizontalHeaderItem(0)) {
        header->setText(onServer ? QStringLiteral("Дата и время\n(часы стенда)")
                                 : QStringLiteral("Дата и время"));
        header->setToolTip(onServer ? QStringLiteral("Время снятия блока по часам его стенда; "
                                                     "записи — в порядке получения сервером")
                                    : QString());
    }
    searching_ = true;
    busyTimer_->start();
    // A search not yet started is superseded by this one.
    pool_.clear();
    pool_.start([this, generation, filter = CurrentFilter(), searcher, onServer] {
        QString error;
        std::vector<Record> rows = searcher(filter, &error);
        QMetaObject::invokeMethod(
            this,
            [this, generation, rows = std::move(rows), error, onServer]() mutable {
                // The next search tries the server afresh, or this bench's.
                if (onServer && !error.isEmpty() && labArchive_) labArchive_->serverFailed();
                ShowRows(generation, std::move(rows), error);
            },
            Qt::QueuedConnection);
    });
}

void ArchivePage::ShowRows(std::uint64_t generation, std::vector<Record> rows,
                           const QString& error) {
    if (generation != generation_) return;  // a newer search is on its way
    searching_ = false;
    busyTimer_->stop();
    ui_->archiveProgress->setVisible(false);
    // The records acted on stay selected, wherever the new search puts them.
    const QStringList selectedBefore = DetailOpen() ? QStringList() : SelectedRecordIds();
    const QString currentBefore = DetailOpen() ? QString() : SelectedRecordId();
    rows_ = std::move(rows);
    QTableWidget* table = ui_->archiveTable;
    table->setUpdatesEnabled(false);
    table->clearContents();
    table->setRowCount(int(rows_.size()));
    QHash<QString, QStringList> fund;
    int near = 0;
    int overdue = 0;
    if (fundCells) {
        QStringList ids;
        for (const Record& r : rows_) ids << FromUtf8(r.id);
        fund = fundCells(ids);
    }
    for (int row = 0; row < int(rows_.size()); ++row) {
        const Record& r = rows_[std::size_t(row)];
        QString verdict = r.verdict == poverka::Verdict::Fit ? QStringLiteral("годен")
                                                             : QStringLiteral("не годен");
        // A block that no report holds (its journal failed or was torn).
        if (!r.inReport) verdict += QStringLiteral(", нет в отчете");
        if (r.onlyOnServer) verdict += QStringLiteral(", только на сервере");
        if (r.notOnServer)
            verdict += r.serverRefusal.empty() ? QStringLiteral(", не отправлена на сервер")
                                               : QStringLiteral(", сервер не принял");
        const QStringList fundOfRow = fund.value(FromUtf8(r.id));
        if (const QString lacks = fundOfRow.value(kFundLacksLabCell); !lacks.isEmpty())
            verdict += QStringLiteral(", ") + lacks;
        QStringList cells{TakenText(r.takenUtcMs, r.utcOffsetSeconds), FromUtf8(r.deviceNumber),
                          verdict};
        for (poverka::ResultField e : poverka::records::kShownErrors)
            cells << Optional(r.resultTexts[std::size_t(e)]);
        // A verifier given afterwards (an amendment) when the block had none.
        const QString verifier =
            r.verifier.empty() ? fundOfRow.value(kFundVerifierCell) : FromUtf8(r.verifier);
        cells << verifier << FromUtf8(r.bench);
        // The record's number (the protocol's), then its Fund cells.
        cells << QString::number(r.seq);
        for (int i = 0; i < kFundCells; ++i) cells << fundOfRow.value(i);
        const QString dueMark = fundOfRow.value(kFundCells);
        if (dueMark == QStringLiteral("просрочена")) ++overdue;
        if (dueMark == QStringLiteral("близко")) ++near;
        for (int column = 0; column < cells.size(); ++column) {
            auto* item = new QTableWidgetItem(cells[column]);
            if (r.annulment) {
                QFont font = item->font();
                font.setStrikeOut(true);
                item->setFont(font);
                item->setToolTip(QStringLiteral("Аннулирован: ") + FromUtf8(r.annulment->reason));
            }
            if (r.notOnServer && !r.serverRefusal.empty())
                item->setToolTip(FromUtf8(r.serverRefusal));
            // A text wider than its column is read whole in its tooltip.
            if (item->toolTip().isEmpty()) item->setToolTip(cells[column]);
            table->setItem(row, column, item);
        }
        MarkDeadline(table->item(row, int(cells.size()) - 1), dueMark);
    }
    table->resizeColumnsToContents();
    table->setUpdatesEnabled(true);
    RestoreSelection(selectedBefore, currentBefore);
    if (!error.isEmpty())
        ui_->archiveStatusLabel->setText(QStringLiteral("База записей недоступна: ") + error);
    else if (int(rows_.size()) >= kRowLimit)
        ui_->archiveStatusLabel->setText(
            QStringLiteral("Показаны последние %1; уточните номер или даты").arg(kRowLimit));
    else
        ui_->archiveStatusLabel->setText(QStringLiteral("Записей: %1").arg(rows_.size()));
    const auto lost =
        std::count_if(rows_.begin(), rows_.end(), [](const Record& r) { return r.onlyOnServer; });
    if (error.isEmpty() && lost > 0)
        ui_->archiveStatusLabel->setText(
            ui_->archiveStatusLabel->text() +
            QStringLiteral("; прочитано с сервера лаборатории, в базе стенда их нет: %1")
                .arg(lost));
    if (error.isEmpty() && (near > 0 || overdue > 0))
        ui_->archiveStatusLabel->setText(
            ui_->archiveStatusLabel->text() +
            QStringLiteral("; сдать во ФГИС в ближайшие %1 раб. дн.: %2, просрочено: %3")
                .arg(poverka::fund::kNearDueWorkingDays)
                .arg(near)
                .arg(overdue));
    emit SearchShown();
}

void ArchivePage::RestoreSelection(const QStringList& ids, const QString& current) {
    QTableWidget* table = ui_->archiveTable;
    if (rows_.empty()) return;
    int currentRow = -1;
    QItemSelection selection;
    for (int row = 0; row < int(rows_.size()); ++row) {
        const QString id = FromUtf8(rows_[std::size_t(row)].id);
        if (!ids.contains(id)) continue;
        selection.select(table->model()->index(row, 0),
                         table->model()->index(row, table->columnCount() - 1));
        if (id == current || currentRow < 0) currentRow = row;
    }
    if (currentRow < 0) {
        table->selectRow(0);
        return;
    }
    table->setCurrentCell(currentRow, 0, QItemSelectionModel::NoUpdate);
    table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    table->scrollToItem(table->item(currentRow, 0));
}

void ArchivePage::MoveSelection(int delta) {
    QTableWidget* table = ui_->archiveTable;
    // With no rows the upper bound below would be -1, under the lower one, which std::clamp does
    // not allow.
    if (table->rowCount() == 0) return;
    // Stops at the ends: row 195 of 200 moved by 10 gives 199. With no current row (-1), one step
    // down gives row 0.
    const int row = std::clamp(table->currentRow() + delta, 0, table->rowCount() - 1);
    table->selectRow(row);
}

void ArchivePage::OpenSelected() {
    const int row = ui_->archiveTable->currentRow();
    if (row < 0 || row >= int(rows_.size())) return;
    const Record& listed = rows_[std::size_t(row)];
    if (!listed.textsCut) {
        ShowDetail(listed);
        return;
    }
    // The list read its texts cut: the record opened is read whole, from
    // the bench's database when it is its own, else from the server.
    std::optional<Record> whole = store_ ? store_->RecordById(listed.id) : std::nullopt;
    if (whole) whole->receivedUtcMs = listed.receivedUtcMs;
    if (!whole && labArchive_) {
        QString error;
        whole = poverka::records::LoadServerRecord(labArchive_->server(), listed.id, &error);
    }
    if (whole) {
        whole->onlyOnServer = listed.onlyOnServer;
        whole->notOnServer = listed.notOnServer;
        whole->serverRefusal = listed.serverRefusal;
    }
    ShowDetail(whole ? *whole : listed);
}

void ArchivePage::ShowDetail(const Record& r) {
    shownId_ = r.id;
    using poverka::records::kInputColumns;
    using poverka::records::kResultColumns;
    // A record read from the server: its time is its bench's clock's.
    const QString taken = TakenText(r.takenUtcMs, r.utcOffsetSeconds) +
                          (r.receivedUtcMs != 0 ? QStringLiteral(" (часы стенда)") : QString());
    QString title = QStringLiteral("ЭБ № %1 — %2, %3")
                        .arg(FromUtf8(r.deviceNumber), taken,
                             r.verdict == poverka::Verdict::Fit ? QStringLiteral("годен")
                                                                : QStringLiteral("не годен"));
    if (r.annulment)
        title += QStringLiteral(" — аннулирован %1 (%2): %3")
                     .arg(TakenText(r.annulment->utcMs, r.utcOffsetSeconds),
                          FromUtf8(r.annulment->by), FromUtf8(r.annulment->reason));
    ui_->archiveDetailTitle->setText(title);
    QFont titleFont = ui_->archiveDetailTitle->font();
    titleFont.setStrikeOut(r.annulment.has_value());
    ui_->archiveDetailTitle->setFont(titleFont);

    const QString separator = decimalSeparator ? decimalSeparator() : QStringLiteral(".");
    struct Line {
        QString name, shown, stored;
    };
    std::vector<Line> lines;
    for (std::size_t i = 0; i < kInputColumns.size(); ++i)
        lines.push_back({QString::fromUtf8(kInputNames[i]), Optional(r.inputTexts[i]),
                         i == kSensorBaseInput ? StoredMillimetres(r.inputBits[i], separator)
                                               : StoredText(r.inputBits[i], separator)});
    for (std::size_t i = 0; i < kResultColumns.size(); ++i)
        lines.push_back({QString::fromUtf8(kResultNames[i]), Optional(r.resultTexts[i]),
                         StoredText(r.resultBits[i], separator)});
    lines.push_back({QStringLiteral("Токовый выход, мА"), FromUtf8(r.currentRange), {}});
    lines.push_back({QStringLiteral("Делитель частоты"), QString::number(r.frequencyDivisor), {}});
    lines.push_back({QStringLiteral("Скорость звука, м/с"),
                     {},
                     StoredText(std::optional<std::int64_t>(r.soundSpeedBits), separator)});
    const QDate reportDay = QDate::fromString(FromUtf8(r.reportDate), Qt::ISODate);
    lines.push_back({QStringLiteral("Дата отчета"),
                     reportDay.isValid() ? poverka::fund::DayMonthYear(reportDay)
                                         : FromUtf8(r.reportDate),
                     {}});
    lines.push_back(
        {QStringLiteral("Отчет, блок"),
         (journalFileNow ? journalFileNow(r.journalName) : FromUtf8(r.journalName)) +
             QStringLiteral(", № ") + QString::number(r.blockIndex),
         {}});
    QString state = r.inReport ? QStringLiteral("в отчете") : QStringLiteral("нет в отчете");
    if (r.restored) state += QStringLiteral("; восстановлена из отчета");
    if (r.onlyOnServer)
        state += QStringLiteral("; прочитана с сервера лаборатории, в базе стенда ее нет");
    if (r.notOnServer)
        state += r.serverRefusal.empty()
                     ? QStringLiteral("; еще не отправлена на сервер лаборатории")
                     : QStringLiteral("; сервер лаборатории ее не принял: ") + FromUtf8(r.serverRefusal);
    lines.push_back({QStringLiteral("Запись"), state, FromUtf8(r.id)});
    if (r.receivedUtcMs != 0)
        lines.push_back({QStringLiteral("Получена сервером лаборатории"),
                         QDateTime::fromMSecsSinceEpoch(r.receivedUtcMs)
                             .toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")),
                         {}});
    lines.push_back({QStringLiteral("Поверитель"), FromUtf8(r.verifier), {}});
    lines.push_back({QStringLiteral("Стенд"), FromUtf8(r.bench), {}});
    lines.push_back({QStringLiteral("Версия программы"), FromUtf8(r.programVersion), {}});
    if (fundDetail)
        for (const auto& [name, text] : fundDetail(FromUtf8(r.id))) lines.push_back({name, text, {}});

    QTableWidget* table = ui_->archiveDetailTable;
    table->clearContents();
    table->setRowCount(int(lines.size()));
    for (int row = 0; row < int(lines.size()); ++row) {
        table->setItem(row, 0, new QTableWidgetItem(lines[std::size_t(row)].name));
        table->setItem(row, 1, new QTableWidgetItem(lines[std::size_t(row)].shown));
        table->setItem(row, 2, new QTableWidgetItem(lines[std::size_t(row)].stored));
    }
    table->resizeColumnsToContents();
    // Another bench's record, shown from the lab server: annulled by that
    // bench or by the lab head, never silently from here.
    const bool own = store_ != nullptr && store_->RecordById(r.id).has_value();
    ui_->archiveAnnulButton->setEnabled(!r.annulment && own);
    ui_->archiveAnnulButton->setToolTip(
        own || store_ == nullptr || r.annulment ? QString()
        : r.onlyOnServer
            ? QStringLiteral(
                  "Записи нет в базе стенда: аннулировать ее может руководитель лаборатории")
            : QStringLiteral("Запись другого стенда: аннулировать ее может тот стенд или "
                             "руководитель лаборатории"));
    ui_->archiveStack->setCurrentWidget(ui_->archiveDetailPage);
    table->setFocus(Qt::OtherFocusReason);
    table->setCurrentCell(0, 0);
    // Each record opens at its first line, wherever the last one was left.
    table->scrollToTop();
    table->horizontalScrollBar()->setValue(0);
}

void ArchivePage::CloseDetail() {
    // Nothing happens on the list, so the focus is not taken from the search field. shownId_ keeps
    // its value, which is why its readers in the selection functions check DetailOpen first.
    if (!DetailOpen()) return;
    ui_->archiveStack->setCurrentWidget(ui_->archiveListPage);
    ui_->archiveTable->setFocus(Qt::OtherFocusReason);
}

void ArchivePage::AnnulShown() {
    if (store_ == nullptr || shownId_.empty()) return;
    const std::optional<Record> record = store_->RecordById(shownId_);
    if (!record || record->annulment) return;
    QString question = QStringLiteral("Аннулировать блок ЭБ № %1 (%2)? Запись останется в "
                                      "базе с отметкой и причиной.")
                           .arg(FromUtf8(record->deviceNumber),
                                TakenText(record->takenUtcMs, record->utcOffsetSeconds));
    // What else the annulment asks of the operator is part of the question,
    // read before it is decided.
    if (annulNotice)
        if (const QString notice = annulNotice(record->id); !notice.isEmpty())
            question += QStringLiteral("\n\n") + notice;
    AnnulDialog dialog(this, question);
    if (dialog.exec() != QDialog::Accepted) return;
    const std::string reason = dialog.Reason().toStdString();
    const std::string by = annulledBy();
    poverka::AnnulOutcome outcome;
    if (annul) {
        outcome = annul(*record, by, reason);
    } else {
        const auto result = store_->Annul(shownId_, by, reason, nowUtcMs());
        outcome = {result.ok ? poverka::AnnulState::Written : poverka::AnnulState::Refused,
                   result.error};
    }
    if (outcome.state == poverka::AnnulState::Refused) {
        showFailure(FromUtf8(outcome.error));
        return;
    }
    std::optional<Record> annulled;
    if (outcome.state == poverka::AnnulState::Written) annulled = store_->RecordById(shownId_);
    if (!annulled || !annulled->annulment) {
        // The report states it and the records get it in order, once they
        // can be written: shown as it will be.
        annulled = *record;
        annulled->annulment = poverka::records::Annulment{
            by, nowUtcMs(), QString::fromStdString(reason).trimmed().toStdString()};
    }
    const std::optional<Record> result = annulled;
    ShowDetail(*result);
    // The list shows it struck through.
    for (Record& row : rows_)
        if (row.id == result->id) row.annulment = result->annulment;
    Refresh();
}

// Handles the page's keys ahead of the watched widgets. True ends the key here; false lets the
// widget have it, as with typing or scrolling.
bool ArchivePage::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    if (DetailOpen()) {
        if (key->key() == Qt::Key_Escape) {
            CloseDetail();
            return true;
        }
        // Comes before the list's keys, so Enter in an open detail does not open the row selected
        // behind it.
        return false;
    }
    // Qt reports the main Return key and the keypad's Enter as different keys.
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    // These keys move the table's selection while the focus stays in the field, so one can go on
    // typing. Page keys jump ten rows.
    if (watched == ui_->archiveSearchEdit) {
        switch (key->key()) {
            case Qt::Key_Down:
                MoveSelection(1);
                return true;
            case Qt::Key_Up:
                MoveSelection(-1);
                return true;
            case Qt::Key_PageDown:
                MoveSelection(10);
                return true;
            case Qt::Key_PageUp:
                MoveSelection(-10);
                return true;
            default:
                break;
        }
    }
    if (enter && (watched == ui_->archiveSearchEdit || watched == ui_->archiveTable)) {
        OpenSelected();
        return true;
    }
    return false;
}

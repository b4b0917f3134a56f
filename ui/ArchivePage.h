// The "Архив" page: the lab's records, found by device number, date and
// verdict, newest first; a record opened shows every reading, reference value
// and error of its block, and can be annulled with a reason. Keyboard first:
// the search field has the focus when the page opens, Up and Down move
// through the rows from it, Enter opens the selected row, Escape closes it.
//
// Searches run on a worker thread with a connection of their own, so typing
// never waits for the disk; a search still running after 200 ms shows a busy
// bar. The page speaks no SQL: records/ does.
#pragma once

#include <QHash>
#include <QStringList>
#include <QThreadPool>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive_query.h"
#include "record_sink.h"

class QTimer;

namespace Ui {
class ArchivePage;
}

namespace poverka::records {
class LabArchive;
class RecordAccess;
class ServerCancel;
}

class ArchivePage : public QWidget {
    Q_OBJECT

  public:
    // Runs on a worker thread: the records for a filter, or an error.
    using Searcher = std::function<std::vector<poverka::records::Record>(
        const poverka::records::SearchFilter&, QString* error)>;

    explicit ArchivePage(QWidget* parent = nullptr);
    ~ArchivePage() override;

    // The records the page reads and annuls through, each on a connection
    // of its own; null: no database. Searches open theirs to its file.
    void SetStore(poverka::records::RecordAccess* store);
    // Replaces where searches run (another database, a test's slow one).
    void SetSearcher(Searcher searcher);
    // With a lab server: each search asks `archive` where to look (the
    // server while it answers, with every bench's records and their bench;
    // else this bench's, with its notice above the table). Null: this bench's.
    void SetLabArchive(poverka::records::LabArchive* archive);
    // The line of records the lab server has not received; empty hides it.
    void SetUnsentStatus(const QString& text);
    // A panel of the page's owner, below the list and the opened record.
    void AddPanel(QWidget* panel);
    // The record opened, else the one selected in the list; empty: none.
    QString SelectedRecordId() const;
    // The record opened, else every one selected in the list.
    QStringList SelectedRecordIds() const;
    // The Fund's cells of the listed records by id: each its sticker number,
    // owner and Fund state (none for a record it does not know).
    std::function<QHash<QString, QStringList>(const QStringList& ids)> fundCells;
    // The record's lab-data lines for its detail (name, text); none: no lines.
    std::function<QList<QPair<QString, QString>>(const QString& id)> fundDetail;
    // What an annulment of the record also asks (an exported record's entry
    // must be withdrawn on the portal), part of the annulment's question;
    // empty adds nothing.
    std::function<QString(const std::string& id)> annulNotice;

    // Annuls the record: the report session writes the report's note when the
    // block is on the current report, then the record. Without it the page
    // annuls the record in the store alone.
    std::function<poverka::AnnulOutcome(const poverka::records::Record& record,
                                        const std::string& by, const std::string& reason)>
        annul;
    // A failure for the window's error box; by default a box of the page's own.
    std::function<void(const QString& message)> showFailure;
    // Who annuls (the verifier at the bench and the login by default) and
    // when (the system clock).
    std::function<std::string()> annulledBy;
    std::function<std::int64_t()> nowUtcMs;
    // The file a record's journal is now (it is renamed when its run ends or
    // is taken over); the name as recorded by default.
    std::function<QString(const std::string& journalName)> journalFileNow;
    // The separator a stored number is shown with (the system's by default).
    std::function<QString()> decimalSeparator;

    // The page was opened: the focus to the search field, a fresh search.
    void Activate();
    // A search with the filter as it stands.
    void Refresh();

    bool Searching() const { return searching_; }
    bool DetailOpen() const;
    const std::vector<poverka::records::Record>& Rows() const { return rows_; }

  signals:
    // A search's rows are shown (or its error).
    void SearchShown();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    poverka::records::SearchFilter CurrentFilter() const;
    void ShowRows(std::uint64_t generation, std::vector<poverka::records::Record> rows,
                  const QString& error);
    void OpenSelected();
    void ShowDetail(const poverka::records::Record& record);
    void CloseDetail();
    void AnnulShown();
    // "Отчет за период…": the blocks of the "с"/"по" dates as one report.
    void ShowPeriodReport();
    void MoveSelection(int delta);
    // Selects the rows of `ids` again (the first row when none is listed).
    void RestoreSelection(const QStringList& ids, const QString& current);

    std::unique_ptr<Ui::ArchivePage> ui_;
    poverka::records::RecordAccess* store_ = nullptr;
    poverka::records::LabArchive* labArchive_ = nullptr;
    Searcher searcher_;
    QThreadPool pool_;
    // Calls off a search on the lab server when the page closes.
    std::shared_ptr<poverka::records::ServerCancel> serverSearch_;
    QTimer* busyTimer_ = nullptr;
    std::uint64_t generation_ = 0;
    bool searching_ = false;
    std::vector<poverka::records::Record> rows_;
    std::string shownId_;
};

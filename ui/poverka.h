// The operator window: one form with two pages, the input fields that feed
// the verification core and the result fields that mirror it.
#pragma once

#include <QDate>
#include <QMessageBox>
#include <QString>
#include <QThread>
#include <QWidget>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ReportPrinter.h"
#include "ReportSaver.h"
#include "journal.h"
#include "report_session.h"
#include "lab_wiring.h"
#include "record_access.h"
#include "record_store.h"
#include "record_worker.h"
#include "verification.h"

class QSqlDatabase;

class QKeyEvent;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTimer;

namespace Ui {
class TForm1;
}

namespace poverka {
class FundPanel;
}
namespace poverka::records {
class LabArchive;
class RecordSender;
}

class TForm1 : public QWidget {
    Q_OBJECT

  public:
    // Where the window takes what it does not own. Each default reads the
    // real system; tests stand in for another user's settings or day.
    struct Environment {
        // The regional decimal symbol, read at start and on LocaleChange.
        std::function<QString()> decimalSymbol;
        // The one clock of the report: its headings' days and the journal's
        // name. Null: the system's clock.
        std::function<poverka::journal::Moment()> clock;
        // The folder of the report journals; empty: the user's state folder.
        std::string journalFolder;
        // The lab's records of the blocks taken; null: none.
        poverka::RecordSink* records = nullptr;
        // The lab's records database; empty: the user's data folder.
        std::string recordsPath;
    };

    // Builds the window without touching the disk; StartSession begins the
    // report once the window is shown.
    explicit TForm1(QWidget* parent = nullptr);
    TForm1(QWidget* parent, Environment environment);
    ~TForm1() override;

    // Opens the journal folder, offers an unfinished report of an earlier
    // run (a question box) and begins the report. Once; nothing escapes it.
    void StartSession();

    poverka::Verification& core() { return core_; }

    // The error box's title, derived from this program file's name.
    static QString ApplicationTitleText();

    // Replaces the regional decimal symbol's source; takes effect at the
    // next QEvent::LocaleChange.
    void SetDecimalSymbolSource(std::function<QString()> source);

    // Shows a failure in the error box once the event at hand has finished,
    // so that a focus change completes before the box takes the focus.
    void ShowFailure(const QString& message);
    // Blocks taken (or taken over) that no successful print or save holds:
    // what closing the window would leave only in the journal.
    std::size_t UnkeptBlocks() const { return session_->UnkeptBlocks(); }
    const poverka::journal::Journal& Journal() const { return session_->JournalFile(); }
    poverka::journal::ReportSession& Session() { return *session_; }
    // The save step of "Сохранить"; tests replace its dialog.
    poverka::ReportSaver& Saver() { return reportSaver_; }

    // Opens the lab's records database for the start-up step (never from the
    // constructor: a database may be slow or fail, and its box waits for the
    // window), on the records' own thread. A failure shows one box; the
    // store queues and retries there. The report session feeds the worker
    // as its RecordSink; the archive page reads through connections of its
    // own.
    poverka::records::RecordWorker* OpenRecords();
    poverka::records::RecordWorker* Records() { return records_.get(); }
    // The archive page's panel of the lab data, protocols and the Fund's
    // upload; null until the records database opened.
    poverka::FundPanel* Fund() { return fundPanel_; }
    // The sender to the lab server; null when none is configured.
    poverka::records::RecordSender* Sender() { return labWiring_ ? labWiring_->Sender() : nullptr; }

    // A failure of the records, shown beside the pages' tabs without taking
    // the focus (news, not a question) until the records have caught up.
    void ShowRecordsNotice(const QString& message);
    // The notice's whole text; empty while none is shown.
    QString RecordsNotice() const;
    // What the window says of the lab data (lab_at_click.h's LabNotice);
    // empty while nothing is said.
    QString LabNotice() const;
    // News of the window itself on the same line, also without the focus;
    // it stays until the next notice, and never hides the records' own.
    void ShowWindowNotice(const QString& text);
    // The line's whole text, whichever news it holds; empty while none.
    QString Notice() const;
    // Another start of this login asked for this window: it comes forward
    // and says why.
    void ComeForward();

    // True while an error box is open or waiting to open.
    bool ErrorBoxPending() const { return openBoxes_ > 0 || !pendingFailures_.empty(); }

    QTimer* Timer1 = nullptr;

    // The key filter of every text field but Edit25: leaves, replaces or
    // swallows (sets to the null character) the typed character Key.
    void Edit1KeyPress(QObject* Sender, QChar& Key);

    // Writes a result text into its field: a text wider than the field shows
    // its beginning and its exponent with the fraction cut between them and
    // marked "…"; the whole text is then the field's tooltip.
    static void WriteResult(QLineEdit* edit, const QString& text);

  public slots:
    void FormCreate();
    void Timer1Timer();

    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void Button5Click();
    void Button6Click();
    // "Сохранить": the report as a PDF or text file.
    void SaveReportClick();

    void RadioButton5Click();
    void RadioButton6Click();
    void RadioButton7Click();
    void RadioButton8Click();
    void RadioButton9Click();
    void RadioButton10Click();

    void Edit4Exit();
    void Edit6Exit();
    void Edit8Exit();
    void Edit14Exit();
    void Edit19Exit();
    void Edit20Exit();
    void Edit21Exit();
    void Edit29Exit();
    void Edit30Exit();
    void Edit31Exit();
    void Edit25Exit();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    using Handler = void (TForm1::*)();
    struct InputBinding {
        poverka::InputField field;
        QLineEdit* edit;
        Handler exit;
    };
    struct ResultBinding {
        poverka::ResultField field;
        QLineEdit* edit;
    };

    // The text fields of the first two pages.
    QList<QLineEdit*> CalculatorEdits() const;
    void SetUpStyle();
    void SetUpLabels();
    void SetUpFields();
    void SetUpReportBox();
    void HideDeveloperControls();
    void SetUpPreview();
    void SetUpBindings();
    void ConnectButtonsAndRadios();
    // Once the lab wiring has wired the records (labWiring_'s `wired`): the
    // Fund's panel on the archive page and, with a lab server configured,
    // the sender's messages and the archive's choice of database.
    void WireLab();
    // Before a rewire: the panel and the archive's choice of the old file go.
    void UnwireLab();
    // The panel and the archive page's lab links go (a rewire, the close).
    void DetachLab();
    // The archive page searches the records once their thread has opened
    // the database (its tables made at a first start), not before.
    void ShowArchiveIfOpen();
    // The archive page as large as the window lets it be while it is shown;
    // the other pages in their designed size.
    void FitPagesToWindow();
    // The sticker of the block just taken (with its device number) and the
    // one the next fit block takes, on the first page.
    void ShowStickerToApply();
    // The lab data's notice as the records last read it, where the records'
    // notice is not shown.
    void ShowLabNotice();
    struct StickerNames {
        // The block just taken: its device number and its sticker, empty
        // for an unfit block (it takes none); nothing before the first.
        std::optional<std::pair<QString, QString>> taken;
        // As RecordWorker::NextSticker: nothing without rolls, "" used up.
        std::optional<std::string> next;
    };
    // Where the label's numbers come from: the records' prediction, kept
    // at the click for the block it took.
    StickerNames StickersToShow() const;
    // After the first show, on the records' thread: SQLite's quick check of
    // the records database; damage sets it aside there.
    void CheckRecords();
    // A set-aside database: what held the old file's connection starts again
    // on the new one.
    void RewireRecords();

    // Runs one handler and reports whatever escapes it.
    void Dispatch(Handler handler);
    bool FilterKey(QLineEdit* edit, QKeyEvent* event);
    void LeaveInput(poverka::InputField field);
    void SelectOutput(poverka::OutputSelector selector);
    // The operator changed an input: a recurring tick failure may show again.
    void NoteInputChanged() { shownTickFailure_.reset(); }
    void ShowPendingFailures();
    void ReadDecimalSeparator();
    void AppendReportView(const std::string& line);
    void ShowPreview();
    // A print or a save of the report as it is now; what succeeded is kept.
    template <class Job>
    void KeepBy(Job&& job);
    // A question with the buttons "Да" and "Нет"; Escape answers "Нет".
    bool AskYesNo(const QString& question, QMessageBox::StandardButton defaultAnswer);
    void FitOuterSize();
    const InputBinding* BindingOf(const QObject* edit) const;
    // The device number and the input fields' texts as the window shows them.
    poverka::BlockRequest ShownRequest() const;
    // The input field being edited, if the focus is in one.
    std::optional<poverka::InputField> FieldBeingEdited() const;

    std::unique_ptr<Ui::TForm1> ui_;
    Environment environment_;
    poverka::Verification core_;
    std::array<InputBinding, poverka::kInputFields.size()> inputs_{};
    std::array<ResultBinding, poverka::kResultFieldCount> results_{};
    // The fields the reset writes "0" into, in this order.
    std::array<QLineEdit*, 11> resetFields_{};
    // The fields that start with a fraction, and that text as designed.
    std::vector<std::pair<QLineEdit*, std::string>> designTexts_;
    QLabel* preview_ = nullptr;
    std::optional<poverka::BlockPreview> shownPreview_;

    std::deque<QString> pendingFailures_;
    // The notice line holds the records' news (gone once they caught up).
    bool recordsNoticeShown_ = false;
    // The local day the lab notice was made for: a tick on another day makes
    // it again, since a means may have come within its 30 days.
    QDate labNoticeDay_;
    static void FitNoticeText(QLabel* label);
    void ShowNoticeLine(const QString& text);
    bool showScheduled_ = false;
    int openBoxes_ = 0;
    // The tick failure last shown, until a pass completes or an input changes.
    std::optional<std::string> shownTickFailure_;
    bool outerSizeFitted_ = false;
    // A field left for ">В отчет" by a mouse press whose store failed: the
    // click's refusal names it; shown on its own only when no click follows.
    std::optional<QString> heldLeaveFailure_;
    // A number field got the focus by a mouse press while holding the reset's "0".
    bool selectZeroOnRelease_ = false;
    // The block last taken and the sticker predicted for it at the click.
    std::optional<std::pair<QString, QString>> takenSticker_;
    poverka::ReportPrinter reportPrinter_{this};
    poverka::ReportSaver reportSaver_{this};
    // Declared before the session that feeds it, so it outlives the session.
    std::unique_ptr<poverka::records::RecordWorker> records_;
    std::unique_ptr<poverka::records::RecordAccess> recordAccess_;
    std::unique_ptr<poverka::journal::ReportSession> session_;
    // Lines appended while the session starts go to the report box at once.
    std::optional<QString> viewBatch_;
    // The sender and the lab archive, wired once the records opened; the
    // lab panel's, the sender's and the lab archive's connections are their
    // own, so a failed write that drops the store's leaves them working.
    std::unique_ptr<poverka::records::LabWiring> labWiring_;
    poverka::FundPanel* fundPanel_ = nullptr;
    bool recordsChecked_ = false;
    bool archiveShown_ = false;
    QSize designedClient_;
    QRect designedPages_;
    QRect designedNotice_;
    poverka::AnnulOutcome Annul(const poverka::records::Record& record, const std::string& by,
                                const std::string& reason);
    // The desktop session is ending: close without a question; an unkept
    // report stays unfinished in the journal and is offered at the next start.
    bool sessionEnding_ = false;
};

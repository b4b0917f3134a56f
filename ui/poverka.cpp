#include "poverka.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QSessionManager>
#include <QFocusEvent>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QIcon>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionFrame>
#include <QTabBar>
#include <QTabWidget>
#include <QTextCursor>
#include <QTimer>
#include <QValidator>
#include <algorithm>
#include <exception>
#include <limits>

#include "ArchivePage.h"
#include "FundPanel.h"
#include "errors.h"
#include "lab_server.h"
#include "clock_qt.h"
#include "lab_at_click.h"
#include "labdata.h"
#include "numtext.h"
#include "poverka_version.h"
#include "record_damage.h"
#include "records_path.h"
#include "record_sender.h"
#include "ui_poverka.h"

namespace {

// Outer size of the window, frame and caption bar included.
constexpr int kOuterWidth = 620;
constexpr int kOuterHeight = 469;
constexpr int kTickMs = 100;
constexpr int kRecordsRetryMs = 5000;
constexpr int kAnnulWaitMs = 2500;
// More than a line edit's frame and text margins take of its width in any
// style, in pixels: a text this close to the width may already scroll.
constexpr int kLineEditChrome = 16;

QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Appends one line and its line break at the end, caret behind it.
void AppendLine(QPlainTextEdit* box, const QString& line) {
    QTextCursor cursor(box->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(line + QLatin1Char('\n'));
    box->setTextCursor(cursor);
}

// Writes a text the program produced: the field shows its beginning, so a
// number wider than the field loses its last digits, never its first.
void WriteField(QLineEdit* edit, const QString& text) {
    edit->setText(text);
    // setText leaves the caret at the end; moving it costs a layout, so only
    // where the end would scroll the beginning away.
    if (edit->fontMetrics().horizontalAdvance(text) + kLineEditChrome >= edit->width())
        edit->setCursorPosition(0);
}

bool IsLineBreak(QChar c) {
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar(0x2028) ||
           c == QChar(0x2029);
}

// A single-line field never holds a line break: of a pasted or dropped text
// only what stands before its first line break is kept. The field holds no
// line break before the insertion, so the first one found belongs to the
// text just inserted, which ends at the cursor.
class SingleLine : public QValidator {
  public:
    using QValidator::QValidator;
    State validate(QString& input, int& pos) const override {
        const auto at = std::find_if(input.cbegin(), input.cend(), IsLineBreak);
        if (at == input.cend()) return Acceptable;
        const int first = int(at - input.cbegin());
        const int end = std::max(pos, first + 1);
        input.remove(first, end - first);
        // Any further break would be inside the removed part or is cut too.
        const auto rest = std::find_if(input.cbegin(), input.cend(), IsLineBreak);
        if (rest != input.cend()) input.truncate(int(rest - input.cbegin()));
        pos = first;
        return Acceptable;
    }
};

// A number field keeps the key rules for a pasted or dropped text as well:
// the inserted part is filtered as typing it would be; an insertion that
// leaves nothing changes nothing. The text last accepted tells the inserted
// part (between the unchanged beginning and the text after the cursor).
class NumberField : public SingleLine {
  public:
    NumberField(QLineEdit* edit, const poverka::Verification& core)
        : SingleLine(edit), core_(core), accepted_(edit->text()) {}
    State validate(QString& input, int& pos) const override {
        SingleLine::validate(input, pos);
        qsizetype start = 0;
        const qsizetype limit = std::min<qsizetype>(pos, accepted_.size());
        while (start < limit && input[start] == accepted_[start]) ++start;
        const QString inserted = input.mid(start, pos - start);
        if (!inserted.isEmpty()) {
            const std::string kept = poverka::FilterPastedText(
                inserted.toStdString(), input.left(start).toStdString(),
                input.mid(pos).toStdString(), core_.Format());
            const QString keptText = FromUtf8(kept);
            if (keptText.isEmpty()) {
                input = accepted_;
                pos = int(std::min<qsizetype>(start, input.size()));
            } else if (keptText != inserted) {
                input = input.left(start) + keptText + input.mid(pos);
                pos = int(start + keptText.size());
            }
        }
        accepted_ = input;
        return Acceptable;
    }

  private:
    const poverka::Verification& core_;
    mutable QString accepted_;
};

// The width a line edit gives its text before it scrolls, as its own paint
// computes it: the contents rectangle of its style, less the text margins
// and the two pixels a line edit keeps free either side.
int TextRoom(const QLineEdit* edit) {
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = edit->rect();
    option.lineWidth =
        edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit)
                         : 0;
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    const QRect contents =
        edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit)
            .marginsRemoved(edit->textMargins());
    constexpr int kLineEditMargin = 2;
    return contents.width() - 2 * kLineEditMargin;
}

// A number too wide for `room`: its integer part, as many fraction digits as
// fit, "…" and its exponent. A text with no fraction is left as it is.
QString ElideFraction(const QString& text, const QFontMetrics& metrics, int room) {
    const qsizetype exponent = text.indexOf(QLatin1Char('E'));
    const QString tail = exponent < 0 ? QString() : text.mid(exponent);
    const QString mantissa = exponent < 0 ? text : text.left(exponent);
    qsizetype separator = 0;
    while (separator < mantissa.size() &&
           (mantissa[separator].isDigit() || mantissa[separator] == QLatin1Char('-')))
        ++separator;
    if (separator >= mantissa.size() - 1) return text;
    const QString ellipsis(QChar(0x2026));
    for (qsizetype digits = mantissa.size() - separator - 2; digits > 0; --digits) {
        const QString shown = mantissa.left(separator + 1 + digits) + ellipsis + tail;
        if (metrics.horizontalAdvance(shown) + 1 < room) return shown;
    }
    return mantissa.left(separator) + ellipsis + tail;
}

// The face of the result fields: narrow enough that every fixed-notation
// result up to nine characters ("1000,0000") shows whole in a field 51
// pixels wide. Liberation Sans Narrow where it is installed; elsewhere the
// window's face, condensed.
QFont ResultFont(QFont font) {
    static const bool narrowInstalled =
        QFontDatabase::families().contains(QStringLiteral("Liberation Sans Narrow"));
    if (narrowInstalled) {
        font.setFamily(QStringLiteral("Liberation Sans Narrow"));
    } else {
        constexpr int kCondensed = 82;  // percent: Liberation Sans Narrow's width
        font.setStretch(kCondensed);
    }
    return font;
}

// One of the window's own images, read as PNG without asking Qt's image
// format plugins whether they read it: loading them is most of what an
// image would add to the start-up.
QPixmap ReadPng(const QString& path) {
    QImageReader reader(path, "png");
    reader.setAutoDetectImageFormat(false);
    return QPixmap::fromImage(reader.read());
}

// Counts an open box for as long as it lives, also when exec() throws.
class OpenBoxScope {
  public:
    explicit OpenBoxScope(int& count) : count_(count) { ++count_; }
    ~OpenBoxScope() { --count_; }
    OpenBoxScope(const OpenBoxScope&) = delete;
    OpenBoxScope& operator=(const OpenBoxScope&) = delete;

  private:
    int& count_;
};

// Runs `body` and turns whatever escapes it into a message for the box.
template <class Body, class Report>
void Catching(Body&& body, Report&& report) {
    try {
        body();
    } catch (const std::exception& e) {
        report(QString::fromUtf8(e.what()));
    } catch (...) {
        report(QStringLiteral("Unknown exception"));
    }
}

}  // namespace

TForm1::TForm1(QWidget* parent) : TForm1(parent, Environment()) {}

TForm1::TForm1(QWidget* parent, Environment environment)
    : QWidget(parent), ui_(std::make_unique<Ui::TForm1>()), environment_(std::move(environment)) {
    // The window lives in a static library: pull its images in explicitly.
    Q_INIT_RESOURCE(poverka);
    ui_->setupUi(this);
    setWindowTitle(windowTitle() + QStringLiteral(" " POVERKA_CAPTION_VERSION));
    if (!environment_.decimalSymbol)
        environment_.decimalSymbol = [] { return QLocale::system().decimalPoint(); };
    // A home on a network disk keeps the records in a local folder.
    if (environment_.recordsPath.empty()) environment_.recordsPath = poverka::records::UserRecordsPath();
    {
        poverka::journal::ReportSession::Settings settings;
        settings.folder = environment_.journalFolder;
        settings.clock = environment_.clock;
        // The lab's records, unless a test stands in for them; the database
        // is opened when the session starts, never here.
        if (environment_.records == nullptr) {
            // The records are written on a thread of their own; what it
            // reports reaches this window queued, one box each.
            poverka::records::RecordWorker::Listeners listeners;
            listeners.failure = [this](const std::string& message) {
                QMetaObject::invokeMethod(
                    this, [this, m = FromUtf8(message)] { ShowRecordsNotice(m); },
                    Qt::QueuedConnection);
            };
            // A damaged database is set aside with one box; the new one gets
            // the report's blocks back.
            listeners.damage = [this](const std::string& message) {
                QMetaObject::invokeMethod(
                    this,
                    [this, m = FromUtf8(message)] {
                        ShowFailure(m);
                        RewireRecords();
                    },
                    Qt::QueuedConnection);
            };
            listeners.changed = [this] {
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        // The store's first open wires the lab, once.
                        if (labWiring_) labWiring_->WireIfOpen();
                        ShowArchiveIfOpen();
                        // The click fixes and checks each block on the lab
                        // data as the records last read it.
                        if (session_ && records_) session_->SetLab(records_->Lab());
                        ShowStickerToApply();
                        ShowLabNotice();
                    },
                    Qt::QueuedConnection);
            };
            poverka::records::RecordWorker::Options options;
            options.retryMs = kRecordsRetryMs;
            records_ = std::make_unique<poverka::records::RecordWorker>(std::move(listeners),
                                                                        std::move(options));
            core_.report.AddCommitListener(
                [this] { records_->SetReportLines(core_.report.Lines()); });
            labWiring_ = std::make_unique<poverka::records::LabWiring>(*records_);
            connect(labWiring_.get(), &poverka::records::LabWiring::wired, this, &TForm1::WireLab);
            connect(labWiring_.get(), &poverka::records::LabWiring::unwiring, this, &TForm1::UnwireLab);
        }
        settings.records = environment_.records ? environment_.records : records_.get();
        poverka::journal::ReportSession::Operator op;
        op.askRecovery = [this](const poverka::journal::RecoveryOffer&,
                                const std::string& question) {
            return AskYesNo(FromUtf8(question), QMessageBox::Yes);
        };
        // A journal that cannot be written says so once; the report goes on
        // in the window.
        op.showFailure = [this](const std::string& message) { ShowFailure(FromUtf8(message)); };
        session_ = std::make_unique<poverka::journal::ReportSession>(core_, std::move(settings),
                                                                     std::move(op));
    }
#ifndef QT_NO_SESSIONMANAGER
    connect(qApp, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager&) { sessionEnding_ = true; });
#endif
    SetUpStyle();
    SetUpLabels();
    SetUpFields();
    SetUpReportBox();
    HideDeveloperControls();
    SetUpPreview();
    SetUpBindings();
    ConnectButtonsAndRadios();

    ReadDecimalSeparator();
    FormCreate();
    ShowPreview();

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(kTickMs);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    // No tick arrives before the event loop runs.
    Timer1->start();

    // The archive page takes the keyboard when it opens; its failures show
    // in the window's one error box.
    ui_->archivePage->showFailure = [this](const QString& message) { ShowFailure(message); };
    ui_->archivePage->decimalSeparator = [this] { return FromUtf8(core_.Format().separator); };
    ui_->archivePage->journalFileNow = [this](const std::string& name) {
        return FromUtf8(session_->JournalFileNow(name));
    };
    ui_->archivePage->annul = [this](const poverka::records::Record& record, const std::string& by,
                                     const std::string& reason) {
        return Annul(record, by, reason);
    };
    // The calculator's pages keep their designed size; the archive, a place
    // to read many columns, grows with the window while it is shown.
    designedClient_ = ui_->Form1Client->size();
    designedPages_ = ui_->PageControl1->geometry();
    designedNotice_ = ui_->recordsNoticeLabel->geometry();
    ui_->Form1Scroll->viewport()->installEventFilter(this);
    connect(ui_->PageControl1, &QTabWidget::currentChanged, this, [this](int index) {
        FitPagesToWindow();
        if (ui_->PageControl1->widget(index) != ui_->TabSheet3) return;
        // After the tab strip has taken its click's focus.
        QTimer::singleShot(0, ui_->archivePage, &ArchivePage::Activate);
    });

    // On first activation the focus goes to the first tab stop: the tab strip.
    ui_->PageControl1->tabBar()->setFocus(Qt::OtherFocusReason);
}

poverka::records::RecordWorker* TForm1::OpenRecords() {
    // A failure shows one box; the store queues its records and retries them
    // on its thread until the database works.
    if (records_ && records_->Path().empty()) {
        records_->Open(environment_.recordsPath);
        recordAccess_ = std::make_unique<poverka::records::RecordAccess>(environment_.recordsPath);
    }
    return records_.get();
}

poverka::AnnulOutcome TForm1::Annul(const poverka::records::Record& record, const std::string& by,
                                    const std::string& reason) {
    poverka::AnnulOutcome outcome;
    Catching(
        [&] {
            outcome = session_->Annul({record.id, record.runId, record.journalName,
                                       record.deviceNumber, record.inReport, by, reason,
                                       std::size_t(record.blockIndex)});
        },
        [&](const QString& m) { outcome.error = m.toStdString(); });
    // The operator looks for it struck through at once: a short wait for the
    // queued write, which another program's lock may delay further.
    if (outcome.state == poverka::AnnulState::Queued && records_ &&
        records_->WaitIdle(kAnnulWaitMs))
        outcome.state = poverka::AnnulState::Written;
    return outcome;
}

TForm1::~TForm1() {
    // The children outlive this body; keep their last events away from a
    // half-destroyed form and core.
    Timer1->stop();
    for (QObject* child : findChildren<QWidget*>()) child->removeEventFilter(this);
    core_.SetTextListener(nullptr);
    ui_->archivePage->SetStore(nullptr);
    // The panel uses the lab connection: it goes before that.
    DetachLab();
    // A normal end completes the journal into the archive; at the end of a
    // desktop session an unkept report stays open for the next start.
    if (session_->Started() && !(sessionEnding_ && session_->Unkept()))
        session_->Finish();
    session_.reset();
    core_.report.ClearListeners();
}

void TForm1::StartSession() {
    if (session_->Started()) return;
    OpenRecords();
    // A taken-over report reaches the box in one insertion, not line by line.
    viewBatch_ = QString();
    Catching([this] { session_->Start(); }, [this](const QString& m) { ShowFailure(m); });
    const QString batch = std::move(*viewBatch_);
    viewBatch_.reset();
    if (!batch.isEmpty()) AppendLine(ui_->RichEdit1, batch.chopped(1));
    ShowPreview();
    // A taken-over report may come back without a commit of its own.
    if (records_) records_->SetReportLines(core_.report.Lines());
    ShowArchiveIfOpen();
    // The start's reads waited for the records' thread: it has opened by now
    // unless the database failed (then its next step wires the lab).
    if (labWiring_) labWiring_->WireIfOpen();
}

void TForm1::FitPagesToWindow() {
    QWidget* client = ui_->Form1Client;
    if (ui_->PageControl1->currentWidget() != ui_->TabSheet3) {
        if (client->size() == designedClient_) return;
        client->setFixedSize(designedClient_);
        ui_->PageControl1->setGeometry(designedPages_);
        ui_->recordsNoticeLabel->setGeometry(designedNotice_);
        ui_->labNoticeLabel->setGeometry(designedNotice_);
        FitNoticeText(ui_->recordsNoticeLabel);
        FitNoticeText(ui_->labNoticeLabel);
        return;
    }
    const QSize size = ui_->Form1Scroll->viewport()->size().expandedTo(designedClient_);
    const QSize grown = size - designedClient_;
    client->setFixedSize(size);
    ui_->PageControl1->setGeometry(designedPages_.adjusted(0, 0, grown.width(), grown.height()));
    // The notices keep their left edge and take the room the window gained.
    ui_->recordsNoticeLabel->setGeometry(designedNotice_.adjusted(0, 0, grown.width(), 0));
    ui_->labNoticeLabel->setGeometry(designedNotice_.adjusted(0, 0, grown.width(), 0));
    FitNoticeText(ui_->recordsNoticeLabel);
    FitNoticeText(ui_->labNoticeLabel);
}

void TForm1::ShowArchiveIfOpen() {
    // A search of a database not yet set up on the records' thread finds no
    // tables: the archive searches once the store has opened it.
    if (archiveShown_ || !recordAccess_ || !records_ || !records_->IsOpen()) return;
    archiveShown_ = true;
    ui_->archivePage->SetStore(recordAccess_.get());
}

void TForm1::WireLab() {
    // The panel and its dialogs open a connection of their own for each call.
    Catching(
        [&] {
            fundPanel_ = new poverka::FundPanel(poverka::records::RecordAccess(labWiring_->Path()),
                                                ui_->archivePage);
            fundPanel_->SetSelectedRecord([this] { return ui_->archivePage->SelectedRecordId(); });
            fundPanel_->SetSelectedRecords(
                [this] { return ui_->archivePage->SelectedRecordIds(); });
            connect(fundPanel_, &poverka::FundPanel::labDataChanged, this, [this] {
                // The click's checks read the lab data in memory; the
                // sticker label follows once it is read again.
                records_->RefreshLab();
                ShowStickerToApply();
                ui_->archivePage->Refresh();
            });
            ui_->archivePage->fundCells = [panel = fundPanel_](const QStringList& ids) {
                return panel->FundCellsOf(ids);
            };
            ui_->archivePage->fundDetail = [panel = fundPanel_](const QString& id) {
                return panel->FundDetailOf(id);
            };
            ui_->archivePage->annulNotice = [panel = fundPanel_](const std::string& id) {
                return panel->AnnulNotice(QString::fromStdString(id));
            };
            ShowStickerToApply();
            ui_->archivePage->AddPanel(fundPanel_);
        },
        [this](const QString& m) { ShowFailure(m); });

    poverka::records::RecordSender* sender = labWiring_->Sender();
    if (sender == nullptr) return;
    using poverka::records::RecordSender;
    // Until the sender has found the server the archive shows this bench's
    // records under its notice.
    ui_->archivePage->SetLabArchive(labWiring_->Archive());
    connect(sender, &RecordSender::unsentChanged, this, [this](qint64 records, qint64 annulments) {
        ui_->archivePage->SetUnsentStatus(poverka::records::UnsentStatusText(records, annulments));
    });
    connect(sender, &RecordSender::refused, this, [this](const QString& m) { ShowFailure(m); });
    // A server that answers but refuses the rows: one box; the status line
    // keeps counting and the sender keeps retrying.
    connect(sender, &RecordSender::problem, this, [this](const QString& m) { ShowFailure(m); });
    // A record this bench's database lost is read back from the server for
    // its protocol: a click that waits at most the connection's timeout.
    if (fundPanel_) fundPanel_->recordElsewhere = labWiring_->RecordElsewhere();
}

void TForm1::DetachLab() {
    ui_->archivePage->SetLabArchive(nullptr);
    ui_->archivePage->fundCells = nullptr;
    ui_->archivePage->annulNotice = nullptr;
    ui_->archivePage->fundDetail = nullptr;
    delete fundPanel_;
    fundPanel_ = nullptr;
}

void TForm1::UnwireLab() {
    DetachLab();
    ui_->archivePage->SetStore(recordAccess_.get());
}

QString TForm1::ApplicationTitleText() {
    QString path = QCoreApplication::applicationFilePath();
    if (path.isEmpty() && !QCoreApplication::arguments().isEmpty())
        path = QCoreApplication::arguments().constFirst();
    return FromUtf8(poverka::ApplicationTitle(path.toStdString()));
}

void TForm1::SetDecimalSymbolSource(std::function<QString()> source) {
    environment_.decimalSymbol = std::move(source);
}

QList<QLineEdit*> TForm1::CalculatorEdits() const {
    // The archive's search and date fields keep their own keys and checks.
    QList<QLineEdit*> edits = findChildren<QLineEdit*>();
    edits.removeIf([this](QLineEdit* edit) { return ui_->archivePage->isAncestorOf(edit); });
    return edits;
}

void TForm1::SetUpStyle() {
    // The positions are made for the classic look, where a group box's
    // caption sits in its top frame line; other styles put it above the
    // frame, into the controls beneath it.
    if (QStyle* classic = QStyleFactory::create(QStringLiteral("Windows"))) {
        classic->setParent(this);
        setStyle(classic);
        for (QWidget* child : findChildren<QWidget*>()) child->setStyle(classic);
    }

    // "MS Sans Serif" 8 is an 11-pixel font; Liberation Sans is its nearest
    // metric match here.
    QFont windowFont(QStringLiteral("Liberation Sans"));
    windowFont.setStyleHint(QFont::SansSerif);
    windowFont.setPixelSize(11);
    setFont(windowFont);

    QIcon icon;
    icon.addPixmap(ReadPng(QStringLiteral(":/poverka/icon16.png")));
    icon.addPixmap(ReadPng(QStringLiteral(":/poverka/icon32.png")));
    setWindowIcon(icon);
    ui_->Image1->setPixmap(ReadPng(QStringLiteral(":/poverka/banner.png")));
    move(245, 129);
    resize(kOuterWidth, kOuterHeight);
}

void TForm1::SetUpLabels() {
    // Labels are sized to their captions in the face actually used.
    for (QLabel* label : findChildren<QLabel*>()) {
        if (label == ui_->Image1 || label == ui_->blockPreviewLabel ||
            label == ui_->recordsNoticeLabel || label == ui_->labNoticeLabel)
            continue;
        if (ui_->archivePage->isAncestorOf(label)) continue;  // laid out by its page
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->resize(label->fontMetrics().horizontalAdvance(label->text()), label->height());
    }
    // Each raised "3" stands in the gap that its caption leaves after "м".
    struct CubeMark {
        QLabel* mark;
        QLabel* caption;
        const char* prefix;
    };
    const CubeMark marks[] = {
        {ui_->Label6, ui_->Label1, "№ 2. Шкала, м"},
        {ui_->Label23, ui_->Label20, "Индикатор , м"},
        {ui_->Label32, ui_->Label31, "Начальный обьем, м"},
        {ui_->Label33, ui_->Label29, "Конечный обьем, м"},
    };
    for (const CubeMark& m : marks) {
        const int gapStart = m.caption->x() + m.caption->fontMetrics().horizontalAdvance(
                                                  QString::fromUtf8(m.prefix));
        m.mark->move(gapStart, m.mark->y());
    }
}

void TForm1::SetUpFields() {
    // clWindow, clBtnFace and clInfoBk follow the platform's palette.
    const QPalette system = palette();
    for (QLineEdit* edit : CalculatorEdits()) {
        // No length limit of its own: a pasted text is taken whole and
        // judged when the field is left.
        edit->setMaxLength(std::numeric_limits<int>::max());
        edit->setValidator(new SingleLine(edit));
        const QString colour = edit->property("backgroundColour").toString();
        QPalette::ColorRole role = QPalette::Base;
        if (colour == QLatin1String("clBtnFace")) role = QPalette::Button;
        if (colour == QLatin1String("clInfoBk")) role = QPalette::ToolTipBase;
        if (role == QPalette::Base) continue;
        QPalette pal = edit->palette();
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            pal.setBrush(group, QPalette::Base, system.brush(group, role));
        edit->setPalette(pal);
    }
}

void TForm1::SetUpReportBox() {
    // The report box: fixed pitch, wrapped at the box's width, read-only
    // but with caret and selection.
    ui_->RichEdit1->setFont(poverka::ReportPrinter::ReportFont());
    ui_->RichEdit1->setReadOnly(true);
    // Nothing is ever undone in it; a long report would only fill the stack.
    ui_->RichEdit1->document()->setUndoRedoEnabled(false);
    ui_->RichEdit1->setTextInteractionFlags(Qt::TextSelectableByKeyboard |
                                            Qt::TextSelectableByMouse);
    ui_->RichEdit1->setFocusPolicy(Qt::StrongFocus);
    ui_->RichEdit1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // A word wider than the box (a long device number) breaks inside, since
    // there is no horizontal scroll bar to reach its end.
    ui_->RichEdit1->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    ui_->RichEdit1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ui_->RichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

void TForm1::HideDeveloperControls() {
    // The developers' controls stay out of sight and out of reach.
    for (QWidget* hidden :
         {static_cast<QWidget*>(ui_->Button1), static_cast<QWidget*>(ui_->Button2),
          static_cast<QWidget*>(ui_->Button5), static_cast<QWidget*>(ui_->Memo1)})
        hidden->setVisible(false);

    // A click on a tab takes the focus, so that a page change leaves the field.
    ui_->PageControl1->tabBar()->setFocusPolicy(Qt::StrongFocus);
}

void TForm1::SetUpPreview() {
    // What the block would be, in the free space of the bottom row: plain
    // coloured text on the page's background, never a tab stop.
    preview_ = ui_->blockPreviewLabel;
    preview_->setFocusPolicy(Qt::NoFocus);
    preview_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
}

void TForm1::SetUpBindings() {
    using poverka::InputField;
    using poverka::ResultField;
    inputs_ = {{
        {InputField::SensorBase, ui_->Edit4, &TForm1::Edit4Exit},
        {InputField::CableLength, ui_->Edit6, &TForm1::Edit6Exit},
        {InputField::MeasuredTransitTime, ui_->Edit8, &TForm1::Edit8Exit},
        {InputField::WaterTemperature, ui_->Edit14, &TForm1::Edit14Exit},
        {InputField::IndicatorFlow, ui_->Edit19, &TForm1::Edit19Exit},
        {InputField::MeasuredFrequency, ui_->Edit20, &TForm1::Edit20Exit},
        {InputField::MeasuredCurrent, ui_->Edit21, &TForm1::Edit21Exit},
        {InputField::VolumeStart, ui_->Edit29, &TForm1::Edit29Exit},
        {InputField::VolumeEnd, ui_->Edit30, &TForm1::Edit30Exit},
        {InputField::MeasureDuration, ui_->Edit31, &TForm1::Edit31Exit},
    }};
    results_ = {{
        {ResultField::CalculatedTransitTime, ui_->Edit12},
        {ResultField::TransitTimeError, ui_->Edit13},
        {ResultField::CalculatedFlow, ui_->Edit26},
        {ResultField::CalculatedFrequency, ui_->Edit27},
        {ResultField::CalculatedCurrent, ui_->Edit28},
        {ResultField::CalculatedVolume, ui_->Edit34},
        {ResultField::VolumeError, ui_->Edit37},
        {ResultField::FlowError, ui_->Edit22},
        {ResultField::FrequencyError, ui_->Edit23},
        {ResultField::CurrentError, ui_->Edit24},
        {ResultField::CalculatedBase, ui_->Edit18},
    }};
    for (std::size_t i = 0; i < inputs_.size(); ++i)
        Q_ASSERT(inputs_[i].field == poverka::kInputFields[i]);
    for (std::size_t i = 0; i < results_.size(); ++i)
        Q_ASSERT(static_cast<std::size_t>(results_[i].field) == i);
    // The cable length is kept from block to block: its field goes on
    // showing the length the next block is recorded with.
    resetFields_ = {ui_->Edit25, ui_->Edit5,  ui_->Edit4,  ui_->Edit8,  ui_->Edit14, ui_->Edit19,
                    ui_->Edit20, ui_->Edit21, ui_->Edit29, ui_->Edit30, ui_->Edit31};
    // The design texts with a fraction are made with ","; they follow the
    // regional separator (ReadDecimalSeparator) while they are shown.
    for (QLineEdit* edit : CalculatorEdits())
        if (edit->text().contains(QLatin1Char(',')))
            designTexts_.emplace_back(edit, edit->text().toStdString());

    // A paste into a number field keeps the key rules; a real edit (typing,
    // paste, drop, undo, never a text the program writes) enters a reading.
    for (const InputBinding& input : inputs_) {
        input.edit->setValidator(new NumberField(input.edit, core_));
        connect(input.edit, &QLineEdit::textEdited, this,
                [this, f = input.field] { core_.NoteTyped(f); });
    }
    connect(ui_->Edit25, &QLineEdit::textEdited, this, [this] { core_.NoteDeviceNumberTyped(); });
    ui_->Button4->installEventFilter(this);

    // Every text field but Edit25 has the key filter; Edit25 only its leave.
    for (QLineEdit* edit : CalculatorEdits()) edit->installEventFilter(this);
    ui_->RichEdit1->installEventFilter(this);

    // A result field gives its text the pixel of margin either side that a
    // line edit keeps beyond the frame's own: with the narrow face, nine
    // characters fit.
    for (const ResultBinding& result : results_) {
        result.edit->setFont(ResultFont(result.edit->font()));
        result.edit->setTextMargins(-1, 0, -1, 0);
    }
    // Written only when the text changes, so an idle window does not repaint.
    core_.SetTextListener([this](ResultField field, const std::string& text) {
        WriteResult(results_[static_cast<std::size_t>(field)].edit, FromUtf8(text));
    });
    core_.report.AddListener([this](const std::string& line) { AppendReportView(line); });
}

void TForm1::ConnectButtonsAndRadios() {
    const std::pair<QPushButton*, Handler> buttons[] = {
        {ui_->Button1, &TForm1::Button1Click}, {ui_->Button2, &TForm1::Button2Click},
        {ui_->Button3, &TForm1::Button3Click}, {ui_->Button4, &TForm1::Button4Click},
        {ui_->Button5, &TForm1::Button5Click}, {ui_->Button6, &TForm1::Button6Click},
        {ui_->saveReportButton, &TForm1::SaveReportClick},
    };
    for (const auto& [button, handler] : buttons)
        connect(button, &QPushButton::clicked, this, [this, h = handler] { Dispatch(h); });

    // A radio handler runs when its button becomes the selected one, by
    // mouse or by arrow keys; a click on the selected button changes nothing.
    const std::pair<QRadioButton*, Handler> radios[] = {
        {ui_->RadioButton5, &TForm1::RadioButton5Click},
        {ui_->RadioButton6, &TForm1::RadioButton6Click},
        {ui_->RadioButton7, &TForm1::RadioButton7Click},
        {ui_->RadioButton8, &TForm1::RadioButton8Click},
        {ui_->RadioButton9, &TForm1::RadioButton9Click},
        {ui_->RadioButton10, &TForm1::RadioButton10Click},
    };
    // Only the selected button of a group is a tab stop; a click still
    // reaches the others.
    auto markTabStop = [](QRadioButton* radio) {
        radio->setFocusPolicy(radio->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
    };
    for (const auto& [radio, handler] : radios) {
        markTabStop(radio);
        connect(radio, &QRadioButton::toggled, this,
                [this, markTabStop, r = radio, h = handler](bool selected) {
                    markTabStop(r);
                    if (selected) Dispatch(h);
                });
    }
}

const TForm1::InputBinding* TForm1::BindingOf(const QObject* edit) const {
    for (const InputBinding& input : inputs_)
        if (input.edit == edit) return &input;
    return nullptr;
}

poverka::BlockRequest TForm1::ShownRequest() const {
    poverka::BlockRequest request;
    request.deviceNumber = ui_->Edit25->text().toStdString();
    for (std::size_t i = 0; i < inputs_.size(); ++i)
        request.texts[i] = inputs_[i].edit->text().toStdString();
    return request;
}

std::optional<poverka::InputField> TForm1::FieldBeingEdited() const {
    if (const InputBinding* input = BindingOf(focusWidget())) return input->field;
    return std::nullopt;
}

void TForm1::WriteResult(QLineEdit* edit, const QString& text) {
    const QFontMetrics metrics = edit->fontMetrics();
    const int room = TextRoom(edit);
    if (metrics.horizontalAdvance(text) + 1 < room) {
        if (!edit->toolTip().isEmpty()) edit->setToolTip(QString());
        WriteField(edit, text);
        return;
    }
    edit->setToolTip(text);
    WriteField(edit, ElideFraction(text, metrics, room));
}

void TForm1::Dispatch(Handler handler) {
    Catching([&] { (this->*handler)(); }, [this](const QString& m) { ShowFailure(m); });
}

void TForm1::ShowFailure(const QString& message) {
    pendingFailures_.push_back(message);
    // An open box shows the queued ones after it; boxes never stack.
    if (showScheduled_ || openBoxes_ > 0) return;
    showScheduled_ = true;
    QMetaObject::invokeMethod(this, &TForm1::ShowPendingFailures, Qt::QueuedConnection);
}

void TForm1::ShowRecordsNotice(const QString& message) {
    ShowNoticeLine(FromUtf8(poverka::ErrorBoxText(message.toStdString())));
    recordsNoticeShown_ = true;
}

void TForm1::ShowWindowNotice(const QString& text) {
    if (recordsNoticeShown_ && !ui_->recordsNoticeLabel->isHidden()) return;
    ShowNoticeLine(text);
    recordsNoticeShown_ = false;
}

// A notice shows as much of its whole text (kept as the tooltip) as its
// place holds, again whenever the place changes.
void TForm1::FitNoticeText(QLabel* label) {
    label->setText(label->fontMetrics().elidedText(label->toolTip(), Qt::ElideRight, label->width()));
}

void TForm1::ShowNoticeLine(const QString& text) {
    QLabel* label = ui_->recordsNoticeLabel;
    label->setToolTip(text);
    FitNoticeText(label);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, QColor(0xC0, 0x00, 0x00));
    label->setPalette(pal);
    label->raise();
    label->setVisible(true);
    ui_->labNoticeLabel->setVisible(false);
}

void TForm1::ComeForward() {
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
    ShowWindowNotice(QStringLiteral("Программа уже запущена"));
}

QString TForm1::RecordsNotice() const {
    return recordsNoticeShown_ ? Notice() : QString();
}

QString TForm1::Notice() const {
    return ui_->recordsNoticeLabel->isHidden() ? QString() : ui_->recordsNoticeLabel->toolTip();
}

void TForm1::ShowLabNotice() {
    QLabel* label = ui_->labNoticeLabel;
    const QDate today = poverka::records::ClockToday();
    labNoticeDay_ = today;
    const std::optional<poverka::LabAtClick> lab = records_ ? records_->Lab() : std::nullopt;
    const QString text = lab ? poverka::records::LabNotice(*lab, today) : QString();
    label->setToolTip(text);
    FitNoticeText(label);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, QColor(0xB3, 0x6B, 0x00));
    label->setPalette(pal);
    label->setVisible(!text.isEmpty() && ui_->recordsNoticeLabel->isHidden());
}

QString TForm1::LabNotice() const { return ui_->labNoticeLabel->toolTip(); }

void TForm1::ShowPendingFailures() {
    showScheduled_ = false;
    while (!pendingFailures_.empty()) {
        const QString message = pendingFailures_.front();
        pendingFailures_.pop_front();
        QMessageBox box(QMessageBox::Critical, ApplicationTitleText(),
                        FromUtf8(poverka::ErrorBoxText(message.toStdString())), QMessageBox::Ok,
                        this);
        box.setTextFormat(Qt::PlainText);
        const OpenBoxScope open(openBoxes_);
        // Ticks go on inside this loop and update the fields behind the box.
        box.exec();
    }
}

void TForm1::ReadDecimalSeparator() {
    const poverka::NumberFormat before = core_.Format();
    // The core keeps a one-character symbol and falls back to "." otherwise.
    core_.SetFormat(poverka::NumberFormat::FromLocaleSymbol(
        environment_.decimalSymbol().toStdString()));
    // A design text still shown is rewritten with the new separator: no text
    // the program wrote is refused when its field is left.
    for (const auto& [edit, design] : designTexts_) {
        if (edit->text() == FromUtf8(poverka::LocalDesignText(design, before)))
            WriteField(edit, FromUtf8(poverka::LocalDesignText(design, core_.Format())));
    }
}

void TForm1::AppendReportView(const std::string& line) {
    if (viewBatch_) {
        viewBatch_->append(FromUtf8(line));
        viewBatch_->append(QLatin1Char('\n'));
        return;
    }
    AppendLine(ui_->RichEdit1, FromUtf8(line));
}

void TForm1::ShowPreview() {
    const poverka::BlockPreview preview = core_.Preview(ShownRequest(), FieldBeingEdited());
    if (shownPreview_ == preview) return;
    shownPreview_ = preview;
    QColor colour = palette().color(QPalette::WindowText);
    if (preview == poverka::BlockPreview::Fit) colour = QColor(0x00, 0x64, 0x00);
    if (preview == poverka::BlockPreview::NotFit) colour = QColor(0xC0, 0x00, 0x00);
    QPalette pal = preview_->palette();
    pal.setColor(QPalette::WindowText, colour);
    preview_->setPalette(pal);
    preview_->setText(FromUtf8(std::string(poverka::PreviewText(preview))));
    ShowStickerToApply();
}

// ---------------------------------------------------------------------------
// Handlers

void TForm1::FormCreate() {
    core_.StartVerification();
}

bool TForm1::AskYesNo(const QString& question, QMessageBox::StandardButton defaultAnswer) {
    QMessageBox box(QMessageBox::Question, ApplicationTitleText(), question,
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("Да"));
    box.button(QMessageBox::No)->setText(QStringLiteral("Нет"));
    box.setDefaultButton(defaultAnswer);
    box.setEscapeButton(QMessageBox::No);
    bool yes = false;
    {
        const OpenBoxScope open(openBoxes_);
        yes = box.exec() == QMessageBox::Yes;
    }
    // Failures that came while the question was open show after it.
    if (!pendingFailures_.empty() && !showScheduled_ && openBoxes_ == 0) {
        showScheduled_ = true;
        QMetaObject::invokeMethod(this, &TForm1::ShowPendingFailures, Qt::QueuedConnection);
    }
    return yes;
}

void TForm1::Timer1Timer() {
    // A failure that recurs at every tick opens one box, not one per tick:
    // it shows only while no box is open and when it was not shown already
    // since the last completed pass or the last change of an input.
    Catching(
        [this] {
            core_.Recalculate();
            shownTickFailure_.reset();
            ShowPreview();
            // Midnight, or a clock set to another day: the lab notice is
            // made for the new day. One read of the one clock.
            if (poverka::records::ClockToday() != labNoticeDay_)
                ShowLabNotice();
            // The records' notice stays until they have caught up.
            if (recordsNoticeShown_ && !ui_->recordsNoticeLabel->isHidden() &&
                session_->QueuedRecords() == 0) {
                ui_->recordsNoticeLabel->setVisible(false);
                ShowLabNotice();
            }
        },
        [this](const QString& message) {
            std::string text = message.toStdString();
            if (ErrorBoxPending() || shownTickFailure_ == text) return;
            shownTickFailure_ = std::move(text);
            ShowFailure(message);
        });
}

void TForm1::Button1Click() {
    for (const std::string& line : core_.WriteSoundSpeedTable())
        AppendLine(ui_->Memo1, FromUtf8(line));
}

void TForm1::Button2Click() {
    for (const std::string& line : core_.FitHighTemperatureSet().lines)
        AppendLine(ui_->Memo1, FromUtf8(line));
}

void TForm1::Button3Click() { core_.ComputeBase(); }

void TForm1::Button4Click() {
    NoteInputChanged();
    if (!session_->Started()) StartSession();
    // The refusal below names a field whose store failed as the focus came here.
    heldLeaveFailure_.reset();
    // A click that reached the button without a focus change leaves the
    // field now; a text that does not store is refused below, in one box.
    if (const InputBinding* input = BindingOf(focusWidget())) {
        try {
            core_.LeaveField(input->field, input->edit->text().toStdString());
        } catch (const poverka::EPoverkaError&) {
        }
    }
    poverka::journal::BlockEntry entry;
    entry.request = ShownRequest();
    using poverka::OutputSelector;
    if (ui_->RadioButton5->isChecked()) entry.currentRange = OutputSelector::Current4To20;
    if (ui_->RadioButton6->isChecked()) entry.currentRange = OutputSelector::Current0To20;
    if (ui_->RadioButton7->isChecked()) entry.currentRange = OutputSelector::Current0To5;
    entry.frequencyOutput = ui_->RadioButton10->isChecked() ? OutputSelector::FrequencyDivisor256
                                                            : OutputSelector::FrequencyDivisor1;
    try {
        // The lab data as the records last read it, however recent.
        if (records_) session_->SetLab(records_->Lab());
        session_->CheckBlock(entry);
        if (session_->AsksAgain(entry) &&
            !AskYesNo(QStringLiteral("Блок № %1 уже есть в отчете. Добавить еще раз?")
                          .arg(ui_->Edit25->text()),
                      QMessageBox::No))
            return;
        session_->TakeBlock(entry);
        // The sticker the click gave this block; an unfit block takes none.
        takenSticker_.reset();
        if (const auto taken = session_->LastTaken()) {
            takenSticker_.emplace(FromUtf8(taken->deviceNumber).trimmed(),
                                  FromUtf8(taken->sticker));
            if (taken->firstWithoutLab)
                ShowWindowNotice(
                    QStringLiteral("Блок № %1 записан без данных лаборатории (поверитель, "
                                   "средства поверки, условия); дополните запись в архиве: "
                                   "«Дополнить запись»")
                        .arg(FromUtf8(taken->deviceNumber).trimmed()));
        }
    } catch (const poverka::EFieldNotStored& e) {
        QLineEdit* edit = inputs_[static_cast<std::size_t>(e.Field())].edit;
        edit->setFocus(Qt::OtherFocusReason);
        edit->selectAll();
        shownTickFailure_ = e.what();
        throw;
    } catch (const std::exception& e) {
        // Shown once here; the ticks that fail the same way stay quiet.
        shownTickFailure_ = e.what();
        throw;
    }
    // A text written here runs no handler: the filter sees only keys and the
    // fields are not left.
    for (QLineEdit* edit : resetFields_) WriteField(edit, QStringLiteral("0"));
    ShowPreview();
    ShowStickerToApply();
}

TForm1::StickerNames TForm1::StickersToShow() const {
    StickerNames names;
    if (!session_) return names;
    // The session holds the lab data the records last announced (their
    // `changed` listener and the click set it): showing changes nothing.
    names.next = session_->NextSticker();
    // Without rolls no block takes a number at the click.
    if (names.next) names.taken = takenSticker_;
    return names;
}

void TForm1::ShowStickerToApply() {
    const StickerNames names = StickersToShow();
    QStringList parts;
    if (names.taken) {
        const auto& [device, sticker] = *names.taken;
        parts << (sticker.isEmpty()
                      ? QStringLiteral("ЭБ № %1 не годен, без наклейки").arg(device)
                      : QStringLiteral("ЭБ № %1: наклейка %2").arg(device, sticker));
    }
    // An unfit block takes no number: none is offered while the preview says so.
    if (names.next && shownPreview_ != poverka::BlockPreview::NotFit) {
        const bool first = parts.isEmpty();
        if (names.next->empty())
            parts << (first ? QStringLiteral("Наклейки закончились")
                            : QStringLiteral("наклейки закончились"));
        else
            parts << (first ? QStringLiteral("Следующая наклейка: %1")
                            : QStringLiteral("следующая %1"))
                         .arg(FromUtf8(*names.next));
    }
    ui_->stickerLabel->setText(parts.join(QStringLiteral("; ")));
    // The window's labels are sized to their start text, which is empty here.
    ui_->stickerLabel->adjustSize();
}

void TForm1::Button5Click() { core_.ComputeSoundSpeed(); }

template <class Job>
void TForm1::KeepBy(Job&& job) {
    // The job holds the report as it is now; a block taken later is not in it.
    const poverka::journal::ReportSession::Snapshot snapshot = session_->TakeSnapshot();
    // Pages are painted with events running: no block is taken meanwhile.
    ui_->Button4->setEnabled(false);
    struct Enable {
        QPushButton* button;
        ~Enable() { button->setEnabled(true); }
    } enable{ui_->Button4};
    if (job(snapshot)) session_->MarkKept(snapshot);
}

void TForm1::Button6Click() {
    KeepBy([this](const poverka::journal::ReportSession::Snapshot& snapshot) {
        return reportPrinter_.PrintReport(FromUtf8(snapshot.text));
    });
}

void TForm1::SaveReportClick() {
    KeepBy([this](const poverka::journal::ReportSession::Snapshot& snapshot) {
        const poverka::Date& date = snapshot.firstDate;
        return reportSaver_.SaveReport(FromUtf8(snapshot.text), date.day, date.month, date.year);
    });
}

void TForm1::SelectOutput(poverka::OutputSelector selector) {
    NoteInputChanged();
    core_.SelectOutput(selector);
}

using poverka::InputField;
using poverka::OutputSelector;

void TForm1::RadioButton5Click() { SelectOutput(OutputSelector::Current4To20); }
void TForm1::RadioButton6Click() { SelectOutput(OutputSelector::Current0To20); }
void TForm1::RadioButton7Click() { SelectOutput(OutputSelector::Current0To5); }
void TForm1::RadioButton8Click() { SelectOutput(OutputSelector::CurrentNone); }
void TForm1::RadioButton9Click() { SelectOutput(OutputSelector::FrequencyDivisor1); }
void TForm1::RadioButton10Click() { SelectOutput(OutputSelector::FrequencyDivisor256); }

void TForm1::LeaveInput(InputField field) {
    NoteInputChanged();
    const InputBinding& input = inputs_[static_cast<std::size_t>(field)];
    core_.LeaveField(field, input.edit->text().toStdString());
}

void TForm1::Edit4Exit() { LeaveInput(InputField::SensorBase); }
void TForm1::Edit6Exit() { LeaveInput(InputField::CableLength); }
void TForm1::Edit8Exit() { LeaveInput(InputField::MeasuredTransitTime); }
void TForm1::Edit14Exit() { LeaveInput(InputField::WaterTemperature); }
void TForm1::Edit19Exit() { LeaveInput(InputField::IndicatorFlow); }
void TForm1::Edit20Exit() { LeaveInput(InputField::MeasuredFrequency); }
void TForm1::Edit21Exit() { LeaveInput(InputField::MeasuredCurrent); }
void TForm1::Edit29Exit() { LeaveInput(InputField::VolumeStart); }
void TForm1::Edit30Exit() { LeaveInput(InputField::VolumeEnd); }
void TForm1::Edit31Exit() { LeaveInput(InputField::MeasureDuration); }
void TForm1::Edit25Exit() {}

void TForm1::Edit1KeyPress(QObject* Sender, QChar& Key) {
    auto* edit = qobject_cast<QLineEdit*>(Sender);
    if (edit == nullptr) return;
    const poverka::TypedKey typed =
        poverka::FilterTypedKey(Key.unicode(), edit->text().toStdString(), core_.Format());
    switch (typed.action) {
        case poverka::KeyAction::Pass:
            return;
        case poverka::KeyAction::Enter:
            if (poverka::TrimBlanks(edit->text().toStdString()).empty())
                edit->setText(QStringLiteral("0"));
            // Moves from the window's active control; the left field's leave
            // handler runs from the focus change, before the entered field
            // selects its text.
            focusNextChild();
            return;
        case poverka::KeyAction::Replace: {
            // A separator beyond one UTF-16 unit cannot stand in a QChar.
            const QString separator = FromUtf8(typed.separator);
            Key = separator.size() == 1 ? separator.front() : QChar();
            return;
        }
        case poverka::KeyAction::Swallow:
            Key = QChar();
            return;
    }
}

// ---------------------------------------------------------------------------
// Event plumbing

bool TForm1::FilterKey(QLineEdit* edit, QKeyEvent* event) {
    // Shortcuts (clipboard, undo, select all) are no characters typed.
    if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return false;
    QChar key;
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            key = QChar(13);
            break;
        case Qt::Key_Backspace:
            key = QChar(8);
            break;
        default: {
            const QString text = event->text();
            // Arrows, Home, End, Delete, Escape, Tab: editing and navigation
            // keys keep their own function.
            if (text.isEmpty() || text.front().unicode() < 0x20 || text.front().unicode() == 0x7f)
                return false;
            if (text.size() != 1) return true;
            key = text.front();
        }
    }
    const QChar typed = key;
    Edit1KeyPress(edit, key);
    // Enter reaches the field it left and inserts nothing there.
    if (key.isNull() || typed == QChar(13)) return true;
    if (key == typed) return false;
    edit->insert(QString(key));
    return true;
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui_->Form1Scroll->viewport() && event->type() == QEvent::Resize)
        FitPagesToWindow();
    if (watched == ui_->RichEdit1) {
        // The report's selection shows only while the box has the focus.
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
            QPalette pal = ui_->RichEdit1->palette();
            const bool focused = event->type() == QEvent::FocusIn;
            const QPalette normal = palette();
            for (auto group : {QPalette::Active, QPalette::Inactive}) {
                pal.setBrush(group, QPalette::Highlight,
                             normal.brush(group, focused ? QPalette::Highlight : QPalette::Base));
                pal.setBrush(
                    group, QPalette::HighlightedText,
                    normal.brush(group, focused ? QPalette::HighlightedText : QPalette::Text));
            }
            ui_->RichEdit1->setPalette(pal);
        }
        return false;
    }
    if (watched == ui_->Button4) {
        // After the release has been handled (a click or none), a held
        // failure that no click has answered is shown.
        if (event->type() == QEvent::MouseButtonRelease)
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (!heldLeaveFailure_) return;
                    const QString message = *heldLeaveFailure_;
                    heldLeaveFailure_.reset();
                    ShowFailure(message);
                },
                Qt::QueuedConnection);
        return false;
    }
    auto* edit = qobject_cast<QLineEdit*>(watched);
    if (edit == nullptr) return QWidget::eventFilter(watched, event);

    if (edit == ui_->Edit25 || BindingOf(edit) != nullptr) {
        // The reset's "0" is selected whole, so that typing replaces it (a
        // click as Tab does); a mouse press places the caret after the focus
        // came, so its release selects it again.
        const bool holdsZero = edit->text() == QLatin1String("0");
        if (event->type() == QEvent::FocusIn && holdsZero) {
            edit->selectAll();
            selectZeroOnRelease_ =
                static_cast<QFocusEvent*>(event)->reason() == Qt::MouseFocusReason;
        } else if (event->type() == QEvent::MouseButtonRelease && selectZeroOnRelease_) {
            selectZeroOnRelease_ = false;
            if (holdsZero && !edit->hasSelectedText()) edit->selectAll();
        }
    }

    if (event->type() == QEvent::KeyPress && edit != ui_->Edit25) {
        bool consumed = false;
        Catching([&] { consumed = FilterKey(edit, static_cast<QKeyEvent*>(event)); },
                 [this](const QString& m) { ShowFailure(m); });
        return consumed;
    }
    if (event->type() == QEvent::FocusOut) {
        // Another application, a popup or a box opening is no leaving.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason) return false;
        if (edit == ui_->Edit25) Dispatch(&TForm1::Edit25Exit);
        if (const InputBinding* input = BindingOf(edit)) {
            if (reason == Qt::MouseFocusReason && QApplication::focusWidget() == ui_->Button4)
                Catching([&] { (this->*input->exit)(); },
                         [this](const QString& m) { heldLeaveFailure_ = m; });
            else
                Dispatch(input->exit);
        }
    }
    return false;
}

void TForm1::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LocaleChange) ReadDecimalSeparator();
    QWidget::changeEvent(event);
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!outerSizeFitted_) {
        outerSizeFitted_ = true;
        // The frame is known only once the window manager has framed it.
        QTimer::singleShot(0, this, &TForm1::FitOuterSize);
        // Never before the window is up: the check reads the whole file.
        QTimer::singleShot(0, this, &TForm1::CheckRecords);
    }
}

void TForm1::CheckRecords() {
    if (!records_ || recordsChecked_ || environment_.recordsPath.empty()) return;
    recordsChecked_ = true;
    OpenRecords();
    records_->CheckDamage();
}

void TForm1::RewireRecords() {
    // Through UnwireLab and WireLab, when anything was wired to the old file.
    if (labWiring_) labWiring_->Rewire();
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (!session_->Unkept() || sessionEnding_) {
        event->accept();
        return;
    }
    if (AskYesNo(QStringLiteral("Отчет не напечатан и не сохранен. Закрыть программу?"),
                 QMessageBox::No))
        event->accept();
    else
        event->ignore();
}

void TForm1::FitOuterSize() {
    const int frameWidth = frameGeometry().width() - geometry().width();
    const int frameHeight = frameGeometry().height() - geometry().height();
    if (frameWidth > 0 || frameHeight > 0)
        resize(kOuterWidth - frameWidth, kOuterHeight - frameHeight);
}

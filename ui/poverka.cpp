#include "poverka.h"

#include <QCoreApplication>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleFactory>
#include <QTabBar>
#include <QTabWidget>
#include <QTextCursor>
#include <QTimer>
#include <exception>
#include <limits>

#include "errors.h"
#include "numtext.h"
#include "poverka_version.h"
#include "ui_poverka.h"

namespace {

// Outer size of the window, frame and caption bar included.
constexpr int kOuterWidth = 620;
constexpr int kOuterHeight = 469;
constexpr int kTickMs = 100;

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

TForm1::TForm1(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::TForm1>()) {
    // The window lives in a static library: pull its images in explicitly.
    Q_INIT_RESOURCE(poverka);
    ui_->setupUi(this);
    setWindowTitle(windowTitle() + QStringLiteral(" " POVERKA_CAPTION_VERSION));
    decimalSymbolSource_ = [] { return QLocale::system().decimalPoint(); };
    SetUpLook();
    SetUpBindings();

    ReadDecimalSeparator();
    FormCreate();

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(kTickMs);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    // No tick arrives before the event loop runs.
    Timer1->start();

    // On first activation the focus goes to the first tab stop: the tab strip.
    ui_->PageControl1->tabBar()->setFocus(Qt::OtherFocusReason);
}

TForm1::~TForm1() {
    // The children outlive this body; keep their last events away from a
    // half-destroyed form and core.
    Timer1->stop();
    for (QObject* child : findChildren<QWidget*>()) child->removeEventFilter(this);
    core_.report.SetListener(nullptr);
    core_.SetTextListener(nullptr);
}

QString TForm1::ApplicationTitleText() {
    QString path = QCoreApplication::applicationFilePath();
    if (path.isEmpty() && !QCoreApplication::arguments().isEmpty())
        path = QCoreApplication::arguments().constFirst();
    return FromUtf8(poverka::ApplicationTitle(path.toStdString()));
}

void TForm1::SetDecimalSymbolSource(DecimalSymbolSource source) {
    decimalSymbolSource_ = std::move(source);
}

QLineEdit* TForm1::Field(std::string_view name) const {
    return findChild<QLineEdit*>(QString::fromUtf8(name.data(), qsizetype(name.size())));
}

void TForm1::SetUpLook() {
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
    icon.addFile(QStringLiteral(":/poverka/icon16.png"), QSize(16, 16));
    icon.addFile(QStringLiteral(":/poverka/icon32.png"), QSize(32, 32));
    setWindowIcon(icon);
    move(245, 129);
    resize(kOuterWidth, kOuterHeight);

    // Labels are sized to their captions in the face actually used.
    for (QLabel* label : findChildren<QLabel*>()) {
        if (label == ui_->Image1) continue;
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

    // clWindow, clBtnFace and clInfoBk follow the platform's palette.
    const QPalette system = palette();
    for (QLineEdit* edit : findChildren<QLineEdit*>()) {
        // No length limit of its own: a pasted text is taken whole and
        // judged when the field is left.
        edit->setMaxLength(std::numeric_limits<int>::max());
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

    // The report box: fixed pitch, wrapped at the box's width, read-only
    // but with caret and selection.
    ui_->RichEdit1->setFont(poverka::ReportPrinter::ReportFont());
    ui_->RichEdit1->setReadOnly(true);
    ui_->RichEdit1->setTextInteractionFlags(Qt::TextSelectableByKeyboard |
                                            Qt::TextSelectableByMouse);
    ui_->RichEdit1->setFocusPolicy(Qt::StrongFocus);
    ui_->RichEdit1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // A word wider than the box (a long device number) breaks inside, since
    // there is no horizontal scroll bar to reach its end.
    ui_->RichEdit1->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    ui_->RichEdit1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ui_->RichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    // The developers' controls stay out of sight and out of reach.
    for (QWidget* hidden :
         {static_cast<QWidget*>(ui_->Button1), static_cast<QWidget*>(ui_->Button2),
          static_cast<QWidget*>(ui_->Button5), static_cast<QWidget*>(ui_->Memo1)})
        hidden->setVisible(false);

    // A click on a tab takes the focus, so that a page change leaves the field.
    ui_->PageControl1->tabBar()->setFocusPolicy(Qt::StrongFocus);
}

void TForm1::SetUpBindings() {
    using poverka::InputField;
    inputs_ = {{
        {InputField::Edit4, ui_->Edit4, &TForm1::Edit4Exit},
        {InputField::Edit6, ui_->Edit6, &TForm1::Edit6Exit},
        {InputField::Edit8, ui_->Edit8, &TForm1::Edit8Exit},
        {InputField::Edit14, ui_->Edit14, &TForm1::Edit14Exit},
        {InputField::Edit19, ui_->Edit19, &TForm1::Edit19Exit},
        {InputField::Edit20, ui_->Edit20, &TForm1::Edit20Exit},
        {InputField::Edit21, ui_->Edit21, &TForm1::Edit21Exit},
        {InputField::Edit29, ui_->Edit29, &TForm1::Edit29Exit},
        {InputField::Edit30, ui_->Edit30, &TForm1::Edit30Exit},
        {InputField::Edit31, ui_->Edit31, &TForm1::Edit31Exit},
    }};

    // Every text field but Edit25 has the key filter; Edit25 only its leave.
    for (QLineEdit* edit : findChildren<QLineEdit*>()) edit->installEventFilter(this);
    ui_->RichEdit1->installEventFilter(this);

    const std::pair<QPushButton*, Handler> buttons[] = {
        {ui_->Button1, &TForm1::Button1Click}, {ui_->Button2, &TForm1::Button2Click},
        {ui_->Button3, &TForm1::Button3Click}, {ui_->Button4, &TForm1::Button4Click},
        {ui_->Button5, &TForm1::Button5Click}, {ui_->Button6, &TForm1::Button6Click},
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

    using poverka::ResultField;
    for (std::size_t i = 0; i < poverka::kResultFieldCount; ++i)
        resultEdits_[i] = Field(poverka::ResultFieldName(static_cast<ResultField>(i)));
    // Written only when the text changes, so an idle window does not repaint.
    core_.SetTextListener([this](ResultField field, const std::string& text) {
        resultEdits_[static_cast<std::size_t>(field)]->setText(FromUtf8(text));
    });
    core_.report.SetListener([this](const std::string& line) { AppendReportView(line); });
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

void TForm1::ShowPendingFailures() {
    showScheduled_ = false;
    while (!pendingFailures_.empty()) {
        const QString message = pendingFailures_.front();
        pendingFailures_.pop_front();
        QMessageBox box(QMessageBox::Critical, ApplicationTitleText(),
                        FromUtf8(poverka::ErrorBoxText(message.toStdString())), QMessageBox::Ok,
                        this);
        box.setTextFormat(Qt::PlainText);
        ++openBoxes_;
        // Ticks go on inside this loop and update the fields behind the box.
        box.exec();
        --openBoxes_;
    }
}

void TForm1::ReadDecimalSeparator() {
    // The core keeps a one-character symbol and falls back to "." otherwise.
    poverka::SetDecimalSeparator(decimalSymbolSource_().toStdString());
}

void TForm1::AppendReportView(const std::string& line) {
    AppendLine(ui_->RichEdit1, FromUtf8(line));
}

// ---------------------------------------------------------------------------
// Handlers

void TForm1::FormCreate() {
    const poverka::Date today = poverka::CurrentDate();
    core_.StartVerification();
    core_.AppendReportHeader(today);
}

void TForm1::Timer1Timer() {
    // A failure that recurs at every tick opens one box, not one per tick:
    // it shows only while no box is open and when it was not shown already
    // since the last completed pass or the last change of an input.
    Catching(
        [this] {
            core_.Recalculate();
            shownTickFailure_.reset();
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
    core_.AppendReportBlock(ui_->Edit25->text().toStdString());
    core_.ResetForNextDevice();
    NoteInputChanged();
    // A text written here runs no handler: the filter sees only keys and the
    // fields are not left.
    for (std::string_view name : poverka::kResetTextFields)
        Field(name)->setText(QStringLiteral("0"));
}

void TForm1::Button5Click() { core_.ComputeSoundSpeed(); }

void TForm1::Button6Click() { reportPrinter_.PrintReport(FromUtf8(core_.report.Text())); }

void TForm1::SelectOutput(poverka::OutputSelector selector) {
    NoteInputChanged();
    core_.SelectOutput(selector);
}

void TForm1::RadioButton5Click() { SelectOutput(poverka::OutputSelector::RadioButton5); }
void TForm1::RadioButton6Click() { SelectOutput(poverka::OutputSelector::RadioButton6); }
void TForm1::RadioButton7Click() { SelectOutput(poverka::OutputSelector::RadioButton7); }
void TForm1::RadioButton8Click() { SelectOutput(poverka::OutputSelector::RadioButton8); }
void TForm1::RadioButton9Click() { SelectOutput(poverka::OutputSelector::RadioButton9); }
void TForm1::RadioButton10Click() { SelectOutput(poverka::OutputSelector::RadioButton10); }

void TForm1::LeaveInput(poverka::InputField field) {
    NoteInputChanged();
    for (const InputBinding& input : inputs_)
        if (input.field == field) core_.LeaveField(field, input.edit->text().toStdString());
}

void TForm1::Edit4Exit() { LeaveInput(poverka::InputField::Edit4); }
void TForm1::Edit6Exit() { LeaveInput(poverka::InputField::Edit6); }
void TForm1::Edit8Exit() { LeaveInput(poverka::InputField::Edit8); }
void TForm1::Edit14Exit() { LeaveInput(poverka::InputField::Edit14); }
void TForm1::Edit19Exit() { LeaveInput(poverka::InputField::Edit19); }
void TForm1::Edit20Exit() { LeaveInput(poverka::InputField::Edit20); }
void TForm1::Edit21Exit() { LeaveInput(poverka::InputField::Edit21); }
void TForm1::Edit29Exit() { LeaveInput(poverka::InputField::Edit29); }
void TForm1::Edit30Exit() { LeaveInput(poverka::InputField::Edit30); }
void TForm1::Edit31Exit() { LeaveInput(poverka::InputField::Edit31); }
void TForm1::Edit25Exit() {}

void TForm1::Edit1KeyPress(QObject* Sender, QChar& Key) {
    auto* edit = qobject_cast<QLineEdit*>(Sender);
    if (edit == nullptr) return;
    if ((Key >= QLatin1Char('0') && Key <= QLatin1Char('9')) || Key == QChar(8)) return;
    if (Key == QChar(13)) {
        if (poverka::TrimBlanks(edit->text().toStdString()).empty())
            edit->setText(QStringLiteral("0"));
        // Moves from the window's active control; the left field's leave
        // handler runs from the focus change, before the entered field
        // selects its text.
        focusNextChild();
        return;
    }
    if (Key == QLatin1Char(',') || Key == QLatin1Char('.')) {
        const QString separator = FromUtf8(poverka::DecimalSeparator());
        const bool fits = separator.size() == 1 && !edit->text().contains(separator);
        Key = fits ? separator.front() : QChar();
        return;
    }
    Key = QChar();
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
    auto* edit = qobject_cast<QLineEdit*>(watched);
    if (edit == nullptr) return QWidget::eventFilter(watched, event);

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
        for (const InputBinding& input : inputs_)
            if (input.edit == edit) Dispatch(input.exit);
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
    }
}

void TForm1::FitOuterSize() {
    const int frameWidth = frameGeometry().width() - geometry().width();
    const int frameHeight = frameGeometry().height() - geometry().height();
    if (frameWidth > 0 || frameHeight > 0)
        resize(kOuterWidth - frameWidth, kOuterHeight - frameHeight);
}

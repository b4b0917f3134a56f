/*
 * Wraps the base date edit's key handling. A key press goes to the base, and the section and text
 * from before it are then compared with those after it. The base calls validate() on the way,
 * which reports a refused digit back through a flag. The typed day and the note that a digit moved
 * the cursor last from one key to the next, until another kind of key or the loss of focus ends
 * the run.
 */
#include "DateField.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTimer>
#include <QToolTip>

const QString DateField::kRefusal = QStringLiteral("Такой даты нет");

namespace {

// A key such as Shift alone has empty text, so the size is checked before front().
bool IsSeparatorKey(const QString& text) {
    return text.size() == 1 && QStringLiteral("./-, ").contains(text.front());
}

bool IsDigitKey(const QString& text) {
    return text.size() == 1 && text.front() >= u'0' && text.front() <= u'9';
}

}  // namespace

DateField::DateField(QWidget* parent) : QDateEdit(parent) {
    // Without padding a part may have one or two digits: "05" is full and moves on by itself,
    // while "1" waits for a second digit or a separator.
    setDisplayFormat(QStringLiteral("d.M.yyyy"));
    setCalendarPopup(true);
    lineEdit()->installEventFilter(this);
}

bool DateField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lineEdit() && event->type() == QEvent::MouseButtonRelease) {
        // After the line edit has placed its cursor; a drag's selection stays.
        QTimer::singleShot(0, this, [this] {
            if (!lineEdit()->hasSelectedText()) setSelectedSection(currentSection());
        });
    }
    return QDateEdit::eventFilter(watched, event);
}

QValidator::State DateField::validate(QString& input, int& pos) const {
    const QValidator::State state = QDateEdit::validate(input, pos);
    // Only set here, never cleared, because the base may validate more than once for one key;
    // keyPressEvent resets it before each key.
    if (state == QValidator::Invalid && typingDigit_) sawInvalid_ = true;
    return state;
}

void DateField::keyPressEvent(QKeyEvent* event) {
    const QString typed = event->text();
    const bool alt = event->modifiers() & Qt::AltModifier;
    if (event->key() == Qt::Key_F4 || (alt && event->key() == Qt::Key_Down)) {
        OpenCalendar();
        event->accept();
        return;
    }
    if (IsSeparatorKey(typed)) {
        const Section section = currentSection();
        // An empty part also converts to 0, so a separator there is refused too.
        if ((section == DaySection || section == MonthSection) &&
            sectionText(section).toInt() == 0) {
            // "0." is no day and no month: stay there rather than let Qt
            // put back the part it had.
            ShowRefusal();
            event->accept();
            return;
        }
        // "05" has moved on to the month, so the point after it is swallowed once; a second point
        // reaches the base.
        if (movedByDigit_) {
            // The part is already behind the cursor: this point ends it.
            movedByDigit_ = false;
            event->accept();
            return;
        }
    }
    // Digits of the numeric keypad carry KeypadModifier and still count; with Ctrl or Alt held the
    // key is no digit.
    const bool digit = IsDigitKey(typed) && !(event->modifiers() & ~Qt::KeypadModifier);
    const Section before = currentSection();
    const QString textBefore = text();
    typingDigit_ = digit;
    sawInvalid_ = false;
    QDateEdit::keyPressEvent(event);
    typingDigit_ = false;
    movedByDigit_ = digit && currentSection() != before;
    if (!digit && !IsSeparatorKey(typed)) {
        typedDay_ = 0;
        return;
    }
    if (digit && sawInvalid_ && text() == textBefore) {
        // Qt refused the key: no date has that part.
        ShowRefusal();
        return;
    }
    if (digit) ClearRefusal();
    // Uses the section from before the key, as the digit may already have moved the cursor to the
    // month.
    if (digit && before == DaySection) typedDay_ = sectionText(DaySection).toInt();
    // Judged once the year is typed whole.
    if (!digit || before != YearSection || typedDay_ == 0 || date().day() == typedDay_ ||
        sectionText(YearSection).size() < 4)
        return;
    // Typing 29.2.2024 over a date in 2026 leaves day 28 once the month is in; at the fourth digit
    // of the year, 29 February 2024 is valid and is set. With 2025 it is refused.
    const QDate wanted(date().year(), date().month(), typedDay_);
    if (!wanted.isValid()) {
        ShowRefusal();
        return;
    }
    // setDate rewrites the text, so the section and cursor are put back for the next key.
    const Section section = currentSection();
    const int cursor = lineEdit()->cursorPosition();
    setDate(wanted);
    setCurrentSection(section);
    lineEdit()->setCursorPosition(cursor);
}

void DateField::focusOutEvent(QFocusEvent* event) {
    movedByDigit_ = false;
    typedDay_ = 0;
    ClearRefusal();
    QDateEdit::focusOutEvent(event);
}

void DateField::OpenCalendar() {
    // The calendar opens on a press of the arrow, as a click there would.
    QStyleOptionComboBox option;
    option.initFrom(this);
    option.editable = true;
    option.subControls = QStyle::SC_All;
    const QRect arrow =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, this);
    if (!arrow.isValid()) return;
    const QPointF at = QRectF(arrow).center();
    QMouseEvent press(QEvent::MouseButtonPress, at, mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    mousePressEvent(&press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, mapToGlobal(at), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    mouseReleaseEvent(&release);
}

void DateField::ShowRefusal() {
    refused_ = true;
    // The selector keeps the red off child widgets such as the calendar.
    setStyleSheet(QStringLiteral("DateField { background: #ffd6d6; }"));
    QToolTip::showText(mapToGlobal(QPoint(0, height())), kRefusal, this);
}

void DateField::ClearRefusal() {
    if (!refused_) return;
    refused_ = false;
    setStyleSheet(QString());
    QToolTip::hideText();
}

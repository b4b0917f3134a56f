// A date field that takes a date as people type it: "5.12.2026",
// "05.12.2026" and "05122026" all give 5 December 2026. Qt's date edit moves
// to the next part by itself once a part is full, and the point typed after
// it then skipped a part; here a point right after such a move is taken as
// the one already made. Qt also cuts a typed day to the month shown while
// the year is still being typed (29.2 of a common year); the typed day comes
// back once the year makes it a date. A key or a day that makes no date is
// refused where the operator sees it: the field turns red and says so.
// F4 and Alt+Down open the calendar, at the field's date. A click into the
// text selects the part under it, so that what is typed then replaces it.
#pragma once

#include <QDateEdit>

class DateField : public QDateEdit {
    Q_OBJECT
  public:
    explicit DateField(QWidget* parent = nullptr);

    // "Такой даты нет", shown beside the field while a refusal is marked:
    // until the next digit the field takes, or until it loses the focus.
    static const QString kRefusal;
    bool RefusalShown() const { return refused_; }

    QValidator::State validate(QString& input, int& pos) const override;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void OpenCalendar();
    void ShowRefusal();
    void ClearRefusal();

    bool movedByDigit_ = false;  // the last key filled a part and moved on
    bool typingDigit_ = false;   // inside the base's handling of a digit
    int typedDay_ = 0;           // the day as typed in this run of keys, or 0
    mutable bool sawInvalid_ = false;  // the base's check refused the key
    bool refused_ = false;
};

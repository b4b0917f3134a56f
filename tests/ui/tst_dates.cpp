// Dates typed as people type them, through the real date fields at two
// "today"s: the archive's "с" and "по" and the means' "valid until" cell.
#include <QCalendarWidget>
#include <QLineEdit>
#include <QTest>

#include "ArchivePage.h"
#include "DateField.h"
#include "clock.h"
#include "labdata.h"
#include "window_fixture.h"

using poverka::journal::Moment;

namespace {

// Noon of the day, Moscow time.
Moment NoonOf(int year, int month, int day) {
    // Moscow is three hours ahead of UTC, so 09:00 UTC is 12:00 there. Noon keeps the date the
    // same in both zones, so a conversion in either direction cannot shift "today".
    const std::int64_t utcMs =
        QDateTime(QDate(year, month, day), QTime(9, 0), Qt::UTC).toMSecsSinceEpoch();
    // The offset is in seconds: 3 * 3600 = 10800.
    return Moment{utcMs, 3 * 3600};
}

}  // namespace

// Two tests drive real fields on an ArchivePage under a fixed clock; the third calls the means'
// date parser directly and needs neither page nor clock.
class DatesTest : public QObject {
    Q_OBJECT

    poverka::journal::Clock before_;

  private slots:
    // Qt Test runs this after every data row, even when a failed check has returned early, so a
    // fixed clock does not leak into the next row. before_ holds what SetClock returned when the
    // test put in its own clock.
    void cleanup() {
        if (before_) poverka::journal::SetClock(std::move(before_));
    }

    void typedDatesGiveThatDate_data() {
        QTest::addColumn<QDate>("today");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QDate>("expected");  // invalid: the key refused
        // From January the December dates lie in the previous year; from December the January ones
        // lie in the next. Typing therefore has to cross a year boundary both ways.
        const QDate january(2027, 1, 4), december(2026, 12, 20);
        for (const QDate& today : {january, december}) {
            // Today goes into the row name, as in "4.1.2027 11.12.2026", because each typed text
            // is used once per today and the names must differ.
            const QByteArray at = today.toString(QStringLiteral("d.M.yyyy")).toLatin1();
            const auto row = [&](const char* typed, QDate expected) {
                QTest::newRow((at + " " + typed).constData())
                    << today << QString::fromLatin1(typed) << expected;
            };
            row("11.12.2026", QDate(2026, 12, 11));
            row("5.12.2026", QDate(2026, 12, 5));
            row("05.12.2026", QDate(2026, 12, 5));
            row("28.11.2026", QDate(2026, 11, 28));
            row("3.1.2027", QDate(2027, 1, 3));
            row("03.01.2027", QDate(2027, 1, 3));
            // Eight digits without dots: 16, 12, 2026.
            row("16122026", QDate(2026, 12, 16));
            row("1.10.2026", QDate(2026, 10, 1));
            // 2028 is a leap year; the same day in 2027 is refused below.
            row("29.2.2028", QDate(2028, 2, 29));
            row("31.12.2026", QDate(2026, 12, 31));
            row("32.12.2026", QDate());
            row("31.4.2027", QDate());
            row("29.2.2027", QDate());
            row("0.1.2027", QDate());
        }
    }

    void typedDatesGiveThatDate() {
        QFETCH(QDate, today);
        QFETCH(QString, typed);
        QFETCH(QDate, expected);
        // The clock is set before the page is built, since the fields are expected to start at
        // this today. The moment is captured by value, so time stands still for the whole row.
        before_ = poverka::journal::SetClock(
            [at = NoonOf(today.year(), today.month(), today.day())] { return at; });
        windowtest::ModalGuard guard;
        ArchivePage page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        for (const char* name : {"archiveFromDate", "archiveToDate"}) {
            auto* field = page.findChild<DateField*>(QString::fromLatin1(name));
            QVERIFY(field);
            QCOMPARE(field->date(), today);
            field->setFocus(Qt::TabFocusReason);
            bool refused = false;
            // Keys go in one at a time and the refusal is looked at after each, so one that a
            // later key clears still counts.
            for (const QChar c : typed) {
                QTest::keyClick(field, c.toLatin1());
                refused = refused || field->RefusalShown();
            }
            if (!expected.isValid()) {
                QVERIFY2(refused, qPrintable(field->text()));
                // For an impossible date the refusal is the whole check; the date left in the
                // field is not compared.
                continue;
            }
            QCOMPARE(field->date(), expected);
            QVERIFY(!refused);
            // The calendar opens at the field's date, from the keyboard and
            // with a click on its arrow.
            QTest::keyClick(field, Qt::Key_F4);
            QTRY_VERIFY(field->calendarWidget()->isVisible());
            QCOMPARE(field->calendarWidget()->selectedDate(), expected);
            QCOMPARE(field->calendarWidget()->monthShown(), expected.month());
            QCOMPARE(field->calendarWidget()->yearShown(), expected.year());
            // The calendar must be closed before the click, or the next visibility check would
            // pass without the click having opened it.
            QTest::keyClick(field->calendarWidget(), Qt::Key_Escape);
            QTRY_VERIFY(!field->calendarWidget()->isVisible());
            // Four pixels in from the right edge at half height, to land on the arrow.
            QTest::mouseClick(field, Qt::LeftButton, {},
                              QPoint(field->width() - 4, field->height() / 2));
            QTRY_VERIFY(field->calendarWidget()->isVisible());
            QCOMPARE(field->calendarWidget()->selectedDate(), expected);
            QTest::keyClick(field->calendarWidget(), Qt::Key_Escape);
            QTRY_VERIFY(!field->calendarWidget()->isVisible());
        }
        QVERIFY2(guard.unexpected.isEmpty(), qPrintable(guard.unexpected.join(u';')));
    }

    // A click into the day part and a whole date typed over it.
    void clickThenTypeReplacesFromThePartClicked() {
        before_ = poverka::journal::SetClock([at = NoonOf(2027, 1, 4)] { return at; });
        windowtest::ModalGuard guard;
        ArchivePage page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        auto* field = page.findChild<DateField*>(QStringLiteral("archiveFromDate"));
        QLineEdit* text = field->findChild<QLineEdit*>();
        QTest::mouseClick(text, Qt::LeftButton, {}, QPoint(4, text->height() / 2));
        // Wait for the clicked part to be selected, so that the first key replaces it instead of
        // being inserted beside it.
        QTRY_VERIFY(text->hasSelectedText());
        QTest::keyClicks(field, QStringLiteral("11.12.2026"));
        QCOMPARE(field->date(), QDate(2026, 12, 11));
        QVERIFY2(guard.unexpected.isEmpty(), qPrintable(guard.unexpected.join(u';')));
    }

    // The means' date cell: the same forms, and nothing that is not a date.
    void meansDateCell() {
        // Outer spaces are accepted; seven digits, a two-digit year and empty text must give a
        // null QDate, as must days and months that don't exist.
        const std::pair<const char*, QDate> cases[] = {
            {"31.1.2027", QDate(2027, 1, 31)}, {"05.01.2027", QDate(2027, 1, 5)},
            {"05012027", QDate(2027, 1, 5)},   {" 1.2.2027 ", QDate(2027, 2, 1)},
            {"29.2.2027", QDate()},            {"31.04.2027", QDate()},
            {"1.13.2027", QDate()},            {"0501202", QDate()},
            {"5.1.27", QDate()},               {"", QDate()},
        };
        for (const auto& [text, date] : cases)
            QCOMPARE(poverka::fund::ParseDayMonthYear(QString::fromLatin1(text)), date);
    }
};

QTEST_MAIN(DatesTest)
#include "tst_dates.moc"

// Qt's own texts follow the locale the program loads its catalogue for: the
// buttons of a message box, the context menu of a field and the print dialog
// in Russian under a Russian locale, English under C. The window's own
// captions never change.
#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QTabWidget>
#include <QtTest>
#include <memory>

#include "QtTranslations.h"
#include "poverka.h"
#include "window_fixture.h"

namespace {

// The texts of a field's right-click menu, without their shortcuts.
QStringList ContextMenuTexts() {
    QLineEdit field;
    field.setText(QStringLiteral("12,5"));
    field.selectAll();
    std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    QStringList texts;
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) texts << action->text().section(QLatin1Char('\t'), 0, 0);
    return texts;
}

// Every caption the window shows: its title, tabs, group boxes, labels and
// buttons, each with its object name.
QStringList WindowCaptions() {
    const auto owned = windowtest::NewForm();
    TForm1& form = *owned;
    QStringList captions{form.windowTitle()};
    for (auto* tabs : form.findChildren<QTabWidget*>())
        for (int i = 0; i < tabs->count(); ++i) captions << tabs->tabText(i);
    for (auto* box : form.findChildren<QGroupBox*>()) captions << box->objectName() + "=" + box->title();
    for (auto* label : form.findChildren<QLabel*>()) captions << label->objectName() + "=" + label->text();
    for (auto* button : form.findChildren<QAbstractButton*>())
        captions << button->objectName() + "=" + button->text();
    return captions;
}

}  // namespace

class tst_Translations : public QObject {
    Q_OBJECT

  private slots:
    void cleanup() { poverka::InstallQtTranslations(*qApp, QLocale::c()); }

    void qtTextsFollowTheLocale_data() {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<bool>("catalogue");
        QTest::addColumn<QString>("cancelButton");
        QTest::addColumn<QString>("copyEntry");
        QTest::addColumn<QString>("printTitle");
        const QString ru[] = {QStringLiteral("Отмена"), QStringLiteral("&Копировать"),
                              QStringLiteral("Печать")};
        const QString en[] = {QStringLiteral("Cancel"), QStringLiteral("&Copy"), QStringLiteral("Print")};
        QTest::newRow("ru_RU") << QLocale(QStringLiteral("ru_RU")) << true << ru[0] << ru[1] << ru[2];
        QTest::newRow("C") << QLocale::c() << false << en[0] << en[1] << en[2];
        QTest::newRow("en_US") << QLocale(QStringLiteral("en_US")) << false << en[0] << en[1] << en[2];
    }

    void qtTextsFollowTheLocale() {
        QFETCH(QLocale, locale);
        QFETCH(bool, catalogue);
        QFETCH(QString, cancelButton);
        QFETCH(QString, copyEntry);
        QFETCH(QString, printTitle);
        // Russian first, so that the C row also shows the catalogue is replaced.
        QVERIFY(poverka::InstallQtTranslations(*qApp, QLocale(QStringLiteral("ru_RU"))));
        QCOMPARE(poverka::InstallQtTranslations(*qApp, locale), catalogue);

        // Qt's Russian catalogue keeps "OK" as it is; Cancel shows the change.
        QMessageBox box(QMessageBox::Critical, QStringLiteral("poverka"), QStringLiteral("x"),
                        QMessageBox::Ok | QMessageBox::Cancel);
        QCOMPARE(box.button(QMessageBox::Cancel)->text(), cancelButton);
        QVERIFY2(ContextMenuTexts().contains(copyEntry), qPrintable(ContextMenuTexts().join('|')));
        QPrinter printer;
        QPrintDialog dialog(&printer);
        QCOMPARE(dialog.windowTitle(), printTitle);
    }

    void windowCaptionsStayAsDesigned() {
        const QStringList english = WindowCaptions();
        QVERIFY(english.contains(QStringLiteral("Поверка RK371_2005 v1.00")));
        QVERIFY(poverka::InstallQtTranslations(*qApp, QLocale(QStringLiteral("ru_RU"))));
        QCOMPARE(WindowCaptions(), english);
    }
};

QTEST_MAIN(tst_Translations)
#include "tst_translations.moc"

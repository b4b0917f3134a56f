// The window as laid out: every control where the layout tables put it,
// with its caption, state, colours and fonts; no caption clipped; the page
// control staying put when the window is resized.
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QtTest>

#include "window_fixture.h"

using namespace windowtest;

namespace {

// Names both the text colour and the underline a row expects. Window leaves the colour unchecked,
// but like Navy and Black it still requires that there is no underline.
enum class Font { Window, Navy, Black, BlackUnderlined };

// One expected control. The rows feed both controls(), which compares property by property, and
// noNewOverlaps(), which uses the rectangles as the reference for permitted overlaps.
struct Control {
    const char* name;
    // Tested with inherits(), so a subclass passes too. Caption labels must say exactly "QLabel",
    // because noNewOverlaps() picks its rows by comparing this string.
    const char* kind;
    // Object name of the direct parent widget, not just of some ancestor. Rows with the same
    // parent share a coordinate system.
    const char* parent;
    // Left, top, width and height in the parent's coordinates. Labels with a caption are not held
    // to the width, and raised marks only to the top.
    QRect geometry;
    // UTF-8. An empty text on a QLabel row marks it as a picture rather than a caption: its full
    // geometry is checked and the overlap test skips it.
    const char* text;
    bool enabled;
    Font font;
    // Colour name of the field's background; empty means that no background is checked. A
    // non-empty name other than "clWindow" or "clBtnFace" is compared with the tooltip colour,
    // which is how "clInfoBk" is handled.
    const char* background;
};

// The layout tables, one row per control.
const Control kControls[] = {
    {"GroupBox4",
     "QGroupBox",
     "TabSheet1",
     {3, -1, 590, 70},
     "Конфигурация прибора : ",
     true,
     Font::Navy,
     ""},
    {"GroupBox6",
     "QGroupBox",
     "GroupBox4",
     {283, 7, 136, 53},
     "Частотный выход",
     true,
     Font::Navy,
     ""},
    {"RadioButton9",
     "QRadioButton",
     "GroupBox6",
     {26, 15, 72, 17},
     "0-1000 гц",
     true,
     Font::Black,
     ""},
    {"RadioButton10",
     "QRadioButton",
     "GroupBox6",
     {26, 34, 90, 17},
     "Импульсный",
     true,
     Font::Black,
     ""},
    {"GroupBox5",
     "QGroupBox",
     "GroupBox4",
     {422, 7, 163, 53},
     "Токовый выход",
     true,
     Font::Navy,
     ""},
    {"RadioButton5",
     "QRadioButton",
     "GroupBox5",
     {94, 12, 64, 17},
     "4-20 mA",
     true,
     Font::Black,
     ""},
    {"RadioButton8", "QRadioButton", "GroupBox5", {11, 13, 42, 17}, "нет", true, Font::Black, ""},
    {"RadioButton6",
     "QRadioButton",
     "GroupBox5",
     {94, 31, 63, 17},
     "0-20 mA",
     true,
     Font::Black,
     ""},
    {"RadioButton7",
     "QRadioButton",
     "GroupBox5",
     {11, 32, 55, 17},
     "0-5 mA",
     true,
     Font::Black,
     ""},
    {"Edit25", "QLineEdit", "GroupBox4", {172, 25, 74, 21}, "0", true, Font::Black, "clWindow"},
    {"Label26",
     "QLabel",
     "GroupBox4",
     {15, 28, 146, 13},
     "Номер электронного блока :",
     true,
     Font::BlackUnderlined,
     ""},
    {"GroupBox1",
     "QGroupBox",
     "TabSheet1",
     {3, 72, 589, 85},
     "1. Параметры ЭБ введенные при программировании : ",
     true,
     Font::Navy,
     ""},
    {"Label6", "QLabel", "GroupBox1", {82, 15, 6, 13}, "3", true, Font::Black, ""},
    {"Edit1", "QLineEdit", "GroupBox1", {136, 17, 51, 21}, "10", false, Font::Black, "clBtnFace"},
    {"Edit2", "QLineEdit", "GroupBox1", {330, 17, 51, 21}, "0,1", false, Font::Black, "clBtnFace"},
    {"Edit7", "QLineEdit", "GroupBox1", {526, 18, 51, 21}, "1,0", false, Font::Black, "clBtnFace"},
    {"Label1",
     "QLabel",
     "GroupBox1",
     {9, 19, 107, 13},
     "№ 2. Шкала, м  /час :",
     true,
     Font::Black,
     ""},
    {"Label2",
     "QLabel",
     "GroupBox1",
     {204, 20, 88, 13},
     "№ 5. Отсечка, % :",
     true,
     Font::Black,
     ""},
    {"Label8",
     "QLabel",
     "GroupBox1",
     {391, 20, 130, 13},
     "№ 10. Коэфф.коррекции :",
     true,
     Font::BlackUnderlined,
     ""},
    {"Edit3", "QLineEdit", "GroupBox1", {136, 37, 51, 21}, "50", false, Font::Black, "clBtnFace"},
    {"Edit5",
     "QLineEdit",
     "GroupBox1",
     {330, 37, 51, 21},
     "20,0 ",
     false,
     Font::Black,
     "clBtnFace"},
    {"Label3",
     "QLabel",
     "GroupBox1",
     {9, 41, 103, 13},
     "№ 3. Диаметр , мм :",
     true,
     Font::Black,
     ""},
    {"Label5",
     "QLabel",
     "GroupBox1",
     {204, 41, 103, 13},
     "№ 6. Усреднение,с :",
     true,
     Font::Black,
     ""},
    {"Edit4", "QLineEdit", "GroupBox1", {136, 57, 51, 21}, "0", true, Font::Black, "clWindow"},
    {"Edit6", "QLineEdit", "GroupBox1", {330, 57, 51, 21}, "0", true, Font::Black, "clWindow"},
    {"Label4",
     "QLabel",
     "GroupBox1",
     {9, 61, 125, 13},
     "№ 4. База датчиков,мм :",
     true,
     Font::BlackUnderlined,
     ""},
    {"Label7",
     "QLabel",
     "GroupBox1",
     {204, 61, 115, 13},
     "№ 9. Длина кабеля,м :",
     true,
     Font::BlackUnderlined,
     ""},
    {"GroupBox2",
     "QGroupBox",
     "TabSheet1",
     {3, 159, 590, 78},
     "2. Определение погрешности времени распространения ультразвуковых импульсов : ",
     true,
     Font::Navy,
     ""},
    {"Button3",
     "QPushButton",
     "GroupBox2",
     {475, 14, 109, 21},
     "Расчитать L",
     true,
     Font::Window,
     ""},
    {"Edit14", "QLineEdit", "GroupBox2", {416, 15, 51, 21}, "20,0", true, Font::Black, "clWindow"},
    {"Label16",
     "QLabel",
     "GroupBox2",
     {276, 18, 135, 13},
     "Температура воды , гр.С  :",
     true,
     Font::BlackUnderlined,
     ""},
    {"Edit8", "QLineEdit", "GroupBox2", {82, 26, 58, 21}, "0", true, Font::Black, "clWindow"},
    {"Label9",
     "QLabel",
     "GroupBox2",
     {8, 30, 70, 13},
     "Тср (T3),мкс :",
     true,
     Font::BlackUnderlined,
     ""},
    {"Edit12",
     "QLineEdit",
     "GroupBox2",
     {416, 34, 51, 21},
     "20,0 ",
     false,
     Font::Black,
     "clBtnFace"},
    {"Label14", "QLabel", "GroupBox2", {318, 37, 68, 13}, "Т расч , мкс :", true, Font::Black, ""},
    {"Label19", "QLabel", "GroupBox2", {493, 37, 63, 13}, "L расч , мм :", true, Font::Black, ""},
    {"Edit18", "QLineEdit", "GroupBox2", {494, 51, 60, 21}, "0", false, Font::Black, "clBtnFace"},
    {"Edit13", "QLineEdit", "GroupBox2", {416, 53, 51, 21}, "0", false, Font::Black, "clInfoBk"},
    {"Label15",
     "QLabel",
     "GroupBox2",
     {318, 56, 91, 13},
     "Погрешность , % :",
     true,
     Font::Black,
     ""},
    {"GroupBox3",
     "QGroupBox",
     "TabSheet1",
     {2, 240, 290, 123},
     "3. Определение погрешности расхода по индикатору,",
     true,
     Font::Navy,
     ""},
    {"Label24",
     "QLabel",
     "GroupBox3",
     {20, 14, 181, 13},
     "частотному и аналоговому выходу :",
     true,
     Font::Navy,
     ""},
    {"Label28", "QLabel", "GroupBox3", {136, 31, 25, 13}, "Изм.", true, Font::BlackUnderlined, ""},
    {"Label25", "QLabel", "GroupBox3", {186, 31, 27, 13}, "Расч.", true, Font::BlackUnderlined, ""},
    {"Label27", "QLabel", "GroupBox3", {246, 31, 8, 13}, "%", true, Font::BlackUnderlined, ""},
    {"Label23", "QLabel", "GroupBox3", {82, 44, 6, 13}, "3", true, Font::Black, ""},
    {"Edit19", "QLineEdit", "GroupBox3", {126, 48, 51, 21}, "0", true, Font::Black, "clWindow"},
    {"Edit26", "QLineEdit", "GroupBox3", {177, 48, 51, 21}, "0", false, Font::Black, "clBtnFace"},
    {"Edit22", "QLineEdit", "GroupBox3", {226, 48, 51, 21}, "0", false, Font::Black, "clInfoBk"},
    {"Label20",
     "QLabel",
     "GroupBox3",
     {9, 52, 106, 13},
     "Индикатор , м  /час :",
     true,
     Font::BlackUnderlined,
     ""},
    {"Edit20", "QLineEdit", "GroupBox3", {126, 67, 51, 21}, "0", true, Font::Black, "clWindow"},
    {"Edit27", "QLineEdit", "GroupBox3", {177, 67, 51, 21}, "0", false, Font::Black, "clBtnFace"},
    {"Edit23", "QLineEdit", "GroupBox3", {226, 67, 51, 21}, "0", false, Font::Black, "clInfoBk"},
    {"Label21",
     "QLabel",
     "GroupBox3",
     {46, 71, 68, 13},
     "Частота , гц :",
     true,
     Font::BlackUnderlined,
     ""},
    {"Edit21", "QLineEdit", "GroupBox3", {126, 87, 51, 21}, "0", true, Font::Black, "clWindow"},
    {"Edit28", "QLineEdit", "GroupBox3", {177, 87, 51, 21}, "0", false, Font::Black, "clBtnFace"},
    {"Edit24", "QLineEdit", "GroupBox3", {226, 87, 51, 21}, "0", false, Font::Black, "clInfoBk"},
    {"Label22",
     "QLabel",
     "GroupBox3",
     {69, 92, 46, 13},
     "Ток , mA:",
     true,
     Font::BlackUnderlined,
     ""},
    {"GroupBox7",
     "QGroupBox",
     "TabSheet1",
     {300, 240, 290, 123},
     "4. Определение погрешности при измерении обьема :",
     true,
     Font::Navy,
     ""},
    {"Label32", "QLabel", "GroupBox7", {122, 22, 6, 13}, "3", true, Font::Black, ""},
    {"Edit29", "QLineEdit", "GroupBox7", {133, 27, 91, 21}, "0", true, Font::Black, "clWindow"},
    {"Label31",
     "QLabel",
     "GroupBox7",
     {16, 30, 115, 13},
     "Начальный обьем, м  :",
     true,
     Font::BlackUnderlined,
     ""},
    {"Label33", "QLabel", "GroupBox7", {117, 45, 6, 13}, "3", true, Font::Black, ""},
    {"Edit30", "QLineEdit", "GroupBox7", {133, 46, 91, 21}, "0", true, Font::Black, "clWindow"},
    {"Label29",
     "QLabel",
     "GroupBox7",
     {17, 50, 111, 13},
     "Конечный обьем, м   :",
     true,
     Font::BlackUnderlined,
     ""},
    {"Edit31", "QLineEdit", "GroupBox7", {133, 66, 51, 21}, "0", true, Font::Black, "clWindow"},
    {"Label30",
     "QLabel",
     "GroupBox7",
     {76, 71, 51, 13},
     "Время , с:",
     true,
     Font::BlackUnderlined,
     ""},
    {"Edit34", "QLineEdit", "GroupBox7", {133, 86, 51, 21}, "0", false, Font::Black, "clBtnFace"},
    {"Edit37", "QLineEdit", "GroupBox7", {183, 86, 51, 21}, "0", false, Font::Black, "clInfoBk"},
    {"Label35", "QLabel", "GroupBox7", {238, 89, 8, 13}, "%", true, Font::BlackUnderlined, ""},
    {"Label43", "QLabel", "GroupBox7", {100, 90, 27, 13}, "Расч.", true, Font::BlackUnderlined, ""},
    {"Image1", "QLabel", "TabSheet1", {2, 365, 250, 21}, "", true, Font::Window, ""},
    {"Button4",
     "QPushButton",
     "TabSheet1",
     {466, 365, 122, 27},
     ">В отчет",
     true,
     Font::Window,
     ""},
    {"Button2", "QPushButton", "TabSheet1", {314, 367, 41, 16}, "Расчет", true, Font::Window, ""},
    {"Memo1", "QPlainTextEdit", "TabSheet1", {279, 368, 29, 15}, "", true, Font::Window, ""},
    {"Button5", "QPushButton", "TabSheet1", {405, 368, 41, 16}, "Ct", true, Font::Window, ""},
    {"Button1", "QPushButton", "TabSheet1", {358, 369, 40, 14}, "C(T)", true, Font::Window, ""},
    {"RichEdit1", "QPlainTextEdit", "TabSheet2", {2, 8, 593, 348}, "", true, Font::Window, ""},
    {"Button6", "QPushButton", "TabSheet2", {525, 362, 72, 31}, "Печать", true, Font::Window, ""},
};

// Controls that exist but must not show. They keep their rows in kControls, so their geometry and
// captions are still checked, while the button fit and overlap checks pass over them.
const char* const kHidden[] = {"Button1", "Button2", "Button5", "Memo1"};

// Picks the raised "3" labels, whose horizontal place depends on the measured width of a caption
// and so cannot be taken from the table. The names must match the marks listed in
// cubeMarks_data(), which is where their x position is verified.
bool IsCubeMark(const QString& name) {
    return name == QLatin1String("Label6") || name == QLatin1String("Label23") ||
           name == QLatin1String("Label32") || name == QLatin1String("Label33");
}

}  // namespace

// Qt Test runs the private slots as test functions, with init() before and cleanup() after each
// one, and again for each data row. So every row of the table gets a newly opened form, and no
// test sees changes made by another.
class LayoutTest : public FormTest {
    Q_OBJECT

  private:


  private slots:
    // controls() needs the form in its untouched state, so it gets its own start sequence; the
    // other tests use the ordinary OpenForm().
    void init() {
        // currentTestFunction() gives the function name without the data tag, so every row of
        // controls() takes the second path.
        if (QTest::currentTestFunction() != QLatin1String("controls")) {
            QVERIFY(OpenForm());
            return;
        }
        // The designed texts, before any tick: on a slow start (a loaded
        // machine, Wine) the wait for the window would let ticks fill them.
        guard = std::make_unique<ModalGuard>();
        form = NewForm(QStringLiteral(","), kTestDay, TestJournalFolder(), false);
        // Must come before the wait below, which runs the event loop that timers fire from.
        form->Timer1->stop();
        form->show();
        form->StartSession();
        QApplication::setActiveWindow(form.get());
        // Returns false on a timeout, which fails the row here instead of letting it go on with an
        // inactive window.
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
    }
    // CloseForm() reports trouble as text, and an empty string means there was none. The check
    // runs after every test, so a problem left behind is charged to the test that caused it.
    void cleanup() {
        const QString problems = CloseForm();
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
    }

    void window() {
        QCOMPARE(form->objectName(), QStringLiteral("Form1"));
        QCOMPARE(form->windowTitle(), QStringLiteral("Поверка RK371_2005 v1.00"));
        // frameGeometry() includes the title bar and borders, unlike geometry(), so both the
        // position and the 620 by 469 size are those of the outer window.
        QCOMPARE(form->frameGeometry().topLeft(), QPoint(245, 129));
        QCOMPARE(form->frameGeometry().size(), QSize(620, 469));
        // The icon has to carry both sizes itself; a single picture scaled on demand would not
        // list the other one.
        const QList<QSize> sizes = form->windowIcon().availableSizes();
        QVERIFY(sizes.contains(QSize(16, 16)));
        QVERIFY(sizes.contains(QSize(32, 32)));
        // QFontInfo describes the font really chosen after matching, while form->font() only
        // repeats the request. A missing family would show up here as its substitute, and would
        // also upset the measured widths in the other tests.
        QCOMPARE(QFontInfo(form->font()).family(), QStringLiteral("Liberation Sans"));
        QCOMPARE(QFontInfo(form->font()).pixelSize(), 11);
        auto* pages = Child<QTabWidget>(form.get(), "PageControl1");
        // Relative to the direct parent. The mapTo() check further down expects the same point in
        // form coordinates, so no container in between may shift the pages.
        QCOMPARE(pages->geometry(), QRect(3, 8, 607, 425));
        QCOMPARE(pages->count(), 3);
        QCOMPARE(pages->widget(0)->objectName(), QStringLiteral("TabSheet1"));
        QCOMPARE(pages->widget(1)->objectName(), QStringLiteral("TabSheet2"));
        QCOMPARE(pages->widget(2)->objectName(), QStringLiteral("TabSheet3"));
        QCOMPARE(pages->tabText(0), QStringLiteral("Расчет погрешностей"));
        QCOMPARE(pages->tabText(1), QStringLiteral("Отчет"));
        QCOMPARE(pages->tabText(2), QStringLiteral("Архив"));
        QVERIFY(pages->mapTo(form.get(), QPoint(0, 0)) == QPoint(3, 8));
        // isVisibleTo() asks whether the widget would show along with the form, so the answer does
        // not depend on the form itself being on screen.
        for (const char* name : kHidden) QVERIFY2(!Widget(name)->isVisibleTo(form.get()), name);
        auto* image = Child<QLabel>(form.get(), "Image1");
        // The same size as the Image1 row in kControls, so the picture fills its label without
        // scaling or cropping.
        QCOMPARE(image->pixmap().size(), QSize(250, 21));
    }

    // Passes an index, which needs no metatype for Control, and tags the row with the control's
    // name so that a failure says which widget is wrong.
    void controls_data() {
        QTest::addColumn<int>("row");
        for (int i = 0; i < int(std::size(kControls)); ++i) QTest::newRow(kControls[i].name) << i;
    }
    // Finds the widget by name and compares it with its row. A failed check returns at once, so
    // only the first mismatch of a control is reported.
    void controls() {
        QFETCH(int, row);
        const Control& c = kControls[row];
        QWidget* w = Widget(c.name);
        QVERIFY(w != nullptr);
        QVERIFY(w->inherits(c.kind));
        QCOMPARE(w->parentWidget()->objectName(), QString::fromLatin1(c.parent));
        // Image1 is a QLabel with an empty text, so it does not count as a caption here: it goes
        // to the full geometry check and its text is not compared.
        const bool label = qobject_cast<QLabel*>(w) != nullptr && c.text[0] != '\0';
        // Tested before the label branch, because the marks are labels with a text too. For
        // Label6, designed at (82, 15), only the 15 is compared; cubeMarks() checks where it
        // stands across.
        if (IsCubeMark(w->objectName())) {
            QCOMPARE(w->y(), c.geometry.y());
        } else if (label) {
            // Labels size themselves to their captions.
            QCOMPARE(w->pos(), c.geometry.topLeft());
            // The width is left free here; captionsFit() and noNewOverlaps() bound it from below
            // and above.
            QCOMPARE(w->height(), c.geometry.height());
        } else {
            // Everything that does not size itself to a text must match in all four numbers.
            QCOMPARE(w->geometry(), c.geometry);
        }
        // The captions are Cyrillic, so they need UTF-8 decoding; the Latin-1 used for names would
        // garble them.
        const QString text = QString::fromUtf8(c.text);
        if (auto* box = qobject_cast<QGroupBox*>(w)) QCOMPARE(box->title(), text);
        if (auto* l = qobject_cast<QLabel*>(w); l && label) QCOMPARE(l->text(), text);
        // QAbstractButton covers both the push buttons and the radio buttons.
        if (auto* b = qobject_cast<QAbstractButton*>(w)) QCOMPARE(b->text(), text);
        if (auto* e = qobject_cast<QLineEdit*>(w)) QCOMPARE(e->text(), text);
        // isEnabled() is also false when an ancestor is disabled, so a true here vouches for the
        // enclosing group box and page as well.
        QCOMPARE(w->isEnabled(), c.enabled);

        const QColor navy(0, 0, 128);
        const QColor black(0, 0, 0);
        // Line edits draw their text with the Text role, the other captioned widgets are checked
        // by WindowText. The Active group is read even for disabled fields, so this is the
        // assigned colour and not the greyed one.
        const QColor fg = w->palette().color(
            QPalette::Active, qobject_cast<QLineEdit*>(w) ? QPalette::Text : QPalette::WindowText);
        if (c.font == Font::Navy) QCOMPARE(fg, navy);
        if (c.font == Font::Black || c.font == Font::BlackUnderlined) QCOMPARE(fg, black);
        // Compared as an equality, so a stray underline fails just as a missing one does.
        QCOMPARE(w->font().underline(), c.font == Font::BlackUnderlined);
        // RichEdit1 has a font of its own, set in points; reportBox() checks it.
        if (w->objectName() != QLatin1String("RichEdit1"))
            QCOMPARE(QFontInfo(w->font()).pixelSize(), 11);

        const QString background = QString::fromLatin1(c.background);
        if (!background.isEmpty()) {
            // The form's palette serves as the reference instead of fixed RGB values, so the check
            // follows the colour scheme of the machine.
            const QPalette system = form->palette();
            // The role whose colour the field should have borrowed. For Edit1, "clBtnFace" gives
            // Button, so the Base colour of Edit1 must equal the Button colour of the form.
            const QPalette::ColorRole role =
                background == QLatin1String("clWindow")    ? QPalette::Base
                : background == QLatin1String("clBtnFace") ? QPalette::Button
                                                           : QPalette::ToolTipBase;
            // Base is what a line edit fills its background with. Both groups are compared because
            // fields such as Edit1 are disabled and paint from the Disabled group.
            for (auto group : {QPalette::Active, QPalette::Disabled})
                QCOMPARE(w->palette().color(group, QPalette::Base), system.color(group, role));
        }
    }

    // No caption is clipped: measured with each widget's own font metrics.
    void captionsFit() {
        // Searches the whole widget tree, so labels on every page are measured, whether or not the
        // table lists them.
        for (QLabel* l : form->findChildren<QLabel*>()) {
            // Leaves out Image1, which has no text to measure.
            if (l->text().isEmpty()) continue;
            QVERIFY2(l->fontMetrics().horizontalAdvance(l->text()) <= l->width(),
                     qPrintable(l->objectName()));
            QVERIFY2(l->fontMetrics().height() <= l->height(), qPrintable(l->objectName()));
        }
        for (QRadioButton* r : form->findChildren<QRadioButton*>()) {
            // The indicator takes part of a radio button's width, so the style is asked which
            // rectangle is left for the text.
            QStyleOptionButton opt;
            opt.initFrom(r);
            opt.text = r->text();
            const QRect contents =
                r->style()->subElementRect(QStyle::SE_RadioButtonContents, &opt, r);
            QVERIFY2(r->fontMetrics().horizontalAdvance(r->text()) <= contents.width(),
                     qPrintable(r->objectName()));
            // right() is the last column inside the rectangle, x + width - 1, so it has to be
            // strictly less than the widget's width.
            QVERIFY2(contents.right() < r->width(), qPrintable(r->objectName()));
        }
        for (QPushButton* b : form->findChildren<QPushButton*>()) {
            // Hidden buttons are passed over: nobody sees their captions, and some of them are
            // only 40 or 41 pixels wide.
            if (!b->isVisibleTo(form.get())) continue;
            // The style's margin is needed on both sides of the caption, hence twice in the sum.
            const int margin = b->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, b);
            QVERIFY2(b->fontMetrics().horizontalAdvance(b->text()) + 2 * margin <= b->width(),
                     qPrintable(b->objectName()));
        }
        // The style places the title from the option's text, so that must be set before the query.
        // The title has to fit its rectangle, and the rectangle must lie within the group box, or
        // a long title would be cut off at the edge.
        for (QGroupBox* g : form->findChildren<QGroupBox*>()) {
            QStyleOptionGroupBox opt;
            opt.initFrom(g);
            opt.text = g->title();
            opt.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
            const QRect label =
                g->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, g);
            QVERIFY2(g->fontMetrics().horizontalAdvance(g->title()) <= label.width(),
                     qPrintable(g->objectName()));
            QVERIFY2(g->rect().contains(label), qPrintable(g->objectName()));
        }
        QTabBar* tabs = Tabs(form.get());
        for (int i = 0; i < tabs->count(); ++i) {
            // Strictly less, so that a tab keeps some room around its text.
            QVERIFY(tabs->fontMetrics().horizontalAdvance(tabs->tabText(i)) <
                    tabs->tabRect(i).width());
            // A tab reaching beyond the bar would be partly out of sight even though its own text
            // fits.
            QVERIFY(tabs->rect().contains(tabs->tabRect(i)));
        }
    }

    // A label overlaps only what it overlaps in the layout tables.
    void noNewOverlaps() {
        // Labels take their width from the caption and the font, so they may come out wider than
        // designed. Each caption is therefore compared with every visible sibling, once with the
        // designed rectangles and once with the real ones.
        for (const Control& l : kControls) {
            if (qstrcmp(l.kind, "QLabel") != 0 || l.text[0] == '\0') continue;
            const QRect now = Widget(l.name)->geometry();
            for (const Control& other : kControls) {
                // Rectangles are comparable only under the same parent, as each is in its parent's
                // coordinates. The address comparison keeps a label from being tested against
                // itself.
                if (&other == &l || qstrcmp(other.parent, l.parent) != 0) continue;
                if (!Widget(other.name)->isVisibleTo(form.get())) continue;
                // Some overlaps are intended: Label6 at x 82 to 87 and y 15 to 27 lies over Label1
                // at x 9 to 115 and y 19 to 31. Label31 and Edit29 do not overlap, so Label31,
                // starting at x 16, may grow to 117 pixels but not to 118, where it would reach
                // the field at x 133.
                const bool before = l.geometry.intersects(other.geometry);
                const bool after = now.intersects(Widget(other.name)->geometry());
                // Fails only for an overlap that is real but not designed; a designed overlap that
                // has disappeared is accepted.
                QVERIFY2(after == before || !after,
                         qPrintable(QStringLiteral("%1 / %2").arg(l.name, other.name)));
            }
        }
    }

    // Each raised "3" stands in the gap its caption leaves after "м".
    void cubeMarks_data() {
        // Pairs each mark with the caption it belongs to. A new mark needs a row here and its name
        // in IsCubeMark(), or controls() will hold it to the full label position.
        QTest::addColumn<QString>("mark");
        QTest::addColumn<QString>("caption");
        QTest::newRow("scale") << "Label6"
                               << "Label1";
        QTest::newRow("indicator") << "Label23"
                                   << "Label20";
        QTest::newRow("start volume") << "Label32"
                                      << "Label31";
        QTest::newRow("end volume") << "Label33"
                                    << "Label29";
    }
    // Measures the gap in pixels with the caption's own font and checks that the mark lies in it.
    // Mark and caption have the same parent, so their x and y can be compared directly.
    void cubeMarks() {
        QFETCH(QString, mark);
        QFETCH(QString, caption);
        auto* m = form->findChild<QLabel*>(mark);
        auto* c = form->findChild<QLabel*>(caption);
        const QString text = c->text();
        // Two spaces after the letter tell the gap from an ordinary word break. In "№ 2. Шкала, м
        // /час :" the letter is at index 12, so gap is 12.
        const int gap = text.indexOf(QStringLiteral("м  "));
        QVERIFY(gap > 0);
        // Moves past the spaces, two or three depending on the caption, to the character after
        // them. In the example above end goes from 13 to 15, and "/" stops it; the volume captions
        // end their gap with ":".
        int end = gap + 1;
        while (text[end] == QLatin1Char(' ')) ++end;
        const QFontMetrics fm = c->fontMetrics();
        // The text up to and including the letter, 13 characters in the example, ends where the
        // gap starts; the same text with the spaces added, 15 characters, ends where the gap does.
        const int gapLeft = c->x() + fm.horizontalAdvance(text.left(gap + 1));
        const int gapRight = c->x() + fm.horizontalAdvance(text.left(end));
        QVERIFY(m->x() >= gapLeft);
        // Allows one pixel of overrun on the right; the left edge has no such tolerance, so the
        // mark never covers the letter.
        QVERIFY(m->x() + m->fontMetrics().horizontalAdvance(m->text()) <= gapRight + 1);
        QVERIFY(m->y() < c->y());
        // Some captions are underlined, as with Label20, but the mark over them must not be.
        QVERIFY(!m->font().underline());
        QCOMPARE(m->text(), QStringLiteral("3"));
    }

    // Resizing moves nothing; a window smaller than its contents scrolls.
    void resizing() {
        auto* pages = Child<QTabWidget>(form.get(), "PageControl1");
        auto* scroll = form->findChild<QScrollArea*>();
        // Taken before the first resize, as the position to hold afterwards.
        const QPoint at = pages->mapTo(form.get(), QPoint(0, 0));
        form->resize(900, 700);
        // The window system may apply a resize later, so the size is polled until it arrives
        // instead of being read once.
        QTRY_COMPARE(form->size(), QSize(900, 700));
        QCOMPARE(pages->mapTo(form.get(), QPoint(0, 0)), at);
        QCOMPARE(pages->size(), QSize(607, 425));
        QVERIFY(!scroll->horizontalScrollBar()->isVisible());
        form->resize(300, 200);
        QTRY_COMPARE(form->size(), QSize(300, 200));
        // The pages must neither shrink with the window nor be squeezed by a layout; the scroll
        // area has to take up the difference.
        QCOMPARE(pages->size(), QSize(607, 425));
        // Polled because the bars appear only once the scroll area has laid itself out for the new
        // size. After that the vertical bar can be checked directly.
        QTRY_VERIFY(scroll->horizontalScrollBar()->isVisible());
        QVERIFY(scroll->verticalScrollBar()->isVisible());
        scroll->horizontalScrollBar()->setValue(scroll->horizontalScrollBar()->maximum());
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        const QRect shown = QRect(QPoint(0, 0), scroll->viewport()->size());
        // In viewport coordinates the scrolled pages start at a negative position. With both bars
        // at their maximum the bottom right corner must be in view, otherwise part of the contents
        // could never be reached.
        const QRect pageRect(pages->mapTo(scroll->viewport(), QPoint(0, 0)), pages->size());
        QVERIFY(shown.contains(pageRect.bottomRight()));
    }

    // The report box: fixed pitch, wrapped, read-only with caret and
    // selection, the selection hidden without the focus.
    void reportBox() {
        auto* box = Child<QPlainTextEdit>(form.get(), "RichEdit1");
        QVERIFY(QFontInfo(box->font()).fixedPitch());
        // A size in points, unlike the 11 pixels of the other controls, which is why controls()
        // leaves this widget out of its size check.
        QCOMPARE(box->font().pointSize(), 10);
        QCOMPARE(box->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        // Words too long for a line are broken anywhere, so nothing runs past the right edge while
        // the horizontal bar stays off.
        QCOMPARE(box->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
        QCOMPARE(box->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(box->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
        QVERIFY(box->isReadOnly());
        const QString text = box->toPlainText();
        // The box is on the second page, and a widget on a page that is not shown cannot take the
        // focus.
        Child<QTabWidget>(form.get(), "PageControl1")->setCurrentIndex(1);
        box->setFocus(Qt::TabFocusReason);
        // Typing and Backspace are tried first; Home then moves the caret so that Delete would
        // have a character to its right. The text must survive all of it.
        QTest::keyClicks(box, QStringLiteral("abc"));
        QTest::keyClick(box, Qt::Key_Backspace);
        QTest::keyClick(box, Qt::Key_Home);
        QTest::keyClick(box, Qt::Key_Delete);
        QCOMPARE(box->toPlainText(), text);
        QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
        // Holds only if the report already contains text, since selecting all of an empty document
        // selects nothing.
        QVERIFY(box->textCursor().hasSelection());
        QVERIFY(box->palette().color(QPalette::Active, QPalette::Highlight) !=
                box->palette().color(QPalette::Active, QPalette::Base));
        // Button6 is on the same page, so it can take the focus. The selection itself remains; it
        // becomes invisible because the highlight takes the colour of the background.
        Widget("Button6")->setFocus(Qt::TabFocusReason);
        QCOMPARE(box->palette().color(QPalette::Active, QPalette::Highlight),
                 box->palette().color(QPalette::Active, QPalette::Base));
        // Appended lines go to the end as plain text, caret behind them.
        form->core().report.AppendReportLine("<b>12</b>");
        // The tags come back literally, which shows the line was not read as HTML. The newline at
        // the end leaves the caret on an empty last line, even though the whole text was selected
        // before.
        QVERIFY(box->toPlainText().endsWith(QStringLiteral("<b>12</b>\n")));
        QVERIFY(box->textCursor().atEnd());
    }

    // An idle window writes no result field: a field is written only when
    // its text changes.
    void idleWritesNothing() {
        // From here on only the direct calls below count as ticks, so their number is exact.
        form->Timer1->stop();
        // The first tick may fill fields from their designed texts, so it is run before the
        // counting starts.
        form->Timer1Timer();
        int writes = 0;
        // textChanged is also emitted when the program sets a different text, unlike textEdited,
        // which reports only the user's typing.
        for (QLineEdit* e : form->findChildren<QLineEdit*>())
            connect(e, &QLineEdit::textChanged, this, [&writes] { ++writes; });
        for (int i = 0; i < 10; ++i) form->Timer1Timer();
        QCOMPARE(writes, 0);
        // The counterpart to the zero above: with an input changed, a single tick must reach some
        // field. Without this, a counter that was never connected would pass as well.
        form->core().state.sensorBase = 0.15;
        form->Timer1Timer();
        QVERIFY(writes > 0);
    }
};

// Supplies main() with a QApplication, which the widgets need, and runs the test slots.
QTEST_MAIN(LayoutTest)
#include "tst_layout.moc"

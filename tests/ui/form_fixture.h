// Shared pieces of the window tests: a form ready for the keyboard, and a
// guard that records every modal box, closes it and fails the test when it
// was not expected, so that a stray box can never hang a test.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "poverka.h"

struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;
};

class ModalGuard : public QObject {
  public:
    ModalGuard() {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, this, &ModalGuard::Poll);
        timer_.start();
    }

    // Boxes are expected from now on; each one is closed as soon as
    // `closeWhen` (called repeatedly while it is open) returns true.
    void Expect(std::function<bool(QMessageBox*)> closeWhen = {}) {
        expecting_ = true;
        closeWhen_ = std::move(closeWhen);
    }
    void StopExpecting() { expecting_ = false; }

    QList<SeenBox> seen;
    QStringList unexpected;
    bool Open() const { return QApplication::activeModalWidget() != nullptr; }

  private:
    void Poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr) return;
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box == nullptr) {
            unexpected << QString::fromLatin1(modal->metaObject()->className());
            modal->close();
            return;
        }
        if (!box->property("guardSeen").toBool()) {
            box->setProperty("guardSeen", true);
            seen.append({box->windowTitle(), box->text(), box->icon(), int(box->buttons().size())});
            if (!expecting_) unexpected << box->text();
        }
        if (!expecting_ || !closeWhen_ || closeWhen_(box)) {
            if (QAbstractButton* ok = box->button(QMessageBox::Ok))
                ok->click();
            else
                box->reject();
        }
    }

    QTimer timer_;
    bool expecting_ = false;
    std::function<bool(QMessageBox*)> closeWhen_;
};

// A fresh, shown and active form with the comma as decimal separator.
inline std::unique_ptr<TForm1> MakeForm(QString symbol = QStringLiteral(",")) {
    auto form = std::make_unique<TForm1>();
    form->SetDecimalSymbolSource([symbol] { return symbol; });
    QEvent change(QEvent::LocaleChange);
    QCoreApplication::sendEvent(form.get(), &change);
    form->show();
    QApplication::setActiveWindow(form.get());
    if (!QTest::qWaitForWindowActive(form.get())) return nullptr;
    return form;
}

template <class T>
T* Child(QWidget* form, const char* name) {
    return form->findChild<T*>(QString::fromLatin1(name));
}

inline QTabBar* Tabs(QWidget* form) { return Child<QTabWidget>(form, "PageControl1")->tabBar(); }

// The name of the focused control; the tab strip is "tabs".
inline QString FocusName(QWidget* form) {
    QWidget* focus = QApplication::focusWidget();
    if (focus == nullptr) return QStringLiteral("<none>");
    if (focus == Tabs(form)) return QStringLiteral("tabs");
    return focus->objectName();
}

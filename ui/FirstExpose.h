// Runs a step once a top-level window is on the screen: at its first expose
// (mapped, ready to be painted), or after a second at the latest, for a
// window that starts minimised and is never exposed.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <functional>
#include <utility>

namespace poverka {

// `window` must have been shown.
inline void WhenFirstExposed(QWidget* window, std::function<void()> step) {
    class Watcher : public QObject {
      public:
        Watcher(QWindow* handle, std::function<void()> step)
            : QObject(handle), step_(std::move(step)) {
            handle->installEventFilter(this);
            constexpr int kLatestMs = 1000;
            QTimer::singleShot(kLatestMs, this, [this] { Run(); });
        }
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed())
                QMetaObject::invokeMethod(
                    this, [this] { Run(); }, Qt::QueuedConnection);
            return false;
        }

      private:
        void Run() {
            if (!step_) return;
            const std::function<void()> step = std::move(step_);
            step_ = nullptr;
            deleteLater();
            step();
        }
        std::function<void()> step_;
    };
    new Watcher(window->windowHandle(), std::move(step));
}

}  // namespace poverka

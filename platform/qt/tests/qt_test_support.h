#pragma once
// Driving modal Qt windows from a test: a step runs when the next modal window opens (inside its
// event loop), keys go to the focused widget as a user's would, and a watchdog ends windows a
// failed test left open so that the suite does not hang.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "platform/ui_qt.h"

namespace varn::test {

// Watchers still waiting when a test ends are dropped with it.
inline QObject &pending_watchers() {
    static QObject *const owner = new QObject;
    return *owner;
}

// Drops the watchers that never fired (say, for a box a case expected in vain).
inline void drop_pending_watchers() {
    for (QTimer *t : pending_watchers().findChildren<QTimer *>()) delete t;
}

// Polls the event loop; runs fn once, as soon as ready() gives a widget.
template <class W>
void when_ready(std::function<W *()> ready, std::function<void(W *)> fn) {
    auto *timer = new QTimer(&pending_watchers());
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, ready, fn] {
        W *w = ready();
        if (w == nullptr) return;
        timer->stop();
        timer->deleteLater();
        fn(w);
    });
    timer->start();
}

// Runs fn once on the next modal window that opens after the current one.
inline void when_modal_opens(std::function<void(QWidget *)> fn) {
    QPointer<QWidget> current = QApplication::activeModalWidget();
    when_ready<QWidget>(
        [current]() -> QWidget * {
            QWidget *modal = QApplication::activeModalWidget();
            // Active, so that keys reach the focused widget.
            if (modal == nullptr || modal == current.data() || !modal->isActiveWindow())
                return nullptr;
            return modal;
        },
        fn);
}

// After a nested window closed, the one below becomes active again only once events ran.
inline void wait_active(QWidget *window) {
    EXPECT_TRUE(QTest::qWaitForWindowActive(window));
}

inline QWidget *focused() {
    QWidget *w = QApplication::focusWidget();
    return w != nullptr ? w : QApplication::activeModalWidget();
}

inline void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(focused(), k, mods);
}

inline void type_text(const QString &text) {
    QTest::keyClicks(focused(), text);
}

template <class W>
W *child(QWidget *parent, int id) {
    return parent->findChild<W *>(QString::number(id), Qt::FindDirectChildrenOnly);
}

// The window manager's close box.
inline void close_box(QWidget *window) {
    window->windowHandle()->close();
}

// Installs the Qt backend for each test and ends, after a while, any window a failing test left
// open.
class QtUiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = ui::set_backend(ui::make_qt_backend());
        watchdog_.setSingleShot(true);
        QObject::connect(&watchdog_, &QTimer::timeout, [] {
            ADD_FAILURE() << "a window was still open after 20 s";
            while (auto *d = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                d->done(-1);
        });
        watchdog_.start(20000);
    }
    void TearDown() override {
        watchdog_.stop();
        drop_pending_watchers();
        ui::set_backend(std::move(previous_));
    }

  private:
    std::unique_ptr<ui::Backend> previous_;
    QTimer watchdog_;
};

}  // namespace varn::test

#pragma once
// Driving zuvane's windows in order: each step waits for the modal window of its caption, then
// acts on it. The next step is armed before an action runs, so a step may open further windows
// (whose steps then run inside it) and go on once they have closed.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "qt_test_support.h"

namespace zuvane::test {

class WindowScript {
  public:
    using Action = std::function<void(QWidget *)>;

    WindowScript &then(const std::string &caption, Action act) {
        steps_->push_back({QString::fromStdString(caption), std::move(act)});
        return *this;
    }
    // Starts waiting for the first step's window.
    void start() { arm(steps_); }
    // Captions of the steps that never ran.
    std::string pending() const {
        std::string s;
        for (const Step &step : *steps_) s += step.caption.toStdString() + "; ";
        return s;
    }

  private:
    struct Step {
        QString caption;
        Action act;
    };
    using Steps = std::shared_ptr<std::deque<Step>>;

    static void arm(Steps steps) {
        if (steps->empty()) return;
        auto *timer = new QTimer;
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, [timer, steps] {
            QWidget *modal = QApplication::activeModalWidget();
            if (modal == nullptr || !modal->isVisible() ||
                modal->windowTitle() != steps->front().caption)
                return;
            timer->stop();
            timer->deleteLater();
            Step step = std::move(steps->front());
            steps->pop_front();
            arm(steps);
            step.act(modal);
        });
        timer->start();
    }

    Steps steps_ = std::make_shared<std::deque<Step>>();
};

inline QString text_of(QWidget *window, int id) {
    QWidget *w = window->findChild<QWidget *>(QString::number(id));
    if (auto *e = qobject_cast<QLineEdit *>(w)) return e->text();
    if (auto *e = qobject_cast<QPlainTextEdit *>(w)) return e->toPlainText();
    if (auto *l = qobject_cast<QLabel *>(w)) return l->text();
    return QStringLiteral("<no such field>");
}

// Presses a button the way the keyboard does: focus, then Space.
inline void press(QWidget *window, int id) {
    QPushButton *b = window->findChild<QPushButton *>(QString::number(id));
    ASSERT_NE(b, nullptr) << "no button " << id;
    b->setFocus(Qt::TabFocusReason);
    QTest::keyClick(b, Qt::Key_Space);
}

// Types into a field and confirms with Enter.
inline void type_and_enter(QWidget *window, int id, const QString &text) {
    QLineEdit *e = window->findChild<QLineEdit *>(QString::number(id));
    ASSERT_NE(e, nullptr) << "no field " << id;
    e->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(e, text);
    QTest::keyClick(e, Qt::Key_Return);
}

// Replaces a field's text as typed and confirms with Enter.
inline void replace_and_enter(QWidget *window, int id, const QString &text) {
    QLineEdit *e = window->findChild<QLineEdit *>(QString::number(id));
    ASSERT_NE(e, nullptr) << "no field " << id;
    e->setFocus(Qt::TabFocusReason);
    e->selectAll();
    QTest::keyClicks(e, text);
    QTest::keyClick(e, Qt::Key_Return);
}

inline QMessageBox *as_box(QWidget *w) {
    return qobject_cast<QMessageBox *>(w);
}

}  // namespace zuvane::test

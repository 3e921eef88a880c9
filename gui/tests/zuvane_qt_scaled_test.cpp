// zuvane with the real Qt backend at twice the scale on a screen 800 pixels tall (offscreen):
// the box after a cancelled pass phrase holds more text than the screen, so it scrolls inside
// and its OK button stays in reach.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "artwork.h"
#include "gui_fixture.h"
#include "proxy_manager_dlg.h"
#include "qt_script.h"
#include "resource.h"
#include "zuvane_qt_fixture.h"

namespace zuvane::test {
namespace {

class ZuvaneScaledTest : public ZuvaneQtFixture {};

TEST_F(ZuvaneScaledTest, BoxAfterACancelledPassPhraseFitsTheScreen) {
    QScreen *screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    ASSERT_EQ(screen->geometry().height() * screen->devicePixelRatio(), 800);
    ASSERT_EQ(screen->devicePixelRatio(), 2);

    QRect avail = screen->availableGeometry(), box_rect, ok_rect;
    int scroll_range = -1;
    bool ok_reachable = false;
    WindowScript script;
    script
        .then("Zuvane",
              [&](QWidget *main) {
                  press(main, IDC_CREATE);
                  QTest::keyClick(main, Qt::Key_Escape);
              })
        .then("Create Proxy", [&](QWidget *create) { QTest::keyClick(create, Qt::Key_Return); })
        .then("Varn PassPhrase or PIN",
              [&](QWidget *pass) { QTest::keyClick(pass, Qt::Key_Escape); })
        .then("Create - Load Key", [&](QWidget *box) {
            ASSERT_NE(as_box(box), nullptr);
            QTest::qWait(200);  // laid out and painted
            box_rect = box->frameGeometry();
            auto *scroll = box->findChild<QScrollArea *>();
            if (scroll != nullptr) scroll_range = scroll->verticalScrollBar()->maximum();
            QAbstractButton *ok = as_box(box)->button(QMessageBox::Ok);
            ASSERT_NE(ok, nullptr);
            ok_rect = QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size());
            ok_reachable = ok->isVisible() && !ok->visibleRegion().isEmpty();
            std::string dir = std::string(VARN_BUILD_DIR) + "/artifacts/gui";
            QDir().mkpath(QString::fromStdString(dir));
            EXPECT_TRUE(box->grab().save(QString::fromStdString(dir + "/box-scale-2.png"), "PNG"));
            QTest::keyClick(box, Qt::Key_Return);
        });
    script.start();
    CProxyManagerDlg dlg;
    dlg.DoModal();
    EXPECT_EQ(script.pending(), "");
    EXPECT_TRUE(avail.contains(box_rect))
        << "box " << box_rect.width() << "x" << box_rect.height() << "+" << box_rect.x() << "+"
        << box_rect.y() << " on " << avail.width() << "x" << avail.height();
    EXPECT_TRUE(avail.contains(ok_rect));
    EXPECT_TRUE(ok_reachable);
    // More text than fits: it scrolls.
    EXPECT_GT(scroll_range, 0);
}

}  // namespace
}  // namespace zuvane::test

// A screen of 1280 x 800 pixels at twice the scale, offscreen; set before the application starts,
// which reads the screen's description once.
int main(int argc, char **argv) {
    std::string config =
        std::string(VARN_BUILD_DIR) + "/zuvane-scaled-screen-" + std::to_string(getpid()) + ".json";
    std::ofstream(config) << R"({"screens": [{"name": "scaled", "x": 0, "y": 0, "width": 1280,)"
                          << R"( "height": 800, "logicalDpi": 96, "dpr": 1}]})";
    setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
    setenv("QT_SCALE_FACTOR", "2", 1);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    std::remove(config.c_str());
    return RUN_ALL_TESTS();
}

// zuvane's Create with the real Qt backend, offscreen, driven with QTest: from the Enter that ends
// a pass phrase typed for a second to the proxy file getting its name, at 2048 and 4096 bits. Each
// iteration is a fresh window, so the key is made during the typing.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "file_appears.h"
#include "gui_fixture.h"
#include "platform/ui_qt.h"
#include "proxy_manager_dlg.h"
#include "qt_script.h"
#include "resource.h"

using namespace zuvane::test;

namespace {

// Runs the real dialogs on the main thread while a second thread watches the proxy's folder. A
// WindowScript answers the windows by caption: it presses Create, enters the key size, then types
// the pass phrase and notes the time just before Return. That moment and the one reported by the
// watcher give the iteration's time, so opening windows and typing are left out.
constexpr int kPassEdit = 3692;

void BM_ZuvaneQtEnterToWritten(benchmark::State &state) {
    UserFiles files;
    files.env.set("X509_USER_CERT", files.cert);
    files.env.set("X509_USER_KEY", files.key);
    files.env.set("X509_USER_PROXY", files.proxy);
    files.env.set("X509_CERT_DIR", files.cert_dir);
    std::unique_ptr<varn::ui::Backend> previous =
        varn::ui::set_backend(varn::ui::make_qt_backend());
    const QString bits = QString::number(state.range(0));
    // FileAppears wants folder and name apart: "/tmp/x/proxy" gives "/tmp/x" and "proxy".
    const std::string folder = files.proxy.substr(0, files.proxy.rfind('/'));
    const std::string name = files.proxy.substr(folder.size() + 1);
    for (auto _ : state) {
        ::unlink(files.proxy.c_str());
        // Made after the old proxy is removed and before the window opens, so the new name cannot
        // appear unwatched.
        varn::bench::FileAppears written(folder, name);
        std::optional<std::chrono::steady_clock::time_point> enter, appeared;
        std::thread watcher([&] { appeared = written.wait(std::chrono::seconds(60)); });
        WindowScript script;
        script
            .then("Zuvane",
                  [&](QWidget *main) {
                      press(main, zuvane::IDC_CREATE);
                      QTest::keyClick(main, Qt::Key_Escape);
                  })
            .then("Create Proxy",
                  [&](QWidget *create) {
                      // Controls are found by object name, which is the control's number in
                      // decimal.
                      QLineEdit *e =
                          create->findChild<QLineEdit *>(QString::number(zuvane::IDC_BITS));
                      e->setText(bits);
                      QTest::keyClick(create, Qt::Key_Return);
                  })
            .then("Varn PassPhrase or PIN", [&](QWidget *pass) {
                // A second of typing, the window's events going on meanwhile.
                QTest::qWait(1000);
                QLineEdit *e = pass->findChild<QLineEdit *>(QString::number(kPassEdit));
                // Focus given as if by Tab makes a QLineEdit select its text, so typing replaces
                // what was there.
                e->setFocus(Qt::TabFocusReason);
                QTest::keyClicks(e, kPassPhrase);
                // Taken before the key is sent, because keyClick returns only after the press has
                // been handled, which may include work that should be counted.
                enter = std::chrono::steady_clock::now();
                QTest::keyClick(e, Qt::Key_Return);
            });
        // Must come before DoModal, which blocks this thread until the window closes.
        script.start();
        {
            zuvane::CProxyManagerDlg dlg;
            dlg.DoModal();
        }
        // Makes appeared readable here; if no file comes, this waits out the watcher's 60 seconds.
        watcher.join();
        if (!appeared || !enter) {
            state.SkipWithError("no proxy written");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*appeared - *enter).count());
    }
    varn::ui::set_backend(std::move(previous));
}

}  // namespace

// The count is fixed because each iteration takes over a second of real time but reports only the
// part after Return.
BENCHMARK(BM_ZuvaneQtEnterToWritten)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(8)
    ->Arg(2048)
    ->Arg(4096);

int main(int argc, char **argv) {
    // Qt chooses its platform when QApplication is constructed, so this must be set first.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// A small Qt program that uses VARNLIB32 as any Qt program would: it installs the Qt backend,
// loads the user's certificate and encrypted key (the library asks for the pass phrase in its
// own dialog, which must come up as a Qt window) and makes a proxy.
//
//   qt_proxy_program CERT KEY PROXY
//
// It prints the title and kind of each window the library opened. With
// VARN_QT_CHECK_PASSPHRASE_FILE set it types that file's pass phrase into the dialog itself
// (offscreen runs); otherwise someone else types it (xdotool under Xvfb).
// Exit status: 0 proxy made, 2 usage, 3 certificate, 4 key, 5 proxy.
#include <openssl/err.h>

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "platform/ui_qt.h"
#include "sslutils.h"

namespace {

// Reports the dialog when it opens, and types into it when told to.
void watch_for_dialog(const QByteArray &passphrase) {
    auto *timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, passphrase] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isActiveWindow()) return;
        timer->stop();
        auto *field = qobject_cast<QLineEdit *>(QApplication::focusWidget());
        std::printf("window: %s (%s)\n", qPrintable(dialog->windowTitle()),
                    field != nullptr && field->echoMode() == QLineEdit::Password
                        ? "masked field focused"
                        : "no masked field focused");
        std::fflush(stdout);
        if (!passphrase.isEmpty() && field != nullptr) {
            QTest::keyClicks(field, QString::fromUtf8(passphrase));
            QTest::keyClick(field, Qt::Key_Return);
        }
    });
    timer->start();
}

int make_proxy(const char *cert, const char *key, const char *out) {
    proxy_cred_desc *pcd = proxy_cred_desc_new();
    int rc = 0;
    if (proxy_load_user_cert(pcd, cert, nullptr, nullptr) != 0)
        rc = 3;
    else if (proxy_load_user_key(pcd, key, nullptr, nullptr) != 0)
        rc = 4;
    else if (proxy_create_local(pcd, out, 12, 2048, 0, nullptr) != 0)
        rc = 5;
    if (rc != 0) ERR_print_errors_fp(stderr);
    proxy_cred_desc_free(pcd);
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: qt_proxy_program CERT KEY PROXY\n");
        return 2;
    }
    QApplication app(argc, argv);
    varn::ui::set_backend(varn::ui::make_qt_backend());
    ERR_load_prxyerr_strings(0);

    QByteArray passphrase;
    if (const char *file = std::getenv("VARN_QT_CHECK_PASSPHRASE_FILE")) {
        QFile f(QString::fromLocal8Bit(file));
        if (f.open(QIODevice::ReadOnly)) passphrase = f.readAll().trimmed();
    }
    watch_for_dialog(passphrase);
    int rc = 0;
    QTimer::singleShot(0, &app, [&] {
        rc = make_proxy(argv[1], argv[2], argv[3]);
        app.quit();
    });
    app.exec();
    if (rc == 0) std::printf("proxy: %s\n", argv[3]);
    return rc;
}

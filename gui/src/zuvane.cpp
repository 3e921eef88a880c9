// zuvane, the proxy manager: shows the current proxy and creates, destroys and configures it.
// The dialogs are drawn by the Qt backend of the UI layer, so that the library's pass-phrase and
// PIN dialogs and its message boxes are windows of this program too.
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <QApplication>
#include <QByteArray>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "artwork.h"
#include "platform/standard_output.h"
#include "platform/ui_qt.h"
#include "proxy_manager_dlg.h"
#include "sslutils.h"

namespace {

const char kUsage[] =
    "Usage: zuvane [-help | -version]\n"
    "\n"
    "The proxy manager: shows your proxy credential and creates, destroys and configures it.\n"
    "It needs a graphical display. See zuvane(1).\n";

enum Exit { kOk = 0, kCannotStart = 1, kUsageError = 2, kOutputLost = 3 };

// Qt ends the process on a fatal message, the display that cannot be opened among them; say so
// plainly and end with the status of a program that could not start.
void on_qt_message(QtMsgType type, const QMessageLogContext &, const QString &message) {
    QByteArray text = message.toLocal8Bit();
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "zuvane: cannot open the display: %s\n", text.constData());
        std::fflush(stderr);
        _exit(kCannotStart);
    }
    if (type != QtDebugMsg && type != QtInfoMsg)
        std::fprintf(stderr, "zuvane: %s\n", text.constData());
}

bool display_named() {
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0') return true;  // the user chose the platform
    for (const char *v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char *value = std::getenv(v);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

// Holds the main dialog while the program runs.
class CProxyManagerApp {
  public:
    int Run() {
        zuvane::CProxyManagerDlg dlg;
        if (dlg.DoModal() == varn::ui::kDialogFailed) {
            std::fprintf(stderr, "zuvane: the main window could not be shown\n");
            return kCannotStart;
        }
        return kOk;
    }
};

}  // namespace

int main(int argc, char **argv) {
    // No file the program opens may take a closed output's number.
    bool output_open = varn::platform::claim_standard_output();
    // -help and -version answer scripts too: what they print must have been written.
    auto printed = [output_open] {
        int error = output_open ? varn::platform::close_standard_output() : 0;
        if (output_open && error == 0) return kOk;
        if (output_open)
            std::fprintf(stderr, "zuvane: cannot write to standard output: %s\n",
                         std::strerror(error));
        else
            std::fputs("zuvane: standard output is closed\n", stderr);
        return kOutputLost;
    };
    // Only these words are known; anything else is refused before the display is looked for
    // (Qt's own options are not taken either: its environment variables do the same).
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-help") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return printed();
        }
        if (std::strcmp(argv[i], "-version") == 0 || std::strcmp(argv[i], "--version") == 0) {
            std::printf("zuvane (Varn) %s\n", VARN_VERSION);
            return printed();
        }
        std::fprintf(stderr,
                     "zuvane: unknown argument '%s'\nTry 'zuvane -help' for more information.\n",
                     argv[i]);
        return kUsageError;
    }
    if (!display_named()) {
        std::fprintf(stderr, "zuvane: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)\n");
        return kCannotStart;
    }
    ERR_load_prxyerr_strings(0);
    OPENSSL_init_ssl(0, nullptr);

    qInstallMessageHandler(on_qt_message);
    // The arguments were all read above: Qt gets none of them.
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    QApplication::setApplicationName(QStringLiteral("zuvane"));
    // The main window may go into the tray while a dialog opened from the tray closes: that is
    // no reason to end. The program ends when its main window does.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setDesktopFileName(QStringLiteral("zuvane"));
    varn::ui::set_backend(varn::ui::make_qt_backend());
    zuvane::register_artwork();

    CProxyManagerApp theApp;
    return theApp.Run();
}

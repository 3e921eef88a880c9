#pragma once
// The proxy manager's main window: shows the current proxy and runs Create, Destroy, View and
// Options. The logic goes through varn::ui and the proxy library only, so it runs under any
// backend.
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "live_status.h"
#include "modal_dialog.h"

namespace zuvane {

struct KeyAhead;

class CProxyManagerDlg : public CDialog {
  public:
    CProxyManagerDlg();
    ~CProxyManagerDlg() override;

    // Brings the five locations up to date from the library and the settings store.
    void RefreshFileNames();
    // RefreshFileNames, then reads the proxy file and shows what it holds.
    void RefreshDisplay();
    // Reads the proxy file again and shows what it holds, between commands (a timer, a change
    // of the file): the locations are not asked for again, and no box shows.
    void RefreshStatus();

    void OnCreateProxy();
    void OnDestroyProxy();
    void OnView();
    void OnOptions();

    std::string m_strSubject = "Starting";
    std::string m_strCreated = "Before";
    std::string m_strGoodTill = "After";
    std::string m_strCertFile = "Enter cert file name";
    std::string m_strKeyFile = "Enter key filename";
    std::string m_strCertDir = "Enter trusted cert dir";
    std::string m_strProxyFile = "Enter Proxy file name i.e. c:\\windows\\x509up_user";
    std::string m_strModule = "Enter PKCS#11 Security Modulr Name";

    // The time the display judges the proxy by (seconds since 1970).
    std::function<std::time_t()> m_clock = [] { return std::time(nullptr); };

  protected:
    bool OnInitDialog() override;
    bool OnCommand(int id) override;
    // The About item of the window menu shows the About box.
    bool OnSysCommand(int command) override;
    void OnTimer(int id) override;
    void OnFilesChanged() override;
    void DoDataExchange(CDataExchange &dx) override;

  private:
    // The key made ahead for the next Create, of the size the last one took.
    std::unique_ptr<KeyAhead> m_keyAhead;
    // Counts the commands running, so that the tray icon's menu does not start a second one
    // inside the first.
    class Busy;
    // Done, Escape and the close box: into the tray where there is one, else the end.
    void CloseWindow(int result);
    // Reads the proxy file and shows it, with its marks, the tray icon and the next reading.
    void ShowProxy(bool always);
    void ShowStatus(const varn::display::ProxyView &view);
    bool ShowTrayIcon();

    // The proxy file as last read, to tell a change from a touch of its folder.
    struct FileStamp {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{}, ctime{};
        bool operator==(const FileStamp &o) const;
    };
    static FileStamp StampOf(const std::string &path);

    LiveStatus m_status;
    std::string m_strTooltip;
    std::string m_strWatched;
    FileStamp m_stamp;
    int m_nBusy = 0;
    bool m_bQuitAfterCommand = false;
    bool m_bInTray = false;
    bool m_bToldOfTray = false;
};

}  // namespace zuvane

#pragma once
// The proxy manager's main window: shows the current proxy and runs Create, Destroy, View and
// Options. The logic goes through varn::ui and the proxy library only, so it runs under any
// backend.
#include <memory>
#include <string>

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

  protected:
    bool OnInitDialog() override;
    bool OnCommand(int id) override;
    // The About item of the window menu shows the About box.
    bool OnSysCommand(int command) override;
    void DoDataExchange(CDataExchange &dx) override;

  private:
    // The key made ahead for the next Create, of the size the last one took.
    std::unique_ptr<KeyAhead> m_keyAhead;
};

}  // namespace zuvane

#pragma once
// The proxy manager's secondary dialogs: About, Create Proxy and Options.
#include <string>

#include "modal_dialog.h"

namespace zuvane {

class CAboutDlg : public CDialog {
  public:
    CAboutDlg();
};

class CCreateProxyDlg : public CDialog {
  public:
    // 2048 rather than the historical 512: current TLS peers refuse 512-bit keys.
    static constexpr unsigned kDefaultBits = 2048;
    static constexpr unsigned kDefaultHours = 8;

    CCreateProxyDlg();

    std::string m_strSubject;
    unsigned m_nHours = kDefaultHours;
    unsigned m_nBits = kDefaultBits;

  protected:
    void DoDataExchange(CDataExchange &dx) override;
};

class COptionsDlg : public CDialog {
  public:
    COptionsDlg();

    std::string m_strCertFile;
    std::string m_strKeyFile;
    std::string m_strProxyFile;
    std::string m_strCertDir;
    std::string m_strModule;

  protected:
    bool OnCommand(int id) override;
    void DoDataExchange(CDataExchange &dx) override;

    void OnBrowseCertFile();
    void OnBrowseKeyFile();
    void OnBrowseProxyFile();
    void OnBrowseCertDir();
    void OnBrowseModule();

  private:
    // Opens the file dialog on the field's text; a confirmed choice replaces that field alone, so
    // what was typed into the others stays.
    void Browse(int field, const char *title, const char *filter, unsigned flags);
};

}  // namespace zuvane

/*
 * Ties the members of the secondary dialogs to their fields and opens file choosers for Options. A
 * caller sets the members, runs DoModal and reads them back after IDOK. DoDataExchange runs the
 * same list in both directions. A browse button changes only the field on screen; the member
 * follows when OK saves the fields, so Cancel leaves the members as they were.
 */
#include "dialogs.h"

#include "resource.h"
#include "templates.h"

namespace zuvane {

namespace ui = varn::ui;

CAboutDlg::CAboutDlg() : CDialog(about_template()) {}

CCreateProxyDlg::CCreateProxyDlg() : CDialog(create_proxy_template()) {}

void CCreateProxyDlg::DoDataExchange(CDataExchange &dx) {
    // Bits are checked before Hours, so a dialog with both wrong points at Bits first.
    dx.UInt(IDC_BITS, m_nBits, 512, 4096);
    // Both limits also fit an int, to which OnCreateProxy converts the value.
    dx.UInt(IDC_HOURS, m_nHours, 1, 9999999);
    dx.Text(IDC_USER_SUBJECT, m_strSubject);
}

COptionsDlg::COptionsDlg() : CDialog(options_template()) {}

void COptionsDlg::DoDataExchange(CDataExchange &dx) {
    dx.Text(IDC_CERT_FILE, m_strCertFile);
    dx.Text(IDC_KEY_FILE, m_strKeyFile);
    dx.Text(IDC_PROXY_FILE, m_strProxyFile);
    dx.Text(IDC_CERT_DIR, m_strCertDir);
    dx.Text(IDC_MODULE, m_strModule);
}

bool COptionsDlg::OnCommand(int id) {
    switch (id) {
        case IDC_BROWSE_CERT:
            OnBrowseCertFile();
            return true;
        case IDC_BROWSE_KEY:
            OnBrowseKeyFile();
            return true;
        case IDC_BROWSE_PROXY:
            OnBrowseProxyFile();
            return true;
        case IDC_BROWSE_DIR:
            OnBrowseCertDir();
            return true;
        case IDC_BROWSE_MODULE:
            OnBrowseModule();
            return true;
        default:
            // The base handles IDOK and IDCANCEL; without this call neither button would close the
            // dialog.
            return CDialog::OnCommand(id);
    }
}

// The filter is a list of label and pattern pairs, each part ended by a bar.
void COptionsDlg::Browse(int field, const char *title, const char *filter, unsigned flags) {
    ui::DialogHost *host = Host();
    if (host == nullptr) return;
    ui::FileOpenRequest request;
    request.title = title;
    request.filter = filter;
    request.initial_path = host->item_text(field);
    request.flags = flags | ui::OFN_HIDEREADONLY;
    std::optional<std::string> chosen = ui::backend().open_file(nullptr, request);
    // A cancelled choice leaves the field alone. The exchange's record of the first shown text is
    // not updated, so a different name is saved as chosen.
    if (chosen) host->set_item_text(field, *chosen);
}

void COptionsDlg::OnBrowseCertFile() {
    Browse(IDC_CERT_FILE, "Certificate File", "Pem Files (*.pem)|*.pem|All Files (*.*)|*.*|",
           ui::OFN_FILEMUSTEXIST);
}

void COptionsDlg::OnBrowseKeyFile() {
    Browse(IDC_KEY_FILE, "Private Key File", "Pem Files(*.pem)|*.pem|All Files (*.*)|*.*|",
           ui::OFN_FILEMUSTEXIST);
}

// Only the folder has to exist, since Create writes this file and it may not be there yet.
void COptionsDlg::OnBrowseProxyFile() {
    Browse(IDC_PROXY_FILE, "Proxy File", "Proxy Files (x509*.*)|x509*.*|All Files (*.*)|*.*|",
           ui::OFN_PATHMUSTEXIST);
}

void COptionsDlg::OnBrowseCertDir() {
    Browse(IDC_CERT_DIR, "Trusted Certificate Direcrory", "Directories|*.*|",
           ui::OFN_PATHMUSTEXIST);
}

void COptionsDlg::OnBrowseModule() {
    // PKCS#11 modules here are shared objects: the pattern also takes "*.so".
    Browse(IDC_MODULE, "PKCS#11 Security Module:", "DLLs (.dll)|*.dll;*.so|All Files (*.*)|*.*|",
           ui::OFN_PATHMUSTEXIST);
}

}  // namespace zuvane

#include "proxy_manager_dlg.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cctype>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>

#include "dialogs.h"
#include "ossl_ptr.h"
#include "platform/not_dumpable.h"
#include "platform/settings.h"
#include "proxy_display.h"
#include "proxy_kind.h"
#include "resource.h"
#include "sslutils.h"
#include "templates.h"

namespace zuvane {
namespace {

namespace ui = varn::ui;
namespace display = varn::display;

// The fields show CR LF line ends as lines.
constexpr const char *kEol = "\r\n";
// The module name is read as into a 1024-byte buffer that keeps its final zero.
constexpr std::size_t kModuleLimit = 1023;

using varn::OsslString;

struct DescFree {
    void operator()(proxy_cred_desc *p) const { proxy_cred_desc_free(p); }
};

// While a key or a pass phrase is in memory the process may not be dumped or traced.
using varn::platform::NotDumpable;

// A proxy key being made, or made, in the secure heap for a Create, never written anywhere.
proxy_key_ahead *start_key_ahead(unsigned long bits) {
    // Should the thread not start, the signing step makes the key itself.
    ERR_set_mark();
    proxy_key_ahead *ahead = proxy_key_ahead_start(static_cast<int>(bits));
    ERR_pop_to_mark();
    return ahead;
}

// Each settings value Options writes, and the main window's member that holds it.
struct Location {
    const char *value_name;
    std::string CProxyManagerDlg::*held;
    std::string COptionsDlg::*edited;
};
const Location kLocations[] = {
    {"x509_user_cert", &CProxyManagerDlg::m_strCertFile, &COptionsDlg::m_strCertFile},
    {"x509_user_key", &CProxyManagerDlg::m_strKeyFile, &COptionsDlg::m_strKeyFile},
    {"x509_user_proxy", &CProxyManagerDlg::m_strProxyFile, &COptionsDlg::m_strProxyFile},
    {"x509_cert_dir", &CProxyManagerDlg::m_strCertDir, &COptionsDlg::m_strCertDir},
    {"PKCS11.DLL", &CProxyManagerDlg::m_strModule, &COptionsDlg::m_strModule},
};

}  // namespace

struct KeyAhead {
    explicit KeyAhead(unsigned long size) : bits(size), key(start_key_ahead(size)) {}
    ~KeyAhead() { proxy_key_ahead_free(key); }
    KeyAhead(const KeyAhead &) = delete;  // frees once
    KeyAhead &operator=(const KeyAhead &) = delete;
    // The descriptor takes the key over.
    proxy_key_ahead *release() { return std::exchange(key, nullptr); }

    NotDumpable not_dumpable;
    unsigned long bits;
    proxy_key_ahead *key;
};

class CProxyManagerDlg::Busy {
  public:
    explicit Busy(CProxyManagerDlg &dlg) : m_dlg(dlg) { ++dlg.m_nBusy; }
    ~Busy() { --m_dlg.m_nBusy; }
    Busy(const Busy &) = delete;  // counts once
    Busy &operator=(const Busy &) = delete;

  private:
    CProxyManagerDlg &m_dlg;
};

bool CProxyManagerDlg::FileStamp::operator==(const FileStamp &o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

CProxyManagerDlg::FileStamp CProxyManagerDlg::StampOf(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

CProxyManagerDlg::CProxyManagerDlg() : CDialog(main_window_template()) {}

CProxyManagerDlg::~CProxyManagerDlg() = default;

void CProxyManagerDlg::DoDataExchange(CDataExchange &dx) {
    dx.Text(IDC_SUBJECT, m_strSubject);
    dx.Text(IDC_CREATED, m_strCreated);
    dx.Text(IDC_GOOD_TILL, m_strGoodTill);
}

bool CProxyManagerDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    std::string about = load_string(IDS_ABOUTBOX);
    // Without a window menu there is nothing to add to; the separator goes only before the item.
    if (!about.empty() && Host()->append_system_menu_item(0, ""))
        Host()->append_system_menu_item(IDM_ABOUTBOX, about);
    RefreshDisplay();
    return true;
}

bool CProxyManagerDlg::OnCommand(int id) {
    switch (id) {
        case IDC_CREATE:
        case IDC_DESTROY:
        case IDC_VIEW:
        case IDC_OPTIONS: {
            // From the tray while another command's dialog is open: that one goes first.
            if (m_nBusy > 0) return true;
            {
                Busy busy(*this);
                if (id == IDC_CREATE)
                    OnCreateProxy();
                else if (id == IDC_DESTROY)
                    OnDestroyProxy();
                else if (id == IDC_VIEW)
                    OnView();
                else
                    OnOptions();
            }
            if (m_bQuitAfterCommand) EndDialog(ui::IDOK);
            return true;
        }
        case ID_TRAY_SHOW:
            m_bInTray = false;
            if (Host() != nullptr) Host()->show_window(true);
            return true;
        case ID_TRAY_QUIT:
            if (m_nBusy > 0)
                m_bQuitAfterCommand = true;
            else
                EndDialog(ui::IDOK);
            return true;
        case ui::IDOK:
        case ui::IDCANCEL:
            // Done, Escape and the close box; there is nothing to save.
            CloseWindow(id);
            return true;
        default:
            return false;
    }
}

bool CProxyManagerDlg::OnSysCommand(int command) {
    if ((command & 0xFFF0) != IDM_ABOUTBOX) return false;
    Busy busy(*this);
    CAboutDlg about;
    about.DoModal();
    return true;
}

void CProxyManagerDlg::OnTimer(int id) {
    if (id == IDT_STATUS) RefreshStatus();
}

void CProxyManagerDlg::OnFilesChanged() {
    // A folder that changed around the file (as /tmp does all the time) is no news.
    if (!(StampOf(m_strProxyFile) == m_stamp)) RefreshStatus();
}

void CProxyManagerDlg::CloseWindow(int result) {
    ui::DialogHost *host = Host();
    if (host == nullptr || !ShowTrayIcon() || !host->show_window(false)) {
        EndDialog(result);
        return;
    }
    m_bInTray = true;
    if (!m_bToldOfTray) {
        m_bToldOfTray = true;
        host->notify("zuvane", "zuvane goes on running in the tray. Quit in its menu ends it.");
    }
}

bool CProxyManagerDlg::ShowTrayIcon() {
    ui::DialogHost *host = Host();
    if (host == nullptr) return false;
    ui::TrayIcon icon;
    icon.image = kIconImage;
    icon.tooltip = m_strTooltip;
    icon.menu = {{ID_TRAY_SHOW, "Show"},
                 {IDC_CREATE, "Create"},
                 {IDC_DESTROY, "Destroy"},
                 {0, ""},
                 {ID_TRAY_QUIT, "Quit"}};
    icon.activate_command = ID_TRAY_SHOW;
    bool shown = host->set_tray_icon(icon);
    // A tray that went away would leave no way back to a hidden window.
    if (!shown && m_bInTray) {
        m_bInTray = false;
        host->show_window(true);
    }
    return shown;
}

void CProxyManagerDlg::ShowStatus(const display::ProxyView &view) {
    ui::DialogHost *host = Host();
    if (host == nullptr) return;
    StatusView s = m_status.update(view, m_strProxyFile, m_clock());
    for (const FieldMark &m : s.marks) host->set_item_mark(m.id, m.mark, m.note);
    m_strTooltip = s.tooltip;
    if (ShowTrayIcon())
        for (const DesktopNotice &n : s.notices) host->notify(n.title, n.text);
    host->set_timer(IDT_STATUS, s.next_check_ms);
    if (m_strWatched != m_strProxyFile && host->watch_files({m_strProxyFile}))
        m_strWatched = m_strProxyFile;
}

void CProxyManagerDlg::RefreshFileNames() {
    char *dir = nullptr, *proxy = nullptr, *cert = nullptr, *key = nullptr;
    int rc = proxy_get_filenames(0, nullptr, &dir, &proxy, &cert, &key);
    OsslString out_dir(dir), out_proxy(proxy), out_cert(cert), out_key(key);
    if (rc != 0) {
        ui::message_box(nullptr,
                        "One or more of the files are not valid, use the Options button to "
                        "correct.",
                        "ReFreshFileNames", ui::MB_OKCANCEL);
        // What the library pushed is answered by the box; it must not reach a later one.
        ERR_clear_error();
    }
    // A location that did not come back keeps what it held, a prompt or the last name found.
    if (out_proxy) m_strProxyFile = out_proxy.get();
    if (out_cert) m_strCertFile = out_cert.get();
    if (out_key) m_strKeyFile = out_key.get();
    if (out_dir) m_strCertDir = out_dir.get();

    if (auto settings = varn::settings::Key::open(varn::settings::kVarnKey, false)) {
        if (auto module = settings->query_value("PKCS11.DLL", kModuleLimit)) m_strModule = *module;
    }
}

void CProxyManagerDlg::RefreshDisplay() {
    RefreshFileNames();
    ShowProxy(true);
}

void CProxyManagerDlg::RefreshStatus() {
    ShowProxy(false);
}

void CProxyManagerDlg::ShowProxy(bool always) {
    m_stamp = StampOf(m_strProxyFile);
    display::ProxyView view = display::read_proxy(m_strProxyFile, m_clock());
    // A file without a certificate is shown as such; its parse errors are not reported.
    ERR_clear_error();
    display::DisplayTexts texts = display::display_texts(view, kEol);
    bool changed = texts.subject != m_strSubject || texts.created != m_strCreated ||
                   texts.good_till != m_strGoodTill;
    m_strSubject = texts.subject;
    m_strCreated = texts.created;
    m_strGoodTill = texts.good_till;
    // Between commands the fields are written only when they change, so that a reader's place
    // in the subject is kept.
    if (always || changed) UpdateData(false);
    ShowStatus(view);
}

void CProxyManagerDlg::OnCreateProxy() {
    // The boxes below show this command's errors only.
    ERR_clear_error();
    // The kind of proxy the settings ask for; a value that names none makes nothing.
    std::string kind_error;
    std::optional<display::ProxyKind> kind = display::proxy_kind_setting(&kind_error);
    if (!kind) {
        kind_error[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind_error[0])));
        ui::message_box(nullptr, kind_error + ".", "Create", ui::MB_OK | ui::MB_ICONWARNING);
        return;
    }
    NotDumpable not_dumpable;
    CCreateProxyDlg dlg;
    std::unique_ptr<proxy_cred_desc, DescFree> desc(proxy_cred_desc_new());
    if (!desc) return;
    RefreshFileNames();
    if (proxy_load_user_cert(desc.get(), m_strCertFile.c_str(), nullptr, nullptr) != 0) {
        ERR_print_errors_MessageBox(nullptr, "Create - Load Cert");
        return;
    }
    dlg.m_strSubject = display::subject_text(display::readable_subject(desc->user_cert), kEol);
    if (dlg.DoModal() != ui::IDOK) return;

    // The key is made while the pass phrase is typed, or was made after the last Create; a
    // dialog that gives no key takes it with the descriptor, cleansed.
    if (!m_keyAhead || m_keyAhead->bits != dlg.m_nBits)
        m_keyAhead = std::make_unique<KeyAhead>(dlg.m_nBits);
    proxy_cred_desc_set_key_ahead(desc.get(), m_keyAhead->release());
    m_keyAhead.reset();

    if (proxy_load_user_key(desc.get(), m_strKeyFile.c_str(), nullptr, nullptr) != 0) {
        ERR_print_errors_MessageBox(nullptr, "Create - Load Key");
    } else {
        std::optional<ui::WaitCursor> wait;
        wait.emplace();
        std::optional<display::LifetimeCut> cut =
            display::lifetime_cut(desc->user_cert, desc->chain, dlg.m_nHours, std::time(nullptr));
        int hours = static_cast<int>(dlg.m_nHours), bits = static_cast<int>(dlg.m_nBits);
        int rc =
            *kind == display::ProxyKind::Rfc3820
                ? proxy_create_local_rfc3820(desc.get(), m_strProxyFile.c_str(), hours, bits,
                                             PROXY_RFC3820_INHERIT_ALL, nullptr)
                : proxy_create_local(desc.get(), m_strProxyFile.c_str(), hours, bits, 0, nullptr);
        wait.reset();
        // The next Create of this size finds its key made.
        if (rc == 0) m_keyAhead = std::make_unique<KeyAhead>(dlg.m_nBits);
        if (rc != 0)
            ERR_print_errors_MessageBox(nullptr, "Create");
        else if (cut)
            ui::message_box(nullptr, display::lifetime_cut_text(*cut, std::time(nullptr)), "Create",
                            ui::MB_OK | ui::MB_ICONINFORMATION);
    }
    RefreshDisplay();
}

void CProxyManagerDlg::OnDestroyProxy() {
    RefreshFileNames();
    // Only the user's own proxy file is overwritten and deleted, never through a link. A proxy
    // destroyed, or none there, is reported by the display alone; a file left as it was, or
    // deleted without its overwrite, is said.
    display::DestroyResult r = display::destroy_proxy_file(m_strProxyFile);
    std::string problem = display::destroy_problem(r, m_strProxyFile);
    if (!problem.empty()) {
        problem[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(problem[0])));
        ui::message_box(nullptr, problem + ".", "Destroy", ui::MB_OK | ui::MB_ICONWARNING);
    }
    RefreshDisplay();
}

void CProxyManagerDlg::OnView() {
    ui::message_box(nullptr, m_strCertFile, "x509_user_cert", ui::MB_OKCANCEL);
    ui::message_box(nullptr, m_strKeyFile, "x509_user_key", ui::MB_OKCANCEL);
    ui::message_box(nullptr, m_strProxyFile, "x509_user_proxy", ui::MB_OKCANCEL);
    ui::message_box(nullptr, m_strCertDir, "x509_cert_dir", ui::MB_OKCANCEL);
}

void CProxyManagerDlg::OnOptions() {
    COptionsDlg dlg;
    for (const Location &l : kLocations) dlg.*l.edited = this->*l.held;
    if (dlg.DoModal() != ui::IDOK) return;
    if (auto settings = varn::settings::Key::open(varn::settings::kVarnKey, true)) {
        for (const Location &l : kLocations) {
            const std::string &text = dlg.*l.edited;
            // Byte for byte: a change of letter case is a change.
            if (text == this->*l.held) continue;
            if (settings->set_value(l.value_name, text)) this->*l.held = text;
        }
    }
    RefreshDisplay();
}

}  // namespace zuvane

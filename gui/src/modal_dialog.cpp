/*
 * Runs a modal dialog by passing the toolkit's callbacks on to virtual handlers. Each callback
 * sets m_host while it runs, and UpdateData and EndDialog work through it. Opening the dialog
 * leads to UpdateData(false), which fills the fields; IDOK leads to UpdateData(true), which reads
 * them back and lets the dialog end if no check failed.
 */
#include "modal_dialog.h"

#include <climits>

namespace zuvane {

namespace ui = varn::ui;

// On failure out keeps its value. With limits 1 and 9999999, "0" and "+5" are refused, while "08"
// gives 8.
bool parse_uint(const std::string &text, unsigned low, unsigned high, unsigned &out) {
    if (text.empty()) return false;
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        // Before this step value is at most UINT_MAX, so ten times that plus a digit still fits
        // the wider type.
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Past any unsigned int: out of range, however many digits follow.
        if (value > UINT_MAX) return false;
    }
    if (value < low || value > high) return false;
    out = static_cast<unsigned>(value);
    return true;
}

void CDataExchange::Text(int id, std::string &value) {
    if (m_bFailed) return;
    if (!m_bSaveAndValidate) {
        m_host.set_item_text(id, value);
        m_dlg.m_shown[id] = {value, m_host.item_text(id)};
        return;
    }
    std::string text = m_host.item_text(id);
    auto it = m_dlg.m_shown.find(id);
    // A field that was edited, or never filled, gives its text as it stands.
    value = it != m_dlg.m_shown.end() && it->second.shown == text ? it->second.given : text;
}

void CDataExchange::UInt(int id, unsigned &value, unsigned low, unsigned high) {
    if (m_bFailed) return;
    if (!m_bSaveAndValidate) {
        m_host.set_item_text(id, std::to_string(value));
        return;
    }
    unsigned parsed = 0;
    if (!parse_uint(m_host.item_text(id), low, high, parsed)) {
        Fail(id, "Enter a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ".");
        return;
    }
    value = parsed;
}

void CDataExchange::Fail(int id, const std::string &message) {
    // Makes the Text and UInt calls that follow return at once, so one save shows one box at most.
    m_bFailed = true;
    ui::message_box(nullptr, message, m_dlg.Caption(), ui::MB_OK | ui::MB_ICONWARNING);
    m_host.set_focus(id);
}

class CDialog::HostScope {
  public:
    // m_previous is taken before the body overwrites m_host. The outermost call puts back null, a
    // nested one the outer call's host.
    HostScope(CDialog &dlg, ui::DialogHost &host) : m_dlg(dlg), m_previous(dlg.m_host) {
        dlg.m_host = &host;
    }
    ~HostScope() { m_dlg.m_host = m_previous; }
    HostScope(const HostScope &) = delete;  // restores once
    HostScope &operator=(const HostScope &) = delete;

  private:
    CDialog &m_dlg;
    ui::DialogHost *m_previous;
};

int CDialog::DoModal() {
    return ui::run_dialog(nullptr, m_template, *this);
}

bool CDialog::on_init(ui::DialogHost &host) {
    HostScope scope(*this, host);
    return OnInitDialog();
}

bool CDialog::on_command(ui::DialogHost &host, int id) {
    HostScope scope(*this, host);
    return OnCommand(id);
}

bool CDialog::on_sys_command(ui::DialogHost &host, int command) {
    HostScope scope(*this, host);
    return OnSysCommand(command);
}

void CDialog::on_timer(ui::DialogHost &host, int id) {
    HostScope scope(*this, host);
    OnTimer(id);
}

void CDialog::on_files_changed(ui::DialogHost &host) {
    HostScope scope(*this, host);
    OnFilesChanged();
}

bool CDialog::OnInitDialog() {
    UpdateData(false);
    return true;
}

bool CDialog::OnCommand(int id) {
    if (id == ui::IDOK) {
        OnOK();
        return true;
    }
    if (id == ui::IDCANCEL) {
        OnCancel();
        return true;
    }
    return false;
}

void CDialog::OnOK() {
    // Fields exchanged before the failing one have already changed their members, though the
    // dialog stays open.
    if (UpdateData(true)) EndDialog(ui::IDOK);
}

void CDialog::OnCancel() {
    EndDialog(ui::IDCANCEL);
}

bool CDialog::UpdateData(bool save) {
    // Outside a callback there is no host, so nothing is exchanged and the result is the same as
    // for a failed check.
    if (m_host == nullptr) return false;
    CDataExchange dx(*this, *m_host, save);
    DoDataExchange(dx);
    return !dx.failed();
}

void CDialog::EndDialog(int result) {
    if (m_host != nullptr) m_host->end_dialog(result);
}

}  // namespace zuvane

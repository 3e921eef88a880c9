#pragma once
// A modal dialog over varn::ui in the manner of the class library the proxy manager was first
// written with: a template, OnInitDialog/OnOK/OnCancel, and field exchange between members and
// controls with range checks for numbers.
#include <map>
#include <string>

#include "platform/ui.h"

namespace zuvane {

class CDialog;

// One exchange between a dialog's members and its fields. On save the first field that fails a
// check tells the user, takes the focus and stops the exchange.
class CDataExchange {
  public:
    CDataExchange(CDialog &dlg, varn::ui::DialogHost &host, bool save)
        : m_dlg(dlg), m_host(host), m_bSaveAndValidate(save) {}

    void Text(int id, std::string &value);
    // A whole number in [low, high]; a field that is not one is refused like a value out of range.
    void UInt(int id, unsigned &value, unsigned low, unsigned high);

    bool failed() const { return m_bFailed; }
    bool saving() const { return m_bSaveAndValidate; }

  private:
    void Fail(int id, const std::string &message);

    CDialog &m_dlg;
    varn::ui::DialogHost &m_host;
    bool m_bSaveAndValidate;
    bool m_bFailed = false;
};

// The text of a field holding a whole number in [low, high], or nothing. Digits only, at least
// one; values that do not fit an unsigned int are out of range, never wrapped.
bool parse_uint(const std::string &text, unsigned low, unsigned high, unsigned &out);

class CDialog : public varn::ui::DialogProc {
  public:
    explicit CDialog(varn::ui::DialogTemplate tmpl) : m_template(std::move(tmpl)) {}
    CDialog(const CDialog &) = delete;  // the running dialog refers to this object
    CDialog &operator=(const CDialog &) = delete;

    // IDOK or IDCANCEL, or ui::kDialogFailed when the dialog could not be shown.
    int DoModal();
    const varn::ui::DialogTemplate &Template() const { return m_template; }
    const std::string &Caption() const { return m_template.caption; }

    bool on_init(varn::ui::DialogHost &host) final;
    bool on_command(varn::ui::DialogHost &host, int id) final;
    bool on_sys_command(varn::ui::DialogHost &host, int command) final;
    void on_timer(varn::ui::DialogHost &host, int id) final;
    void on_files_changed(varn::ui::DialogHost &host) final;

  protected:
    // Shows the members; true lets the first tab stop take the focus.
    virtual bool OnInitDialog();
    // A button or key; true when handled.
    virtual bool OnCommand(int id);
    // A window-menu command; false leaves it to the default handling.
    virtual bool OnSysCommand(int) { return false; }
    virtual void OnTimer(int) {}
    virtual void OnFilesChanged() {}
    // Saves the fields and ends with IDOK when every check passed.
    virtual void OnOK();
    virtual void OnCancel();
    virtual void DoDataExchange(CDataExchange &) {}

    // Members to fields (false) or fields to members with checks (true); false when a check failed.
    bool UpdateData(bool save);
    void EndDialog(int result);
    // The running dialog's host; only valid while the dialog runs.
    varn::ui::DialogHost *Host() const { return m_host; }

    varn::ui::DialogTemplate m_template;

  private:
    friend class CDataExchange;
    // What each text field was given and what it then showed: a field that still shows that
    // gives back what it was given, byte for byte, though the toolkit could not show every byte
    // (a name that is not valid UTF-8).
    struct Shown {
        std::string given, shown;
    };
    std::map<int, Shown> m_shown;
    // Keeps the host of the call in progress and puts the previous one back after.
    class HostScope;
    varn::ui::DialogHost *m_host = nullptr;
};

}  // namespace zuvane

#pragma once
// The pass-phrase and PIN dialog: a template built afresh for every call and the procedure that
// fills the caller's buffer. Both halves of the library ask through it: the proxy half for pass
// phrases (read_passphrase_win32), the card layer for PINs (handed over through pin_prompt.h when
// the library is loaded).
#include "pin_prompt.h"
#include "platform/ui.h"

namespace varn::passphrase {

inline constexpr int kEditId = 3692;
inline constexpr int kPromptId = 3691;
inline constexpr const char *kCaption = "Varn PassPhrase or PIN";
inline constexpr const char *kDefaultPrompt = "PassPhrase or PIN:";

// The dialog: caption, 8-point Arial, the entry field, OK, Cancel and the prompt, in tab order.
ui::DialogTemplate make_template();

// What one dialog works on: the prompt shown, the caller's buffer and its size in bytes; after
// the dialog, length is the number of characters entered (0 after Cancel).
struct CallRecord {
    const char *prompt;
    char *buffer;
    int length;
};

// OK copies at most size - 1 characters and a NUL; Cancel zeroes the whole buffer.
class DialogProc : public ui::DialogProc {
  public:
    explicit DialogProc(CallRecord &record);
    bool on_init(ui::DialogHost &host) override;
    bool on_command(ui::DialogHost &host, int id) override;

  private:
    CallRecord &record_;
    int size_;  // the buffer size, kept apart from the length that OK overwrites
};

// How one dialog ended (Entered, Cancelled, NotShown), as the card layer hears it.
using Answer = pin::Answer;

// Runs the dialog into buffer (size bytes) with the current prompt; *length gets the number of
// characters entered (0 unless Entered). With a dialog answer installed (secrets::
// set_dialog_answer) nothing is shown and that answer is entered. read_passphrase_win32 is this
// with the answer dropped.
Answer ask(char *buffer, int size, int *length) noexcept;

// The prompt every later dialog shows (kDefaultPrompt until one is set).
const char *current_prompt();
// Sets the prompt of every later dialog.
void set_prompt(const char *prompt) noexcept;
// The module instance the dialog is made under: the library's own, recorded when it is loaded,
// unless save_instance replaced it.
void *module_instance();
void set_module_instance(void *instance);

}  // namespace varn::passphrase

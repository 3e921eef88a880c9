#pragma once
// Where the card layer asks for a PIN. The dialog belongs to the proxy half of the library, which
// stands above the card layer: it hands its dialog over here when the library is loaded, so the
// card layer asks without knowing who answers.
namespace varn::pin {

// How one PIN dialog ended. A PIN goes to a card only when one was entered: a cancelled or unshown
// dialog would otherwise cost one of the card's tries.
enum class Answer { Entered, Cancelled, NotShown };

// Shows prompt and asks into buffer (size bytes); *length gets the number of characters entered
// (0 unless Entered).
using Prompt = Answer (*)(const char *prompt, char *buffer, int size, int *length) noexcept;

// Sets the dialog of every later ask.
void set_prompt(Prompt prompt) noexcept;

// Asks with the dialog handed over; without one nothing can be shown (NotShown, *length 0).
Answer ask(const char *prompt, char *buffer, int size, int *length) noexcept;

}  // namespace varn::pin

#include "pin_prompt.h"

#include <atomic>

namespace varn::pin {
namespace {

// Constant-initialised, so a library constructor may set it before any other runs.
std::atomic<Prompt> g_prompt{nullptr};

}  // namespace

void set_prompt(Prompt prompt) noexcept {
    g_prompt.store(prompt);
}

Answer ask(const char *prompt, char *buffer, int size, int *length) noexcept {
    *length = 0;
    Prompt p = g_prompt.load();
    if (p == nullptr) return Answer::NotShown;
    return p(prompt, buffer, size, length);
}

}  // namespace varn::pin

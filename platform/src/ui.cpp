/*
 * Chooses the backend that shows dialogs, works out which buttons a message box type has, and
 * keeps named images for later lookup. An installed backend takes precedence over the console one,
 * which is built on first use. The backend pointer is atomic, while a mutex guards the image map.
 */
#include "platform/ui.h"

#include <atomic>
#include <map>
#include <mutex>

namespace varn::ui {
namespace {

// Owned here; left alive at exit so that late callers still find a backend.
std::atomic<Backend *> g_installed{nullptr};

Backend &console() {
    static Backend *const instance = make_console_backend().release();
    return *instance;
}

struct ImageRegistry {
    std::mutex lock;
    std::map<std::string, std::string> images;
};

ImageRegistry &images() {
    static ImageRegistry *const registry = new ImageRegistry;  // outlives late callers
    return *registry;
}

}  // namespace

std::vector<int> buttons_of(unsigned type) {
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL:
            return {IDOK, IDCANCEL};
        case MB_ABORTRETRYIGNORE:
            return {IDABORT, IDRETRY, IDIGNORE};
        case MB_YESNOCANCEL:
            return {IDYES, IDNO, IDCANCEL};
        case MB_YESNO:
            return {IDYES, IDNO};
        case MB_RETRYCANCEL:
            return {IDRETRY, IDCANCEL};
        default:
            return {IDOK};
    }
}

// With MB_YESNO, MB_DEFBUTTON2 (0x100) gives index 1, so IDNO; MB_DEFBUTTON3 gives index 2, past
// the end, so IDYES.
int default_button_of(unsigned type) {
    std::vector<int> buttons = buttons_of(type);
    std::size_t index = (type & MB_DEFMASK) >> 8;
    // A default beyond the buttons shown falls back to the first, as the original system does.
    return index < buttons.size() ? buttons[index] : buttons.front();
}

Backend &backend() {
    Backend *b = g_installed.load(std::memory_order_acquire);
    return b != nullptr ? *b : console();
}

// Hands ownership of the previous backend to the caller, or null if none was installed. Passing
// null brings the console back.
std::unique_ptr<Backend> set_backend(std::unique_ptr<Backend> backend) {
    return std::unique_ptr<Backend>(
        g_installed.exchange(backend.release(), std::memory_order_acq_rel));
}

void register_image(const std::string &name, std::string data) {
    ImageRegistry &r = images();
    std::lock_guard<std::mutex> hold(r.lock);
    r.images[name] = std::move(data);
}

std::optional<std::string> registered_image(const std::string &name) {
    ImageRegistry &r = images();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.images.find(name);
    if (it == r.images.end()) return std::nullopt;
    // Returned as a copy, made under the lock, so a later register_image of the same name cannot
    // change it.
    return it->second;
}

}  // namespace varn::ui

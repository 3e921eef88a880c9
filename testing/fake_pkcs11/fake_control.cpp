/*
 * Drives the fake PKCS#11 module from the test's side: it sets options and turns the module's text
 * record into structures. Each function goes through entry, which looks the name up in the one
 * handle that module opens on first use and keeps. Since loading the same file again yields the
 * same library, code under test that opens this path shares the state seen here. A missing module
 * or symbol throws instead of returning null.
 */
#include <dlfcn.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "fake_pkcs11.h"

namespace varn::testing::fake_p11 {
namespace {

void *module() {
    static void *handle = nullptr;
    if (handle == nullptr) {
        handle = dlopen(module_path(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) throw std::runtime_error(std::string("fake module: ") + dlerror());
    }
    return handle;
}

template <typename Fn>
Fn entry(const char *name) {
    void *p = dlsym(module(), name);
    if (p == nullptr) throw std::runtime_error(std::string("fake module lacks ") + name);
    return reinterpret_cast<Fn>(p);
}

}  // namespace

const char *module_path() {
    return VARN_FAKE_PKCS11_PATH;
}
const char *module_without_list_path() {
    return VARN_FAKE_PKCS11_NOLIST_PATH;
}

std::string Call::field(const std::string &key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

unsigned long Call::number(const std::string &key) const {
    // Base 0 accepts both the 0x form and plain decimals. A missing field reads as 0, the same as
    // a recorded zero.
    return std::strtoul(field(key).c_str(), nullptr, 0);
}

std::vector<Attr> attributes(const std::string &text) {
    std::vector<Attr> out;
    std::stringstream all(text);
    std::string item;
    while (std::getline(all, item, '|')) {
        Attr a;
        // "0x3:2:6d65" gives type 3, length 2 and value_hex "6d65"; a value of "-" is kept as it
        // stands. Without any colon c1 + 1 wraps to 0, so c2 finds nothing either and the item is
        // skipped.
        std::size_t c1 = item.find(':'), c2 = item.find(':', c1 + 1);
        if (c1 == std::string::npos || c2 == std::string::npos) continue;
        a.type = std::strtoul(item.substr(0, c1).c_str(), nullptr, 0);
        a.length = std::strtoul(item.substr(c1 + 1, c2 - c1 - 1).c_str(), nullptr, 0);
        a.value_hex = item.substr(c2 + 1);
        out.push_back(a);
    }
    return out;
}

void configure(const std::string &options) {
    entry<void (*)(const char *)>("fake_p11_configure")(options.c_str());
}

std::vector<Call> calls() {
    std::vector<Call> out;
    // The stream copies the text at once, as the pointer leads into a string that the module goes
    // on changing.
    std::stringstream lines(entry<const char *(*)()>("fake_p11_record")());
    std::string line;
    while (std::getline(lines, line)) {
        std::stringstream words(line);
        Call c;
        words >> c.name;
        std::string w;
        while (words >> w) {
            // Splits at the first '=', so a value may contain more of them; a word without one is
            // dropped.
            std::size_t eq = w.find('=');
            if (eq != std::string::npos) c.fields[w.substr(0, eq)] = w.substr(eq + 1);
        }
        out.push_back(c);
    }
    return out;
}

std::vector<std::string> record_lines() {
    std::vector<std::string> out;
    std::stringstream lines(entry<const char *(*)()>("fake_p11_record")());
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
}

const unsigned char *const *last_pin() {
    // The symbol is a variable, so this is its address, and reading through it later shows the
    // most recent C_Login.
    return entry<const unsigned char *const *>("fake_p11_last_pin");
}

unsigned long open_sessions() {
    return entry<unsigned long (*)()>("fake_p11_open_sessions")();
}

bool logged_in() {
    return entry<int (*)()>("fake_p11_logged_in")() != 0;
}

void clear_record() {
    entry<void (*)()>("fake_p11_clear_record")();
}

std::vector<Call> calls_named(const std::string &name) {
    std::vector<Call> out;
    for (Call &c : calls())
        if (c.name == name) out.push_back(c);
    return out;
}

std::vector<std::string> call_names() {
    std::vector<std::string> out;
    for (const Call &c : calls()) out.push_back(c.name);
    return out;
}

}  // namespace varn::testing::fake_p11

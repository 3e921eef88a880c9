/*
 * Reads what a fake mechanism library recorded, calling its exported fake_gss_* functions by name
 * through dlsym. A LoadedFake starts in find and holds one dlopen reference until it is destroyed,
 * so the entry names in copied calls stay readable meanwhile. The load order comes from the
 * environment instead and needs no handle.
 */
#include "fake_gss/fake_gss.h"

#include <cstdlib>
#include <sstream>

namespace varn::testing {

std::string fake_gss_path(const std::string &variant, const std::string &file) {
    return std::string(VARN_FAKE_GSS_DIR) + "/" + variant + "/" + file;
}

std::vector<std::string> fake_gss_loads() {
    std::vector<std::string> loads;
    const char *env = std::getenv("VARN_FAKE_GSS_LOADS");
    std::istringstream in(env != nullptr ? env : "");
    for (std::string item; std::getline(in, item, ',');) loads.push_back(item);
    return loads;
}

std::optional<LoadedFake> LoadedFake::find(const char *file_name) {
    // RTLD_NOLOAD loads nothing, yet a successful call still adds a reference, which the
    // destructor's dlclose gives back.
    void *h = dlopen(file_name, RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return std::nullopt;
    LoadedFake fake(h);
    // Returning here destroys the local object and so drops the reference just taken.
    if (fake.symbol("fake_gss_identity") == nullptr) return std::nullopt;  // not one of ours
    return fake;
}

LoadedFake::~LoadedFake() {
    if (handle_ != nullptr) dlclose(handle_);
}

void *LoadedFake::symbol(const char *name) const {
    return dlsym(handle_, name);
}

std::string LoadedFake::identity() const {
    auto fn = reinterpret_cast<const char *(*)()>(symbol("fake_gss_identity"));
    return fn();
}

std::vector<FakeGssCall> LoadedFake::calls() const {
    auto count = reinterpret_cast<std::size_t (*)()>(symbol("fake_gss_call_count"));
    auto at = reinterpret_cast<const FakeGssCall *(*)(std::size_t)>(symbol("fake_gss_call_at"));
    std::vector<FakeGssCall> out;
    for (std::size_t i = 0, n = count(); i < n; ++i) out.push_back(*at(i));
    return out;
}

unsigned LoadedFake::lookups(const char *entry) const {
    auto fn = reinterpret_cast<unsigned (*)(const char *)>(symbol("fake_gss_lookup_count"));
    return fn(entry);
}

unsigned LoadedFake::total_lookups() const {
    return lookups(nullptr);
}

}  // namespace varn::testing

#include "platform/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/regular_file.h"

namespace varn::settings {
namespace {

using nlohmann::json;

std::string config_home() {
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] != '\0') return xdg;
    const char *home = std::getenv("HOME");
    std::string base;
    if (home != nullptr && home[0] != '\0') {
        base = home;
    } else if (auto pw = paths::passwd_home()) {
        base = *pw;
    } else {
        base = paths::temp_dir();
    }
    return paths::join(base, ".config");
}

bool starts_with_nocase(const std::string &s, const char *prefix) {
    std::size_t i = 0;
    for (; prefix[i] != '\0'; ++i) {
        if (i >= s.size()) return false;
        char a = s[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

enum class ReadResult { Ok, Missing, Failed };

// Settings nest no deeper than an object of values; a value of another type is turned into text
// recursively, so deeper input is refused before it is parsed.
constexpr int kMaxDepth = 64;

bool nesting_within_bounds(const std::string &text) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// A settings file beyond the bounds, or one that is not a regular file (a FIFO planted there
// must not stall every program of the kit), reads like invalid JSON.
ReadResult read_file(const std::string &file, std::string &out) {
    int error = 0;
    if (platform::read_regular(file, platform::kSettingsFileLimit, out, &error))
        return ReadResult::Ok;
    return error == ENOENT ? ReadResult::Missing : ReadResult::Failed;
}

// The key's values, or nothing when the file cannot be read or is not a JSON object.
std::optional<json> load_object(const std::string &file, ReadResult *how = nullptr) {
    std::string text;
    ReadResult r = read_file(file, text);
    if (how != nullptr) *how = r;
    if (r != ReadResult::Ok) return std::nullopt;
    json doc = nesting_within_bounds(text) ? json::parse(text, nullptr, false) : json();
    if (doc.is_discarded() || !doc.is_object()) {
        if (how != nullptr) *how = ReadResult::Failed;
        return std::nullopt;
    }
    return doc;
}

bool write_object(const std::string &file, const json &doc) {
    std::string text;
    try {
        text = doc.dump(2) + "\n";
    } catch (const json::exception &) {
        return false;  // text that is not UTF-8 cannot be stored in a JSON file
    }
    platform::AtomicFile out(file, 0600);
    return out.ok() && out.write(text.data(), text.size()) && out.commit();
}

// Makes each missing folder of the path (mode 0700: the settings are the user's own).
bool make_folders(const std::string &file) {
    std::string::size_type pos = 0;
    while ((pos = file.find('/', pos + 1)) != std::string::npos) {
        std::string dir = file.substr(0, pos);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Creates the file holding "{}" without ever replacing one that appeared meanwhile.
bool create_empty(const std::string &file) {
    platform::AtomicFile out(file, 0600);
    bool existed = false;
    return out.ok() && out.write("{}\n", 3) && out.commit_new(&existed);
}

}  // namespace

std::string key_file(const std::string &key_path) {
    std::string rest = key_path;
    if (starts_with_nocase(rest, "software\\")) rest.erase(0, 9);
    std::string relative;
    for (char c : rest) relative += c == '\\' ? paths::kSeparator : c;
    return paths::join(config_home(), relative + ".json");
}

std::optional<Key> Key::open(const std::string &key_path, bool create) {
    std::string file = key_file(key_path);
    ReadResult how;
    if (load_object(file, &how)) return Key(std::move(file));
    if (how != ReadResult::Missing || !create) return std::nullopt;
    if (!make_folders(file) || !create_empty(file)) return std::nullopt;
    if (!load_object(file)) return std::nullopt;
    return Key(std::move(file));
}

std::optional<std::string> Key::query_value(const std::string &name, std::size_t limit) const {
    auto doc = load_object(file_);
    if (!doc) return std::nullopt;
    auto it = doc->find(name);
    if (it == doc->end()) return std::nullopt;
    std::string text = it->is_string() ? it->get<std::string>() : it->dump();
    if (text.size() > limit) return std::nullopt;
    return text;
}

bool Key::set_value(const std::string &name, const std::string &text) {
    ReadResult how;
    auto doc = load_object(file_, &how);
    if (!doc) {
        // A file deleted since the key was opened is written afresh; one that cannot be read
        // or is not an object is never replaced.
        if (how != ReadResult::Missing) return false;
        doc = json::object();
    }
    (*doc)[name] = text;
    return write_object(file_, *doc);
}

}  // namespace varn::settings

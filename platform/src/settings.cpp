#include "platform/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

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

enum class ReadResult { Ok, Missing, Refused };

// A path without the separators at its end ("/" itself becomes "").
std::string without_trailing_separators(std::string path) {
    while (!path.empty() && path.back() == paths::kSeparator) path.pop_back();
    return path;
}

bool lies_below(const std::string &path, const std::string &folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == paths::kSeparator;
}

std::string parent_of(const std::string &path) {
    std::string::size_type at = path.rfind(paths::kSeparator);
    return at == std::string::npos || at == 0 ? std::string() : path.substr(0, at);
}

// The folders whose owner decides what the file holds: those of its path below the home folder
// or, for a file elsewhere, those below and including the configuration folder the user named.
std::vector<std::string> folders_above(const std::string &file) {
    std::string home;
    if (const char *h = std::getenv("HOME"); h != nullptr && h[0] != '\0')
        home = h;
    else if (auto pw = paths::passwd_home())
        home = *pw;
    home = without_trailing_separators(home);
    std::string stop = home;
    bool stop_too = false;
    if (!lies_below(file, home)) {
        stop = without_trailing_separators(config_home());
        stop_too = true;
    }
    std::vector<std::string> folders;
    for (std::string f = parent_of(file); lies_below(f, stop); f = parent_of(f))
        folders.push_back(f);
    if (stop_too && !stop.empty() && lies_below(file, stop)) folders.push_back(stop);
    return folders;
}

// What makes a file or folder of the settings someone else's to change.
std::optional<std::string> foreign_control(const std::string &path, const struct stat &st) {
    if (st.st_uid != geteuid())
        return path + " belongs to user id " + std::to_string(st.st_uid) + ", not to you (" +
               std::to_string(geteuid()) + ")";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return path + " may be written by its group or others (mode " + mode + ")";
    }
    return std::nullopt;
}

// The settings name the files and the PKCS#11 module the kit loads: a file that another user
// wrote, or could write, would run that user's code as this one. Such a file is not used.
std::optional<std::string> settings_refusal(const std::string &file, const struct stat &st) {
    std::optional<std::string> problem = foreign_control(file, st);
    for (const std::string &folder : folders_above(file)) {
        if (problem) break;
        struct stat fs;
        if (stat(folder.c_str(), &fs) != 0)
            problem = folder + ": " + platform::file_error_text(errno);
        else
            problem = foreign_control(folder, fs);
    }
    if (!problem) return std::nullopt;
    return "the settings file " + file + " is not used: " + *problem;
}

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

// A settings file that is there but cannot be used, whether someone else controls it, it is
// damaged (not a JSON object, beyond the bounds) or it is not a regular file (a FIFO planted
// there must not stall every program of the kit), is refused: *refusal says why, naming the file,
// so that no default is taken in place of what it may hold.
ReadResult read_file(const std::string &file, std::string &out, std::string *refusal) {
    int error = 0;
    struct stat st;
    std::optional<std::string> problem;
    if (!platform::read_regular(file, platform::kSettingsFileLimit, out, &error, &st)) {
        if (error == ENOENT || error == ENOTDIR) return ReadResult::Missing;
        problem = "the settings file " + file + " is not used: " +
                  (error == EFBIG ? std::string("it is larger than 1 MiB")
                                  : platform::file_error_text(error));
    } else {
        problem = settings_refusal(file, st);
    }
    if (!problem) return ReadResult::Ok;
    if (refusal != nullptr) *refusal = *problem;
    return ReadResult::Refused;
}

// A parsed settings file. nlohmann's json gives an array or an object back through a stack that
// it allocates, and a destructor that runs out of memory ends the program: this one empties the
// values innermost first, so that no container has anything to stack when its own turn comes
// (the nesting is bounded by kMaxDepth).
class Document {
  public:
    explicit Document(json value) : value_(std::move(value)) {}
    Document(Document &&) = default;
    Document &operator=(Document &&) = delete;
    ~Document() { release(value_); }
    json &operator*() { return value_; }
    json *operator->() { return &value_; }

  private:
    static void release(json &j) noexcept {
        if (auto *array = j.get_ptr<json::array_t *>()) {
            for (json &element : *array) release(element);
            array->clear();
        } else if (auto *object = j.get_ptr<json::object_t *>()) {
            for (auto &entry : *object) release(entry.second);
            object->clear();
        }
    }
    json value_;
};

// The key's values, or nothing when the file is missing or refused.
std::optional<Document> load_object(const std::string &file, ReadResult *how = nullptr,
                                    std::string *refusal = nullptr) {
    std::string text;
    ReadResult r = read_file(file, text, refusal);
    if (how != nullptr) *how = r;
    if (r != ReadResult::Ok) return std::nullopt;
    const char *damage = nullptr;
    Document doc{json()};
    if (!nesting_within_bounds(text))
        damage = "it nests deeper than 64 levels";
    else if ((*doc = json::parse(text, nullptr, false)).is_discarded())
        damage = "it is not valid JSON";
    else if (!doc->is_object())
        damage = "it holds no JSON object";
    if (damage != nullptr) {
        if (how != nullptr) *how = ReadResult::Refused;
        if (refusal != nullptr) *refusal = "the settings file " + file + " is not used: " + damage;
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

std::optional<Key> Key::open(const std::string &key_path, bool create, std::string *refusal) {
    std::string file = key_file(key_path);
    ReadResult how;
    if (load_object(file, &how, refusal)) return Key(std::move(file));
    if (how != ReadResult::Missing || !create) return std::nullopt;
    if (!make_folders(file) || !create_empty(file)) return std::nullopt;
    if (!load_object(file, nullptr, refusal)) return std::nullopt;
    return Key(std::move(file));
}

std::optional<std::string> Key::query_value(const std::string &name, std::size_t limit,
                                            std::string *unreadable) const {
    ReadResult how;
    std::string refusal;
    auto doc = load_object(file_, &how, &refusal);
    if (!doc) {
        if (how == ReadResult::Refused && unreadable != nullptr) *unreadable = refusal;
        return std::nullopt;
    }
    auto it = (*doc)->find(name);
    if (it == (*doc)->end()) return std::nullopt;
    std::string text = it->is_string() ? it->get<std::string>() : it->dump();
    if (text.size() > limit) {
        if (unreadable != nullptr)
            *unreadable = "the settings value \"" + name + "\" in " + file_ + " is longer than " +
                          std::to_string(limit) + " bytes";
        return std::nullopt;
    }
    return text;
}

bool Key::set_value(const std::string &name, const std::string &text) {
    ReadResult how;
    auto doc = load_object(file_, &how);
    if (!doc) {
        // A file deleted since the key was opened is written afresh; one that cannot be read
        // or is not an object is never replaced.
        if (how != ReadResult::Missing) return false;
        doc.emplace(json::object());
    }
    (**doc)[name] = text;
    return write_object(file_, **doc);
}

bool Locations::find(const char *given, const char *variable, const char *value_name,
                     std::optional<std::string> &found, std::string *problem) {
    found.reset();
    if (given != nullptr) {
        found = std::string(given);
        return true;
    }
    if (const char *env = std::getenv(variable)) {
        found = std::string(env);
        return true;
    }
    if (!opened_) {
        key_ = Key::open(kVarnKey, false, &refusal_);
        opened_ = true;
    }
    std::string unreadable = refusal_;
    if (key_) found = key_->query_value(value_name, kValueLimit, &unreadable);
    if (unreadable.empty()) return true;
    found.reset();
    if (problem != nullptr) *problem = unreadable;
    return false;
}

}  // namespace varn::settings

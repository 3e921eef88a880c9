#pragma once
// Per-user settings store: one JSON file per key, standing in for a registry key under the
// current user. The key "software\Tolvex\Varn" is the file $XDG_CONFIG_HOME/Tolvex/Varn.json
// (~/.config when XDG_CONFIG_HOME is unset). Values are read from the file at every query, so
// two keys open on one file see each other's committed writes.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "varn/export.h"

namespace varn::settings {

// The key that the kit's libraries and programs share.
inline constexpr const char *kVarnKey = "software\\Tolvex\\Varn";
// The registry read limit the kit uses: a 512-byte buffer holds at most 511 bytes of text.
inline constexpr std::size_t kValueLimit = 511;

// The file that backs a key path: the leading "software\" is dropped and the rest joined with '/'.
VARN_API std::string key_file(const std::string &key_path);

class VARN_API Key {
  public:
    // Opens the key. Without create, a missing file is a key that cannot be opened; with create,
    // the folder and an empty file are made. A file that is there but cannot be used cannot be
    // opened either way and is never overwritten: one that is damaged (not a JSON object, beyond
    // the bounds, not a regular file, unreadable), or that another user owns or that its group or
    // others may write, or one below such a folder of its path (below the home folder, or for a
    // file elsewhere below and including the configuration folder). *refusal, when given, then
    // says why, naming the file, for the caller to report rather than take a default; it is left
    // alone when the file is simply missing.
    static std::optional<Key> open(const std::string &key_path, bool create,
                                   std::string *refusal = nullptr);

    // The value's text, or nothing when it is absent or cannot be read. A value that is there
    // but longer than limit bytes, or a file refused since the key was opened, cannot be read:
    // *unreadable, when given, then says why, naming the value or the file, so that the caller
    // reports it rather than taking a default; it is left alone otherwise. A value of another
    // JSON type than string reads as its JSON text.
    std::optional<std::string> query_value(const std::string &name, std::size_t limit = kValueLimit,
                                           std::string *unreadable = nullptr) const;

    // Stores a string value. The file is replaced atomically (temporary file in the same folder,
    // fsync, rename; mode 0600); on failure the old file is left whole and false is returned.
    bool set_value(const std::string &name, const std::string &text);

    const std::string &file() const { return file_; }

  private:
    explicit Key(std::string file) : file_(std::move(file)) {}
    std::string file_;
};

}  // namespace varn::settings

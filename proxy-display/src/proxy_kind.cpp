#include "proxy_kind.h"

#include "platform/regular_file.h"
#include "platform/settings.h"

namespace varn::display {

std::optional<ProxyKind> proxy_kind_setting(std::string *error) {
    namespace settings = varn::settings;
    std::string unreadable;
    std::optional<settings::Key> key = settings::Key::open(settings::kVarnKey, false, &unreadable);
    // Read without the registry's limit: a value that is there is judged, whatever its length.
    std::optional<std::string> value =
        key ? key->query_value(kProxyTypeValue, platform::kSettingsFileLimit, &unreadable)
            : std::nullopt;
    // A settings file someone else could write is not used, and says so.
    if (!unreadable.empty()) {
        if (error != nullptr) *error = unreadable;
        return std::nullopt;
    }
    if (!value || *value == "legacy") return ProxyKind::Legacy;
    if (*value == "rfc3820") return ProxyKind::Rfc3820;
    if (error != nullptr) {
        std::string shown = value->size() > 40 ? value->substr(0, 40) + "..." : *value;
        // It goes to a terminal: nothing in it may act on one.
        for (char &c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        *error = "the settings value \"proxy_type\" in " + key->file() + " is \"" + shown +
                 "\"; it takes \"legacy\" or \"rfc3820\"";
    }
    return std::nullopt;
}

}  // namespace varn::display

#pragma once
// Which kind of proxy quillon and zuvane's Create make: the kit's own ("legacy") or an RFC 3820
// proxy, which peers that nobody here wrote accept. The settings value "proxy_type" chooses it;
// quillon's -legacy and -rfc override it for one run.
#include <optional>
#include <string>

namespace varn::display {

enum class ProxyKind { Legacy, Rfc3820 };

inline constexpr const char *kProxyTypeValue = "proxy_type";

// The kind the settings ask for: Legacy when there are no settings or no "proxy_type" value.
// A value other than "legacy" or "rfc3820" is an error (*error says so), never a fall-back.
std::optional<ProxyKind> proxy_kind_setting(std::string *error);

}  // namespace varn::display

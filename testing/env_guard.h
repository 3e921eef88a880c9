#pragma once
// Sets or unsets environment variables for a test and puts the old values back when dropped,
// last change first.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varn::testing {

class EnvGuard {
  public:
    EnvGuard() = default;
    // Sets (or, with nullopt, unsets) one variable right away.
    EnvGuard(const std::string &name, std::optional<std::string> value) {
        set(name, std::move(value));
    }
    EnvGuard(const EnvGuard &) = delete;  // restores exactly once
    EnvGuard &operator=(const EnvGuard &) = delete;

    // nullopt unsets the variable.
    void set(const std::string &name, std::optional<std::string> value) {
        const char *old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    void unset(const std::string &name) { set(name, std::nullopt); }

    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace varn::testing

/*
 * Builds throwaway settings and a throwaway SoftHSM2 token for tests. Files live in temporary
 * folders and are found through environment variables, which the commands run here inherit. Set-up
 * failures throw, so a constructed token is one that softhsm2-util reported as initialised.
 */
#include "softhsm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/settings.h"

namespace varn::testing {

// dir_ is declared before env_, so the folder exists before the variable names it and outlasts it
// at destruction.
ConfigHome::ConfigHome() : env_("XDG_CONFIG_HOME", dir_.path()) {}

void ConfigHome::set(const std::string &name, const std::string &value) {
    auto key = settings::Key::open(settings::kVarnKey, true);
    if (!key || !key->set_value(name, value))
        throw std::runtime_error("cannot write the settings value " + name);
}

std::string ConfigHome::key_file() const {
    return settings::key_file(settings::kVarnKey);
}

void ConfigHome::remove_key() {
    ::unlink(key_file().c_str());
}

bool SoftHsmToken::available() {
    return access(kModule, R_OK) == 0 && access("/usr/bin/softhsm2-util", X_OK) == 0;
}

SoftHsmToken::SoftHsmToken(const std::string &label, const std::string &pin,
                           const std::string &so_pin)
    : conf_file_(dir_.file("softhsm2.conf")),
      conf_env_("SOFTHSM2_CONF", conf_file_),
      label_(label),
      pin_(pin),
      so_pin_(so_pin) {
    // The token folder and the configuration must be in place before softhsm2-util runs, which
    // finds them through SOFTHSM2_CONF, already set by conf_env_.
    std::string tokens = dir_.file("tokens");
    if (mkdir(tokens.c_str(), 0700) != 0) throw std::runtime_error("cannot make " + tokens);
    write_file(conf_file_,
               "directories.tokendir = " + tokens +
                   "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n");
    CommandResult r = run_command("softhsm2-util --init-token --free --label '" + label +
                                  "' --pin '" + pin + "' --so-pin '" + so_pin + "' 2>&1");
    // The slot id is known only from the tool's message: "reassigned to slot 42" gives 42, as
    // strtoul stops at the first character that is not a digit.
    const std::string marker = "reassigned to slot ";
    std::size_t at = r.out.find(marker);
    if (r.status != 0 || at == std::string::npos)
        throw std::runtime_error("softhsm2-util failed: " + r.out);
    slot_ = std::strtoul(r.out.c_str() + at + marker.size(), nullptr, 10);
    config_.set("PKCS11.DLL", kModule);
}

CommandResult SoftHsmToken::pkcs11_tool(const std::string &args) const {
    return run_command(std::string("pkcs11-tool --module ") + kModule + " " + args);
}

std::string SoftHsmToken::write_temp(const std::string &name, const std::string &content) const {
    std::string path = dir_.file(name);
    write_file(path, content);
    return path;
}

}  // namespace varn::testing

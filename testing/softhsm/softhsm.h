#pragma once
// Test fixtures for the smart-card layer: a per-user settings store in a temporary
// XDG_CONFIG_HOME, and a real SoftHSM2 token in a temporary folder with its own SOFTHSM2_CONF.
// Both set environment variables for their lifetime and put the old values back after, so
// child processes forked by a test see them.
#include <string>

#include "env_guard.h"
#include "pki/pki.h"

namespace varn::testing {

// A settings store of its own: XDG_CONFIG_HOME points at a temporary folder.
class ConfigHome {
  public:
    ConfigHome();
    // Writes a value of the kit's key (creating the key's file).
    void set(const std::string &name, const std::string &value);
    // The file that backs the kit's key, and removing it (the key then cannot be opened).
    std::string key_file() const;
    void remove_key();
    const std::string &path() const { return dir_.path(); }

  private:
    TempDir dir_;
    EnvGuard env_;
};

// A SoftHSM2 token, initialised with softhsm2-util, in its own token folder. The settings value
// "PKCS11.DLL" names the SoftHSM module. SoftHSM moves an initialised token to a new slot id and
// lists a fresh blank slot after it; slot() is the token's slot.
class SoftHsmToken {
  public:
    static constexpr const char *kModule = "/usr/lib/softhsm/libsofthsm2.so";
    static bool available();

    explicit SoftHsmToken(const std::string &label = "varn", const std::string &pin = "1234",
                          const std::string &so_pin = "5678");

    const std::string &label() const { return label_; }
    const std::string &pin() const { return pin_; }
    const std::string &so_pin() const { return so_pin_; }
    unsigned long slot() const { return slot_; }
    ConfigHome &config() { return config_; }
    const std::string &conf_file() const { return conf_file_; }

    // Runs OpenSC's pkcs11-tool on this token: "pkcs11-tool --module <SoftHSM> <args>".
    CommandResult pkcs11_tool(const std::string &args) const;
    // Writes a file for pkcs11-tool to read.
    std::string write_temp(const std::string &name, const std::string &content) const;

  private:
    TempDir dir_;
    std::string conf_file_;
    EnvGuard conf_env_;
    ConfigHome config_;
    std::string label_, pin_, so_pin_;
    unsigned long slot_ = 0;
};

}  // namespace varn::testing

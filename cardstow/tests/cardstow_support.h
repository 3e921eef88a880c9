#pragma once
// What the cardstow tests share: PEM files of a test user, a blank SoftHSM token folder, the fake
// module set up for a tool process, and pkcs11-tool's view of a token.
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fake_pkcs11/fake_pkcs11.h"
#include "pki/pki.h"
#include "softhsm/fake_process.h"
#include "softhsm/softhsm.h"
#include "tool_process.h"

namespace cardstow_test {

using varn::testing::ConfigHome;
using varn::testing::Credential;
using varn::testing::EnvGuard;
using varn::testing::SoftHsmToken;
using varn::testing::TempDir;

inline const Credential &test_ca() {
    static const Credential ca = varn::testing::make_ca("/C=XX/O=Example Org/CN=Card CA");
    return ca;
}
inline const Credential &test_user() {
    static const Credential user =
        varn::testing::make_user(test_ca(), "/C=XX/O=Example Org/OU=People/CN=Jane Roe");
    return user;
}
inline const std::string kUserSubject = "/C=XX/O=Example Org/OU=People/CN=Jane Roe";

// The user's files, a few wrong ones, and room for a log.
struct UserFiles {
    TempDir dir;
    std::string cert = dir.file("usercert.pem");
    std::string key = dir.file("userkey.pem");
    std::string encrypted_key = dir.file("userkey-encrypted.pem");
    std::string dsa_key = dir.file("dsakey.pem");
    std::string other_key = dir.file("otherkey.pem");  // an RSA key of someone else
    std::string log = dir.file("cardstow.log");
    std::string missing = dir.file("no-such-file.pem");
    static constexpr const char *kPassphrase = "card pass phrase";
    UserFiles() {
        using varn::testing::pem_of;
        using varn::testing::write_file;
        write_file(cert, pem_of(test_user().cert.get()));
        write_file(key, pem_of(test_user().key.get()));
        write_file(encrypted_key,
                   pem_of(test_user().key.get(), varn::testing::KeyForm::Pkcs8, kPassphrase));
        write_file(dsa_key, pem_of(varn::testing::dsa_key().get()));
        write_file(other_key, pem_of(varn::testing::rsa_key(2048, 1).get()));
    }
    // text with the files' names put in for {cert}, {key}, {encrypted}, {dsa}, {other}, {log}
    // and {missing}, and for the extra names given.
    std::string expand(std::string text,
                       const std::vector<std::pair<std::string, std::string>> &extra = {}) const {
        std::vector<std::pair<std::string, std::string>> names = {
            {"{cert}", cert},       {"{key}", key},         {"{encrypted}", encrypted_key},
            {"{dsa}", dsa_key},     {"{other}", other_key}, {"{log}", log},
            {"{missing}", missing},
        };
        names.insert(names.end(), extra.begin(), extra.end());
        for (const auto &n : names)
            for (std::size_t at; (at = text.find(n.first)) != std::string::npos;)
                text.replace(at, n.first.size(), n.second);
        return text;
    }
};

// A SoftHSM token folder with no token in it: the module lists one blank slot (id 0).
class BlankSoftHsm {
  public:
    BlankSoftHsm() : conf_env_("SOFTHSM2_CONF", dir_.file("softhsm2.conf")) {
        std::string tokens = dir_.file("tokens");
        mkdir(tokens.c_str(), 0700);
        varn::testing::write_file(dir_.file("softhsm2.conf"),
                                  "directories.tokendir = " + tokens +
                                      "\nobjectstore.backend = file\nlog.level = ERROR\n"
                                      "slots.removable = false\n");
        config_.set("PKCS11.DLL", SoftHsmToken::kModule);
    }
    varn::testing::CommandResult pkcs11_tool(const std::string &args) const {
        return varn::testing::run_command(std::string("pkcs11-tool --module ") +
                                          SoftHsmToken::kModule + " " + args + " 2>&1");
    }

  private:
    TempDir dir_;
    EnvGuard conf_env_;
    ConfigHome config_;
};

// The fake module for a tool process: its options and the file its calls are recorded in.
using FakeModule = varn::testing::fake_p11::FakeModuleProcess;

// The objects pkcs11-tool lists, as (kind, label): "cert", "key", "data".
inline std::vector<std::pair<std::string, std::string>> listed_objects(const std::string &text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream lines(text);
    std::string kind;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Certificate Object", 0) == 0)
            kind = "cert";
        else if (line.rfind("Private Key Object", 0) == 0)
            kind = "key";
        else if (line.rfind("Public Key Object", 0) == 0)
            kind = "public key";
        else if (line.rfind("Data object", 0) == 0)
            kind = "data";
        std::size_t at = line.find("label:");
        if (at == std::string::npos || kind.empty()) continue;
        std::string label = line.substr(at + 6);
        label.erase(0, label.find_first_not_of(' '));
        if (label.size() >= 2 && label.front() == '\'' && label.back() == '\'')
            label = label.substr(1, label.size() - 2);
        out.emplace_back(kind, label);
        kind.clear();
    }
    return out;
}

// The token label pkcs11-tool shows for the first slot ("token label        : varn").
inline std::string first_token_label(const std::string &list_output) {
    const std::string marker = "token label        : ";
    std::size_t at = list_output.find(marker);
    if (at == std::string::npos) return {};
    std::size_t end = list_output.find('\n', at);
    return list_output.substr(at + marker.size(), end - at - marker.size());
}

// A fixed-width field as the tool prints it: text padded with blanks to width.
inline std::string padded(const std::string &text, std::size_t width) {
    std::string out = text.substr(0, width);
    out.resize(width, ' ');
    return out;
}

}  // namespace cardstow_test

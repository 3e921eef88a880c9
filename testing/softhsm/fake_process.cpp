/*
 * Connects a separately run program to the fake module through the settings store and two
 * environment variables, then reads back the file of recorded calls. The record is read afresh
 * each time, so a missing file simply gives no calls.
 */
#include "softhsm/fake_process.h"

#include <unistd.h>

#include <fstream>

#include "fake_pkcs11/fake_pkcs11.h"

namespace varn::testing::fake_p11 {

FakeModuleProcess::FakeModuleProcess() {
    config_.set("PKCS11.DLL", module_path());
}

std::map<std::string, std::string> FakeModuleProcess::env(const std::string &options) const {
    return {{"FAKE_PKCS11_OPTIONS", options}, {"FAKE_PKCS11_RECORD", record_file()}};
}

std::vector<std::string> FakeModuleProcess::calls() const {
    std::vector<std::string> out;
    std::ifstream in(record_file());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> FakeModuleProcess::call_names() const {
    std::vector<std::string> out;
    // Keeps what stands before the first space; a line without one is kept whole.
    for (const std::string &line : calls()) out.push_back(line.substr(0, line.find(' ')));
    return out;
}

void FakeModuleProcess::clear() const {
    ::unlink(record_file().c_str());
}

std::string fail_call(unsigned long n, unsigned long rv) {
    // Both numbers are written in decimal: fail_call(2, 16) gives "fail_call=2:16".
    return "fail_call=" + std::to_string(n) + ":" + std::to_string(rv);
}

}  // namespace varn::testing::fake_p11

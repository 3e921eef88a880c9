#pragma once
// The fake PKCS#11 module for a program run as a process of its own (cardstow, quillon): the
// settings store names the module, env() gives the child its options (see fake_pkcs11.cpp) and
// the file it records its calls in, and the record is read back here.
//
//   FakeModuleProcess fake;
//   run_program(args, fake.env("fail=C_InitToken:0x5"));
//   EXPECT_EQ(fake.call_names(), ...);
//
// To make each call of a run fail in turn, count the calls of a clean run, then run again with
// fail_call(n, rv) for n = 1 .. that count (clear() between runs).
#include <map>
#include <string>
#include <vector>

#include "softhsm/softhsm.h"

namespace varn::testing::fake_p11 {

class FakeModuleProcess {
  public:
    FakeModuleProcess();
    // The variables the child needs: FAKE_PKCS11_OPTIONS and FAKE_PKCS11_RECORD.
    std::map<std::string, std::string> env(const std::string &options) const;
    std::string record_file() const { return dir_.file("calls"); }
    // The recorded calls, one line each: "C_Name field=value ... rv=0x..".
    std::vector<std::string> calls() const;
    std::vector<std::string> call_names() const;
    // Forgets the calls recorded so far.
    void clear() const;
    ConfigHome &config() { return config_; }

  private:
    TempDir dir_;
    ConfigHome config_;
};

// The option that makes the n-th call of a run (1-based) answer rv.
std::string fail_call(unsigned long n, unsigned long rv);

}  // namespace varn::testing::fake_p11

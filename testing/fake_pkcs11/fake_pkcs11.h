#pragma once
// The tests' view of the fake PKCS#11 module: where it is, how to set its behaviour, and the
// record of every call it answered (see fake_pkcs11.cpp for the options).
#include <map>
#include <string>
#include <vector>

namespace varn::testing::fake_p11 {

// The module, and a build of it that lacks the C_GetFunctionList entry.
const char *module_path();
const char *module_without_list_path();

// One recorded call: "C_Sign session=0x1 data=3031... rv=0x0" as name and fields.
struct Call {
    std::string name;
    std::map<std::string, std::string> fields;
    std::string field(const std::string &key) const;
    unsigned long number(const std::string &key) const;  // a numeric field (hex or decimal)
    unsigned long rv() const { return number("rv"); }
};

// One attribute of a recorded template ("attrs=" or "query=" fields).
struct Attr {
    unsigned long type = 0;
    unsigned long length = 0;
    std::string value_hex;  // "-" when no value was given
};
std::vector<Attr> attributes(const std::string &field_text);

// These load the module into the process (the same instance the smart-card layer loads by the
// same path) and talk to it.
void configure(const std::string &options);
std::vector<Call> calls();
// The record as its lines.
std::vector<std::string> record_lines();
void clear_record();
// The sessions open on the token now, and whether a user or the SO is logged in.
unsigned long open_sessions();
bool logged_in();
// The module's note of where the last C_Login read its PIN from.
const unsigned char *const *last_pin();

// The calls of one name, in order.
std::vector<Call> calls_named(const std::string &name);
// The names of all calls, in order.
std::vector<std::string> call_names();

}  // namespace varn::testing::fake_p11

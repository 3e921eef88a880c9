// What each shim exports: the 38 entry points and the ten name-type objects, nothing else, and
// no mechanism library among its dependencies.
#include <stdio.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "shim_support.h"

namespace varn::gss::test {
namespace {

// The exact set of functions expected from both shims. A new or dropped entry point changes this
// table and the count of 38 checked below.
const char *const kEntryNames[] = {
    "gss_acquire_cred",
    "gss_release_cred",
    "gss_init_sec_context",
    "gss_accept_sec_context",
    "gss_process_context_token",
    "gss_delete_sec_context",
    "gss_context_time",
    "gss_get_mic",
    "gss_verify_mic",
    "gss_wrap",
    "gss_unwrap",
    "gss_display_status",
    "gss_indicate_mechs",
    "gss_compare_name",
    "gss_display_name",
    "gss_import_name",
    "gss_export_name",
    "gss_release_name",
    "gss_release_buffer",
    "gss_release_oid_set",
    "gss_inquire_cred",
    "gss_inquire_context",
    "gss_wrap_size_limit",
    "gss_add_cred",
    "gss_inquire_cred_by_mech",
    "gss_export_sec_context",
    "gss_import_sec_context",
    "gss_create_empty_oid_set",
    "gss_add_oid_set_member",
    "gss_test_oid_set_member",
    "gss_inquire_names_for_mech",
    "gss_inquire_mechs_for_name",
    "gss_canonicalize_name",
    "gss_duplicate_name",
    "gss_sign",
    "gss_verify",
    "gss_seal",
    "gss_unseal",
};

// One name type as a shim should export it: a variable holding a pointer to a descriptor, perhaps
// under a second name too.
struct NameType {
    const char *name;
    const char *alias;  // a second export holding the same pointer, or null
    std::vector<unsigned char> bytes;
};
// Four types have an alias and two do not, which makes 4 * 2 + 2 = 10 exported objects.
const NameType kNameTypes[] = {
    {"GSS_C_NT_USER_NAME",
     "gss_nt_user_name",
     {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x01}},
    {"GSS_C_NT_MACHINE_UID_NAME",
     "gss_nt_machine_uid_name",
     {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x02}},
    {"GSS_C_NT_STRING_UID_NAME",
     "gss_nt_string_uid_name",
     {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x03}},
    {"GSS_C_NT_HOSTBASED_SERVICE",
     "gss_nt_service_name",
     {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x04}},
    {"GSS_C_NT_ANONYMOUS", nullptr, {0x2b, 0x06, 0x01, 0x05, 0x06, 0x03}},
    {"GSS_C_NT_EXPORT_NAME", nullptr, {0x2b, 0x06, 0x01, 0x05, 0x06, 0x04}},
};

// Returns what the command wrote to its standard output. If it cannot be started the result is
// empty, and each caller has a check that fails on empty output. The command goes through the
// shell, hence the quotes the callers put around the path.
std::string command_output(const std::string &command) {
    std::string out;
    if (FILE *f = popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        pclose(f);
    }
    return out;
}

class ShimExportsTest : public ::testing::TestWithParam<ShimInfo> {};

TEST_P(ShimExportsTest, NameTypesAreTheShimsOwnDescriptors) {
    Shim shim(GetParam());
    ASSERT_TRUE(shim.ok()) << dlerror();
    std::set<gss_OID> distinct;
    for (const NameType &t : kNameTypes) {
        SCOPED_TRACE(t.name);
        // The symbol is the address of a variable, and that variable holds the gss_OID; hence the
        // pointer to a pointer and the dereference below.
        auto var = static_cast<gss_OID *>(shim.symbol(t.name));
        ASSERT_NE(var, nullptr);
        gss_OID oid = *var;
        ASSERT_NE(oid, nullptr);
        // The length has to be right before the vector below is built from it.
        ASSERT_EQ(oid->length, t.bytes.size());
        EXPECT_EQ(
            std::vector<unsigned char>(static_cast<unsigned char *>(oid->elements),
                                       static_cast<unsigned char *>(oid->elements) + oid->length),
            t.bytes);
        if (t.alias != nullptr) {
            auto alias = static_cast<gss_OID *>(shim.symbol(t.alias));
            ASSERT_NE(alias, nullptr) << t.alias;
            // The alias has to be a variable of its own and not a second symbol for the same
            // address, yet hold the same descriptor pointer.
            EXPECT_NE(static_cast<void *>(alias), static_cast<void *>(var));
            EXPECT_EQ(*alias, oid) << t.alias;
        }
        // The descriptor and its bytes live in the shim itself.
        for (const void *p :
             {static_cast<const void *>(oid), static_cast<const void *>(oid->elements)}) {
            Dl_info where{};
            // dladdr names the loaded object an address lies in. A descriptor borrowed from
            // another library would show that library's path.
            ASSERT_NE(dladdr(p, &where), 0);
            // Both paths are made canonical, so a symbolic link or a relative path does not count
            // as a difference.
            EXPECT_EQ(std::filesystem::canonical(where.dli_fname),
                      std::filesystem::canonical(GetParam().path));
        }
        distinct.insert(oid);
    }
    // Catches two name types that share one descriptor.
    EXPECT_EQ(distinct.size(), std::size(kNameTypes));
}

TEST_P(ShimExportsTest, ExportsExactlyTheEntryPointsAndNameTypes) {
    std::set<std::string> functions, objects;
    std::istringstream nm(
        command_output("nm -D --defined-only '" + std::string(GetParam().path) + "'"));
    for (std::string line; std::getline(nm, line);) {
        std::istringstream fields(line);
        std::string address, kind, name;
        // A line of nm holds an address, a kind letter and a name. Where a field is missing, name
        // stays empty and the line is skipped.
        fields >> address >> kind >> name;
        // (the version node's own mark is no export; the names carry their node after "@@")
        if (name.empty() || kind == "A") continue;
        // Cuts off the version; a name without "@" is kept whole, as find then gives npos. Kind T
        // goes in as the bare name, and the other kinds go to objects with their letter, such as
        // "GSS_C_NT_ANONYMOUS D". A name type placed in another section would thus not match.
        name = name.substr(0, name.find('@'));
        (kind == "T" ? functions : objects).insert(name + (kind == "T" ? "" : " " + kind));
    }
    std::set<std::string> expected_functions(std::begin(kEntryNames), std::end(kEntryNames));
    std::set<std::string> expected_objects;
    for (const NameType &t : kNameTypes) {
        expected_objects.insert(std::string(t.name) + " D");
        if (t.alias != nullptr) expected_objects.insert(std::string(t.alias) + " D");
    }
    // Sets swallow duplicates, so the two counts catch a name written twice in the tables above.
    EXPECT_EQ(expected_functions.size(), 38u);
    EXPECT_EQ(expected_objects.size(), 10u);
    // Equality of the sets finds a missing export as well as a surplus one.
    EXPECT_EQ(functions, expected_functions);
    EXPECT_EQ(objects, expected_objects);
}

TEST_P(ShimExportsTest, LinksNoMechanismLibrary) {
    std::string needed;
    std::istringstream dyn(command_output("readelf -d '" + std::string(GetParam().path) + "'"));
    for (std::string line; std::getline(dyn, line);)
        if (line.find("(NEEDED)") != std::string::npos) needed += line + "\n";
    // Comes first because the checks below look for absence, and would pass on empty output if
    // readelf had not run.
    EXPECT_NE(needed.find("libvarnplatform"), std::string::npos) << needed;
    // Parts of names, so that a library is found whatever prefix or version its file name has.
    for (const char *lib : {"gssapi", "krb5", "VARNLIB32", "AZPOL32"})
        EXPECT_EQ(needed.find(lib), std::string::npos) << lib << " in\n" << needed;
}

// Runs each test of the suite once per shim, so both are held to the same tables.
INSTANTIATE_TEST_SUITE_P(Shims, ShimExportsTest, ::testing::Values(kVarngss32, kMechpick32),
                         [](const ::testing::TestParamInfo<ShimInfo> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace
}  // namespace varn::gss::test

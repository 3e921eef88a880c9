// Names and OID sets as the binding's calls give them.
#include <gtest/gtest.h>

#include "mech_support.h"

namespace varn::gss::test {
namespace {

std::string oid_bytes(const gss_OID_desc *oid) {
    return oid == GSS_C_NO_OID ? "<none>"
                               : std::string(static_cast<const char *>(oid->elements), oid->length);
}

// OID bytes have no terminator, so the length is given; a plain C-string constructor would read on
// to the next zero byte.
const std::string kMech(GSS_VARN_MECH_OID_BYTES, GSS_VARN_MECH_OID_LENGTH);
const std::string kSubjectType(GSS_VARN_NT_X509_SUBJECT_BYTES, GSS_VARN_NT_X509_SUBJECT_LENGTH);

// A row expected to fail leaves shown and shown_type empty, since the test reads them only after
// GSS_S_COMPLETE.
struct ImportCase {
    const char *label;
    // A std::string, not a C string, because some rows carry a NUL as part of the input.
    std::string text;
    gss_OID type;
    OM_uint32 major;
    std::string shown;  // what gss_display_name gives
    std::string shown_type;
};

TEST(Names, ImportAndDisplay) {
    gss_OID_desc user_name{10, const_cast<char *>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x01")};
    // The 10 is the length of this OID; with any other count the comparison with the displayed
    // type would fail.
    const std::string hostbased(static_cast<char *>(kHostbasedService.elements), 10);
    // One NUL at the very end is dropped: the terminated subject is one byte longer than what is
    // displayed for it. A NUL further in is refused, as in the 7 bytes of "/CN=a", NUL, "b", which
    // must not be read as "/CN=a".
    const ImportCase cases[] = {
        {"subject, default type", kClientSubject, GSS_C_NO_OID, GSS_S_COMPLETE, kClientSubject,
         kSubjectType},
        {"subject, the mechanism's type", kClientSubject, GSS_VARN_NT_X509_SUBJECT, GSS_S_COMPLETE,
         kClientSubject, kSubjectType},
        {"subject with its terminator", std::string(kClientSubject) + '\0', GSS_C_NO_OID,
         GSS_S_COMPLETE, kClientSubject, kSubjectType},
        {"host-based service", "host@gss.example.org", &kHostbasedService, GSS_S_COMPLETE,
         "host@gss.example.org", hostbased},
        {"not a subject", "Jane Roe", GSS_C_NO_OID, GSS_S_BAD_NAME, "", ""},
        {"empty", "", GSS_C_NO_OID, GSS_S_BAD_NAME, "", ""},
        {"NUL inside", std::string("/CN=a\0b", 7), GSS_C_NO_OID, GSS_S_BAD_NAME, "", ""},
        {"service without host", "@gss.example.org", &kHostbasedService, GSS_S_BAD_NAME, "", ""},
        {"two hosts", "host@a@b", &kHostbasedService, GSS_S_BAD_NAME, "", ""},
        {"a type it does not know", "jane", &user_name, GSS_S_BAD_NAMETYPE, "", ""},
    };
    for (const ImportCase &c : cases) {
        SCOPED_TRACE(c.label);
        OM_uint32 minor;
        gss_buffer_desc in{c.text.size(), const_cast<char *>(c.text.data())};
        gss_name_t name = GSS_C_NO_NAME;
        ASSERT_EQ(gss_import_name(&minor, &in, c.type, &name), c.major);
        // A refused import has to leave the handle empty, so there is nothing to display or
        // release for this row.
        if (c.major != GSS_S_COMPLETE) {
            EXPECT_EQ(name, GSS_C_NO_NAME);
            continue;
        }
        gss_buffer_desc out{0, nullptr};
        gss_OID type = GSS_C_NO_OID;
        // Only the text buffer is released afterwards; the type is the library's own OID and stays
        // with it.
        ASSERT_EQ(gss_display_name(&minor, name, &out, &type), GSS_S_COMPLETE);
        EXPECT_EQ(text_of(out), c.shown);
        EXPECT_EQ(oid_bytes(type), c.shown_type);
        gss_release_buffer(&minor, &out);
        EXPECT_EQ(gss_release_name(&minor, &name), GSS_S_COMPLETE);
        EXPECT_EQ(name, GSS_C_NO_NAME);
    }
}

// The two flags choose the type each side is imported with: host-based service, or no type, which
// makes it a subject.
struct CompareCase {
    const char *label;
    std::string a;
    bool a_hostbased;
    std::string b;
    bool b_hostbased;
    bool equal;
};

TEST(Names, Compare) {
    const CompareCase cases[] = {
        {"same subject", kServerSubject, false, kServerSubject, false, true},
        {"other subject", kServerSubject, false, kClientSubject, false, false},
        {"service on the subject's host", "host@gss.example.org", true, kServerSubject, false,
         true},
        {"the other way round", kServerSubject, false, "host@GSS.example.org", true, true},
        {"service on another host", "host@other.example.org", true, kServerSubject, false, false},
        {"service/host in the name", "ftp@gss.example.org", true,
         "/C=XX/O=Example Org/CN=ftp/gss.example.org", false, true},
        {"other service/host in the name", "host@gss.example.org", true,
         "/C=XX/O=Example Org/CN=ftp/gss.example.org", false, false},
        {"two services", "host@a.example", true, "ftp@a.example", true, false},
        {"two hosts in other letters", "host@A.example", true, "host@a.EXAMPLE", true, true},
    };
    for (const CompareCase &c : cases) {
        SCOPED_TRACE(c.label);
        gss_name_t a = import(c.a, c.a_hostbased ? &kHostbasedService : GSS_C_NO_OID);
        gss_name_t b = import(c.b, c.b_hostbased ? &kHostbasedService : GSS_C_NO_OID);
        OM_uint32 minor;
        // Neither of the two answers, so a call that succeeds without writing its result is
        // noticed.
        int equal = -1;
        ASSERT_EQ(gss_compare_name(&minor, a, b, &equal), GSS_S_COMPLETE);
        EXPECT_EQ(equal, c.equal ? 1 : 0);
        gss_release_name(&minor, &a);
        gss_release_name(&minor, &b);
    }
}

TEST(Names, ExportedNamesComeBackAsTheSameName) {
    OM_uint32 minor;
    gss_name_t name = import(kClientSubject, GSS_C_NO_OID), mn = GSS_C_NO_NAME;
    // Export works on a mechanism name, hence this step before it; further down a host-based name
    // that skipped it gets GSS_S_NAME_NOT_MN.
    ASSERT_EQ(gss_canonicalize_name(&minor, name, gss_mech_varn, &mn), GSS_S_COMPLETE);
    gss_buffer_desc exported{0, nullptr};
    ASSERT_EQ(gss_export_name(&minor, mn, &exported), GSS_S_COMPLETE);
    std::string blob = text_of(exported);
    // 04 01, the OID's DER length and the OID, the name's length and the name.
    EXPECT_EQ(blob.substr(0, 4), std::string("\x04\x01\x00\x16", 4));
    // 0x14 is 20, the OID's own bytes. With the tag and this length byte they make 22, the 0x16 in
    // the field before.
    EXPECT_EQ(blob.substr(4, 2), std::string("\x06\x14", 2));
    EXPECT_EQ(blob.substr(6, 20), kMech);
    // The OID fills offsets 6 to 25 and the name's length the next four bytes, so the name starts
    // at 30.
    EXPECT_EQ(blob.substr(30), kClientSubject);
    gss_name_t back = GSS_C_NO_NAME;
    ASSERT_EQ(gss_import_name(&minor, &exported, &kExportName, &back), GSS_S_COMPLETE);
    int equal = 0;
    EXPECT_EQ(gss_compare_name(&minor, back, name, &equal), GSS_S_COMPLETE);
    EXPECT_EQ(equal, 1);

    // A cut or foreign blob is refused.
    for (std::size_t n = 0; n < blob.size(); ++n) {
        gss_buffer_desc cut{n, blob.data()};
        gss_name_t none = GSS_C_NO_NAME;
        // Only success is ruled out; which status a cut gives may depend on where it falls.
        EXPECT_NE(gss_import_name(&minor, &cut, &kExportName, &none), GSS_S_COMPLETE) << n;
    }
    std::string foreign = blob;
    // Offset 10 is inside the OID, so every length still fits and the blob is refused for its
    // mechanism, not for its framing.
    foreign[10] ^= 1;
    gss_buffer_desc other{foreign.size(), foreign.data()};
    gss_name_t none = GSS_C_NO_NAME;
    EXPECT_EQ(gss_import_name(&minor, &other, &kExportName, &none), GSS_S_BAD_MECH);

    // A host-based name is no mechanism name.
    gss_name_t service = import("host@gss.example.org", &kHostbasedService);
    gss_buffer_desc unused{0, nullptr};
    EXPECT_EQ(gss_export_name(&minor, service, &unused), GSS_S_NAME_NOT_MN);

    gss_name_t copy = GSS_C_NO_NAME;
    ASSERT_EQ(gss_duplicate_name(&minor, service, &copy), GSS_S_COMPLETE);
    // The original goes first, so the copy can be displayed only if it holds the name by itself.
    gss_release_name(&minor, &service);
    EXPECT_EQ(display(copy), "host@gss.example.org");

    gss_release_buffer(&minor, &exported);
    for (gss_name_t *n : {&name, &mn, &back, &copy}) gss_release_name(&minor, n);
}

TEST(Names, UnknownOrReleasedNamesAreRefused) {
    OM_uint32 minor;
    // Release clears only the variable it is given; kept still has the old handle value, as a
    // careless caller would.
    gss_name_t name = import(kClientSubject, GSS_C_NO_OID), kept = name;
    ASSERT_EQ(gss_release_name(&minor, &name), GSS_S_COMPLETE);
    int equal;
    gss_buffer_desc out{0, nullptr};
    EXPECT_EQ(gss_display_name(&minor, kept, &out, nullptr), GSS_S_BAD_NAME);
    EXPECT_EQ(gss_compare_name(&minor, kept, kept, &equal), GSS_S_BAD_NAME);
    EXPECT_EQ(gss_release_name(&minor, &kept), GSS_S_BAD_NAME);
    // No name lives at this address, so the call has to recognise a handle by its value before it
    // reads through it.
    gss_name_t made_up = reinterpret_cast<gss_name_t>(0x1234);
    EXPECT_EQ(gss_display_name(&minor, made_up, &out, nullptr), GSS_S_BAD_NAME);
    gss_name_t none = GSS_C_NO_NAME;
    // Releasing the empty handle is no error, unlike the second release through kept above.
    EXPECT_EQ(gss_release_name(&minor, &none), GSS_S_COMPLETE);
    EXPECT_EQ(gss_import_name(nullptr, &out, GSS_C_NO_OID, &none), GSS_S_CALL_INACCESSIBLE_WRITE);
}

TEST(OidSets, TheMechanismAndItsNameTypes) {
    OM_uint32 minor;
    gss_OID_set mechs = GSS_C_NO_OID_SET, types = GSS_C_NO_OID_SET, made = GSS_C_NO_OID_SET;
    ASSERT_EQ(gss_indicate_mechs(&minor, &mechs), GSS_S_COMPLETE);
    // ASSERT, because the next check indexes the set and must not run on an empty one.
    ASSERT_EQ(mechs->count, 1u);
    EXPECT_EQ(oid_bytes(&mechs->elements[0]), kMech);
    ASSERT_EQ(gss_inquire_names_for_mech(&minor, gss_mech_varn, &types), GSS_S_COMPLETE);
    ASSERT_EQ(types->count, 3u);
    EXPECT_EQ(oid_bytes(&types->elements[0]), kSubjectType);

    ASSERT_EQ(gss_create_empty_oid_set(&minor, &made), GSS_S_COMPLETE);
    EXPECT_EQ(gss_add_oid_set_member(&minor, gss_mech_varn, &made), GSS_S_COMPLETE);
    // Adding a member again succeeds but changes nothing: three calls leave a count of 2.
    EXPECT_EQ(gss_add_oid_set_member(&minor, gss_mech_varn, &made), GSS_S_COMPLETE);
    EXPECT_EQ(gss_add_oid_set_member(&minor, &kHostbasedService, &made), GSS_S_COMPLETE);
    EXPECT_EQ(made->count, 2u);
    int present = 0;
    EXPECT_EQ(gss_test_oid_set_member(&minor, &kHostbasedService, made, &present), GSS_S_COMPLETE);
    EXPECT_EQ(present, 1);
    // present is still 1 from the query before, so the 0 shows that this call wrote its answer.
    EXPECT_EQ(gss_test_oid_set_member(&minor, &kExportName, made, &present), GSS_S_COMPLETE);
    EXPECT_EQ(present, 0);

    gss_OID_set none = GSS_C_NO_OID_SET;
    gss_OID_desc other{3, const_cast<char *>("\x2a\x03\x04")};
    EXPECT_EQ(gss_inquire_names_for_mech(&minor, &other, &none), GSS_S_BAD_MECH);
    EXPECT_EQ(none, GSS_C_NO_OID_SET);
    for (gss_OID_set *s : {&mechs, &types, &made}) {
        EXPECT_EQ(gss_release_oid_set(&minor, s), GSS_S_COMPLETE);
        EXPECT_EQ(*s, GSS_C_NO_OID_SET);
    }
}

}  // namespace
}  // namespace varn::gss::test

// gss_display_status: the standard's texts for major statuses, the mechanism's for minor ones,
// and the records of a failure on the thread where it happened.
#include <gtest/gtest.h>

#include <thread>

#include "mech_support.h"

namespace varn::gss::test {
namespace {

// Checks the texts that status codes are turned into. A major status is split into its parts with
// one text for each, while a minor status gives the mechanism's text, followed by the records of
// the failure if this thread had it. Whole lists are read with status_texts; refusals call
// gss_display_status directly, since they need its return value and message context.
struct MajorCase {
    const char *label;
    OM_uint32 status;
    std::vector<std::string> texts;
};

// The combined row fixes the order: calling error, routine error, then the supplementary bits from
// the lowest up, so the duplicate comes before the gap.
TEST(DisplayStatus, MajorStatusesOneTextPerPart) {
    const MajorCase cases[] = {
        {"complete", GSS_S_COMPLETE, {"The routine completed successfully"}},
        {"defective credential", GSS_S_DEFECTIVE_CREDENTIAL, {"A credential was invalid"}},
        {"expired credentials",
         GSS_S_CREDENTIALS_EXPIRED,
         {"The referenced credentials have expired"}},
        {"continue",
         GSS_S_CONTINUE_NEEDED,
         {"The routine must be called again to complete its function"}},
        {"calling error, routine error and two supplementary bits",
         GSS_S_CALL_INACCESSIBLE_READ | GSS_S_BAD_SIG | GSS_S_DUPLICATE_TOKEN | GSS_S_GAP_TOKEN,
         {"A required input parameter could not be read", "A token had an invalid signature",
          "The token was a duplicate of an earlier token",
          "An expected per-message token was not received"}},
    };
    for (const MajorCase &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(status_texts(c.status, GSS_C_GSS_CODE), c.texts);
    }
    OM_uint32 minor, context = 0;
    gss_buffer_desc text{0, nullptr};
    // 40 lands in the routine error field, where no such error is defined.
    EXPECT_EQ(gss_display_status(&minor, 40u << 16, GSS_C_GSS_CODE, GSS_C_NO_OID, &context, &text),
              GSS_S_BAD_STATUS);
    EXPECT_EQ(gss_display_status(&minor, 0, 7, GSS_C_NO_OID, &context, &text), GSS_S_BAD_STATUS);
    // GSS_S_FAILURE has a single text, so a context of 5 points past the end.
    context = 5;
    EXPECT_EQ(
        gss_display_status(&minor, GSS_S_FAILURE, GSS_C_GSS_CODE, GSS_C_NO_OID, &context, &text),
        GSS_S_BAD_STATUS);
    gss_OID_desc other{3, const_cast<char *>("\x2a\x03\x04")};
    // Back to the start, so that the refusal below is due to the foreign OID and not to the
    // context.
    context = 0;
    EXPECT_EQ(gss_display_status(&minor, VARN_GSS_MINOR_BAD_MIC, GSS_C_MECH_CODE, &other, &context,
                                 &text),
              GSS_S_BAD_MECH);
    EXPECT_EQ(status_texts(VARN_GSS_MINOR_BAD_MIC, GSS_C_MECH_CODE),
              std::vector<std::string>{"The token's integrity check failed (changed, forged, or "
                                       "of another context)"});
    // An unknown minor status is no error here; it gets a text with its value as eight hex digits.
    EXPECT_EQ(status_texts(0x1234, GSS_C_MECH_CODE),
              std::vector<std::string>{"Unknown minor status 0x00001234"});
}

TEST(DisplayStatus, AFailuresRecordsFollowItsMinorStatusOnItsThread) {
    // Declared before env, which uses its path, and therefore destroyed after it.
    TrustedFolder trusted;
    MechEnv env(trusted.path());
    std::string missing = mech_pki().files.file("no-such-proxy");
    OM_uint32 major = 0, minor = 0;
    acquire(missing, GSS_C_INITIATE, &major, &minor);
    ASSERT_EQ(major, GSS_S_NO_CRED);
    std::vector<std::string> texts = status_texts(minor, GSS_C_MECH_CODE);
    // The minor status's own text and at least two record lines; it also guards the indexing
    // below.
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], "No usable proxy credential was found");
    // The kit's records as its tools print them, each detail on its own line.
    EXPECT_EQ(texts[1], "open: No such file or directory");
    EXPECT_NE(joined(texts).find("        File=" + missing), std::string::npos) << joined(texts);
    // Another thread has failures of its own, not this one's.
    std::vector<std::string> elsewhere;
    // Joined at once, so elsewhere is fully written before it is compared.
    std::thread([&] { elsewhere = status_texts(minor, GSS_C_MECH_CODE); }).join();
    EXPECT_EQ(elsewhere, std::vector<std::string>{texts[0]});
    // A later success leaves the failure's records to be read.
    OM_uint32 m;
    // These calls write to m, so minor still holds the failure's code for the last lookup.
    gss_OID_set set = GSS_C_NO_OID_SET;
    gss_indicate_mechs(&m, &set);
    gss_release_oid_set(&m, &set);
    EXPECT_EQ(status_texts(minor, GSS_C_MECH_CODE), texts);
}

}  // namespace
}  // namespace varn::gss::test

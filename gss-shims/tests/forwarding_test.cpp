// Forwarding through both shims, against the fake mechanism libraries: arguments and results pass
// unchanged, each entry point is looked up once, and the failure paths show their boxes.
#include <iterator>

#include "fresh_process/fresh_process.h"
#include "shim_support.h"

namespace varn::gss::test {
namespace {

using testing::fake_gss_path;
using testing::FakeGssCall;
using testing::FreshProcess;
using testing::LoadedFake;

// One row per exported function. ForwardingTest walks the rows, calls the shim's symbol through
// the typed caller and compares what was passed with what the fake library recorded.
struct EntryCase {
    const char *name;
    int args;  // as the standard's C binding has it
    Outcome (*call)(void *symbol, unsigned e, OM_uint32 *minor);
};
// The caller's signature comes from the declaration in the GSS-API header, while n is written by
// hand; the test compares n with the argument count the fake records.
#define ENTRY(name, n) \
    { #name, n, &SampledCaller < decltype(&::name)> ::call }

const EntryCase kEntries[] = {
    ENTRY(gss_acquire_cred, 8),
    ENTRY(gss_release_cred, 2),
    ENTRY(gss_init_sec_context, 13),
    ENTRY(gss_accept_sec_context, 11),
    ENTRY(gss_process_context_token, 3),
    ENTRY(gss_delete_sec_context, 3),
    ENTRY(gss_context_time, 3),
    ENTRY(gss_get_mic, 5),
    ENTRY(gss_verify_mic, 5),
    ENTRY(gss_wrap, 7),
    ENTRY(gss_unwrap, 6),
    ENTRY(gss_display_status, 6),
    ENTRY(gss_indicate_mechs, 2),
    ENTRY(gss_compare_name, 4),
    ENTRY(gss_display_name, 4),
    ENTRY(gss_import_name, 4),
    ENTRY(gss_export_name, 3),
    ENTRY(gss_release_name, 2),
    ENTRY(gss_release_buffer, 2),
    ENTRY(gss_release_oid_set, 2),
    ENTRY(gss_inquire_cred, 6),
    ENTRY(gss_inquire_context, 9),
    ENTRY(gss_wrap_size_limit, 6),
    ENTRY(gss_add_cred, 11),
    ENTRY(gss_inquire_cred_by_mech, 7),
    ENTRY(gss_export_sec_context, 3),
    ENTRY(gss_import_sec_context, 3),
    ENTRY(gss_create_empty_oid_set, 2),
    ENTRY(gss_add_oid_set_member, 3),
    ENTRY(gss_test_oid_set_member, 4),
    ENTRY(gss_inquire_names_for_mech, 3),
    ENTRY(gss_inquire_mechs_for_name, 3),
    ENTRY(gss_canonicalize_name, 4),
    ENTRY(gss_duplicate_name, 3),
    ENTRY(gss_sign, 5),
    ENTRY(gss_verify, 5),
    ENTRY(gss_seal, 7),
    ENTRY(gss_unseal, 6),
};
constexpr unsigned kEntryCount = static_cast<unsigned>(std::size(kEntries));
// A forwarding entry point added to or dropped from the shim needs the same change in this table
// and in this number, since the call and lookup totals below are computed from the table.
static_assert(kEntryCount == 38);

// A shim with the libraries in its folder, how the user answers, and where the calls go.
struct Route {
    // Becomes the last part of the test's name through route_name, so it must be unique within its
    // suite and hold only letters, digits and underscores.
    const char *label;
    ShimInfo shim;
    std::vector<std::pair<const char *, const char *>> libraries;  // file name, variant
    int answer;                                                    // to the question, when it comes
    const char *reached;                                           // the fake that the calls reach
    const char *bypassed;       // a fake that is loaded but never used, or null
    std::vector<Box> choosing;  // the boxes of the library choice

    // Pairs each file name with the path of the fake built for that variant, which is the form
    // FreshProcess takes its libraries in.
    FreshProcess::Libraries folder() const {
        FreshProcess::Libraries out;
        for (const auto &[file, variant] : libraries)
            out.emplace_back(file, fake_gss_path(variant, file));
        return out;
    }
};
std::ostream &operator<<(std::ostream &os, const Route &r) {
    return os << r.label;
}
std::string route_name(const ::testing::TestParamInfo<Route> &info) {
    return info.param.label;
}

// Keeps the order of the calls and any repeats, so comparing the result with a list also proves
// that nothing else was called.
std::vector<std::string> entries_called(const LoadedFake &fake) {
    std::vector<std::string> names;
    for (const FakeGssCall &c : fake.calls()) names.push_back(c.entry);
    return names;
}

// Checks that a library which was loaded but not chosen had no function looked up in it and
// received no call. A null file means the route has no second library, and there is nothing to
// check.
void expect_unused(const char *file) {
    if (file == nullptr) return;
    SCOPED_TRACE(file);
    auto other = LoadedFake::find(file);
    ASSERT_TRUE(other) << "the library not chosen stays loaded";
    EXPECT_EQ(other->total_lookups(), 0u);
    EXPECT_TRUE(other->calls().empty());
}

class ForwardingTest : public ::testing::TestWithParam<Route> {};

// Calls each of the 38 entry points twice in turn. The first call goes through resolution and the
// second through the cached target, and both must look the same to the caller.
TEST_P(ForwardingTest, EveryEntryPointPassesArgumentsAndResultThroughAndIsLookedUpOnce) {
    const Route &r = GetParam();
    FreshProcess p(r.folder());
    // The shim keeps its library and its resolved targets until the process ends, so a case can
    // only start unresolved in a process of its own; the rest of the body runs in the child alone.
    if (!p.in_child()) return;
    ui::ScopedScriptedUi ui;
    ui->push_answer(r.answer);
    Shim shim(r.shim);
    ASSERT_TRUE(shim.ok()) << dlerror();

    for (unsigned e = 0; e < kEntryCount; ++e) {
        const EntryCase &c = kEntries[e];
        SCOPED_TRACE(c.name);
        void *symbol = shim.symbol(c.name);
        ASSERT_NE(symbol, nullptr);
        for (const char *round : {"first call", "second call"}) {
            SCOPED_TRACE(round);
            // Set again for each round, so a second call that wrote no minor status could not pass
            // on the value left by the first.
            OM_uint32 minor = 0x11111111;
            Outcome out = c.call(symbol, e, &minor);
            // Looked up after the call, because the shim loads its library only when the first
            // entry point is called.
            auto fake = LoadedFake::find(r.reached);
            ASSERT_TRUE(fake);
            std::vector<FakeGssCall> calls = fake->calls();
            ASSERT_FALSE(calls.empty());
            const FakeGssCall &got = calls.back();
            EXPECT_STREQ(got.entry, c.name);
            ASSERT_EQ(got.argc, c.args);
            EXPECT_EQ(std::vector<std::uint64_t>(got.args, got.args + got.argc), out.passed);
            EXPECT_EQ(out.result, got.result);
            EXPECT_EQ(minor, got.minor);
            // Still 1 after the second round: the cached target is used and the name is not looked
            // up again.
            EXPECT_EQ(fake->lookups(c.name), 1u);
        }
    }
    auto fake = LoadedFake::find(r.reached);
    ASSERT_TRUE(fake);
    // Two rounds over 38 entry points make 76 calls but only 38 lookups.
    EXPECT_EQ(fake->calls().size(), 2u * kEntryCount);
    EXPECT_EQ(fake->total_lookups(), kEntryCount);
    expect_unused(r.bypassed);
    // Compared once after all the calls, so in the choosing shim the question must have come a
    // single time for all 38 resolutions.
    EXPECT_EQ(boxes(*ui), r.choosing);
}

// Answering IDNO makes load_chosen return the Kerberos handle, although gssapi32varn.dll was
// loaded first and stays loaded.
INSTANTIATE_TEST_SUITE_P(Shims, ForwardingTest,
                         ::testing::Values(Route{"VARNGSS32",
                                                 kVarngss32,
                                                 {{"gssapi32.dll", "full"}},
                                                 ui::IDOK,
                                                 "gssapi32.dll",
                                                 nullptr,
                                                 {}},
                                           Route{"mechpick32_KerberosChosen",
                                                 kMechpick32,
                                                 {{"gssapi32varn.dll", "full"},
                                                  {"gssapi32k5.dll", "full"}},
                                                 ui::IDNO,
                                                 "gssapi32k5.dll",
                                                 "gssapi32varn.dll",
                                                 {question_box()}}),
                         route_name);

class MissingEntryTest : public ::testing::TestWithParam<Route> {};

// Covers a library that loads but does not export gss_wrap. The first call shows the resolution
// error and then the box of missing_entry, which stays cached as the target for the later calls.
TEST_P(MissingEntryTest, FailsWithTheBoxesAndLeavesOutputsAlone) {
    const Route &r = GetParam();
    FreshProcess p(r.folder());
    if (!p.in_child()) return;
    ui::ScopedScriptedUi ui;
    ui->push_answer(r.answer);
    for (int i = 0; i < 3; ++i) ui->push_answer(ui::IDCANCEL);  // the answers change nothing
    Shim shim(r.shim);
    ASSERT_TRUE(shim.ok()) << dlerror();
    auto wrap = SHIM_ENTRY(shim, gss_wrap);
    auto unwrap = SHIM_ENTRY(shim, gss_unwrap);
    // The expectations below are written for gss_wrap, so the test stops here if the lacking fake
    // leaves out some other function.
    ASSERT_STREQ(testing::kLackingEntry, "gss_wrap");

    char message[] = "message";
    gss_buffer_desc input{sizeof message - 1, message};
    char old_output[] = "old";
    gss_buffer_desc output{3, old_output};
    // This value, conf_state and the old output buffer are markers: missing_entry writes through
    // none of its arguments, so they must survive all three calls.
    OM_uint32 minor = 0x13572468;
    int conf_state = 99;
    auto context = reinterpret_cast<gss_ctx_id_t>(std::uintptr_t{0x7e570});

    std::vector<Box> expected = r.choosing;
    // 127 is the error code expected when the library is held but the function is not in it;
    // NoLibraryTest expects 126, where no library could be loaded.
    expected.push_back(resolve_error_box("gss_wrap", 127));
    expected.push_back(missing_entry_box());
    for (const char *round : {"first call", "second call", "third call"}) {
        SCOPED_TRACE(round);
        EXPECT_EQ(wrap(&minor, context, 1, GSS_C_QOP_DEFAULT, &input, &conf_state, &output),
                  kFailure);
        EXPECT_EQ(minor, 0x13572468u);
        EXPECT_EQ(conf_state, 99);
        EXPECT_EQ(output.length, 3u);
        EXPECT_EQ(output.value, old_output);
        EXPECT_STREQ(old_output, "old");
        EXPECT_EQ(boxes(*ui), expected);
        // Added after the checks, so it counts for the next round: two boxes beyond the choice
        // after the first call, three after the second, four after the third.
        expected.push_back(missing_entry_box());  // later calls show only this one
    }

    // Other entry points do not suffer.
    std::size_t shown = ui->boxes().size();
    OM_uint32 result = unwrap(&minor, context, &input, &output, &conf_state, nullptr);
    auto fake = LoadedFake::find(r.reached);
    ASSERT_TRUE(fake);
    // The list holds gss_unwrap alone, which also shows that none of the three gss_wrap calls
    // reached the library.
    EXPECT_EQ(entries_called(*fake), std::vector<std::string>{"gss_unwrap"});
    EXPECT_EQ(result, fake->calls().back().result);
    EXPECT_EQ(ui->boxes().size(), shown);
    expect_unused(r.bypassed);  // the other candidate is not tried for the missing entry point
}

// In the second route the library not chosen is a full one that does have gss_wrap, so falling
// back to it would make the call succeed and be noticed.
INSTANTIATE_TEST_SUITE_P(Shims, MissingEntryTest,
                         ::testing::Values(Route{"VARNGSS32",
                                                 kVarngss32,
                                                 {{"gssapi32.dll", "lacking"}},
                                                 ui::IDOK,
                                                 "gssapi32.dll",
                                                 nullptr,
                                                 {}},
                                           Route{"mechpick32_OwnChosen",
                                                 kMechpick32,
                                                 {{"gssapi32varn.dll", "lacking"},
                                                  {"gssapi32k5.dll", "full"}},
                                                 ui::IDYES,
                                                 "gssapi32varn.dll",
                                                 "gssapi32k5.dll",
                                                 {question_box()}}),
                         route_name);

// Without a library every first call shows the three boxes and fails; the library is sought
// again at the next unresolved entry point, while entry points that failed stay failed.
class NoLibraryTest : public ::testing::TestWithParam<ShimInfo> {};

// Follows one process from having no library to having one. It uses three entry points: two that
// fail while the folder is empty, and a third first called once the libraries are there.
TEST_P(NoLibraryTest, ThreeBoxesAndTheNextEntryPointTriesAgain) {
    const ShimInfo &info = GetParam();
    FreshProcess p({});
    if (!p.in_child()) return;
    const bool choosing = std::string(info.name) == "mechpick32";
    ui::ScopedScriptedUi ui;
    Shim shim(info);
    ASSERT_TRUE(shim.ok()) << dlerror();
    auto import_name = SHIM_ENTRY(shim, gss_import_name);
    auto display_name = SHIM_ENTRY(shim, gss_display_name);
    auto release_name = SHIM_ENTRY(shim, gss_release_name);

    char text[] = "host@localhost";
    gss_buffer_desc input{sizeof text - 1, text};
    gss_buffer_desc output{0, nullptr};
    gss_OID type = GSS_C_NO_OID;
    auto untouched_name = reinterpret_cast<gss_name_t>(std::uintptr_t{0x5ca1ab1e0});
    gss_name_t name = untouched_name;
    OM_uint32 minor = 0x2468;

    std::vector<Box> expected;
    EXPECT_EQ(import_name(&minor, &input, GSS_C_NO_OID, &name), kFailure);
    // The boxes come from three places in this order: the library choice finds nothing to load,
    // look_up reports the name, and missing_entry runs as the call itself.
    expected.insert(
        expected.end(),
        {load_failure_box(info), resolve_error_box("gss_import_name", 126), missing_entry_box()});
    EXPECT_EQ(boxes(*ui), expected);

    // This entry point has its own target, still null, and no library handle was kept, so the
    // whole search runs again.
    EXPECT_EQ(display_name(&minor, name, &output, &type), kFailure);
    expected.insert(
        expected.end(),
        {load_failure_box(info), resolve_error_box("gss_display_name", 126), missing_entry_box()});
    EXPECT_EQ(boxes(*ui), expected);

    EXPECT_EQ(import_name(&minor, &input, GSS_C_NO_OID, &name), kFailure);
    expected.push_back(missing_entry_box());  // no second attempt to load for a failed entry
    EXPECT_EQ(boxes(*ui), expected);
    EXPECT_EQ(name, untouched_name);
    EXPECT_EQ(minor, 0x2468u);
    EXPECT_EQ(output.value, nullptr);
    EXPECT_EQ(type, GSS_C_NO_OID);
    // Nothing has been loaded up to here, so the load list checked further down comes from the
    // release_name call alone.
    EXPECT_TRUE(testing::fake_gss_loads().empty());

    // Now the libraries are there: the next unresolved entry point loads them (and asks).
    const char *reached = choosing ? "gssapi32k5.dll" : "gssapi32.dll";
    if (choosing) {
        ASSERT_TRUE(p.add("gssapi32varn.dll", fake_gss_path("full", "gssapi32varn.dll")));
        ASSERT_TRUE(p.add("gssapi32k5.dll", fake_gss_path("full", "gssapi32k5.dll")));
        // The answer is queued only now because the question is asked only when both candidates
        // load.
        ui->push_answer(ui::IDNO);
        expected.push_back(question_box());
    } else {
        ASSERT_TRUE(p.add("gssapi32.dll", fake_gss_path("full", "gssapi32.dll")));
    }
    // First call of this entry point, so its target is still unresolved and the search runs once
    // more. The fixed shim shows no further box; the choosing one adds only the question.
    OM_uint32 released = release_name(&minor, &name);
    EXPECT_EQ(boxes(*ui), expected);
    auto fake = LoadedFake::find(reached);
    ASSERT_TRUE(fake);
    ASSERT_EQ(entries_called(*fake), std::vector<std::string>{"gss_release_name"});
    EXPECT_EQ(released, fake->calls().back().result);
    // Both candidates are loaded in this fixed order whatever the answer, so the list has two
    // names even though only gssapi32k5 is used.
    const std::vector<std::string> loads =
        choosing ? std::vector<std::string>{"gssapi32varn", "gssapi32k5"}
                 : std::vector<std::string>{"gssapi32"};
    EXPECT_EQ(testing::fake_gss_loads(), loads);

    // The entry points that failed keep failing without looking again.
    EXPECT_EQ(import_name(&minor, &input, GSS_C_NO_OID, &name), kFailure);
    EXPECT_EQ(display_name(&minor, name, &output, &type), kFailure);
    expected.insert(expected.end(), {missing_entry_box(), missing_entry_box()});
    EXPECT_EQ(boxes(*ui), expected);
    // Zero rather than one: without a library look_up never gets as far as asking for the name,
    // and afterwards the cached missing_entry keeps it from being asked again.
    EXPECT_EQ(fake->lookups("gss_import_name"), 0u);
    EXPECT_EQ(fake->lookups("gss_display_name"), 0u);
    EXPECT_EQ(fake->calls().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Shims, NoLibraryTest, ::testing::Values(kVarngss32, kMechpick32),
                         [](const ::testing::TestParamInfo<ShimInfo> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace
}  // namespace varn::gss::test

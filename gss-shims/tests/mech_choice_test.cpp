// How each shim obtains its mechanism library: mechpick32's question and its answers, the silent
// choice of a lone candidate, and the file names each shim looks for.
#include <functional>
#include <memory>
#include <utility>

#include "fresh_process/fresh_process.h"
#include "shim_support.h"

namespace varn::gss::test {
namespace {

using testing::fake_gss_loads;
using testing::fake_gss_path;
using testing::FakeGssCall;
using testing::FreshProcess;
using testing::LoadedFake;

// The tests read a fake library's record as ordered: the first element is the first call that
// reached it. Only the entry names are kept, so a whole sequence can be compared with one list.
std::vector<std::string> entries_called(const LoadedFake &fake) {
    std::vector<std::string> names;
    for (const FakeGssCall &c : fake.calls()) names.push_back(c.entry);
    return names;
}

// Two entry points called one after the other: both must reach `reached`.
void expect_two_calls_reach(const Shim &shim, const char *reached) {
    auto indicate_mechs = SHIM_ENTRY(shim, gss_indicate_mechs);
    auto release_oid_set = SHIM_ENTRY(shim, gss_release_oid_set);
    OM_uint32 minor = 0;
    gss_OID_set set = GSS_C_NO_OID_SET;
    OM_uint32 first = indicate_mechs(&minor, &set);
    OM_uint32 second = release_oid_set(&minor, &set);
    // Looked up after the calls because the library is chosen inside the first entry point called,
    // not when the shim is opened.
    auto fake = LoadedFake::find(reached);
    // A failing ASSERT returns from this helper only; the calling test still goes on to its own
    // checks.
    ASSERT_TRUE(fake) << reached;
    // The lists must match exactly, so a call that was dropped, doubled or out of order fails too.
    EXPECT_EQ(entries_called(*fake),
              (std::vector<std::string>{"gss_indicate_mechs", "gss_release_oid_set"}));
    std::vector<FakeGssCall> calls = fake->calls();
    // Guards the two lines below, which index calls[0] and calls[1].
    ASSERT_EQ(calls.size(), 2u);
    // What the caller got is compared with what the fake recorded as its result: the shim has to
    // hand the status back unchanged.
    EXPECT_EQ(first, calls[0].result);
    EXPECT_EQ(second, calls[1].result);
}

// Both chosen and other are file names under which a fake is found. The first must receive the
// calls, the second must be loaded and left unused.
struct AnswerCase {
    const char *label;
    int answer;
    const char *chosen;
    const char *other;
};
// GoogleTest prints a parameter through this operator; without it a failure would show the struct
// as raw bytes.
std::ostream &operator<<(std::ostream &os, const AnswerCase &c) {
    return os << c.label;
}

class QuestionTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(QuestionTest, AskedOnceAndTheAnswerChooses) {
    const AnswerCase &c = GetParam();
    // Each pair gives the file name a shim looks for and the library that is found under it. With
    // both present, mechpick32 has a choice to offer.
    FreshProcess p({{"gssapi32varn.dll", fake_gss_path("full", "gssapi32varn.dll")},
                    {"gssapi32k5.dll", fake_gss_path("full", "gssapi32k5.dll")}});
    // Only the child goes past this line, so the scripted UI and the shim have to be made below
    // it.
    if (!p.in_child()) return;
    ui::ScopedScriptedUi ui;
    ui->push_answer(c.answer);
    Shim shim(kMechpick32);
    ASSERT_TRUE(shim.ok()) << dlerror();

    expect_two_calls_reach(shim, c.chosen);
    EXPECT_EQ(boxes(*ui), std::vector<Box>{question_box()});  // the second call did not ask
    EXPECT_EQ(ui->boxes().at(0).answer, c.answer);
    // Both are loaded whatever the answer, the own library first.
    EXPECT_EQ(fake_gss_loads(), (std::vector<std::string>{"gssapi32varn", "gssapi32k5"}));
    auto other = LoadedFake::find(c.other);
    ASSERT_TRUE(other) << "the library not chosen stays loaded";
    // Stricter than having no calls: not even one symbol was looked up in the library that lost.
    EXPECT_EQ(other->total_lookups(), 0u);
    EXPECT_TRUE(other->calls().empty());
}

// The label becomes part of the test's name, so it has to be unique in the suite and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    mechpick32, QuestionTest,
    ::testing::Values(AnswerCase{"Yes", ui::IDYES, "gssapi32varn.dll", "gssapi32k5.dll"},
                      AnswerCase{"No", ui::IDNO, "gssapi32k5.dll", "gssapi32varn.dll"},
                      // any answer but Yes means Kerberos V5
                      AnswerCase{"Cancel", ui::IDCANCEL, "gssapi32k5.dll", "gssapi32varn.dll"}),
    [](const ::testing::TestParamInfo<AnswerCase> &i) { return std::string(i.param.label); });

struct LoneCase {
    const char *label;
    // The only library that can be found, by file name; identity is the name the same fake reports
    // when loaded, without the ".dll".
    const char *present;
    const char *identity;
};
std::ostream &operator<<(std::ostream &os, const LoneCase &c) {
    return os << c.label;
}

class LoneCandidateTest : public ::testing::TestWithParam<LoneCase> {};

TEST_P(LoneCandidateTest, ChosenWithoutAsking) {
    const LoneCase &c = GetParam();
    FreshProcess p({{c.present, fake_gss_path("full", c.present)}});
    if (!p.in_child()) return;
    ui::ScopedScriptedUi ui;
    ui->push_answer(ui::IDNO);  // would pick the other one, were there a question
    Shim shim(kMechpick32);
    ASSERT_TRUE(shim.ok()) << dlerror();

    expect_two_calls_reach(shim, c.present);
    // No box of any kind: the missing candidate is not reported as a load failure either, and the
    // queued IDNO stays unused.
    EXPECT_EQ(boxes(*ui), std::vector<Box>{});
    EXPECT_EQ(fake_gss_loads(), std::vector<std::string>{c.identity});
}

INSTANTIATE_TEST_SUITE_P(
    mechpick32, LoneCandidateTest,
    ::testing::Values(LoneCase{"OwnOnly", "gssapi32varn.dll", "gssapi32varn"},
                      LoneCase{"KerberosOnly", "gssapi32k5.dll", "gssapi32k5"}),
    [](const ::testing::TestParamInfo<LoneCase> &i) { return std::string(i.param.label); });

// Each shim looks for its own file names only.
struct NamesCase {
    const char *label;
    ShimInfo shim;
    // File names that can be found but belong to the other shim, so none of them may be loaded.
    std::vector<const char *> present;
};
std::ostream &operator<<(std::ostream &os, const NamesCase &c) {
    return os << c.label;
}

class OwnNamesTest : public ::testing::TestWithParam<NamesCase> {};

TEST_P(OwnNamesTest, OtherShimsLibrariesAreNotLoaded) {
    const NamesCase &c = GetParam();
    FreshProcess::Libraries libs;
    for (const char *file : c.present) libs.emplace_back(file, fake_gss_path("full", file));
    FreshProcess p(libs);
    if (!p.in_child()) return;
    ui::ScopedScriptedUi ui;
    Shim shim(c.shim);
    ASSERT_TRUE(shim.ok()) << dlerror();
    // Neither zero nor a likely result, so the check for 7 below shows that a failing call leaves
    // the caller's minor status alone.
    OM_uint32 minor = 7;
    gss_OID_set set = GSS_C_NO_OID_SET;
    EXPECT_EQ(SHIM_ENTRY(shim, gss_indicate_mechs)(&minor, &set), kFailure);
    // One failing call raises three boxes in this order: the library, the entry point that could
    // not be resolved, the missing entry.
    EXPECT_EQ(boxes(*ui), (std::vector<Box>{load_failure_box(c.shim),
                                            resolve_error_box("gss_indicate_mechs", 126),
                                            missing_entry_box()}));
    EXPECT_TRUE(fake_gss_loads().empty());
    EXPECT_EQ(minor, 7u);
    EXPECT_EQ(set, GSS_C_NO_OID_SET);
}

INSTANTIATE_TEST_SUITE_P(
    Shims, OwnNamesTest,
    ::testing::Values(NamesCase{"VARNGSS32", kVarngss32, {"gssapi32varn.dll", "gssapi32k5.dll"}},
                      NamesCase{"mechpick32", kMechpick32, {"gssapi32.dll"}}),
    [](const ::testing::TestParamInfo<NamesCase> &i) { return std::string(i.param.label); });

// A backend whose first box runs a handler while it is open, as a GUI's event loop may.
class ReentrantUi : public ui::ScriptedBackend {
  public:
    std::function<void()> while_first_box_is_open;
    int message_box(ui::WindowHandle owner, const std::string &text, const std::string &caption,
                    unsigned type) override {
        // The handler is taken out before it runs. It opens a box itself, and would otherwise
        // start itself again without end.
        if (auto handler = std::exchange(while_first_box_is_open, nullptr)) handler();
        return ScriptedBackend::message_box(owner, text, caption, type);
    }
};

TEST(ReentrantChoice, CallFromInsideTheQuestionNeitherHangsNorSplitsTheChoice) {
    FreshProcess p({{"gssapi32varn.dll", fake_gss_path("full", "gssapi32varn.dll")},
                    {"gssapi32k5.dll", fake_gss_path("full", "gssapi32k5.dll")}});
    if (!p.in_child()) return;
    auto owned = std::make_unique<ReentrantUi>();
    // Taken before ownership moves to set_backend; the answers and the recorded boxes are reached
    // through it while this backend is installed.
    ReentrantUi &ui = *owned;
    std::unique_ptr<ui::Backend> previous = ui::set_backend(std::move(owned));
    Shim shim(kMechpick32);
    ASSERT_TRUE(shim.ok()) << dlerror();
    OM_uint32 minor = 0;
    OM_uint32 inner = 0;
    ui.while_first_box_is_open = [&] {
        gss_buffer_desc b{0, nullptr};
        // A different entry point from the outer call, so the fake's record shows which of the two
        // arrived first.
        inner = SHIM_ENTRY(shim, gss_release_buffer)(&minor, &b);
    };
    ui.push_answer(ui::IDYES);  // the inner question, which is answered first
    ui.push_answer(ui::IDNO);   // the outer one, which comes too late to count
    gss_OID_set set = GSS_C_NO_OID_SET;
    // The outer call opens its box, whose handler calls gss_release_buffer. No choice exists yet,
    // so that call asks too, takes IDYES and settles on the own library. The outer box then gets
    // IDNO, but the call follows the choice already made.
    OM_uint32 outer = SHIM_ENTRY(shim, gss_indicate_mechs)(&minor, &set);

    EXPECT_EQ(boxes(ui), (std::vector<Box>{question_box(), question_box()}));
    auto own = LoadedFake::find("gssapi32varn.dll");
    ASSERT_TRUE(own);
    EXPECT_EQ(entries_called(*own),
              (std::vector<std::string>{"gss_release_buffer", "gss_indicate_mechs"}));
    EXPECT_EQ(inner, own->calls().at(0).result);
    EXPECT_EQ(outer, own->calls().at(1).result);
    auto kerberos = LoadedFake::find("gssapi32k5.dll");
    ASSERT_TRUE(kerberos);
    // Had the late IDNO counted, the outer call would have looked up its entry here.
    EXPECT_EQ(kerberos->total_lookups(), 0u);
    ui::set_backend(std::move(previous));
}

}  // namespace
}  // namespace varn::gss::test

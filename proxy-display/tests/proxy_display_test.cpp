// The display module: subject lines, the 24-character times, the proxy file's state and the
// destroy overwrite.
#include "proxy_display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "pki/pki.h"
#include "platform/regular_file.h"

using namespace varn::display;
using namespace varn::testing;

namespace {

// Sets TZ for its lifetime.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char *tz) {
        if (const char *old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (saved_.empty())
            unsetenv("TZ");
        else
            setenv("TZ", saved_.c_str(), 1);
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone &) = delete;  // restores once
    ScopedTimeZone &operator=(const ScopedTimeZone &) = delete;

  private:
    std::string saved_;
};

TEST(SubjectLines, OneComponentPerLine) {
    static const struct {
        const char *label;
        const char *one_line;
        std::vector<std::string> lines;
        const char *text;
    } cases[] = {
        {"a proxy subject",
         "/C=US/O=Example/CN=Jane Doe/CN=proxy",
         {"/C=US", "/O=Example", "/CN=Jane Doe", "/CN=proxy"},
         "/C=US\r\n/O=Example\r\n/CN=Jane Doe\r\n/CN=proxy"},
        {"one component", "/CN=x", {"/CN=x"}, "/CN=x"},
        {"empty", "", {}, ""},
        {"a '/' inside a value starts a line too",
         "/O=Org/CN=host/name.example",
         {"/O=Org", "/CN=host", "/name.example"},
         "/O=Org\r\n/CN=host\r\n/name.example"},
        {"the first character is never a split",
         "C=XX/O=Org",
         {"C=XX", "/O=Org"},
         "C=XX\r\n/O=Org"},
        {"a lone slash", "/", {"/"}, "/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(subject_lines(c.one_line), c.lines);
        EXPECT_EQ(subject_text(c.one_line, "\r\n"), c.text);
    }
}

// A name of one entry whose value has the given string type and bytes, as they stand.
X509NamePtr one_entry(const char *field, int type, const std::string &bytes) {
    X509NamePtr n(X509_NAME_new());
    X509_NAME_add_entry_by_txt(n.get(), field, type,
                               reinterpret_cast<const unsigned char *>(bytes.data()),
                               static_cast<int>(bytes.size()), -1, 0);
    return n;
}

TEST(ReadableName, ValuesDecodedToTextControlsEscaped) {
    static const struct {
        const char *label;
        const char *field;
        int type;
        std::string bytes;
        const char *readable;
        const char *one_line;  // X509_NAME_oneline, which stays escaped
    } cases[] = {
        {"UTF8String", "CN", V_ASN1_UTF8STRING, "Zoë Ñandú 漢字", "/CN=Zoë Ñandú 漢字",
         "/CN=Zo\\xC3\\xAB \\xC3\\x91and\\xC3\\xBA \\xE6\\xBC\\xA2\\xE5\\xAD\\x97"},
        {"BMPString", "O", V_ASN1_BMPSTRING, std::string("\0V\0a\0r\0n\0 \0D\0\xE9\0m\0o", 18),
         "/O=Varn Démo", "/O=\\x00V\\x00a\\x00r\\x00n\\x00 \\x00D\\x00\\xE9\\x00m\\x00o"},
        {"Latin-1 T61String", "O", V_ASN1_T61STRING, "Se\xF1or", "/O=Señor", "/O=Se\\xF1or"},
        {"PrintableString", "C", V_ASN1_PRINTABLESTRING, "XX", "/C=XX", "/C=XX"},
        {"line break and escape", "CN", V_ASN1_UTF8STRING, "a\r\nb\x1B[2J\x7F",
         "/CN=a\\x0D\\x0Ab\\x1B[2J\\x7F", nullptr},
        {"C1 control", "CN", V_ASN1_UTF8STRING,
         "a\xC2\x9B"
         "b",
         "/CN=a\\xC2\\x9Bb", nullptr},
        {"not valid UTF-8", "CN", V_ASN1_UTF8STRING, "a\xC3(b", "/CN=a\\xC3(b", "/CN=a\\xC3(b"},
        {"a field without a short name", "1.2.3.4", V_ASN1_UTF8STRING, "x", "/1.2.3.4=x",
         "/1.2.3.4=x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        X509NamePtr n = one_entry(c.field, c.type, c.bytes);
        ASSERT_EQ(X509_NAME_entry_count(n.get()), 1);
        ERR_put_error(ERR_LIB_USER, 0, 1, __FILE__, __LINE__);  // the caller's own record
        EXPECT_EQ(readable_name(n.get()), c.readable);
        EXPECT_EQ(ERR_peek_last_error(), ERR_PACK(ERR_LIB_USER, 0, 1))
            << "left the queue as it was";
        ERR_clear_error();
        if (c.one_line) EXPECT_EQ(one_line(n.get()), c.one_line);
    }
    X509NamePtr empty(X509_NAME_new());
    EXPECT_EQ(readable_name(empty.get()), "");
    EXPECT_EQ(readable_name(nullptr), "");
}

TEST(FormatTime, TwentyFourCharacters) {
    ScopedTimeZone utc("UTC");
    static const struct {
        const char *label;
        std::time_t t;
        const char *text;
    } cases[] = {
        {"one-digit day", 1015232707, "Mon Mar  4 09:05:07 2002"},
        {"two-digit day", 1016150399, "Thu Mar 14 23:59:59 2002"},
        {"the epoch", 0, "Thu Jan  1 00:00:00 1970"},
        {"after 2038", 2556144000, "Sun Jan  1 00:00:00 2051"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(format_time(c.t), c.text);
        EXPECT_EQ(format_time(c.t).size(), 24u);
    }
}

TEST(FormatTime, LocalTime) {
    ScopedTimeZone est("EST5");
    EXPECT_EQ(format_time(1015232707), "Mon Mar  4 04:05:07 2002");
}

TEST(CertificateTime, BothAsn1Forms) {
    static const struct {
        const char *label;
        int type;
        const char *text;
        std::optional<std::time_t> seconds;
    } cases[] = {
        {"UTCTime without seconds", V_ASN1_UTCTIME, "0201011200Z", 1009886400},
        {"UTCTime with an offset", V_ASN1_UTCTIME, "0201011300+0100", 1009886400},
        {"UTCTime with seconds", V_ASN1_UTCTIME, "020304090507Z", 1015232707},
        {"GeneralizedTime of a long-lived proxy", V_ASN1_GENERALIZEDTIME, "20510101000000Z",
         2556144000},
        {"UTCTime too short to read", V_ASN1_UTCTIME, "0201011Z", std::nullopt},
        {"GeneralizedTime that is not one", V_ASN1_GENERALIZEDTIME, "2051x", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ASN1_TIME *t = ASN1_STRING_type_new(c.type);
        ASN1_STRING_set(t, c.text, -1);
        EXPECT_EQ(certificate_time(t), c.seconds);
        ASN1_TIME_free(t);
    }
}

TEST(TimeLeft, HoursMinutesSeconds) {
    EXPECT_EQ(time_left(1000 + 8 * 3600 - 5, 1000), "7h 59m 55s");
    EXPECT_EQ(time_left(1000 + 3600 * 30 + 65, 1000), "30h 01m 05s");
    EXPECT_EQ(time_left(1000, 1000), "0");
    EXPECT_EQ(time_left(999, 1000), "0");
}

TEST(LifetimeCut, SaysWhenAndToWhatTheSignersChainCutsTheLifetime) {
    ScopedTimeZone utc("UTC");
    const long day = 24 * 3600;
    Credential ca = make_ca("/C=XX/O=Example Org/CN=Cut CA");
    Credential mid = issue(
        ca,
        CertSpec{.subject = "/C=XX/O=Example Org/CN=Señor CA", .not_after = 10 * day, .ca = true});
    Credential user = make_user(mid, "/C=XX/O=Example Org/CN=Zoë", CertSpec{.not_after = 30 * day});
    std::time_t now = std::time(nullptr);
    std::time_t user_end = *certificate_time(X509_get0_notAfter(user.cert.get()));
    std::time_t mid_end = *certificate_time(X509_get0_notAfter(mid.cert.get()));
    X509StackPtr chain = stack_of({mid.cert.get(), ca.cert.get()});
    const struct {
        const char *label;
        long hours;
        bool with_chain;
        std::time_t end;  // 0: not cut
        const char *subject;
    } cases[] = {
        {"within the signer's life", 8, false, 0, nullptr},
        {"past the signer's end", 9999999, false, user_end, "/C=XX/O=Example Org/CN=Zoë"},
        {"an intermediate ends first", 9999999, true, mid_end, "/C=XX/O=Example Org/CN=Señor CA"},
        {"hours 0 without a chain is the signer's end", 0, false, 0, nullptr},
        {"hours 0 with a chain ending first", 0, true, mid_end, "/C=XX/O=Example Org/CN=Señor CA"},
        {"within the chain's life", 8, true, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        auto cut =
            lifetime_cut(user.cert.get(), c.with_chain ? chain.get() : nullptr, c.hours, now);
        ASSERT_EQ(cut.has_value(), c.end != 0);
        if (!cut) continue;
        EXPECT_EQ(cut->end, c.end);
        EXPECT_EQ(cut->subject, c.subject);
    }
    LifetimeCut cut{1000 + 719 * 3600 + 59 * 60 + 30, "/CN=Zoë"};
    EXPECT_EQ(lifetime_cut_text(cut, 1000),
              "The lifetime was cut to 719 h 59 min: the proxy ends on " + format_time(cut.end) +
                  ", when the certificate /CN=Zoë ends.");
    EXPECT_EQ(hours_minutes(7 * 3600 + 52 * 60 + 59), "7 h 52 min");
    EXPECT_EQ(hours_minutes(59), "0 h 0 min");
    EXPECT_EQ(hours_minutes(-5), "0 h 0 min");
}

std::string proxy_file(const Credential &proxy) {
    return pem_of(proxy.cert.get()) + pem_of(proxy.key.get()) + pem_of(test_pki().user.cert.get());
}

TEST(ReadProxy, EveryStateOfTheFile) {
    ScopedTimeZone utc("UTC");
    TempDir dir;
    Credential live = make_proxy(test_pki().user, ProxySpec{.seconds = 8 * 3600});
    Credential expired = make_proxy(test_pki().user, ProxySpec{.seconds = -60});
    write_file(dir.file("live"), proxy_file(live));
    write_file(dir.file("expired"), proxy_file(expired));
    write_file(dir.file("garbage"), "no certificate here\n");
    mkfifo(dir.file("fifo").c_str(), 0600);
    mkdir(dir.file("folder").c_str(), 0700);
    symlink(dir.file("loop").c_str(), dir.file("loop").c_str());
    std::time_t now = std::time(nullptr);
    std::time_t live_end = *certificate_time(X509_get0_notAfter(live.cert.get()));
    std::time_t live_start = *certificate_time(X509_get0_notBefore(live.cert.get()));
    std::time_t expired_start = *certificate_time(X509_get0_notBefore(expired.cert.get()));
    const std::string subject = "/C=XX\n/O=Example Org\n/CN=Jane Roe\n/CN=proxy";

    const struct {
        const char *label;
        std::string file;
        std::time_t now;
        ProxyView::State state;
        DisplayTexts texts;
        int error = 0;
    } cases[] = {
        {"no file", dir.file("missing"), now, ProxyView::State::NotFound, {"Not found", "", ""}},
        // None of these may block the caller; each says why it could not be read.
        {"a FIFO",
         dir.file("fifo"),
         now,
         ProxyView::State::Unreadable,
         {"Unable to read", "", ""},
         varn::platform::kNotRegular},
        {"an endless device",
         "/dev/zero",
         now,
         ProxyView::State::Unreadable,
         {"Unable to read", "", ""},
         varn::platform::kNotRegular},
        {"a folder",
         dir.file("folder"),
         now,
         ProxyView::State::Unreadable,
         {"Unable to read", "", ""},
         EISDIR},
        {"a link loop",
         dir.file("loop"),
         now,
         ProxyView::State::Unreadable,
         {"Unable to read", "", ""},
         ELOOP},
        {"no certificate in it",
         dir.file("garbage"),
         now,
         ProxyView::State::Unreadable,
         {"Unable to read", "", ""}},
        {"a live proxy",
         dir.file("live"),
         now,
         ProxyView::State::Live,
         {subject, format_time(live_start), format_time(live_end)}},
        {"ending in the current second is still live",
         dir.file("live"),
         live_end,
         ProxyView::State::Live,
         {subject, format_time(live_start), format_time(live_end)}},
        {"one second later it has expired",
         dir.file("live"),
         live_end + 1,
         ProxyView::State::Expired,
         {subject, format_time(live_start), "   EXPIRED"}},
        {"an expired proxy keeps its subject and start",
         dir.file("expired"),
         now,
         ProxyView::State::Expired,
         {subject, format_time(expired_start), "   EXPIRED"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ProxyView v = read_proxy(c.file, c.now);
        EXPECT_EQ(v.state, c.state);
        EXPECT_EQ(v.error, c.error);
        DisplayTexts t = display_texts(v, "\n");
        EXPECT_EQ(t.subject, c.texts.subject);
        EXPECT_EQ(t.created, c.texts.created);
        EXPECT_EQ(t.good_till, c.texts.good_till);
    }
    // The start and end are the certificate's, to the second.
    ProxyView v = read_proxy(dir.file("live"), now);
    EXPECT_NEAR(static_cast<double>(v.not_before), static_cast<double>(now - 300), 5);
    EXPECT_NEAR(static_cast<double>(v.not_after), static_cast<double>(now + 8 * 3600), 5);
}

TEST(DestroyBlock, TextThenZeros) {
    const auto &b = destroy_block();
    std::string block(b.begin(), b.end());
    EXPECT_EQ(block, std::string("Destroyed by tolvex_proxy_destroy\r\n") + std::string(29, '\0'));
}

// A proxy file as the kit writes it, padded with text after its blocks to the size asked.
std::string proxy_text(std::size_t size = 0) {
    static const Credential p = make_proxy(test_pki().user, ProxySpec{.bits = 1024});
    std::string text =
        pem_of(p.cert.get()) + pem_of(p.key.get()) + pem_of(test_pki().user.cert.get());
    if (text.size() < size) text += std::string(size - text.size(), '\n');
    return text;
}

// The overwrite is seen through a descriptor opened before, which outlives the deletion.
TEST(DestroyProxyFile, OverwritesEveryByteThenDeletes) {
    const auto &b = destroy_block();
    const std::string block(b.begin(), b.end());
    const std::size_t whole = (proxy_text().size() / 64 + 1) * 64;
    static const struct {
        const char *label;
        std::size_t extra;  // beyond a whole number of blocks
    } cases[] = {
        {"whole blocks", 0},
        {"and one byte", 1},
        {"and the first 36 bytes of a block", 36},
        {"and a block less one byte", 63},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = dir.file("proxy");
        const std::size_t size = whole + c.extra;
        write_file(path, proxy_text(size));
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        DestroyResult r = destroy_proxy_file(path);
        EXPECT_TRUE(r.existed);
        EXPECT_TRUE(r.overwritten);
        EXPECT_TRUE(r.removed);
        EXPECT_EQ(r.refusal, DestroyResult::Refusal::None);
        EXPECT_FALSE(file_exists(path));
        std::string expected;
        while (expected.size() < size) expected += block;
        expected.resize(size);
        std::string left(size + 1, 'x');
        EXPECT_EQ(pread(fd, left.data(), left.size(), 0), static_cast<ssize_t>(size));
        left.resize(size);
        EXPECT_EQ(left, expected);
        close(fd);
    }
}

// A link is not followed, and is not the proxy file itself: both stay.
TEST(DestroyProxyFile, LinkIsLeftAsItIs) {
    TempDir dir;
    std::string target = dir.file("precious"), path = dir.file("proxy");
    write_file(target, proxy_text());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    DestroyResult r = destroy_proxy_file(path);
    EXPECT_TRUE(r.existed);
    EXPECT_FALSE(r.overwritten);
    EXPECT_FALSE(r.removed);
    EXPECT_EQ(r.refusal, DestroyResult::Refusal::Link);
    EXPECT_EQ(r.link_target, target);
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(read_file(target), proxy_text());
}

// What an interrupted create left under the hidden name beside the proxy goes with it, whole or
// cut short, also when the proxy itself is gone or refused; files of other names, of other
// users or with other names stay.
TEST(DestroyProxyFile, LeftoversOfInterruptedCreatesGoToo) {
    TempDir dir;
    std::string path = dir.file("x509up_u0");
    const std::string leftover = dir.file(".x509up_u0.Ab3dEf9h"),
                      other = dir.file(".x509up_u0.bak"), foreign = dir.file(".x509up_u0.Zz0yXx1w"),
                      cousin = dir.file(".x509up_u01.Ab3dEf9h"),
                      linked = dir.file(".x509up_u0.L1nk3d00"), second = dir.file("second-name");
    static const struct {
        const char *label;
        std::optional<std::string> proxy;  // nothing: no proxy file
        bool removed;                      // the path is gone
    } cases[] = {
        {"beside a proxy", proxy_text(), true},
        {"with no proxy", std::nullopt, true},
        {"beside a file that is no proxy", std::string("random\n"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        unlink(path.c_str());
        if (c.proxy) write_file(path, *c.proxy);
        for (const std::string &f : {leftover, other, foreign, cousin, linked})
            write_file(f, "-----BEGIN RSA PRIVATE KEY-----\ncut short");
        unlink(second.c_str());
        ASSERT_EQ(link(linked.c_str(), second.c_str()), 0);
        // Only root can give a file away; otherwise the leftover is ours and goes.
        bool given_away = chown(foreign.c_str(), 65534, 65534) == 0;
        DestroyResult r = destroy_proxy_file(path);
        EXPECT_EQ(r.removed, c.removed);
        EXPECT_EQ(file_exists(path), c.proxy && !c.removed);
        EXPECT_FALSE(file_exists(leftover));
        EXPECT_TRUE(file_exists(other));
        EXPECT_EQ(file_exists(foreign), given_away);
        EXPECT_TRUE(file_exists(cousin));
        EXPECT_TRUE(file_exists(linked));
        EXPECT_EQ(read_file(second), "-----BEGIN RSA PRIVATE KEY-----\ncut short");
    }
}

TEST(DestroyProxyFile, NothingThereAndSomethingThatIsNoFile) {
    TempDir dir;
    DestroyResult none = destroy_proxy_file(dir.file("missing"));
    EXPECT_FALSE(none.existed);
    EXPECT_TRUE(none.removed);

    std::string folder = dir.file("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &p : {folder, fifo}) {
        SCOPED_TRACE(p);
        DestroyResult r = destroy_proxy_file(p);
        EXPECT_TRUE(r.existed);
        EXPECT_FALSE(r.overwritten);
        EXPECT_FALSE(r.removed);
        EXPECT_EQ(r.error, p == folder ? EISDIR : varn::platform::kNotRegular);
        EXPECT_TRUE(file_exists(p));
    }
}

}  // namespace

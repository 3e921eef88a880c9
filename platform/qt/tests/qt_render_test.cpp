// How the Qt backend draws a template: sizes from dialog units in the template's font, the
// font's fallback, pictures and the window icon; and screenshots of each rendered window,
// kept under the build folder for a reviewer.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <string>

#include "passphrase_dialog.h"
#include "qt_test_support.h"
#include "sslutils.h"

namespace varn::ui {
namespace {

using test::child;
using test::key;
using test::when_modal_opens;

class QtRenderTest : public test::QtUiTest {};

// The pixel size a template of w x h dialog units must have in the given font: a horizontal
// unit is a quarter of the average width of the 52 letters, a vertical one an eighth of the
// line height.
QSize expected_size(const QFont &font, int w, int h) {
    QFontMetrics m(font);
    int letters = m.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    double bx = (letters / 26 + 1) / 2, by = m.height();
    return QSize(static_cast<int>(w * bx / 4 + 0.5), static_cast<int>(h * by / 8 + 0.5));
}

std::string screenshot_path(const std::string &name) {
    std::string dir = std::string(VARN_BUILD_DIR) + "/screenshots";
    QDir().mkpath(QString::fromStdString(dir));
    return dir + "/" + name + ".png";
}

// Saves what the window shows and gives the size of the saved image.
QSize save_screenshot(QWidget *w, const std::string &name) {
    std::string path = screenshot_path(name);
    QFile::remove(QString::fromStdString(path));
    EXPECT_TRUE(w->grab().save(QString::fromStdString(path), "PNG")) << path;
    QImage saved(QString::fromStdString(path));
    return saved.size();
}

std::string png_of(const QSize &size, QColor colour, bool ring = false) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    if (ring) {
        QPainter p(&image);
        p.setPen(QPen(Qt::white, 3));
        p.drawEllipse(image.rect().adjusted(4, 4, -4, -4));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

TEST_F(QtRenderTest, PassphraseDialogKeepsItsDialogUnitProportions) {
    QSize size, shot;
    QFont font;
    QRect edit_geometry;
    when_modal_opens([&](QWidget *d) {
        size = d->size();
        font = d->font();
        edit_geometry = child<QWidget>(d, passphrase::kEditId)->geometry();
        test::type_text("secret");
        shot = save_screenshot(d, "passphrase_dialog");
        key(Qt::Key_Escape);
    });
    char buf[16];
    read_passphrase_win32(buf, sizeof buf, 0, nullptr);
    const QSize want = expected_size(font, 200, 64);
    EXPECT_EQ(size, want);
    EXPECT_EQ(shot, want);
    // The entry field at 10,22 (180 x 12) in the same units.
    QSize field = expected_size(font, 180, 12);
    EXPECT_EQ(edit_geometry.size(), field);
    EXPECT_EQ(edit_geometry.topLeft(),
              QPoint(expected_size(font, 10, 22).width(), expected_size(font, 10, 22).height()));
    // 8 points, in the system's sans-serif where Arial is missing.
    EXPECT_EQ(font.pointSize(), 8);
    EXPECT_TRUE(QFontDatabase::families().contains(QFontInfo(font).family()));
    // Plausible for an 8-point font: about 1.2 to 2.5 pixels per unit.
    EXPECT_GT(want.width(), 240);
    EXPECT_LT(want.width(), 500);
}

TEST_F(QtRenderTest, TemplateFontIsTheNamedFamilyWhenInstalled) {
    struct Case {
        const char *label;
        std::string family;
        bool named_used;
    };
    const Case cases[] = {
        {"installed", "DejaVu Serif", true},
        {"missing", "MS Sans Serif", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        DialogTemplate t;
        t.caption = "Font";
        t.font_name = c.family;
        t.font_points = 10;
        t.rect = {0, 0, 100, 40};
        t.controls = {{ControlKind::Button, IDOK, "OK", {10, 10, 40, 14}, kTabStop, 0}};
        struct Proc : DialogProc {
            bool on_init(DialogHost &) override { return true; }
            bool on_command(DialogHost &h, int id) override {
                h.end_dialog(id);
                return true;
            }
        } proc;
        QFont font;
        QSize size;
        when_modal_opens([&](QWidget *d) {
            font = d->font();
            size = d->size();
            key(Qt::Key_Return);
        });
        EXPECT_EQ(run_dialog(nullptr, t, proc), IDOK);
        QString family = QFontInfo(font).family();
        EXPECT_EQ(family == QString::fromStdString(c.family), c.named_used) << family.toStdString();
        if (!c.named_used) {
            // The fallback is the system's sans-serif.
            QFont sans;
            sans.setStyleHint(QFont::SansSerif);
            sans.setFamilies({"Sans Serif"});
            EXPECT_EQ(family, QFontInfo(sans).family());
        }
        EXPECT_EQ(font.pointSize(), 10);
        EXPECT_EQ(size, expected_size(font, 100, 40));
    }
}

// A main window as the GUI draws one: a picture, a window icon, a multi-line field that scrolls
// both ways and two right-aligned digit fields.
TEST_F(QtRenderTest, MainWindowWithPictureAndIcon) {
    register_image("render-test-picture", png_of({105, 85}, QColor(200, 30, 30), true));
    register_image("render-test-icon", png_of({32, 32}, QColor(30, 60, 200)));
    DialogTemplate t;
    t.caption = "Zuvane";
    t.font_name = "MS Sans Serif";
    t.font_points = 8;
    t.rect = {0, 0, 277, 141};
    t.flags = kCentered | kSystemMenu | kMinimizeBox;
    t.icon = "render-test-icon";
    const unsigned field = kMultiLine | kReadOnly | kVScroll | kHScroll | kBorder | kTabStop;
    t.controls = {
        {ControlKind::Button, IDOK, "Done", {220, 18, 50, 14}, kDefaultButton | kTabStop, 0},
        {ControlKind::Static, -1, "Proxy Subject Name:", {7, 4, 113, 8}, kNone, 0},
        {ControlKind::Button, 3, "Create", {220, 42, 50, 14}, kTabStop, 0},
        {ControlKind::Button, 4, "Destroy", {220, 114, 50, 14}, kTabStop, 0},
        {ControlKind::Button, 5, "View", {220, 66, 50, 14}, kTabStop, 0},
        {ControlKind::Edit, 1001, "", {7, 14, 207, 58}, field, 0},
        {ControlKind::Edit,
         1003,
         "",
         {98, 84, 103, 16},
         kReadOnly | kBorder | kTabStop | kRightAlign,
         0},
        {ControlKind::Edit,
         1004,
         "",
         {98, 113, 103, 16},
         kReadOnly | kBorder | kTabStop | kAutoHScroll,
         0},
        {ControlKind::Static, -1, "Created:", {99, 74, 103, 10}, kNone, 0},
        {ControlKind::Static, -1, "Good till:", {98, 101, 103, 11}, kNone, 0},
        {ControlKind::Button, 7, "Options", {220, 90, 50, 14}, kTabStop, 0},
        {ControlKind::Picture, -1, "render-test-picture", {15, 78, 70, 52}, kNone, 0},
    };
    struct Proc : DialogProc {
        bool on_init(DialogHost &h) override {
            h.set_item_text(
                1001,
                "/C=XX\r\n/O=Example Org\r\n/CN=Jane Doe with a rather long name\r\n/CN=proxy");
            h.set_item_text(1003, "Mon Mar  4 09:05:07 2002");
            h.set_item_text(1004, "   EXPIRED");
            return true;
        }
        bool on_command(DialogHost &h, int id) override {
            if (id == IDOK) h.end_dialog(id);
            return true;
        }
    } proc;
    QSize size, shot, picture_box, picture;
    QRect picture_rect;
    bool icon_set = false;
    QImage grabbed;
    QFont font;
    Qt::ScrollBarPolicy hscroll = Qt::ScrollBarAlwaysOff;
    Qt::Alignment created_alignment;
    when_modal_opens([&](QWidget *d) {
        size = d->size();
        font = d->font();
        icon_set = !d->windowIcon().isNull();
        QLabel *pic = nullptr;
        for (QLabel *l : d->findChildren<QLabel *>("-1"))
            if (!l->pixmap().isNull()) pic = l;
        ASSERT_NE(pic, nullptr);
        picture_rect = pic->geometry();
        picture = pic->pixmap().size();
        hscroll = child<QPlainTextEdit>(d, 1001)->horizontalScrollBarPolicy();
        created_alignment = child<QLineEdit>(d, 1003)->alignment();
        shot = save_screenshot(d, "main_window");
        grabbed = d->grab().toImage();
        key(Qt::Key_Return);
    });
    EXPECT_EQ(run_dialog(nullptr, t, proc), IDOK);
    const QSize want = expected_size(font, 277, 141);
    EXPECT_EQ(size, want);
    EXPECT_EQ(shot, want);
    EXPECT_TRUE(icon_set);
    EXPECT_EQ(hscroll, Qt::ScrollBarAlwaysOn);
    EXPECT_TRUE(created_alignment & Qt::AlignRight);
    // The picture fits its rectangle with its proportions and is drawn there.
    EXPECT_LE(picture.width(), picture_rect.width());
    EXPECT_LE(picture.height(), picture_rect.height());
    EXPECT_TRUE(picture.width() == picture_rect.width() ||
                picture.height() == picture_rect.height());
    // Its corner is the picture's red, inside its ring the red again, on the ring white.
    const QPoint at = picture_rect.topLeft();
    EXPECT_EQ(grabbed.pixelColor(at + QPoint(1, 1)), QColor(200, 30, 30));
    EXPECT_EQ(grabbed.pixelColor(at + QPoint(picture.width() / 2, picture.height() / 2)),
              QColor(200, 30, 30));
    EXPECT_EQ(grabbed.pixelColor(at + QPoint(picture.width() / 2, picture.height() - 4)),
              QColor(Qt::white));
}

TEST_F(QtRenderTest, MessageBoxScreenshot) {
    QSize size, shot;
    when_modal_opens([&](QWidget *w) {
        size = w->size();
        shot = save_screenshot(w, "message_box");
        key(Qt::Key_Return);
    });
    message_box(nullptr,
                "One or more of the files are not valid, use the Options button to correct.",
                "ReFreshFileNames", MB_OKCANCEL | MB_ICONWARNING);
    EXPECT_EQ(shot, size);
    EXPECT_GT(size.width(), 200);
    EXPECT_GT(size.height(), 60);
}

}  // namespace
}  // namespace varn::ui

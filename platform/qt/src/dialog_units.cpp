/*
 * Picks a template's font, measures its letters and line height, and scales template rectangles by
 * those measures, so the units must come from the font the dialog uses.
 */
#include "dialog_units.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QString>
#include <QStringList>

namespace varn::ui::qt {
namespace {

// Rounded as the original platform's MulDiv rounds: half away from zero.
int scale(int value, int numerator, int denominator) {
    long long p = static_cast<long long>(value) * numerator;
    long long half = denominator / 2;
    // Division truncates toward zero, so a negative product is negated, rounded and negated back:
    // -3 * 2 / 4 is -1.5 and gives -2.
    return static_cast<int>(p >= 0 ? (p + half) / denominator : -((-p + half) / denominator));
}

}  // namespace

QFont template_font(const std::string &family, int points) {
    QFont font;
    QString wanted = QString::fromStdString(family);
    if (!wanted.isEmpty() && QFontDatabase::families().contains(wanted, Qt::CaseInsensitive)) {
        font.setFamily(wanted);
    } else {
        font.setStyleHint(QFont::SansSerif);
        font.setFamilies({QStringLiteral("Sans Serif")});
    }
    // A size of zero or less keeps the default font's size.
    if (points > 0) font.setPointSize(points);
    return font;
}

BaseUnits base_units(const QFont &font) {
    QFontMetrics metrics(font);
    int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Dividing by 26 gives twice the average, which is then halved with rounding: 390 pixels give
    // 15, then 16 / 2 = 8.
    return {(width / 26 + 1) / 2, metrics.height()};
}

QRect to_pixels(const Rect &r, BaseUnits units) {
    return QRect(scale(r.x, units.x, 4), scale(r.y, units.y, 8), scale(r.width, units.x, 4),
                 scale(r.height, units.y, 8));
}

}  // namespace varn::ui::qt

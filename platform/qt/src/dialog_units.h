#pragma once
// Dialog units to pixels: a template keeps its proportions in whatever font it gets.
#include <QFont>
#include <QRect>
#include <string>

#include "platform/ui.h"

namespace varn::ui::qt {

struct BaseUnits {
    int x = 0;  // the average width of the 52 letters, in pixels
    int y = 0;  // the line height, in pixels
};

// The template's font: the named family at its size, or the system's sans-serif where that
// family is not installed.
QFont template_font(const std::string &family, int points);
BaseUnits base_units(const QFont &font);
// Horizontal units are quarters of the base width, vertical ones eighths of the base height.
QRect to_pixels(const Rect &r, BaseUnits units);

}  // namespace varn::ui::qt

#pragma once
#include <QPixmap>
#include <string>

namespace varn::ui::qt {

// The image a name stands for: registered bytes first, else a file of that name; a null pixmap
// when neither gives an image.
QPixmap load_image(const std::string &name);

}  // namespace varn::ui::qt

/*
 * Turns an image name into a pixmap, from registered bytes or a file.
 */
#include "images.h"

#include <QByteArray>
#include <QString>

#include "platform/ui.h"

namespace varn::ui::qt {

QPixmap load_image(const std::string &name) {
    QPixmap pixmap;
    if (name.empty()) return pixmap;
    if (std::optional<std::string> data = registered_image(name)) {
        pixmap.loadFromData(
            QByteArray::fromRawData(data->data(), static_cast<qsizetype>(data->size())));
        // Registered bytes that fail to decode yield null; the file isn't tried.
        return pixmap;
    }
    pixmap.load(QString::fromStdString(name));
    return pixmap;
}

}  // namespace varn::ui::qt

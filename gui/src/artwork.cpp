/*
 * Copies the two image arrays linked into the program into strings and registers each under its
 * own key.
 */
#include "artwork.h"

#include <cstddef>
#include <string>

#include "platform/ui.h"
#include "templates.h"

extern const unsigned char image_zuvane_32[];
extern const std::size_t image_zuvane_32_size;
extern const unsigned char image_picture_132[];
extern const std::size_t image_picture_132_size;

namespace zuvane {

void register_artwork() {
    auto bytes = [](const unsigned char *p, std::size_t n) {
        // The length is passed on because image data may hold zero bytes, where a plain C string
        // would end.
        return std::string(reinterpret_cast<const char *>(p), n);
    };
    varn::ui::register_image(kIconImage, bytes(image_zuvane_32, image_zuvane_32_size));
    varn::ui::register_image(kPictureImage, bytes(image_picture_132, image_picture_132_size));
}

}  // namespace zuvane

#pragma once
// The program's icon (128) and picture (132), drawn for this project (gui/res/draw-artwork).
namespace zuvane {

// Registers both images with the user interface under kIconImage and kPictureImage.
void register_artwork();

}  // namespace zuvane

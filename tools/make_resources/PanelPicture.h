#pragma once
// The picture behind the instrument's panel, "ZOV Quintara.png": 2048 x 2048 pixels, drawn at half
// scale under the panel (the panel shows the part its orientation places in view).

#include <string>

#include "platform/foundation/Result.h"

namespace zq::tools {

// Draws the picture with cairo and writes it as a PNG file. The same program writes the same bytes.
fnd::Result<void> writePanelPicture(const std::string& path);

}  // namespace zq::tools

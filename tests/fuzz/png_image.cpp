// Decodes arbitrary bytes as a PNG image (images from files and the web): either no image, or one
// within the size limit that can be drawn.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/coregraphics/CairoContext.h"
#include "platform/coregraphics/UIImage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    auto image = cg::UIImage::fromData(bytes, true);
    if (!image) return 0;
    if (image->pixelWidth() > cg::UIImage::maxDimension || image->pixelHeight() > cg::UIImage::maxDimension) std::abort();
    cg::CairoContext ctx({8, 8});
    ctx.draw(*image, {0, 0, 8, 8});
    return 0;
}

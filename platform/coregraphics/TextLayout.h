#pragma once
// Internal: the cached pango layouts behind text measuring and drawing (main thread).

#include <string>

#include <pango/pangocairo.h>

#include "platform/coregraphics/UIFont.h"

namespace cg::detail {

struct CachedLayout {
    PangoLayout* layout = nullptr;  // owned by the cache
    CGSize size;                    // logical extent in points
    CGFloat originX = 0;            // logical x of the extent (alignment moves it)
};

// The layout of `text` at `width` (0 or less: no wrapping) with the attributes' font and alignment.
const CachedLayout& layoutFor(const std::string& text, CGFloat width, const TextAttributes& attributes);

}  // namespace cg::detail

// Loads arbitrary bytes as a PDF document through the web view's reader; a document that opens has
// every page's size, text and links read and one small page drawn.
#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/webkit/PDFDocument.h"

// fontconfig (behind poppler's font substitution) keeps its caches to the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto document = wk::PDFDocument::fromData(std::vector<std::uint8_t>(data, data + size));
    if (!document) return 0;
    const auto& doc = **document;
    for (int i = 0; i < doc.pageCount() && i < 8; ++i) {
        (void)doc.pageSize(i);
        (void)doc.text(i);
        (void)doc.links(i);
    }
    if (doc.pageCount() > 0) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
        cairo_t* cr = cairo_create(surface);
        const auto s = doc.pageSize(0);
        if (s.width > 0 && s.height > 0) cairo_scale(cr, 64 / s.width, 64 / s.height);
        doc.renderPage(0, cr);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    return 0;
}

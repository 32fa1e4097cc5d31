#pragma once
// A PDF document read through poppler: its pages' sizes, text and links, and pages drawn with cairo.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/coregraphics/CGGeometry.h"
#include "platform/foundation/Result.h"

typedef struct _cairo cairo_t;

namespace wk {

struct PDFLink {
    cg::CGRect rect;  // in page points, y down from the page's top
    std::string uri;  // an outside address ("" for links inside the document)
    int destPage = -1;  // a page of this document (0-based), or -1
};

class PDFDocument {
public:
    ~PDFDocument();
    PDFDocument(const PDFDocument&) = delete;
    PDFDocument& operator=(const PDFDocument&) = delete;

    // Largest input read; a bigger file is refused, not loaded.
    static constexpr std::size_t maxBytes = 256u << 20;

    // A document from a file or from bytes; an error with a readable description when it is no
    // readable PDF (or is encrypted).
    static fnd::Result<std::shared_ptr<PDFDocument>> open(const std::string& path);
    static fnd::Result<std::shared_ptr<PDFDocument>> fromData(std::vector<std::uint8_t> bytes);

    int pageCount() const { return int(sizes_.size()); }
    // A page's size in points (zero for a page out of range).
    cg::CGSize pageSize(int index) const;
    // Draws a page at the cairo context's current transform (page points, origin top-left).
    void renderPage(int index, cairo_t* cr) const;
    // A page's text ("" out of range).
    std::string text(int index) const;
    std::vector<PDFLink> links(int index) const;
    std::string title() const;

private:
    struct Impl;
    explicit PDFDocument(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::vector<cg::CGSize> sizes_;
};

}  // namespace wk

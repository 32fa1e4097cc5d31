#pragma once
// The user manual, "manual.pdf": a text source in a small markup laid out with pango onto cairo's
// PDF surface. The markup, one block per paragraph (blocks end at an empty line):
//   = Title | subtitle           the title page's title and subtitle
//   # Heading                    a section heading; "## " a subsection heading
//   - item                       a list item (a line starting with "  " continues it)
//   @image NAME [caption]        a picture made by the caller (the panel's views)
//   @link URL text               a line of text that links to an outside address
//   @pagebreak                   starts a new page
//   anything else                a paragraph; **bold** and `code` inside
// The same source and pictures give the same bytes.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Result.h"

typedef struct _cairo_surface cairo_surface_t;

namespace zq::tools {

struct ManualBlock {
    enum class Kind { title, heading, subheading, paragraph, item, image, link, pageBreak } kind;
    std::string text;  // title, heading, paragraph or item text; the caption of an image; a link's text
    std::string extra; // the subtitle; an image's name; a link's address
};

// Parses the markup; an error names the line of an unknown directive.
fnd::Result<std::vector<ManualBlock>> parseManual(const std::string& source);

// Makes the picture of an image block (an ARGB32 surface the caller lets go of), or null.
using ManualPictureSource = std::function<cairo_surface_t*(const std::string& name)>;

struct ManualSummary {
    int pages = 0;
    std::vector<std::string> headings;
};

// Lays the blocks out on A4 pages and writes the PDF.
fnd::Result<ManualSummary> writeManual(const std::vector<ManualBlock>& blocks, const ManualPictureSource& pictures,
                                       const std::string& pdfPath);

}  // namespace zq::tools

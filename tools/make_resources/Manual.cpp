/*
 * Turns the manual's markup into a list of blocks and lays those blocks out, top to bottom, on A4
 * pages of a PDF. parseManual works line by line and lets later lines extend the paragraph or item
 * last opened; writeManual sets up the cairo surface and hands the blocks to Writer. Writer keeps
 * a page number and a vertical cursor that the block methods share: they measure, ask for room,
 * draw, then move the cursor down. The last page is emitted by writeManual after the run, and a
 * picture that could not be had is reported only once the PDF is finished.
 */
#include "tools/make_resources/Manual.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include <fmt/format.h>

namespace zq::tools {

namespace {

// A4 in points, and the text column.
constexpr double kPageW = 595.276, kPageH = 841.89;
// The bottom margin also holds the footer: body text ends at 841.89 - 72 = 769.89, the footer's
// rule is drawn 26 points below that and its text 32 below, so a smaller kBottom pushes both
// towards the page edge.
constexpr double kLeft = 64, kRight = 64, kTop = 62, kBottom = 72;
constexpr double kWidth = kPageW - kLeft - kRight;

struct RGB {
    double r, g, b;
};
constexpr RGB kText{0.12, 0.12, 0.14};
constexpr RGB kGrey{0.42, 0.42, 0.46};
// titlePage spells nearly the same colour in hexadecimal inside its markup (#A446FF), so a change
// of accent has to be made in both places.
constexpr RGB kAccent{0.643, 0.273, 0.999};
constexpr RGB kNight{0.10, 0.08, 0.15};

// Works byte by byte, which is sound for UTF-8 because the three characters replaced never occur
// inside a multi-byte sequence.
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// **bold** and `code` to pango markup (the text escaped first).
std::string inlineMarkup(const std::string& text) {
    // Escaping comes first so that the tags added below are the only ones pango sees; the other
    // way round they would be escaped too and printed as text.
    const std::string s = escape(text);
    std::string out;
    bool bold = false, code = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Two asterisks inside code stay literal. This also keeps the tags nested: bold cannot
        // open or close while a code span is open, so pango never meets crossed tags.
        if (!code && s.compare(i, 2, "**") == 0) {
            out += bold ? "</b>" : "<b>";
            bold = !bold;
            // Steps over the second asterisk of the pair.
            ++i;
        } else if (s[i] == '`') {
            out += code ? "</span>" : "<span font_family=\"Nimbus Mono PS\" size=\"95%\">";
            code = !code;
        } else {
            out += s[i];
        }
    }
    // Markers left open are closed at the end of the block, the inner code span before the bold
    // around it, since pango rejects unbalanced markup.
    if (code) out += "</span>";
    if (bold) out += "</b>";
    return out;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Draws on a context and surface that it borrows and does not release; both must outlive it. The
// surface is needed beside the context because outline entries are added to the surface.
class Writer {
public:
    Writer(cairo_t* cr, cairo_surface_t* surface) : cr_(cr), surface_(surface) {}

    ManualSummary summary;

    void run(const std::vector<ManualBlock>& blocks, const ManualPictureSource& pictures) {
        page_ = 1;
        y_ = kTop;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const auto& b = blocks[i];
            switch (b.kind) {
            case ManualBlock::Kind::title: titlePage(b); break;
            case ManualBlock::Kind::heading: heading(b.text, 17, 26, 10, true); break;
            case ManualBlock::Kind::subheading: heading(b.text, 12.5, 12, 5, false); break;
            case ManualBlock::Kind::paragraph: paragraph(b.text); break;
            // Looks one block ahead so that items in a row sit close together and the last one
            // gets the wider gap.
            case ManualBlock::Kind::item: item(b.text, i + 1 < blocks.size() && blocks[i + 1].kind == ManualBlock::Kind::item); break;
            case ManualBlock::Kind::image: image(b, pictures); break;
            case ManualBlock::Kind::link: link(b); break;
            case ManualBlock::Kind::pageBreak: newPage(); break;
            }
        }
        // newPage puts the footer on each page it leaves, but nothing leaves the last page, so its
        // footer is drawn here.
        footer();
        summary.pages = page_;
    }

private:
    // The caller owns the layout returned and must release it with g_object_unref. The width is in
    // points and is where lines wrap, between words only.
    PangoLayout* layout(const std::string& markup, const char* font, double width) {
        PangoLayout* l = pango_cairo_create_layout(cr_);
        // Sizes in points: 72 dpi on the PDF surface.
        pango_cairo_context_set_resolution(pango_layout_get_context(l), 72);
        // The resolution was changed on the layout's context after the layout was made, so pango
        // has to be told to drop what it computed from the old one.
        pango_layout_context_changed(l);
        PangoFontDescription* d = pango_font_description_from_string(font);
        pango_layout_set_font_description(l, d);
        pango_font_description_free(d);
        pango_layout_set_width(l, int(width * PANGO_SCALE));
        pango_layout_set_wrap(l, PANGO_WRAP_WORD);
        pango_layout_set_markup(l, markup.c_str(), -1);
        return l;
    }
    static double height(PangoLayout* l) {
        int w = 0, h = 0;
        pango_layout_get_size(l, &w, &h);
        return double(h) / PANGO_SCALE;
    }
    // x and y are the top left corner of the text, not its baseline. Spans with a foreground of
    // their own keep it over the colour given here.
    void show(PangoLayout* l, double x, double y, RGB c) {
        cairo_set_source_rgb(cr_, c.r, c.g, c.b);
        cairo_move_to(cr_, x, y);
        pango_cairo_show_layout(cr_, l);
    }
    // Breaks the page if h points do not fit above the bottom margin. At the top of a page it
    // never breaks, as a block taller than a page would otherwise leave an empty page and fit no
    // better on the next.
    void ensure(double h) {
        if (y_ + h > kPageH - kBottom && y_ > kTop + 1) newPage();
    }
    void newPage() {
        footer();
        cairo_show_page(cr_);
        ++page_;
        y_ = kTop;
    }
    void footer() {
        // The first page carries no footer, and footed_ holds the last page done so that a second
        // call on the same page draws nothing.
        if (page_ == 1 || footed_ == page_) return;
        footed_ = page_;
        cairo_set_source_rgb(cr_, 0.8, 0.8, 0.82);
        cairo_set_line_width(cr_, 0.5);
        cairo_move_to(cr_, kLeft, kPageH - kBottom + 26);
        cairo_line_to(cr_, kPageW - kRight, kPageH - kBottom + 26);
        cairo_stroke(cr_);
        PangoLayout* l = layout("ZOV Quintara \xe2\x80\x94 Manual", "Nimbus Sans 8.5", kWidth);
        show(l, kLeft, kPageH - kBottom + 32, kGrey);
        g_object_unref(l);
        // Drawn at the same height as the name on the left; the full column width is what lets
        // right alignment put the number at the margin.
        l = layout(std::to_string(page_), "Nimbus Sans 8.5", kWidth);
        pango_layout_set_alignment(l, PANGO_ALIGN_RIGHT);
        show(l, kLeft, kPageH - kBottom + 32, kGrey);
        g_object_unref(l);
    }

    // Draws at fixed positions on the current page without asking for room, and its outline entry
    // points at page 1, so the title has to be the first block.
    void titlePage(const ManualBlock& b) {
        // A night-blue band with the name, as on the instrument's panel.
        cairo_set_source_rgb(cr_, kNight.r, kNight.g, kNight.b);
        cairo_rectangle(cr_, 0, 0, kPageW, 300);
        cairo_fill(cr_);
        const std::string name = b.text;
        const auto space = name.find(' ');
        // Splits at the first space to colour the first word differently. The rest keeps its
        // leading space, so the two spans join with the gap intact; a name of one word leaves the
        // second span empty.
        const std::string first = space == std::string::npos ? name : name.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : name.substr(space);
        const std::string markup = fmt::format("<span foreground=\"#A446FF\">{}</span><span foreground=\"#F5F2FA\">{}</span>",
                                               escape(first), escape(rest));
        PangoLayout* l = layout(markup, "Nimbus Sans Narrow Bold 58", kWidth);
        cairo_move_to(cr_, kLeft, 120);
        pango_cairo_show_layout(cr_, l);
        const double h = height(l);
        g_object_unref(l);
        l = layout(escape(b.extra), "Nimbus Sans 15", kWidth);
        show(l, kLeft, 120 + h + 6, {0.80, 0.78, 0.86});
        g_object_unref(l);
        cairo_pdf_surface_add_outline(surface_, CAIRO_PDF_OUTLINE_ROOT, name.c_str(), "page=1", CAIRO_PDF_OUTLINE_FLAG_OPEN);
        // What follows the title starts 30 points below the 300-point band, on the same page.
        y_ = 300 + 30;
    }

    void heading(const std::string& text, double size, double before, double after, bool outline) {
        PangoLayout* l = layout(escape(text), fmt::format("Nimbus Sans Bold {}", size).c_str(), kWidth);
        const double h = height(l);
        // No gap at the top of a page. If the next line breaks the page, the cursor goes back to
        // kTop and the gap just added is dropped with it.
        if (y_ > kTop + 1) y_ += before;
        ensure(h + after + 60);  // keep a heading with what follows it
        show(l, kLeft, y_, outline ? kAccent : kText);
        g_object_unref(l);
        if (outline) {
            summary.headings.push_back(text);
            // Built after the room was ensured and before the cursor moves, so page and position
            // are those of the heading as drawn.
            const std::string dest = fmt::format("page={} pos=[{} {}]", page_, int(kLeft), int(y_));
            cairo_pdf_surface_add_outline(surface_, CAIRO_PDF_OUTLINE_ROOT, text.c_str(), dest.c_str(),
                                          cairo_pdf_outline_flags_t(0));
        }
        y_ += h + after;
    }

    void paragraph(const std::string& text) {
        PangoLayout* l = layout(inlineMarkup(text), "Nimbus Sans 10.5", kWidth);
        pango_layout_set_spacing(l, int(2.5 * PANGO_SCALE));
        const double h = height(l);
        // Asks for 40 points at most, so a long paragraph may start low on a page and be split.
        // With the cursor at 700 and 100 points of text, 740 fits and the lines are split at
        // 769.89; at 740 the paragraph moves to a new page and is drawn whole.
        ensure(std::min(h, 40.0));
        if (y_ + h > kPageH - kBottom) {
            // Longer than the rest of the page: line by line.
            lines(l, kLeft);
        } else {
            show(l, kLeft, y_, kText);
            y_ += h;
        }
        y_ += 8;
        g_object_unref(l);
    }

    // Draws a layout line by line, breaking pages between lines.
    void lines(PangoLayout* l, double x) {
        PangoLayoutIter* it = pango_layout_get_iter(l);
        do {
            PangoRectangle logical;
            pango_layout_iter_get_line_extents(it, nullptr, &logical);
            // Each line is placed by hand here, so the 2.5 points of spacing that paragraph sets
            // on the layout are added again; keep the two equal.
            const double lh = double(logical.height) / PANGO_SCALE + 2.5;
            ensure(lh);
            // Pango gives the baseline from the top of the whole layout; taking off the line's own
            // top leaves its offset within the line, which stays right after a page break.
            const int baseline = pango_layout_iter_get_baseline(it) - logical.y;
            cairo_set_source_rgb(cr_, kText.r, kText.g, kText.b);
            cairo_move_to(cr_, x, y_ + double(baseline) / PANGO_SCALE);
            pango_cairo_show_layout_line(cr_, pango_layout_iter_get_line_readonly(it));
            y_ += lh;
        } while (pango_layout_iter_next_line(it));
        pango_layout_iter_free(it);
    }

    void item(const std::string& text, bool moreFollow) {
        PangoLayout* l = layout(inlineMarkup(text), "Nimbus Sans 10.5", kWidth - 16);
        pango_layout_set_spacing(l, int(2.5 * PANGO_SCALE));
        const double h = height(l);
        // An item is kept whole: unlike a paragraph, it moves to the next page rather than being
        // split.
        ensure(h);
        PangoLayout* bullet = layout("\xe2\x80\xa2", "Nimbus Sans 10.5", 12);
        show(bullet, kLeft + 3, y_, kAccent);
        g_object_unref(bullet);
        show(l, kLeft + 16, y_, kText);
        g_object_unref(l);
        y_ += h + (moreFollow ? 4 : 10);
    }

    void image(const ManualBlock& b, const ManualPictureSource& pictures) {
        cairo_surface_t* picture = pictures ? pictures(b.extra) : nullptr;
        if (!picture) {
            // Layout goes on without the picture; writeManual turns the first name recorded here
            // into its error.
            missing.push_back(b.extra);
            return;
        }
        const double pw = cairo_image_surface_get_width(picture), ph = cairo_image_surface_get_height(picture);
        // Scaled to the full column with its proportions kept: 1600 by 800 pixels become 467.276
        // by 233.638 points.
        const double w = kWidth, h = ph * w / pw;
        PangoLayout* caption = b.text.empty() ? nullptr : layout(inlineMarkup(b.text), "Nimbus Sans Italic 9", kWidth);
        // Includes the 4 points between picture and caption, so h + ch covers both and they stay
        // on one page.
        const double ch = caption ? height(caption) + 4 : 0;
        ensure(h + ch + 6);
        cairo_save(cr_);
        cairo_translate(cr_, kLeft, y_);
        cairo_scale(cr_, w / pw, h / ph);
        cairo_set_source_surface(cr_, picture, 0, 0);
        cairo_paint(cr_);
        cairo_restore(cr_);
        // The source hands over its reference, so the picture is released here once painted.
        cairo_surface_destroy(picture);
        y_ += h + 4;
        if (caption) {
            show(caption, kLeft, y_, kGrey);
            g_object_unref(caption);
            y_ += ch;
        }
        y_ += 8;
    }

    void link(const ManualBlock& b) {
        PangoLayout* l = layout("<u>" + escape(b.text) + "</u>", "Nimbus Sans 10.5", kWidth);
        const double h = height(l);
        ensure(h);
        const std::string attributes = "uri='" + b.extra + "'";
        // What is drawn between begin and end becomes the clickable area, so the text has to be
        // shown inside the pair.
        cairo_tag_begin(cr_, CAIRO_TAG_LINK, attributes.c_str());
        show(l, kLeft, y_, kAccent);
        cairo_tag_end(cr_, CAIRO_TAG_LINK);
        g_object_unref(l);
        y_ += h + 8;
    }

public:
    std::vector<std::string> missing;

private:
    cairo_t* cr_;
    cairo_surface_t* surface_;
    int page_ = 1;
    // Zero matches no page, as pages count from 1.
    int footed_ = 0;
    double y_ = kTop;
};

}  // namespace

// Lines are trimmed before they are told apart, so indentation has no meaning: an indented line
// continues the open block unless it starts with a marker of its own.
fnd::Result<std::vector<ManualBlock>> parseManual(const std::string& source) {
    std::vector<ManualBlock> blocks;
    std::istringstream in(source);
    std::string raw;
    int number = 0;
    ManualBlock* open = nullptr;  // a paragraph or item that further lines continue
    while (std::getline(in, raw)) {
        // Counts blank and comment lines too, so the number in an error matches the source.
        ++number;
        const std::string line = trim(raw);
        if (line.empty()) {
            open = nullptr;
            continue;
        }
        // Leaves the open block open: a comment between two lines of a paragraph does not split
        // it.
        if (line[0] == '%') continue;  // a comment
        using K = ManualBlock::Kind;
        auto add = [&](K kind, std::string text, std::string extra = {}) {
            blocks.push_back({kind, std::move(text), std::move(extra)});
            return &blocks.back();
        };
        if (line.rfind("= ", 0) == 0) {
            const auto bar = line.find('|');
            open = nullptr;
            // For "= Zed | Manual" the bar is at index 6, so four characters from index 2 give
            // "Zed" once trimmed, and what follows the bar gives "Manual". Without a bar the whole
            // line is the title and the subtitle is empty.
            add(K::title, trim(line.substr(2, bar == std::string::npos ? std::string::npos : bar - 2)),
                bar == std::string::npos ? "" : trim(line.substr(bar + 1)));
        } else if (line.rfind("## ", 0) == 0) {
            open = nullptr;
            add(K::subheading, trim(line.substr(3)));
        } else if (line.rfind("# ", 0) == 0) {
            open = nullptr;
            add(K::heading, trim(line.substr(2)));
        } else if (line.rfind("- ", 0) == 0) {
            open = add(K::item, trim(line.substr(2)));
        } else if (line[0] == '@') {
            open = nullptr;
            std::istringstream words(line.substr(1));
            std::string directive, argument;
            // "@image panel The front" gives the directive "image", the argument "panel" and, as
            // the rest of the line, the caption.
            words >> directive >> argument;
            std::string rest;
            std::getline(words, rest);
            if (directive == "image" && !argument.empty()) add(K::image, trim(rest), argument);
            else if (directive == "link" && !argument.empty()) add(K::link, trim(rest).empty() ? argument : trim(rest), argument);
            else if (directive == "pagebreak") add(K::pageBreak, "");
            else return fnd::Error{0, fmt::format("line {}: unknown directive \"{}\"", number, line)};
        } else if (open) {
            // The line break was lost in reading, so a single space stands in for it.
            open->text += " " + line;
        } else {
            open = add(K::paragraph, line);
        }
        // Pointers into the vector stay valid only until the next push_back: a continued block is
        // always the last one.
        if (open && open != &blocks.back()) open = nullptr;
    }
    return blocks;
}

fnd::Result<ManualSummary> writeManual(const std::vector<ManualBlock>& blocks, const ManualPictureSource& pictures,
                                       const std::string& pdfPath) {
    cairo_surface_t* surface = cairo_pdf_surface_create(pdfPath.c_str(), kPageW, kPageH);
    // cairo returns an error surface rather than null on failure, so the status is what tells, and
    // the surface still has to be destroyed.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return fnd::Error{0, "cannot write " + pdfPath};
    }
    // Fixed dates and names, so the same source gives the same bytes.
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, "ZOV Quintara \xe2\x80\x94 Manual");
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_AUTHOR, "ZOV Quintara");
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR, "make_resources");
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATE_DATE, "2026-01-01T00:00:00Z");
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_MOD_DATE, "2026-01-01T00:00:00Z");
    cairo_t* cr = cairo_create(surface);
    // Text metrics independent of any screen: 72 dpi, no hinting.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);

    Writer writer(cr, surface);
    writer.run(blocks, pictures);
    // Emits the last page, which Writer has drawn but not shown.
    cairo_show_page(cr);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    // Read after finishing, because that is when cairo writes out the rest of the file and a
    // failed write shows up; the surface must still exist at this point.
    const auto status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS)
        return fnd::Error{0, fmt::format("cannot write {}: {}", pdfPath, cairo_status_to_string(status))};
    // The PDF is already on disk by now, without the picture; the caller gets the error in place
    // of the summary.
    if (!writer.missing.empty()) return fnd::Error{0, "the manual names a picture nobody made: " + writer.missing.front()};
    return writer.summary;
}

}  // namespace zq::tools

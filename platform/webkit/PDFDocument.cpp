#include "platform/webkit/PDFDocument.h"

#include <cairo.h>
#include <poppler.h>

#include <cerrno>
#include <iterator>

#include <fmt/format.h>

#include "platform/foundation/RegularFile.h"
#include "platform/foundation/SharedLibrary.h"

namespace wk {

namespace {

// Poppler (and the image and font libraries it pulls in) is opened when the first document is read.
#define ZQ_POPPLER_FUNCTIONS(X)                                                                              \
    X(poppler_document_new_from_bytes) X(poppler_document_get_n_pages) X(poppler_document_get_page)           \
    X(poppler_document_get_title) X(poppler_page_get_size) X(poppler_page_render) X(poppler_page_get_text)    \
    X(poppler_page_get_link_mapping) X(poppler_page_free_link_mapping)
struct PopplerFunctions {
    ZQ_POPPLER_FUNCTIONS(ZQ_LIBRARY_FUNCTION)
};

const PopplerFunctions* poppler() {
    static const PopplerFunctions* const table = fnd::loadLibrary<PopplerFunctions>(
        ZQ_SONAME_POPPLER_GLIB, "reading PDF documents",
        [](fnd::SharedLibrary& lib, PopplerFunctions& f) { ZQ_POPPLER_FUNCTIONS(ZQ_BIND_LIBRARY_FUNCTION) });
    return table;
}

}  // namespace

struct PDFDocument::Impl {
    PopplerDocument* document = nullptr;
    std::vector<PopplerPage*> pages;
    ~Impl() {
        for (auto* p : pages)
            if (p) g_object_unref(p);
        if (document) g_object_unref(document);
    }
};

PDFDocument::PDFDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    for (auto* page : impl_->pages) {
        double w = 0, h = 0;
        poppler()->poppler_page_get_size(page, &w, &h);
        sizes_.push_back({w, h});
    }
}

PDFDocument::~PDFDocument() = default;

fnd::Result<std::shared_ptr<PDFDocument>> PDFDocument::open(const std::string& path) {
    std::string why;
    auto bytes = fnd::readRegularFile(path, maxBytes, &why);
    if (!bytes && bytes.error().code == EFBIG) return fnd::Error{0, fmt::format("\"{}\" is too large", path)};
    if (!bytes) return fnd::Error{0, fmt::format("cannot read \"{}\": {}", path, why)};
    return fromData(std::move(*bytes));
}

fnd::Result<std::shared_ptr<PDFDocument>> PDFDocument::fromData(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) return fnd::Error{0, "no PDF document: the file is empty"};
    if (bytes.size() > maxBytes) return fnd::Error{0, "the document is too large"};
    const PopplerFunctions* pdf = poppler();
    if (!pdf) return fnd::Error{0, "no readable PDF document: the PDF library cannot be loaded"};
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GError* error = nullptr;
    PopplerDocument* document = pdf->poppler_document_new_from_bytes(data, nullptr, &error);
    g_bytes_unref(data);
    if (!document) {
        std::string why = error && error->message ? error->message : "unknown error";
        if (error) g_error_free(error);
        return fnd::Error{0, "no readable PDF document: " + why};
    }
    auto impl = std::make_unique<Impl>();
    impl->document = document;
    const int n = pdf->poppler_document_get_n_pages(document);
    // A table of pages that claims more pages than the file has objects (a count of 999,999 in a file of
    // a few hundred) is refused by the library, which then lists none: the document holds no page that can
    // be shown, and an empty screen would say nothing of why.
    if (n <= 0)
        return fnd::Error{0, "no readable PDF document: the file is damaged (its table of pages lists more pages "
                             "than the file holds, or none)"};
    for (int i = 0; i < n; ++i) {
        PopplerPage* page = pdf->poppler_document_get_page(document, i);
        // Poppler rebuilds a damaged file's table of pages from what it can find: a page listed there that
        // cannot be had means the file is damaged, not that the document lacks a page.
        if (!page)
            return fnd::Error{0, fmt::format("no readable PDF document: the file is damaged (its page {} of {} cannot "
                                             "be read)",
                                             i + 1, n)};
        impl->pages.push_back(page);
    }
    return std::shared_ptr<PDFDocument>(new PDFDocument(std::move(impl)));
}

cg::CGSize PDFDocument::pageSize(int index) const {
    return index >= 0 && index < pageCount() ? sizes_[std::size_t(index)] : cg::CGSize{};
}

void PDFDocument::renderPage(int index, cairo_t* cr) const {
    if (index < 0 || index >= pageCount()) return;
    poppler()->poppler_page_render(impl_->pages[std::size_t(index)], cr);
}

std::string PDFDocument::text(int index) const {
    if (index < 0 || index >= pageCount()) return {};
    char* t = poppler()->poppler_page_get_text(impl_->pages[std::size_t(index)]);
    std::string out = t ? t : "";
    g_free(t);
    return out;
}

std::vector<PDFLink> PDFDocument::links(int index) const {
    std::vector<PDFLink> out;
    if (index < 0 || index >= pageCount()) return out;
    const double height = sizes_[std::size_t(index)].height;
    GList* mapping = poppler()->poppler_page_get_link_mapping(impl_->pages[std::size_t(index)]);
    for (GList* l = mapping; l; l = l->next) {
        auto* m = static_cast<PopplerLinkMapping*>(l->data);
        if (!m || !m->action) continue;
        PDFLink link;
        // Poppler's link areas have their origin at the page's bottom.
        link.rect = cg::CGRect(m->area.x1, height - m->area.y2, m->area.x2 - m->area.x1, m->area.y2 - m->area.y1);
        if (m->action->type == POPPLER_ACTION_URI && m->action->uri.uri) {
            link.uri = m->action->uri.uri;
        } else if (m->action->type == POPPLER_ACTION_GOTO_DEST && m->action->goto_dest.dest &&
                   m->action->goto_dest.dest->type != POPPLER_DEST_NAMED) {
            link.destPage = m->action->goto_dest.dest->page_num - 1;
        } else {
            continue;
        }
        out.push_back(std::move(link));
    }
    poppler()->poppler_page_free_link_mapping(mapping);
    return out;
}

std::string PDFDocument::title() const {
    gchar* t = poppler()->poppler_document_get_title(impl_->document);
    std::string out = t ? t : "";
    g_free(t);
    return out;
}

}  // namespace wk

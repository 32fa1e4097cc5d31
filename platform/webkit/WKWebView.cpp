/*
 * Shows PDF files as a zoomable, scrolling stack of pages and hands http and https addresses to a
 * web browser. A request passes through navigate, decideAction, decideResponse and commit, and a
 * delegate can stop it at either decision. Answers may come late, so a shared DecisionState holds
 * the navigation's number and a pointer that is nulled when the view goes. commit ends in a
 * document, a notice that replaces it, or a banner over it. layoutPages computes the frames that
 * drawing, scrolling and link taps read, so it must run after a change of document, size or zoom.
 */
#include "platform/webkit/WKWebView.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <list>
#include <map>

#include <fmt/format.h>

#include "platform/coregraphics/CairoContext.h"
#include "platform/coregraphics/UIImage.h"
#include "platform/foundation/Log.h"
#include "platform/uikit/Theme.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIEvent.h"
#include "platform/uikit/UIGestureRecognizer.h"

namespace wk {

namespace {

// The space in points above, below and beside each page. It is not multiplied by the zoom.
constexpr double kPageGap = 12;
constexpr double kMinZoom = 0.25, kMaxZoom = 8;
constexpr std::size_t kCachedPages = 8;
// Limit for a page picture's longer side. At four bytes a pixel, a square page at this limit takes
// about 64 MiB, and up to kCachedPages of them are held.
constexpr int kMaxPagePixels = 4096;

const ui::UIColor kBackground(0.16, 0.16, 0.18, 1);

}  // namespace

// The document's pages stacked from top to bottom inside the scroll view. Each page is drawn with
// poppler into a picture when it first comes into view at a scale, and the last few are kept.
class PDFPagesView : public ui::UIView {
public:
    std::shared_ptr<PDFDocument> document;
    // One frame for each page, in page order and in this view's coordinates, filled by
    // WKWebView::layoutPages. setDocument empties it, so nothing is drawn until the pages are laid
    // out again.
    std::vector<CGRect> frames;
    // Counts real poppler drawings, not pictures taken from the cache, and runs on across
    // documents.
    int rendered = 0;

    void setDocument(std::shared_ptr<PDFDocument> d) {
        document = std::move(d);
        // The cache is keyed by page number alone, so pictures of the old document would otherwise
        // show up as pages of the new one.
        cache_.clear();
        frames.clear();
    }

    void draw(const CGRect& rect) override {
        auto* ctx = ui::UIGraphicsGetCurrentContext();
        if (!ctx || !document) return;
        CGRect visible = rect;
        const CGRect clip = ctx->boundingBoxOfClipPath();
        // The clip narrows the area only when it is finite; otherwise the whole of rect counts as
        // visible.
        if (std::isfinite(clip.origin.x) && std::isfinite(clip.size.width) && std::isfinite(clip.origin.y) &&
            std::isfinite(clip.size.height))
            visible = visible.intersection(clip);
        const auto& m = ctx->ctm();
        // The square root of the determinant's size is the scale whatever the rotation: a context
        // doubled in both directions has determinant 4 and gives 2. The lower bound keeps a
        // degenerate transform from giving a scale of zero.
        const double deviceScale = std::max(1e-3, std::sqrt(std::fabs(m.a * m.d - m.b * m.c)));
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const CGRect& f = frames[i];
            if (!f.intersects(visible)) continue;
            auto image = picture(int(i), f.size, deviceScale);
            if (image) {
                ctx->draw(*image, f);
            } else {
                // Without a picture the page still appears as blank white paper, so the layout
                // stays visible.
                ctx->setFillColor(ui::UIColor(1, 1, 1, 1));
                ctx->fill(f);
            }
        }
    }

private:
    struct Entry {
        std::shared_ptr<cg::UIImage> image;
        // The scale the picture was drawn at. There is one entry per page, so a new scale replaces
        // the old picture.
        double pixelsPerPoint = 0;
    };

    // Returns the page's picture from the cache, or draws it at the pixels the screen needs. A
    // page 612 points wide in a frame of 1224 on a display of scale 2 is drawn at 4 pixels per
    // point. Null when the page has no size or the surface cannot be made.
    std::shared_ptr<cg::UIImage> picture(int index, CGSize size, double deviceScale) {
        const CGSize page = document->pageSize(index);
        if (page.width <= 0 || page.height <= 0) return nullptr;
        double scale = size.width / page.width * deviceScale;
        // Very large zooms are drawn at a bounded resolution and scaled up.
        scale = std::min(scale, kMaxPagePixels / std::max(page.width, page.height));
        auto it = cache_.find(index);
        // The scale is compared after the limit was applied, so zooming further in beyond the
        // limit reuses the same picture instead of drawing the page again.
        if (it != cache_.end() && std::fabs(it->second.pixelsPerPoint - scale) < 1e-6) {
            touch(index);
            return it->second.image;
        }
        const int w = std::max(1, int(std::ceil(page.width * scale)));
        const int h = std::max(1, int(std::ceil(page.height * scale)));
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        // Cairo reports failure through an error surface rather than a null pointer, and that
        // surface is released like a normal one.
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface);
            return nullptr;
        }
        cairo_t* cr = cairo_create(surface);
        // A new ARGB32 surface is transparent and a PDF page need not paint its own background, so
        // the paper is laid down first.
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        // renderPage draws in page points at the current transform, so this scaling has to be set
        // before it.
        cairo_scale(cr, scale, scale);
        document->renderPage(index, cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        auto image = cg::UIImage::fromSurface(surface, 1);
        cairo_surface_destroy(surface);
        ++rendered;
        cache_[index] = Entry{image, scale};
        touch(index);
        // The page just drawn is at the front, so what goes is the page unused for longest: a
        // ninth page pushes out one.
        while (order_.size() > kCachedPages) {
            cache_.erase(order_.back());
            order_.pop_back();
        }
        return image;
    }

    void touch(int index) {
        // Removing the index first keeps each page in the list at most once, so the list's length
        // counts pages and not uses.
        order_.remove(index);
        order_.push_front(index);
    }

    std::map<int, Entry> cache_;
    std::list<int> order_;  // most recently used first
};

// A notice over the document: a dark box along the view's top with the text, the address on a line of
// its own, and two buttons, Copy (the address to the clipboard) and Close.
class LinkBanner : public ui::UIView {
public:
    static constexpr double kHeight = 112;
    std::string text, address;
    std::shared_ptr<ui::UIButton> copy, close;
    std::function<void()> onClose;

    // The button handlers capture this; both buttons are held by the banner. The copy handler
    // reads the address when pressed, so one banner can serve many links.
    LinkBanner() {
        setBackgroundColor(ui::UIColor(0.10, 0.10, 0.12, 1));
        copy = ui::UIButton::button(ui::UIButton::ButtonType::system, "Copy address");
        copy->addTarget(this, [this](ui::UIControl&, const ui::UIEvent*) {
            const bool copied = ui::UIApplication::copyToClipboard(address);
            fnd::Log::writeLine(copied ? fmt::format("WKWebView: copied \"{}\" to the clipboard", address)
                                       : fmt::format("WKWebView: could not copy \"{}\" to the clipboard", address));
            copy->setTitle(copied ? "Copied" : "Not copied");
        }, ui::UIControl::touchUpInside);
        close = ui::UIButton::button(ui::UIButton::ButtonType::system, "Close");
        close->addTarget(this, [this](ui::UIControl&, const ui::UIEvent*) {
            if (onClose) onClose();
        }, ui::UIControl::touchUpInside);
        addSubview(copy);
        addSubview(close);
    }
    void layoutSubviews() override {
        const auto size = bounds().size;
        const double h = ui::Theme::controlHeight, y = size.height - h - 8;
        // Laid out from the right edge: in a box 600 wide, Close spans 492 to 588 and Copy 344 to
        // 484, which leaves 8 points between them.
        close->setFrame(CGRect(size.width - 96 - 12, y, 96, h));
        copy->setFrame(CGRect(size.width - 96 - 12 - 140 - 8, y, 140, h));
    }
    void draw(const CGRect&) override {
        cg::TextAttributes attributes;
        attributes.font = cg::UIFont::systemFont(15);
        attributes.foregroundColor = ui::UIColor(0.92, 0.92, 0.94, 1);
        const double width = std::max(10.0, bounds().size.width - 24);
        cg::drawText(text, CGRect(12, 10, width, 40), attributes);
        attributes.font = cg::UIFont::boldSystemFont(15);
        cg::drawText(address, CGRect(12, 34, width, 24), attributes);
    }
    // A tap that reaches the box itself closes it as well, and is not passed on to the view
    // beneath.
    void touchesEnded(const ui::TouchSet&, const ui::UIEvent*) override {
        if (onClose) onClose();
    }
};

// One decision asked of a delegate: answered at most once; released unanswered counts as cancel.
struct DecisionState {
    // Shared with the web view, whose destructor sets the inner pointer to null. A handler kept
    // longer than the view therefore finds null instead of a dangling pointer.
    std::shared_ptr<WKWebView*> view;
    // The navigation this decision belongs to. The handlers compare it with the view's current
    // number and drop answers to a navigation that has been overtaken.
    std::uint64_t navigation = 0;
    bool response = false;
    bool answered = false;
    std::string what;

    // True when this is the first answer.
    bool answer() {
        // Null once the view is gone; the answer is then still logged or recorded here, but not
        // counted.
        WKWebView* v = *view;
        if (answered) {
            if (v) ++v->counts_.repeated;
            fnd::Log::writeLine(fmt::format("WKWebView: a decision handler was called again for {} (ignored)", what));
            return false;
        }
        answered = true;
        if (v) ++(response ? v->counts_.responsesAnswered : v->counts_.actionsAnswered);
        return true;
    }
    // Runs when the last copy of the handler is released. The asking method holds the state too,
    // so for a handler dropped at once this comes only as that method returns.
    ~DecisionState() {
        if (answered) return;
        if (WKWebView* v = *view) ++v->counts_.dropped;
        fnd::Log::writeLine(fmt::format("WKWebView: a decision handler was never called for {}; cancelled", what));
    }
};

namespace {

std::string describe(const std::optional<WebURL>& url) {
    return url ? "\"" + url->absoluteString() + "\"" : std::string("a request without a URL");
}
}  // namespace

WKWebView::WKWebView(const CGRect& frame, WKWebViewConfiguration) : ui::UIView(frame) {
    setBackgroundColor(kBackground);
    clipsToBounds = true;
    scroll_ = std::make_shared<ui::UIScrollView>(bounds());
    scroll_->clipsToBounds = true;
    // Hidden until showDocument has pages to show, so that a notice drawn by this view is not
    // covered.
    scroll_->setHidden(true);
    pages_ = std::make_shared<PDFPagesView>();
    scroll_->addSubview(pages_);
    addSubview(scroll_);
    pinch_ = std::make_shared<ui::UIPinchGestureRecognizer>([this](ui::UIGestureRecognizer& g) {
        auto& p = static_cast<ui::UIPinchGestureRecognizer&>(g);
        // The gesture's scale is applied to the zoom at its start. Multiplying the current zoom at
        // each change would compound it.
        if (p.state() == ui::UIGestureRecognizer::State::began) pinchStartZoom_ = zoom_;
        setPageZoom(pinchStartZoom_ * p.scale);
    });
    addGestureRecognizer(pinch_);
}

// Tells every DecisionState still held by a delegate that the view is gone.
WKWebView::~WKWebView() { *alive_ = nullptr; }

int WKWebView::pagesRendered() const { return pages_->rendered; }

void WKWebView::load(const URLRequest& request) {
    // Recorded before the delegate is asked, so reload repeats the last request passed to load
    // even if that was cancelled. Links followed through activateLink are not recorded.
    requests_.push_back(request);
    navigate(request, WKNavigationAction::NavigationType::other, false);
}

void WKWebView::reload() {
    if (requests_.empty()) return;
    // A copy, because a delegate may call load while deciding, and the growing list could move its
    // elements.
    const URLRequest last = requests_.back();
    navigate(last, WKNavigationAction::NavigationType::reload, false);
}

void WKWebView::activateLink(const WebURL& url, bool newWindow) {
    navigate(URLRequest(url), WKNavigationAction::NavigationType::linkActivated, newWindow);
}

void WKWebView::navigate(const URLRequest& request, WKNavigationAction::NavigationType type, bool newWindow) {
    WKNavigationAction action;
    action.request = request;
    action.navigationType = type;
    // A request for a new window leaves navigation_ alone, so a decision pending in this view
    // stays valid. Without a UI delegate nothing opens.
    if (newWindow) {
        action.targetFrame.reset();
        if (!uiDelegate) return;
        auto window = uiDelegate->createWebViewWith(*this, WKWebViewConfiguration{}, action, WKWindowFeatures{});
        // A window given back shows the page itself; this view stays as it is.
        if (window) window->load(request);
        return;
    }
    // The new number makes answers still due for earlier navigations stale: they are counted as
    // answered but load nothing.
    decideAction(action, ++navigation_);
}

// Asks whether the navigation may start, and goes on to decideResponse if allowed. The handler
// owns copies of all it needs, since the delegate may call it after this method has returned.
void WKWebView::decideAction(const WKNavigationAction& action, std::uint64_t navigation) {
    auto state = std::make_shared<DecisionState>();
    state->view = alive_;
    state->navigation = navigation;
    state->what = "the navigation to " + describe(action.request.url);
    ++counts_.actionsAsked;
    const URLRequest request = action.request;
    ActionDecisionHandler handler = [state, request](WKNavigationActionPolicy policy) {
        // answer() comes first so that a stale or orphaned answer still marks the decision as
        // answered; otherwise the state would later report it as never called.
        if (!state->answer()) return;
        WKWebView* v = *state->view;
        if (!v || state->navigation != v->navigation_) return;
        if (policy == WKNavigationActionPolicy::allow) v->decideResponse(request, state->navigation);
    };
    if (navigationDelegate) {
        navigationDelegate->decidePolicyFor(*this, action, std::move(handler));
    } else {
        handler(WKNavigationActionPolicy::allow);
    }
}

void WKWebView::decideResponse(const URLRequest& request, std::uint64_t navigation) {
    if (!request.url || request.url->isEmpty()) return;  // nothing to load
    const WebURL& url = *request.url;
    const std::string scheme = url.scheme();
    // An address without a scheme gives an empty string here and is refused too, with whatever is
    // on show left in place.
    if (scheme != "file" && scheme != "http" && scheme != "https") {
        fnd::Log::writeLine(fmt::format("WKWebView: cannot load \"{}\": only file, http and https addresses",
                                        url.absoluteString()));
        return;
    }
    if (scheme == "file") {
        std::error_code ec;
        // The error_code form reports an unreadable path as false instead of throwing.
        if (!std::filesystem::is_regular_file(url.path(), ec)) {
            fnd::Log::writeLine(fmt::format("WKWebView: cannot load \"{}\": no such file", url.absoluteString()));
            showNotice("This document could not be found: " + url.path(), url);
            return;
        }
    }
    // Web pages are not fetched here: their response is described by the address alone.
    WKNavigationResponse response;
    response.response.url = url;
    std::string ext = url.pathExtension();
    for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Guessed from the lower-cased extension, so "Score.PDF" counts as a PDF. It only informs the
    // delegate: commit does not look at it, and opens any file address as a PDF.
    response.response.mimeType = ext == "pdf" ? "application/pdf" : ext == "m4a" ? "audio/mp4" : "text/html";

    auto state = std::make_shared<DecisionState>();
    state->view = alive_;
    state->navigation = navigation;
    // Makes answer() count this among the responses rather than the actions.
    state->response = true;
    state->what = "the response of " + describe(request.url);
    ++counts_.responsesAsked;
    ResponseDecisionHandler handler = [state, request](WKNavigationResponsePolicy policy) {
        if (!state->answer()) return;
        WKWebView* v = *state->view;
        if (!v || state->navigation != v->navigation_) return;
        if (policy == WKNavigationResponsePolicy::allow) v->commit(request);
    };
    if (navigationDelegate) {
        navigationDelegate->decidePolicyFor(*this, response, std::move(handler));
    } else {
        handler(WKNavigationResponsePolicy::allow);
    }
}

// Carries out an allowed request. It relies on decideResponse having checked that there is a URL
// and that its scheme is file, http or https.
void WKWebView::commit(const URLRequest& request) {
    const WebURL& url = *request.url;
    if (url.scheme() != "file") {
        const std::string address = url.absoluteString();
        const bool ok = ui::UIApplication::shared().open(address);
        if (ok) fnd::Log::writeLine(fmt::format("WKWebView: opened \"{}\" in the web browser", address));
        else fnd::Log::writeLine(fmt::format("WKWebView: could not hand \"{}\" to a web browser", address));
        // A link out of a document: said over it, and the reader stays on the page.
        if (document_) {
            showBanner(ok ? "This page opened in your web browser:"
                          : "No web browser could be started for this link. Its address, to open in a browser:",
                       address);
        } else {
            showNotice(ok ? "This page opened in your web browser: " + address
                          : "No web browser could be started for " + address,
                       url);
        }
        return;
    }
    auto document = PDFDocument::open(url.path());
    if (!document) {
        fnd::Log::writeLine(fmt::format("WKWebView: cannot show \"{}\": {}", url.absoluteString(),
                                        document.error().description));
        // The earlier document is given up here as well, since showNotice replaces what is on
        // show.
        showNotice("This document cannot be shown: " + url.path() + "\n" + document.error().description, url);
        return;
    }
    showDocument(*document, url);
}

// Puts a document on show from its top. The order matters: setDocument clears the frames,
// layoutPages rebuilds them and the content size, and only then is the offset set. The zoom of the
// previous document is kept.
void WKWebView::showDocument(std::shared_ptr<PDFDocument> document, const WebURL& url) {
    dismissBanner();
    document_ = std::move(document);
    notice_.clear();
    shown_ = url;
    pages_->setDocument(document_);
    scroll_->setHidden(false);
    layoutPages();
    scroll_->setContentOffset({0, 0});
    setNeedsDisplay();
    pages_->setNeedsDisplay();
}

void WKWebView::showBanner(const std::string& text, const std::string& address) {
    // Created on first use and afterwards only hidden and shown, so closing it from one of its own
    // buttons does not destroy it during the call.
    if (!banner_) {
        banner_ = std::make_shared<LinkBanner>();
        banner_->onClose = [this] { dismissBanner(); };
        addSubview(banner_);
    }
    banner_->text = text;
    banner_->address = address;
    // Undoes the "Copied" or "Not copied" left from an earlier link.
    banner_->copy->setTitle("Copy address");
    banner_->setHidden(false);
    bringSubviewToFront(banner_.get());
    layoutSubviews();
    banner_->setNeedsDisplay();
    // Its keys (Escape, Backspace, Return close it) come here first.
    becomeFirstResponder();
}

void WKWebView::dismissBanner() {
    // Returning early matters: showDocument and showNotice call this each time, and with no banner
    // showing they must not give up first responder status.
    if (!banner_ || banner_->isHidden()) return;
    banner_->setHidden(true);
    banner_->text.clear();
    banner_->address.clear();
    resignFirstResponder();
    setNeedsDisplay();
}

const std::string& WKWebView::bannerText() const {
    static const std::string none;
    return banner_ && !banner_->isHidden() ? banner_->text : none;
}

const std::string& WKWebView::bannerAddress() const {
    static const std::string none;
    return banner_ && !banner_->isHidden() ? banner_->address : none;
}

// True only while the banner shows, which is why showBanner unhides it before asking to become
// first responder.
bool WKWebView::canBecomeFirstResponder() const { return banner_ && !banner_->isHidden(); }

bool WKWebView::keyPressed(ui::UIKey key) {
    if (banner_ && !banner_->isHidden() &&
        (key == ui::UIKey::escape || key == ui::UIKey::backspace || key == ui::UIKey::returnKey)) {
        dismissBanner();
        return true;
    }
    // The page keys scroll the document under the notice.
    if (!scroll_->isHidden() && scroll_->keyPressed(key)) return true;
    return UIView::keyPressed(key);
}

// Replaces the document with a text that draw puts in the middle of the view. Dropping document_
// also turns off link taps and makes later web addresses appear as notices instead of banners.
void WKWebView::showNotice(const std::string& text, std::optional<WebURL> url) {
    dismissBanner();
    notice_ = text;
    shown_ = std::move(url);
    document_.reset();
    pages_->setDocument(nullptr);
    scroll_->setHidden(true);
    setNeedsDisplay();
}

void WKWebView::setPageZoom(double zoom) {
    // NaN would pass through the clamp and spoil every page frame.
    if (!std::isfinite(zoom)) return;
    zoom = std::clamp(zoom, kMinZoom, kMaxZoom);
    if (zoom == zoom_) return;
    // Keep the point at the view's centre where it is.
    const auto offset = scroll_->contentOffset();
    const double factor = zoom / zoom_;
    // With a view 800 wide, an offset of 100 and the zoom going from 1 to 2, the centre at 500
    // moves to 1000, so the offset becomes 1000 - 400 = 600.
    const double cx = (offset.x + bounds().size.width / 2) * factor - bounds().size.width / 2;
    const double cy = (offset.y + bounds().size.height / 2) * factor - bounds().size.height / 2;
    zoom_ = zoom;
    layoutPages();
    // Read after layoutPages, because the limit depends on the content size at the new zoom.
    const auto max = scroll_->maximumContentOffset();
    scroll_->setContentOffset({std::clamp(cx, 0.0, std::max(0.0, max.x)), std::clamp(cy, 0.0, std::max(0.0, max.y))});
    pages_->setNeedsDisplay();
}

std::vector<CGRect> WKWebView::pageFrames() const { return pages_->frames; }

void WKWebView::scrollToPage(int index) {
    // Also absorbs the -1 of a link that has no destination page.
    if (index < 0 || index >= int(pages_->frames.size())) return;
    const auto max = scroll_->maximumContentOffset();
    scroll_->setContentOffset(
        {scroll_->contentOffset().x, std::clamp(pages_->frames[std::size_t(index)].origin.y - kPageGap, 0.0,
                                                std::max(0.0, max.y))});
    pages_->setNeedsDisplay();
}

void WKWebView::layoutSubviews() {
    scroll_->setFrame(bounds());
    if (banner_) banner_->setFrame(CGRect(12, 12, std::max(10.0, bounds().size.width - 24), LinkBanner::kHeight));
    layoutPages();
}

// Stacks the pages, all equally wide whatever their own size. In a view 800 wide at zoom 1 they
// are 800 - 24 = 776 wide, and a 612 by 792 page becomes about 1004 high.
void WKWebView::layoutPages() {
    pages_->frames.clear();
    if (!document_) {
        pages_->setFrame({});
        scroll_->setContentSize({0, 0});
        return;
    }
    const double viewWidth = std::max(1.0, bounds().size.width);
    const double pageWidth = std::max(1.0, (viewWidth - 2 * kPageGap) * zoom_);
    double y = kPageGap;
    double width = 0;
    for (int i = 0; i < document_->pageCount(); ++i) {
        const CGSize s = document_->pageSize(i);
        // A page without a width gets no height but keeps its frame, so that frame numbers and
        // page numbers agree.
        const double h = s.width > 0 ? s.height * pageWidth / s.width : 0;
        pages_->frames.push_back(CGRect(kPageGap, y, pageWidth, h));
        y += h + kPageGap;
        width = pageWidth + 2 * kPageGap;
    }
    // Narrower than the view: centred.
    const double shift = std::max(0.0, (viewWidth - width) / 2);
    for (auto& f : pages_->frames) f.origin.x += shift;
    const CGSize content{std::max(width, viewWidth), y};
    pages_->setFrame(CGRect(0, 0, content.width, content.height));
    scroll_->setContentSize(content);
}

// Draws just the notice; the pages are drawn by PDFPagesView, and showDocument clears the text.
void WKWebView::draw(const CGRect&) {
    if (notice_.empty()) return;
    cg::TextAttributes attributes;
    attributes.font = cg::UIFont::systemFont(15);
    attributes.foregroundColor = ui::UIColor(0.92, 0.92, 0.94, 1);
    attributes.alignment = cg::NSTextAlignment::center;
    const double inset = 24;
    const CGRect box(inset, bounds().size.height / 2 - 40, std::max(10.0, bounds().size.width - 2 * inset), 120);
    cg::drawText(notice_, box, attributes);
}

void WKWebView::touchesEnded(const ui::TouchSet& touches, const ui::UIEvent* event) {
    // A tap on a link of the document follows it.
    if (!document_ || touches.empty()) return UIView::touchesEnded(touches, event);
    // Taken in the coordinates of the pages view, the same as the frames, so scrolling needs no
    // correction.
    const CGPoint p = touches.front()->location(pages_.get());
    for (std::size_t i = 0; i < pages_->frames.size(); ++i) {
        const CGRect& f = pages_->frames[i];
        if (!f.contains(p)) continue;
        const CGSize s = document_->pageSize(int(i));
        // Page points per view point, the reverse of the layout's scaling: a 612 point page shown
        // 776 wide gives about 0.79, so a tap 388 in lies at 306. Height was scaled by the same
        // ratio, so one factor serves both directions.
        const double k = s.width / f.size.width;
        const CGPoint q{(p.x - f.origin.x) * k, (p.y - f.origin.y) * k};
        for (const auto& link : document_->links(int(i))) {
            if (!link.rect.contains(q)) continue;
            // An outside address goes through the delegates like any link; a link within the
            // document only scrolls.
            if (!link.uri.empty()) activateLink(WebURL(link.uri));
            else scrollToPage(link.destPage);
            // Leaves at once, because activateLink may already have replaced the document and the
            // frames these loops read.
            return;
        }
        return;
    }
}

}  // namespace wk

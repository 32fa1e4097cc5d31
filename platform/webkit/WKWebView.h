#pragma once
// The web view: loads a request after asking its navigation delegate, shows PDF documents (file URLs)
// page by page, scrollable and zoomable, and hands web pages (http, https) to the user's browser.
// Pages are drawn when they come into view and kept in a small cache. It never fetches anything from
// the network itself.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UIView.h"
#include "platform/webkit/PDFDocument.h"
#include "platform/webkit/WKNavigation.h"

namespace ui {
class UIPinchGestureRecognizer;
}

namespace wk {

using cg::CGPoint;
using cg::CGRect;
using cg::CGSize;

class PDFPagesView;
class LinkBanner;

class WKWebView : public ui::UIView {
public:
    explicit WKWebView(const CGRect& frame = {}, WKWebViewConfiguration configuration = {});
    ~WKWebView() override;

    // Observers, not owners: a delegate must outlive the web view or be cleared first.
    WKNavigationDelegate* navigationDelegate = nullptr;
    WKUIDelegate* uiDelegate = nullptr;

    // Asks the navigation delegate about the request, then about the response, and shows the
    // document when both allow it. A later load replaces an earlier one still being decided.
    void load(const URLRequest& request);
    // Loads the last request again.
    void reload();
    // A link followed in the shown document (or by a test): the same decisions as a load; with
    // `newWindow` the user-interface delegate is asked for a window instead.
    void activateLink(const WebURL& url, bool newWindow = false);

    // Every request given to `load`, in order.
    const std::vector<URLRequest>& loadedRequests() const { return requests_; }
    // The address of what the view shows now (a document, or the page handed to the browser).
    const std::optional<WebURL>& url() const { return shown_; }
    // The document shown (null when none).
    const std::shared_ptr<PDFDocument>& document() const { return document_; }
    // The one-line notice shown instead of a document ("" when none).
    const std::string& notice() const { return notice_; }
    // Shows a notice instead of a document (a page that went to the browser, a load that failed).
    void showNotice(const std::string& text, std::optional<WebURL> url = std::nullopt);
    // A notice over the document, which stays where the reader was (a link followed out of it): its
    // text, and an address that its Copy button puts on the clipboard. Close, a tap on it, Escape,
    // Backspace or Return take it away.
    void showBanner(const std::string& text, const std::string& address);
    void dismissBanner();
    // The text of the notice over the document ("" when none), and its address.
    const std::string& bannerText() const;
    const std::string& bannerAddress() const;

    // 1 fits a page's width to the view; pinching changes it (0.25 ... 8).
    double pageZoom() const { return zoom_; }
    void setPageZoom(double zoom);
    ui::UIScrollView& scrollView() const { return *scroll_; }
    // The page frames in the scroll view's content.
    std::vector<CGRect> pageFrames() const;
    // Scrolls so that a page's top is at the top of the view.
    void scrollToPage(int index);

    // How the delegates answered: every decision asked must be answered exactly once.
    struct DecisionCounts {
        int actionsAsked = 0, actionsAnswered = 0;
        int responsesAsked = 0, responsesAnswered = 0;
        int repeated = 0;  // answers after the first (ignored)
        int dropped = 0;   // handlers released without an answer (taken as cancel)
    };
    const DecisionCounts& decisionCounts() const { return counts_; }
    // How many page pictures were drawn with poppler (cache misses).
    int pagesRendered() const;

    void draw(const CGRect& rect) override;
    void layoutSubviews() override;
    void touchesEnded(const ui::TouchSet& touches, const ui::UIEvent* event) override;
    bool canBecomeFirstResponder() const override;
    bool keyPressed(ui::UIKey key) override;

private:
    friend struct DecisionState;
    void navigate(const URLRequest& request, WKNavigationAction::NavigationType type, bool newWindow);
    void decideAction(const WKNavigationAction& action, std::uint64_t navigation);
    void decideResponse(const URLRequest& request, std::uint64_t navigation);
    void commit(const URLRequest& request);
    void showDocument(std::shared_ptr<PDFDocument> document, const WebURL& url);
    void layoutPages();
    std::shared_ptr<WKWebView> self();

    std::vector<URLRequest> requests_;
    std::optional<WebURL> shown_;
    std::shared_ptr<PDFDocument> document_;
    std::string notice_;
    double zoom_ = 1;
    double pinchStartZoom_ = 1;
    std::uint64_t navigation_ = 0;
    DecisionCounts counts_;
    std::shared_ptr<ui::UIScrollView> scroll_;
    std::shared_ptr<PDFPagesView> pages_;
    std::shared_ptr<LinkBanner> banner_;
    std::shared_ptr<ui::UIPinchGestureRecognizer> pinch_;
    // Shared with the decisions still open; cleared when the view ends, so a late answer does nothing.
    std::shared_ptr<WKWebView*> alive_ = std::make_shared<WKWebView*>(this);
};

}  // namespace wk

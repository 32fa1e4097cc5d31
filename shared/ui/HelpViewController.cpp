/*
 * Shows either the bundled manual or a news page in one full-screen web view, below a bar with a
 * closing button. loadView builds the scene and viewDidLoad makes the controller both delegates of
 * the web view. Each viewWillAppear then loads the document that `identifier` names, so
 * prepareInfo has to run before the view appears. Every load that follows passes the two
 * decidePolicyFor methods, first for the request and then for the response. When there is no
 * manual or no usable address, the web view shows a notice instead.
 */
#include "shared/ui/HelpViewController.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/foundation/Log.h"
#include "platform/uikit/Theme.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {

constexpr double kBarHeight = 48;

// The scene: a bar with the exit button above the web view, which fills the rest.
class HelpSceneView : public ui::UIView {
public:
    std::weak_ptr<ui::UIView> web;
    std::weak_ptr<ui::UIView> exit;
    void layoutSubviews() override {
        const auto size = bounds().size;
        if (auto e = exit.lock()) e->setFrame(ui::CGRect(size.width - 96 - ui::Theme::padding, 8, 96, ui::Theme::controlHeight));
        // The height is kept at 0 or more: a scene 30 high would otherwise give the web view 30 -
        // 48 = -18.
        if (auto w = web.lock()) w->setFrame(ui::CGRect(0, kBarHeight, size.width, std::max(0.0, size.height - kBarHeight)));
    }
};

std::string upper(std::string s) {
    // The cast is needed because toupper is undefined for negative values, which bytes above 0x7F
    // have where char is signed.
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

HelpViewController::HelpViewController() {
    title = "Help";
    modalPresentationStyle = ModalPresentationStyle::fullScreen;
}

HelpViewController::~HelpViewController() {
    if (auto w = webView.lock()) {
        // The web view can outlive this controller if something else holds it, so it must not keep
        // pointing here. A delegate that another object has put in since is left in place.
        if (w->navigationDelegate == this) w->navigationDelegate = nullptr;
        if (w->uiDelegate == this) w->uiDelegate = nullptr;
    }
}

std::string HelpViewController::makerURL() {
    const char* v = std::getenv("ZQ_MAKER_URL");
    // getenv gives null for an unset variable, and a string must not be built from null. Unset and
    // set-but-empty therefore look the same to navigateWeb.
    return v ? std::string(v) : std::string();
}

void HelpViewController::loadView() {
    auto root = std::make_shared<HelpSceneView>();
    root->setBackgroundColor(ui::Theme::background());
    auto web = std::make_shared<wk::WKWebView>();
    auto button = ui::UIButton::button(ui::UIButton::ButtonType::system, "Close");
    button->addTarget(this, [this](ui::UIControl& sender, const ui::UIEvent*) { onButtonExit(&sender); },
                      ui::UIControl::touchUpInside);
    root->addSubview(web);
    root->addSubview(button);
    root->web = web;
    root->exit = button;
    // Only a weak reference is kept. The scene holds the web view as a subview, and the local
    // pointers keep both alive until setView takes the scene.
    webView = web;
    buttonExit = button;
    setView(root);
}

void HelpViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    if (auto w = webView.lock()) {
        w->uiDelegate = this;
        w->navigationDelegate = this;
    }
}

void HelpViewController::viewWillAppear(bool animated) {
    UIViewController::viewWillAppear(animated);
    if (identifier == "ShowHelp") loadHelpPdf();
    else if (identifier == "ShowInfo") navigateWeb();
}

void HelpViewController::onButtonExit(const void*) { dismiss(true); }

void HelpViewController::decidePolicyFor(wk::WKWebView&, const wk::WKNavigationAction& action,
                                         wk::ActionDecisionHandler decisionHandler) {
    safeprint("navigationAction: ");
    if (action.request.url) {
        safeprint(action.request.url->path());
        decisionHandler(wk::WKNavigationActionPolicy::allow);
    } else {
        // Nothing to go to.
        decisionHandler(wk::WKNavigationActionPolicy::cancel);
    }
}

void HelpViewController::decidePolicyFor(wk::WKWebView&, const wk::WKNavigationResponse& response,
                                         wk::ResponseDecisionHandler decisionHandler) {
    safeprint("navigationResponse: ");
    if (!response.response.url) {
        decisionHandler(wk::WKNavigationResponsePolicy::cancel);
        return;
    }
    safeprint(response.response.url->path());
    const std::string ext = upper(response.response.url->pathExtension());
    // An address without an extension, such as a plain folder, passes. The comparison is in upper
    // case, so "pdf" and "PDF" are treated alike, while "zip" is cancelled.
    const bool allowed = ext.empty() || ext == "PDF" || ext == "HTML" || ext == "M4A";
    decisionHandler(allowed ? wk::WKNavigationResponsePolicy::allow : wk::WKNavigationResponsePolicy::cancel);
}

std::shared_ptr<wk::WKWebView> HelpViewController::createWebViewWith(wk::WKWebView&, const wk::WKWebViewConfiguration&,
                                                                     const wk::WKNavigationAction& action,
                                                                     const wk::WKWindowFeatures&) {
    safeprint("createWebViewWith:");
    if (action.request.url) safeprint(action.request.url->path());
    // With null no second web view is made, so a link that asks for a new window gets none.
    return nullptr;
}

void HelpViewController::loadHelpPdf() {
    auto w = webView.lock();
    if (!w) return;
    const fnd::Bundle& bundle = resourceBundle ? *resourceBundle : fnd::Bundle::main();
    const fnd::URL url = bundle.url("manual", "pdf");
    if (url.isEmpty()) {
        fnd::Log::writeLine("HelpViewController: the manual (manual.pdf) is missing from " +
                            (bundle.resourcePath().empty() ? bundle.bundlePath() : bundle.resourcePath()));
        w->showNotice("The manual is not installed with this program.");
        return;
    }
    w->load(wk::URLRequest(wk::WebURL::fileURL(url.path()), wk::URLRequest::CachePolicy::useProtocolCachePolicy, 60));
}

void HelpViewController::navigateWeb() {
    auto w = webView.lock();
    if (!w) return;
    const std::string address = makerURL();
    if (address.empty()) {
        w->showNotice("No news page is set (ZQ_MAKER_URL).");
        return;
    }
    const wk::WebURL url(address);
    const std::string scheme = url.scheme();
    const bool spaces = std::any_of(address.begin(), address.end(),
                                    [](char c) { return std::isspace(static_cast<unsigned char>(c)) || c == '"'; });
    if ((scheme != "http" && scheme != "https" && scheme != "file") || spaces) {
        fnd::Log::writeLine("HelpViewController: the news page address \"" + address + "\" is not a web address");
        w->showNotice("The news page address is not a web address: " + address);
        return;
    }
    w->load(wk::URLRequest(url, wk::URLRequest::CachePolicy::useProtocolCachePolicy, 60));
}

// This only stores the name. Called while the view is showing, it has no effect until the next
// viewWillAppear.
void HelpViewController::prepareInfo(const std::string& which) { identifier = which; }

}  // namespace zq

#pragma once
// The help screen: one web view showing the instrument's manual (the bundle's "manual.pdf") or the
// maker's news page, chosen by the identifier the presenter sets, and a button that closes it.

#include <memory>
#include <string>

#include "platform/foundation/Bundle.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIViewController.h"
#include "platform/webkit/WKWebView.h"

namespace zq {

class HelpViewController : public ui::UIViewController, public wk::WKNavigationDelegate, public wk::WKUIDelegate {
public:
    HelpViewController();
    ~HelpViewController() override;

    // Which document to show: "ShowHelp" the manual, "ShowInfo" the news page, anything else nothing.
    std::string identifier = "ShowInfo";
    // Outlets of the scene; the view hierarchy owns the web view.
    std::weak_ptr<wk::WKWebView> webView;
    std::shared_ptr<ui::UIButton> buttonExit;
    // Where the manual is looked up; the calling program's own bundle when empty.
    std::shared_ptr<const fnd::Bundle> resourceBundle;

    // The news page's address: the setting ZQ_MAKER_URL of the environment; empty when not set.
    static std::string makerURL();

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    virtual void onButtonExit(const void* sender);
    void decidePolicyFor(wk::WKWebView& webView, const wk::WKNavigationAction& action,
                         wk::ActionDecisionHandler decisionHandler) override;
    void decidePolicyFor(wk::WKWebView& webView, const wk::WKNavigationResponse& response,
                         wk::ResponseDecisionHandler decisionHandler) override;
    std::shared_ptr<wk::WKWebView> createWebViewWith(wk::WKWebView& webView,
                                                     const wk::WKWebViewConfiguration& configuration,
                                                     const wk::WKNavigationAction& action,
                                                     const wk::WKWindowFeatures& windowFeatures) override;
    virtual void loadHelpPdf();
    virtual void navigateWeb();
    virtual void prepareInfo(const std::string& which);
};

}  // namespace zq

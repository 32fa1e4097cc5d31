#pragma once
// Requests, navigation actions and responses, the policies a delegate answers with, and the two
// delegates of the web view.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wk {

class WKWebView;

// A web address as text, with the parts the web view and its delegates read.
class WebURL {
public:
    WebURL() = default;
    explicit WebURL(std::string text) : text_(std::move(text)) {}
    // A file URL for a path (the path percent-escaped).
    static WebURL fileURL(const std::string& path);

    const std::string& absoluteString() const { return text_; }
    bool isEmpty() const { return text_.empty(); }
    // The scheme in lower case; empty when the text has none ("name:" with letters, digits, "+-.").
    std::string scheme() const;
    bool isFileURL() const { return scheme() == "file"; }
    // The path, percent-decoded, without query and fragment ("/" for "http://host").
    std::string path() const;
    // The last path component's extension without the dot; empty when there is none (a leading
    // dot is not an extension).
    std::string pathExtension() const;

private:
    std::string text_;
};

struct URLRequest {
    enum class CachePolicy { useProtocolCachePolicy, reloadIgnoringLocalCacheData, returnCacheDataElseLoad };
    URLRequest() = default;
    explicit URLRequest(WebURL u, CachePolicy policy = CachePolicy::useProtocolCachePolicy, double timeout = 60)
        : url(std::move(u)), cachePolicy(policy), timeoutInterval(timeout) {}
    std::optional<WebURL> url;  // empty: a request without a URL
    CachePolicy cachePolicy = CachePolicy::useProtocolCachePolicy;
    double timeoutInterval = 60;
};

struct WKFrameInfo {
    bool isMainFrame = true;
};

struct WKNavigationAction {
    enum class NavigationType { linkActivated, other, reload };
    URLRequest request;
    NavigationType navigationType = NavigationType::other;
    // Empty when the link asks for a new window or tab.
    std::optional<WKFrameInfo> targetFrame = WKFrameInfo{};
};

struct URLResponse {
    std::optional<WebURL> url;
    std::string mimeType;
};

struct WKNavigationResponse {
    URLResponse response;
    bool isForMainFrame = true;
};

enum class WKNavigationActionPolicy { cancel, allow };
enum class WKNavigationResponsePolicy { cancel, allow };

struct WKWebViewConfiguration {};
struct WKWindowFeatures {};

// A handler the web view passes to its delegate; the delegate must call it exactly once (at once or
// later on the main thread). A second call is ignored with a log line; a handler dropped without a
// call counts as "cancel", also with a log line.
using ActionDecisionHandler = std::function<void(WKNavigationActionPolicy)>;
using ResponseDecisionHandler = std::function<void(WKNavigationResponsePolicy)>;

class WKNavigationDelegate {
public:
    virtual ~WKNavigationDelegate() = default;
    // Without an override every navigation is allowed.
    virtual void decidePolicyFor(WKWebView& webView, const WKNavigationAction& action,
                                 ActionDecisionHandler decisionHandler);
    virtual void decidePolicyFor(WKWebView& webView, const WKNavigationResponse& response,
                                 ResponseDecisionHandler decisionHandler);
};

class WKUIDelegate {
public:
    virtual ~WKUIDelegate() = default;
    // A link asks for a new window: the web view to show it in, or null to open nothing (the default).
    virtual std::shared_ptr<WKWebView> createWebViewWith(WKWebView& webView, const WKWebViewConfiguration& configuration,
                                                         const WKNavigationAction& action,
                                                         const WKWindowFeatures& windowFeatures);
};

}  // namespace wk

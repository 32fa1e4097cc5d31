/*
 * Takes web addresses apart as text, builds file addresses from paths, and gives the delegates'
 * default answers. The scheme is found first, path() starts after it, and pathExtension() works on
 * the decoded path; nothing is cached, so each call parses the text again. fileURL() escapes what
 * path() decodes, so an absolute path comes back unchanged.
 */
#include "platform/webkit/WKNavigation.h"

#include <cctype>

namespace wk {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // An escape counts only with two hex digits after it: "%20" gives 2 * 16 + 0 = 32, a
        // space, while "%2" at the end or "%zz" stays as written.
        const int hi = s[i] == '%' && i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
        const int lo = hi >= 0 ? hexValue(s[i + 2]) : -1;
        if (lo >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 3;
        } else {
            out.push_back(s[i]);
            i += 1;
        }
    }
    return out;
}

}  // namespace

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". Escaping "?", "#" and "%" too keeps path()
// from cutting or decoding them wrongly. The path should be absolute: path() takes whatever stands
// before the next slash as a host.
WebURL WebURL::fileURL(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return WebURL(out);
}

std::string WebURL::scheme() const {
    const auto colon = text_.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text_[0]))) return {};
    std::string s;
    for (std::size_t i = 0; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(text_[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
        s += char(std::tolower(c));
    }
    return s;
}

std::string WebURL::path() const {
    const std::string sch = scheme();
    std::size_t begin = sch.empty() ? 0 : sch.size() + 1;
    std::size_t end = text_.find_first_of("?#", begin);
    if (end == std::string::npos) end = text_.size();
    if (text_.compare(begin, 2, "//") == 0 && begin + 2 <= end) {
        // Skip the authority ("//host:port").
        const auto slash = text_.find('/', begin + 2);
        if (slash == std::string::npos || slash >= end) return "/";
        begin = slash;
    }
    return percentDecode(std::string(text_.data() + begin, end - begin));
}

std::string WebURL::pathExtension() const {
    const std::string p = path();
    const auto slash = p.find_last_of('/');
    const std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    const auto dot = last.find_last_of('.');
    // "a.tar.gz" gives "gz"; ".pdf" and "a." give nothing.
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return {};
    return last.substr(dot + 1);
}

// Answers within the call, so the web view goes on to the response step before this returns.
void WKNavigationDelegate::decidePolicyFor(WKWebView&, const WKNavigationAction&, ActionDecisionHandler handler) {
    handler(WKNavigationActionPolicy::allow);
}

void WKNavigationDelegate::decidePolicyFor(WKWebView&, const WKNavigationResponse&, ResponseDecisionHandler handler) {
    handler(WKNavigationResponsePolicy::allow);
}

std::shared_ptr<WKWebView> WKUIDelegate::createWebViewWith(WKWebView&, const WKWebViewConfiguration&,
                                                           const WKNavigationAction&, const WKWindowFeatures&) {
    return nullptr;
}

}  // namespace wk

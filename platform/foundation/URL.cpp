/*
 * Does path work on plain text, without touching the disk, and writes a path as a file URL. The
 * methods return new values and leave the object as it was. Trailing slashes are stripped when a
 * path comes in and remembered as the folder flag, so that the component and extension methods
 * find the last name at the end of the text.
 */
#include "platform/foundation/URL.h"

namespace fnd {
namespace {

std::string trimTrailingSlashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

URL URL::fileURL(const std::string& path, bool isDirectory) {
    URL u;
    u.path_ = trimTrailingSlashes(path);
    // Looks at the path as given, since the trimmed copy has lost its slash.
    u.isDirectory_ = isDirectory || (path.size() > 1 && path.back() == '/');
    return u;
}

std::string URL::lastPathComponent() const {
    if (path_.empty()) return "";
    if (path_ == "/") return "/";
    auto slash = path_.rfind('/');
    return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

std::string URL::pathExtension() const {
    std::string last = lastPathComponent();
    auto dot = last.rfind('.');
    // "a.tar.gz" gives "gz", while ".profile" and "name." give nothing.
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return "";
    return last.substr(dot + 1);
}

URL URL::deletingPathExtension() const {
    std::string ext = pathExtension();
    if (ext.empty()) return *this;
    URL u = *this;
    u.path_.resize(path_.size() - ext.size() - 1);
    return u;
}

URL URL::deletingLastPathComponent() const {
    URL u;
    u.isDirectory_ = true;
    if (path_.empty() || path_ == "/") {
        // An empty path is taken as the current folder, so its parent is "..", whereas the root is
        // its own parent.
        u.path_ = path_.empty() ? ".." : "/";
        return u;
    }
    auto slash = path_.rfind('/');
    if (slash == std::string::npos) u.path_ = ".";
    else if (slash == 0) u.path_ = "/";
    else u.path_ = path_.substr(0, slash);
    return u;
}

URL URL::appendingPathComponent(const std::string& component, bool isDirectory) const {
    std::string c = component;
    while (!c.empty() && c.front() == '/') c.erase(c.begin());
    std::string p = path_;
    if (!c.empty()) {
        if (p.empty() || p.back() != '/') p += '/';
        p += c;
    }
    return fileURL(p, isDirectory || (!component.empty() && component.back() == '/'));
}

URL URL::appendingPathExtension(const std::string& ext) const {
    if (ext.empty() || path_.empty() || path_ == "/") return *this;
    URL u = *this;
    u.path_ += "." + ext;
    return u;
}

std::string URL::absoluteString() const {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    auto plain = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '/' || c == '-' || c == '_' || c == '.' || c == '~' || c == '!' || c == '$' ||
               c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
               c == ';' || c == '=' || c == ':' || c == '@';
    };
    // Bytes are read as unsigned, so that those above 127 index the hex digits correctly: "é" in
    // UTF-8 becomes "%C3%A9". A percent sign is itself escaped, as "%25".
    for (unsigned char c : path_) {
        if (plain(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    // The root already ends in a slash and gets no second one.
    if (isDirectory_ && (out.empty() || out.back() != '/')) out += '/';
    return out;
}

}  // namespace fnd

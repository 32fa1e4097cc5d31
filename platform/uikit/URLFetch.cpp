/*
 * Loads a whole resource into memory from a file or over plain HTTP. fetchURL picks the path by
 * scheme; fetchHTTP sends one GET on a non-blocking socket, reads until the server closes, and
 * hands the raw bytes to parseHTTPResponse, which splits status from body. One deadline is shared
 * by the waits for connecting, sending and receiving. Failures carry an errno-style code and a
 * readable message, but an HTTP status such as 404 is no failure here: it comes back in
 * httpStatus, and redirects are not followed.
 */
#include "platform/uikit/URLFetch.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "platform/foundation/RegularFile.h"

namespace ui {

namespace {

// The value is 0 to 15, or -1 for any other character, which callers use as the test for a hex
// digit.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An incomplete or malformed escape is copied as it stands. "%41" gives 4 * 16 + 1 = 65,
        // "A"; decoding is a single pass, so "%2541" becomes "%41" and no more.
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Never negative, because poll takes a negative timeout as waiting forever. Past the deadline
    // it gets 0 and only checks.
    return left > 0 ? static_cast<int>(left) : 0;
}

fnd::Result<FetchedResource> fetchFile(const std::string& path, std::size_t maxBytes) {
    auto bytes = fnd::readRegularFile(path, maxBytes);
    // The error code is passed on unchanged; only the message is reworded for the reader.
    if (!bytes && bytes.error().code == EFBIG)
        return fnd::Error{EFBIG, fmt::format("The file \"{}\" is larger than {} bytes.", path, maxBytes)};
    if (!bytes && bytes.error().code == ENOENT)
        return fnd::Error{ENOENT, fmt::format("The file \"{}\" couldn't be opened.", path)};
    if (!bytes) return fnd::Error{bytes.error().code, fmt::format("The file \"{}\" couldn't be read.", path)};
    FetchedResource r;
    r.bytes = std::move(*bytes);
    return r;
}

fnd::Result<FetchedResource> fetchHTTP(const std::string& rest, double timeoutSeconds, std::size_t maxBytes) {
    // rest = host[:port]/path
    const std::size_t slash = rest.find('/');
    // "host:8080/a.png" splits into authority "host:8080" and path "/a.png", then host "host" and
    // port "8080". Without a slash the authority is the whole string and the path "/".
    const std::string authority = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string host = authority, port = "80";
    if (const std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return fnd::Error{EINVAL, "The URL has no host."};
    // A fixed end time rather than a duration, so each wait gets only what the earlier ones left.
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
        return fnd::Error{EHOSTUNREACH, fmt::format("A server with the specified hostname \"{}\" could not be found.", host)};
    int fd = -1;
    std::string lastError = "Could not connect to the server.";
    // Tries the resolved addresses in order. A failed attempt closes its socket and sets fd back
    // to -1, which lets the loop go on; the first connected one stops it.
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        // On a non-blocking socket EINPROGRESS is the normal answer: the connection is still being
        // made, and its outcome is read below.
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            ::close(fd);
            fd = -1;
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // Writable only means the attempt is over, so SO_ERROR tells whether it succeeded. If poll
        // times out, err stays 0 and the timeout message is chosen.
        if (::poll(&p, 1, remainingMs(deadline)) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err) {
            lastError = err ? fmt::format("Could not connect to the server: {}", std::strerror(err))
                            : "The request timed out.";
            ::close(fd);
            fd = -1;
        }
    }
    // Freed once here, whether or not an address answered.
    freeaddrinfo(found);
    if (fd < 0) return fnd::Error{ECONNREFUSED, lastError};
    // HTTP/1.0 with "Connection: close" lets the end of the connection mark the end of the body,
    // so the reader needs no length or chunk handling. Host carries the authority, with any port.
    const std::string request =
        fmt::format("GET {} HTTP/1.0\r\nHost: {}\r\nAccept: */*\r\nConnection: close\r\n\r\n", path, authority);
    std::size_t sent = 0;
    while (sent < request.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, remainingMs(deadline)) != 1) {
            ::close(fd);
            return fnd::Error{ETIMEDOUT, "The request timed out."};
        }
        // May take only part of the request, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into an error instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            return fnd::Error{EIO, "The network connection was lost."};
        }
        sent += static_cast<std::size_t>(n);
    }
    std::vector<std::uint8_t> data;
    const std::size_t headerLimit = 64 * 1024;
    char buffer[16384];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready != 1) {
            ::close(fd);
            return fnd::Error{ETIMEDOUT, "The request timed out."};
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            // Not a failure: the loop returns to poll, which still keeps to the deadline.
            if (errno == EINTR || errno == EAGAIN) continue;
            ::close(fd);
            return fnd::Error{EIO, "The network connection was lost."};
        }
        if (n == 0) break;
        data.insert(data.end(), buffer, buffer + n);
        // The headers are still in data, so they get their own allowance: with maxBytes 1000000
        // reading stops above 1065536 bytes. The exact limit on the body is checked in
        // parseHTTPResponse.
        if (data.size() > maxBytes + headerLimit) {
            ::close(fd);
            return fnd::Error{EFBIG, fmt::format("The resource is larger than {} bytes.", maxBytes)};
        }
    }
    ::close(fd);
    return parseHTTPResponse(data, maxBytes);
}

}  // namespace

fnd::Result<FetchedResource> parseHTTPResponse(const std::vector<std::uint8_t>& data, std::size_t maxBytes) {
    static const char sep[] = "\r\n\r\n";
    // Searches for the first blank line; the 4 leaves out the terminating zero of sep.
    auto end = std::search(data.begin(), data.end(), sep, sep + 4);
    if (end == data.end()) return fnd::Error{EPROTO, "The server's response could not be parsed."};
    const std::string head(data.begin(), end);
    int status = 0;
    // The starred version numbers are skipped and not counted, so success is 1: "HTTP/1.1 404 Not
    // Found" gives status 404.
    if (std::sscanf(head.c_str(), "HTTP/%*d.%*d %d", &status) != 1 || status < 100 || status > 999)
        return fnd::Error{EPROTO, "The server's response could not be parsed."};
    FetchedResource r;
    r.httpStatus = status;
    r.bytes.assign(end + 4, data.end());
    if (r.bytes.size() > maxBytes) return fnd::Error{EFBIG, fmt::format("The resource is larger than {} bytes.", maxBytes)};
    return r;
}

bool isValidURLString(const std::string& text) {
    if (text.empty()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Refuses spaces, control characters and every byte outside ASCII; such characters must
        // come percent-encoded.
        if (c <= 0x20 || c >= 0x7f) return false;
        if (std::strchr("\"<>\\^`{|}", c)) return false;
        // Both digits must lie inside the string: "a%2" fails because i + 2 = 3 reaches its size.
        // No scheme is required here; fetchURL checks that.
        if (c == '%' && (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)) return false;
    }
    return true;
}

fnd::Result<FetchedResource> fetchURL(const std::string& url, double timeoutSeconds, std::size_t maxBytes) {
    const std::size_t colon = url.find("://");
    std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "file") {
        std::string rest = url.substr(colon + 3);
        // file://localhost/path or file:///path
        if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
        if (rest.empty() || rest[0] != '/') return fnd::Error{EINVAL, "The file URL has no absolute path."};
        return fetchFile(percentDecode(rest), maxBytes);
    }
    // Passed on without percent-decoding, since the request line needs the escaped form.
    if (scheme == "http") return fetchHTTP(url.substr(colon + 3), timeoutSeconds, maxBytes);
    return fnd::Error{EPROTONOSUPPORT, fmt::format("The URL scheme \"{}\" is not supported.", scheme)};
}

}  // namespace ui

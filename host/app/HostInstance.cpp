#include "host/app/HostInstance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/foundation/Log.h"

namespace zq {

namespace {
constexpr std::size_t kMaxMessage = 64 * 1024;  // paths of one request, newline-separated

bool fillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}
}  // namespace

std::string HostInstance::socketPath() {
    if (const char* override = std::getenv("ZQ_INSTANCE_SOCKET"); override != nullptr && *override != '\0') return override;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') return std::string(runtime) + "/zov-quintara-vozer.socket";
    const std::string dir = fmt::format("/tmp/zov-quintara-{}", getuid());
    mkdir(dir.c_str(), 0700);
    return dir + "/vozer.socket";
}

bool HostInstance::sendToRunning(const std::vector<std::string>& paths) {
    sockaddr_un address;
    if (!fillAddress(socketPath(), address)) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return false;
    }
    std::string message;
    for (const auto& p : paths) message += p + "\n";
    bool ok = message.size() <= kMaxMessage;
    for (std::size_t sent = 0; ok && sent < message.size();) {
        const ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) ok = false;
        else sent += std::size_t(n);
    }
    close(fd);
    return ok;
}

HostInstance::HostInstance(std::function<void(std::vector<std::string>)> onPaths) : onPaths_(std::move(onPaths)) {
    path_ = socketPath();
    sockaddr_un address;
    if (!fillAddress(path_, address)) return;
    // A socket left by a program that ended without cleaning up answers no one: take its place.
    unlink(path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || chmod(path_.c_str(), 0600) != 0 ||
        listen(fd_, 4) != 0 || pipe(wake_) != 0) {
        fnd::Log::writeLine(fmt::format("files opened by a second start will not reach this one: {}", std::strerror(errno)));
        close(fd_);
        fd_ = -1;
        return;
    }
    thread_ = std::thread([this] { serve(); });
}

HostInstance::~HostInstance() {
    if (thread_.joinable()) {
        const char c = 0;
        (void)!write(wake_[1], &c, 1);
        thread_.join();
    }
    if (fd_ >= 0) {
        close(fd_);
        unlink(path_.c_str());
    }
    for (int f : wake_)
        if (f >= 0) close(f);
}

void HostInstance::serve() {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
            close(client);
            continue;
        }
        std::string message;
        char buffer[4096];
        pollfd in{client, POLLIN, 0};
        while (message.size() <= kMaxMessage && poll(&in, 1, 2000) > 0) {
            const ssize_t n = read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            message.append(buffer, std::size_t(n));
        }
        close(client);
        if (message.size() > kMaxMessage) continue;
        std::vector<std::string> paths;
        std::size_t start = 0;
        while (start < message.size()) {
            const std::size_t end = message.find('\n', start);
            const std::string p = message.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!p.empty() && p[0] == '/') paths.push_back(p);
            if (end == std::string::npos) break;
            start = end + 1;
        }
        if (!paths.empty() && onPaths_) onPaths_(std::move(paths));
    }
}

}  // namespace zq

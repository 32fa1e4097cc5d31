#pragma once
// One running program per user: the first start listens on a socket in the user's runtime folder; a
// second start with files hands their paths to the first (which opens them as "Open with" would) and
// ends. Only the same user can connect (the folder is private, and the peer's user is checked).

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zq {

class HostInstance {
public:
    // The socket's path ($XDG_RUNTIME_DIR/zov-quintara-vozer.socket, or a private folder in /tmp).
    static std::string socketPath();
    // Sends absolute file paths to a running instance; false when none answers.
    static bool sendToRunning(const std::vector<std::string>& paths);

    // Listens; `onPaths` runs on the listening thread for each batch received.
    explicit HostInstance(std::function<void(std::vector<std::string>)> onPaths);
    ~HostInstance();
    HostInstance(const HostInstance&) = delete;
    HostInstance& operator=(const HostInstance&) = delete;
    bool listening() const { return fd_ >= 0; }

private:
    void serve();
    std::function<void(std::vector<std::string>)> onPaths_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::string path_;
};

}  // namespace zq

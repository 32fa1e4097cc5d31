#pragma once
// One running program per user: the first start listens on a socket in the user's runtime folder; a
// later start hands its files (if any) to the first, which opens them as "Open with" would, and ends.
// Only the same user reaches the socket: its folder must be private (checked), the socket's mode is
// 0600 from its creation, and the peer's user is checked on every connection, by both ends: a later
// start sends nothing to a listener of another user.
//
// A request is framed: a 32-bit length (little-endian) of the rest, then for each path a 32-bit length
// and its bytes. The answer is a text line, "ok <taken> <refused> <kept>" (kept: of the taken, those not
// copied because a file of that name is there already) or "refused <reason>"; after "ok"
// one line for each path, in the request's order, "taken\t<path>\t<what becomes of it>" or
// "refused\t<path>\t<why>" (as many as fit in kMaxAnswer bytes); then the connection closes.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zq {

class HostInstance {
public:
    static constexpr std::size_t kMaxMessage = 256 * 1024;  // bytes of one request after its length
    static constexpr std::size_t kMaxPath = 4096;
    static constexpr int kClientMilliseconds = 2000;  // a client's whole time to send its request, as a rule
    static constexpr std::size_t kMaxClients = 64;   // served at once; the oldest makes way beyond
    static constexpr std::size_t kMaxAnswer = 48 * 1024;  // bytes of one answer (fits a socket's buffer)

    // What the running instance does with a file handed over: taken (opened) or refused, and in words
    // what becomes of it or why not.
    struct Verdict {
        bool taken = true;
        std::string said;
        bool kept = false;  // taken, but not copied: a file of that name is in the documents folder already
    };
    // Judges each file of a request before it is passed on (the serving thread). None: every file with
    // a usable path is taken.
    using Vet = std::function<Verdict(const std::string& path)>;

    // Where the socket goes, or (problem not empty) why there is no single instance.
    struct Place {
        std::string path;
        std::string problem;
        std::string note;  // why the runtime folder was passed over for the private folder (empty when it was not)
    };
    // $ZQ_INSTANCE_SOCKET, else $XDG_RUNTIME_DIR/zov-quintara-vozer.socket, else a private folder in /tmp;
    // a runtime folder passed over is said in a warning line.
    static Place socketPlace();
    // The same choice for a given runtime folder (null or empty: none) and base of the private folder.
    // The runtime folder is taken only when it is this user's with mode 0700.
    static Place placeFor(const char* runtimeDir, const std::string& privateBase);
    // Why `folder` may not hold the socket as the user's runtime folder (empty when it may).
    static std::string runtimeFolderProblem(const std::string& folder);
    // The user at the other end of a connected local socket (none when it cannot be told).
    static std::optional<uid_t> peerUser(int fd);

    // Why a path cannot be handed over (empty when it can): not absolute, too long, control characters.
    static std::string pathProblem(const std::string& path);
    // How many of `files` are copied, already there (kept, nothing copied) and refused, for the user:
    // "1 of 3 copied, 1 already there, 1 refused". Both the files given to a start and those handed over
    // are counted so.
    static std::string tally(std::size_t files, std::size_t copied, std::size_t kept);
    // One file's line for the user: "  <path>: <what becomes of it>" or "  <path>: refused: <why>".
    static std::string fileLine(const std::string& path, const Verdict& verdict);

    // Reads a whole request (its length included): the acceptable paths into `taken`, the count of
    // refused ones into `refused` (each with a log line, a path too long among them). False when the
    // framing is broken; `broken` then says where. With `order`, every path in the request's order: its
    // index in `taken`, or -1 with why it was refused.
    struct Entry {
        std::string path;  // printable
        int taken = -1;
        std::string why;
    };
    static bool parseRequest(const std::string& request, std::vector<std::string>& taken, std::size_t& refused,
                             std::vector<Entry>* order = nullptr, std::string* broken = nullptr);

    enum class Handover { handed, noneRunning, refused };
    // Hands `paths` (absolute, possibly none) to a running instance at `place`. `said` gets the lines for
    // the user: what was handed over, then what the instance did with each file, or why nothing was
    // handed over (empty when none runs). Refused when any file was. A listener of another user is sent
    // nothing: none runs for this user (`said` says whose it is).
    static Handover handOver(const Place& place, const std::vector<std::string>& paths, std::string& said);

    // Takes the socket at `place` (a socket nobody listens on is replaced; a live one is left alone) and
    // serves it on a thread of its own; `onPaths` runs on that thread for each request's paths that can be
    // named (the ones `vet` refused among them, so that the program can say what became of each).
    // `clientMilliseconds`: a client's whole time to send its request (tests give a time that no machine
    // runs out of, to tell serving at once from waiting for clients to run out of theirs).
    HostInstance(const Place& place, std::function<void(std::vector<std::string>)> onPaths, Vet vet = {},
                 int clientMilliseconds = kClientMilliseconds);
    explicit HostInstance(std::function<void(std::vector<std::string>)> onPaths)
        : HostInstance(socketPlace(), std::move(onPaths)) {}
    ~HostInstance();
    HostInstance(const HostInstance&) = delete;
    HostInstance& operator=(const HostInstance&) = delete;

    bool listening() const { return fd_ >= 0; }
    // Another instance answered on the socket, so this one does not listen.
    bool anotherIsRunning() const { return anotherRunning_; }
    // Stops serving and removes the socket. Safe to call more than once.
    void close();
    // Closes the instance listening in this process, if any: for an exit that does not unwind main.
    static void closeListening();

private:
    void serve();
    std::function<void(std::vector<std::string>)> onPaths_;
    Vet vet_;
    int clientMilliseconds_ = kClientMilliseconds;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    bool anotherRunning_ = false;
    std::thread thread_;
    std::string path_;
    dev_t device_ = 0;  // the socket file this instance made
    ino_t inode_ = 0;
    std::mutex closing_;
};

}  // namespace zq

/*
 * Lets one running program receive the files that later starts are given, over a Unix socket that
 * belongs to one user. A later start picks the socket's place, connects and sends its paths in one
 * length-prefixed message, then turns the answer into text for the terminal. The running program
 * binds the same place and serves it on a thread of its own, which parses each request, has each
 * usable path judged, answers, and then passes the paths to the callback. Both ends check the user
 * at the other end and apply the same path rules. Closing wakes and joins that thread before the
 * socket is closed and its name removed.
 */
#include "host/app/HostInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PrivateFolder.h"

namespace zq {

namespace {
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "ZOV_Quintara_Vozer";
constexpr int kAnswerMilliseconds = 5000;  // a later start's wait for the running instance's answer

// The instance that the exit handler closes, or null. It is atomic because the constructor, the
// destructor and the exit handler each set or clear it.
std::atomic<HostInstance*>& listeningInstance() {
    static std::atomic<HostInstance*> instance{nullptr};
    return instance;
}

// Fails when the path and its terminating zero do not fit in sun_path, hence `>=`: a path of
// exactly that size would leave no room for the zero that the copy of size() + 1 bytes brings
// along.
bool fillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string noInstance(const std::string& reason) {
    return reason + ": files opened by a later start will not reach this program (no single instance)";
}

// A reason for running without the single instance, marked as a warning so that the terminal shows it too.
void warnNoInstance(const std::string& problem) { fnd::Log::writeLine("single instance: warning: " + problem); }

// Appends n as four bytes, lowest first: 300 becomes 2c 01 00 00. Higher bits are dropped, so
// callers check the size against their limit first.
void putLength(std::string& out, std::size_t n) {
    for (int i = 0; i < 4; ++i) out.push_back(char((n >> (8 * i)) & 0xff));
}

// Reads what putLength wrote. The caller makes sure that four bytes exist at `at`. The cast to an
// unsigned byte matters: a negative char would otherwise spread ones over the higher bytes.
std::size_t getLength(const std::string& in, std::size_t at) {
    std::size_t n = 0;
    for (int i = 0; i < 4; ++i) n |= std::size_t(std::uint8_t(in[at + std::size_t(i)])) << (8 * i);
    return n;
}

// Connects to the socket at `path` without waiting on a full backlog for longer than `milliseconds`.
// Returns the connected descriptor (blocking again), or -1 with errno set.
int connectTo(const std::string& path, int milliseconds) {
    sockaddr_un address;
    if (!fillAddress(path, address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Non-blocking, so that a full backlog shows as EAGAIN at once and the loop below can keep to
    // its own time limit.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        // A full backlog: the instance lives but is busy; try again for a while.
        if (errno == EAGAIN && Clock::now() < end) {
            usleep(10 * 1000);
            continue;
        }
        // close() may change errno, and the constructor chooses between "busy", "nobody listens"
        // and "unreachable" by the value connect() left.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    // Blocking again, because the send and receive timeouts set in handOver have no effect on a
    // non-blocking descriptor.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// A connection whose request is still arriving. `data` holds the raw bytes, the leading length
// included; the deadline is set once on accept and is not moved by later bytes.
struct Client {
    int fd = -1;
    std::string data;
    Clock::time_point deadline;
};

// One attempt without waiting and without SIGPIPE: a client that has gone or does not read must
// not stall or end the program, so the result is ignored.
void answer(int fd, const std::string& line) { (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }
}  // namespace

// Asks the kernel who is at the other end, so the answer does not depend on anything the peer
// sends. Callers treat an empty result like a foreign user.
std::optional<uid_t> HostInstance::peerUser(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) return std::nullopt;
    return peer.uid;
}

// Returns the end of a sentence that begins with the folder's name, or an empty string when the
// folder will do. stat() follows links, so a link is judged by the folder it leads to.
std::string HostInstance::runtimeFolderProblem(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return fmt::format("cannot be looked at ({})", std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return "is not a folder";
    if (st.st_uid != getuid()) return fmt::format("belongs to user {}, not to this user", st.st_uid);
    // Only the nine permission bits decide: 0755 is turned down, while a set sticky bit on top of
    // 0700 is not. The message prints all twelve bits.
    if ((st.st_mode & 0777) != 0700)
        return fmt::format("has mode {:04o}, so other users can reach what is in it (it must be 0700)", st.st_mode & 07777);
    return {};
}

// Tries the runtime folder first, then a folder of the program's own under privateBase; for user
// 1000 and "/tmp" that is /tmp/zov-quintara-1000/vozer.socket. `note` says why the first choice
// was passed over and leaves the place usable; `problem` means there is no usable place, and both
// handOver and the constructor stop on it.
HostInstance::Place HostInstance::placeFor(const char* runtimeDir, const std::string& privateBase) {
    Place place;
    // The runtime folder is used as the rules for it ask: this user's, and no one else's (mode 0700).
    // Anywhere else another user could listen on the socket's name and be handed this user's files.
    if (runtimeDir != nullptr && *runtimeDir != '\0') {
        if (const std::string problem = runtimeFolderProblem(runtimeDir); problem.empty())
            place.path = std::string(runtimeDir) + "/zov-quintara-vozer.socket";
        else
            place.note = fmt::format("the runtime folder {} ($XDG_RUNTIME_DIR) {}: the socket goes in the program's "
                                     "private folder instead",
                                     runtimeDir, problem);
    }
    if (place.path.empty()) {
        // A folder in a shared place: it must be ours alone, or another user could take the socket.
        const std::string dir = fmt::format("{}/zov-quintara-{}", privateBase, getuid());
        if (std::string problem = fnd::makePrivateFolder(dir); !problem.empty()) place.problem = noInstance(problem);
        if (!place.problem.empty()) return place;
        place.path = dir + "/vozer.socket";
        // Completes the note with the folder that was used instead, which is not known when the
        // note is begun.
        if (!place.note.empty()) place.note += fmt::format(" ({})", dir);
    }
    // Checked after either choice, since both folders can be long. The limit shown is one less
    // than the array, for the terminating zero.
    if (place.path.size() >= sizeof(sockaddr_un::sun_path)) {
        place.problem = noInstance(fmt::format("the socket's path {} is {} bytes long, more than a socket's {}",
                                               place.path, place.path.size(), sizeof(sockaddr_un::sun_path) - 1));
    }
    return place;
}

// A non-empty ZQ_INSTANCE_SOCKET replaces the usual choice altogether. Both the later start and
// the running instance must arrive at the same path, or they will not find each other. placeFor
// only returns its note; it is logged here.
HostInstance::Place HostInstance::socketPlace() {
    if (const char* path = std::getenv("ZQ_INSTANCE_SOCKET"); path != nullptr && *path != '\0') {
        Place place{path, {}, {}};
        if (place.path.size() >= sizeof(sockaddr_un::sun_path))
            place.problem = noInstance(fmt::format("the socket's path {} is {} bytes long, more than a socket's {}",
                                                   place.path, place.path.size(), sizeof(sockaddr_un::sun_path) - 1));
        return place;
    }
    Place place = placeFor(std::getenv("XDG_RUNTIME_DIR"), "/tmp");
    if (!place.note.empty()) fnd::Log::writeLine("single instance: warning: " + place.note);
    return place;
}

// Applied by the sender before a path goes out and by the receiver again in parseRequest. A
// relative path is turned down because the receiving process would resolve it against its own
// current folder.
std::string HostInstance::pathProblem(const std::string& path) {
    if (path.empty() || path[0] != '/') return "not an absolute path";
    if (path.size() > kMaxPath) return fmt::format("longer than {} bytes", kMaxPath);
    // The cast keeps UTF-8 names usable: where char is signed, their bytes from 0x80 up are
    // negative and would count as below 0x20.
    for (const char c : path)
        if (std::uint8_t(c) < 0x20 || c == 0x7f) return "a control character in its name";
    return {};
}

// Whatever is neither copied nor already there counts as refused: tally(5, 2, 1) gives "2 of 5
// copied, 1 already there, 2 refused". The min() keeps the unsigned subtraction from wrapping when
// the counts, which come from the other process, add up to more than `files`.
std::string HostInstance::tally(std::size_t files, std::size_t copied, std::size_t kept) {
    const std::size_t refused = files - std::min(files, copied + kept);
    return fmt::format("{} of {} copied{}{}", copied, files, kept > 0 ? fmt::format(", {} already there", kept) : "",
                       refused > 0 ? fmt::format(", {} refused", refused) : "");
}

std::string HostInstance::fileLine(const std::string& path, const Verdict& verdict) {
    return fmt::format("  {}: {}{}", fnd::printable(path),
                       verdict.taken ? "" : "refused: ", fnd::printable(verdict.said));
}

// `noneRunning` means that no instance of this user's was reached, and `said` may still hold a
// warning. `handed` means that no file was refused on either side; one refused file is enough for
// `refused`, even if others were taken. An empty list of paths still sends a request, and so tells
// whether an instance answers.
HostInstance::Handover HostInstance::handOver(const Place& place, const std::vector<std::string>& paths,
                                              std::string& said) {
    said.clear();
    if (!place.problem.empty()) return Handover::noneRunning;
    const int fd = connectTo(place.path, 2000);
    if (fd < 0) return Handover::noneRunning;
    // Only a program of this user's gets the files: another user's listener hears nothing, not even the count.
    if (const auto peer = peerUser(fd); !peer || *peer != getuid()) {
        ::close(fd);
        said = fmt::format("the socket {} is held by {}, not by this user: nothing was handed to it", place.path,
                           peer ? fmt::format("user {}", *peer) : std::string("a user that cannot be told"));
        return Handover::noneRunning;
    }

    // The message is a four-byte length of the body, then for each path its own four-byte length
    // and its bytes. For "/a.mid" alone the body is 4 + 6 = 10 bytes and the message 14. Paths
    // that fail the check stay out of it but count as refused in the result.
    std::string body;
    std::vector<std::string> refusedHere;
    std::size_t count = 0;
    for (const auto& p : paths) {
        if (const std::string why = pathProblem(p); !why.empty()) {
            refusedHere.push_back(fmt::format("not handed over: {} ({})", fnd::printable(p), why));
            continue;
        }
        putLength(body, p.size());
        body += p;
        ++count;
    }
    if (body.size() > kMaxMessage) {
        ::close(fd);
        said = fmt::format("{} is already running, but {} files are too many to hand over at once ({} bytes of "
                           "paths, at most {}): nothing was handed over",
                           kProgram, count, body.size(), kMaxMessage);
        return Handover::refused;
    }
    std::string message;
    putLength(message, body.size());
    message += body;

    // The limit holds for each call, not for the whole exchange. The division gives whole seconds,
    // here 5; a constant under 1000 would give 0, which means no timeout at all.
    const timeval timeout{kAnswerMilliseconds / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    bool sent = true;
    for (std::size_t at = 0; sent && at < message.size();) {
        const ssize_t n = send(fd, message.data() + at, message.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) sent = false;
        else at += std::size_t(n);
    }
    // The whole answer: its first line, then the files' lines until the instance closes the connection.
    std::string reply;
    char buffer[4096];
    int error = 0;
    // Bounded, so a peer that never stops sending cannot fill the memory. serve() keeps the files'
    // lines within kMaxAnswer; the extra 1024 bytes leave room for the first line.
    while (sent && reply.size() < kMaxAnswer + 1024) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        reply.append(buffer, std::size_t(n));
    }
    ::close(fd);
    std::string rest;
    if (const auto eol = reply.find('\n'); eol != std::string::npos) {
        rest = reply.substr(eol + 1);
        reply.resize(eol + 1);
    } else if (error == 0) {
        // The connection closed without a whole first line and without an error of its own; this
        // gives the message below a reason to print.
        error = ECONNRESET;
    }

    std::string lines;
    for (const auto& line : refusedHere) lines += line + "\n";
    unsigned taken = 0, refusedThere = 0, kept = 0;
    // The counts are taken, refused and already there; the third may be absent and then stays 0.
    // `taken` includes `kept`: for four paths, "ok 3 1 1" is told as 2 of 4 copied, 1 already
    // there, 1 refused. Limiting `kept` to `taken` keeps that subtraction from wrapping.
    if (reply.rfind("ok ", 0) == 0 && std::sscanf(reply.c_str(), "ok %u %u %u", &taken, &refusedThere, &kept) >= 2) {
        const std::size_t refused = refusedHere.size() + refusedThere;
        kept = std::min(kept, taken);
        if (paths.empty()) said = lines + fmt::format("{} is already running (no files to hand over)", kProgram);
        else said = lines + fmt::format("{} is already running: the files handed to it: {}", kProgram,
                                        tally(paths.size(), taken - kept, kept));
        // What it did with each file, as it said.
        std::size_t told = 0;
        // Each line is verdict, tab, path, tab, explanation. A last line without its newline is
        // ignored, since it may have been cut off, and lines of another shape are skipped; both
        // then show up in the count of files not listed.
        for (std::size_t at = 0, eol; (eol = rest.find('\n', at)) != std::string::npos; at = eol + 1) {
            const std::string line = rest.substr(at, eol - at);
            const auto tab = line.find('\t'), tab2 = line.find('\t', tab == std::string::npos ? tab : tab + 1);
            if (tab == std::string::npos || tab2 == std::string::npos) continue;
            const std::string verdict = line.substr(0, tab), path = line.substr(tab + 1, tab2 - tab - 1);
            if (verdict != "taken" && verdict != "refused") continue;
            said += "\n" + fileLine(path, {verdict == "taken", line.substr(tab2 + 1)});
            ++told;
        }
        // The counts in the first line cover every file, while the lines may be fewer: with 3
        // taken, 1 refused and 3 lines read, one more file is reported as not listed.
        if (told < taken + refusedThere)
            said += fmt::format("\n  ({} more file{} not listed)", taken + refusedThere - told,
                                taken + refusedThere - told == 1 ? "" : "s");
        return refused == 0 ? Handover::handed : Handover::refused;
    }
    if (reply.rfind("refused ", 0) == 0) {
        while (!reply.empty() && reply.back() == '\n') reply.pop_back();
        said = lines + fmt::format("{} is already running, but it refused the files: {}", kProgram,
                                   fnd::printable(reply.substr(8)));
    } else {
        said = lines + fmt::format("{} is already running, but it did not answer ({}): nothing was handed over",
                                   kProgram, sent ? std::strerror(error) : "the request could not be sent");
    }
    return Handover::refused;
}

// Ends in one of three states: listening, with the thread running; not listening because another
// instance does, with anotherRunning_ set; or not listening for a reason that was logged. The last
// two leave a usable object without a thread, which close() copes with.
HostInstance::HostInstance(const Place& place, std::function<void(std::vector<std::string>)> onPaths, Vet vet,
                           int clientMilliseconds)
    : onPaths_(std::move(onPaths)), vet_(std::move(vet)), clientMilliseconds_(clientMilliseconds), path_(place.path) {
    if (!place.problem.empty()) {
        warnNoInstance(place.problem);
        return;
    }
    sockaddr_un address;
    if (!fillAddress(path_, address)) return;
    // Two starts at once: the one holding the folder's lock looks at the socket and takes it.
    const std::string folder = path_.substr(0, std::max<std::size_t>(path_.rfind('/'), 1));
    // Closing the descriptor gives up the lock, so each return below releases it. It is held
    // through the probe, the unlink and the bind; otherwise two starts could both find a dead
    // socket, and the slower one would remove the name the faster one had just bound.
    struct FolderLock {
        int fd;
        ~FolderLock() {
            if (fd >= 0) ::close(fd);
        }
    } lock{open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    for (int tries = 0; lock.fd >= 0 && flock(lock.fd, LOCK_EX | LOCK_NB) != 0 && tries < 200; ++tries)
        usleep(10 * 1000);  // at most 2 s; then go on without it

    struct stat st {};
    // lstat, so that a symbolic link at this name is seen as a link, which is no socket, and is
    // left alone.
    if (lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            warnNoInstance(noInstance(fmt::format("{} is in the way of the socket and is not one; it is left alone",
                                                       path_)));
            return;
        }
        // A connection that sends nothing; serve() on the other side drops it without a log line.
        const int probe = connectTo(path_, 500);
        if (probe >= 0) {
            const auto peer = peerUser(probe);
            if (!peer || *peer != getuid()) {
                ::close(probe);
                warnNoInstance(noInstance(fmt::format(
                    "the socket {} is held by {}, not by this user; nothing is handed to it", path_,
                    peer ? fmt::format("user {}", *peer) : std::string("a user that cannot be told"))));
                return;
            }
        }
        // EAGAIN here means that the backlog stayed full for the whole 500 ms: someone is
        // listening but busy, which counts as running. errno is read only when the probe failed,
        // and is then still the one from connect().
        if (probe >= 0 || errno == EAGAIN) {
            if (probe >= 0) ::close(probe);
            anotherRunning_ = true;
            fnd::Log::writeLine(
                fmt::format("another {} already listens on {}: files opened by a later start go to it", kProgram, path_));
            return;
        }
        // Only a refused connection shows that the name has no listener. After other errors the
        // socket may still be in use, so its name is not removed.
        if (errno != ECONNREFUSED) {
            warnNoInstance(noInstance(fmt::format("the socket {} cannot be reached ({})", path_, std::strerror(errno))));
            return;
        }
        // Nobody listens: an instance that ended without removing it. Take its place.
        unlink(path_.c_str());
    }
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The socket is 0600 from its creation: its mode is set on the descriptor before the name exists.
    bool bound = false;
    // The steps run in this order and stop at the first failure. `bound` records whether the name
    // was made here, so that the cleanup does not remove a name that bind() found already taken.
    if (fd_ < 0 || fchmod(fd_, 0600) != 0 || !(bound = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) ||
        listen(fd_, int(kMaxClients)) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        warnNoInstance(noInstance(fmt::format("the socket {} cannot be made ({})", path_, std::strerror(errno))));
        if (fd_ >= 0) ::close(fd_);
        if (bound) unlink(path_.c_str());
        fd_ = -1;
        return;
    }
    // Remembers which file was made, so that close() can tell it from a later socket of the same
    // name.
    if (lstat(path_.c_str(), &st) == 0) {
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
    // Started last, because serve() reads fd_ and wake_ without a lock and needs both in place.
    thread_ = std::thread([this] { serve(); });
    listeningInstance().store(this);
    // The static registers the handler once per process, however many instances are made. It
    // closes the instance registered at that moment, so the socket's name also goes away when
    // exit() is called without the destructor having run.
    static const bool atExit = std::atexit([] { closeListening(); }) == 0;
    (void)atExit;
}

// Clears the registration only if it is still this instance's, as a later one may have taken it
// over. The wake pipe is closed after close() has joined the thread, which polls its read end
// until then.
HostInstance::~HostInstance() {
    HostInstance* self = this;
    listeningInstance().compare_exchange_strong(self, nullptr);
    close();
    for (int& f : wake_)
        if (f >= 0) {
            ::close(f);
            f = -1;
        }
}

// May be called again: a second call finds no thread to join and fd_ at -1. The join comes before
// fd_ is closed because serve() still polls and accepts on it. Not to be called from onPaths_ or
// vet_, which run on that very thread: it would be joining itself.
void HostInstance::close() {
    std::lock_guard<std::mutex> lock(closing_);
    if (thread_.joinable()) {
        const char c = 0;
        (void)!write(wake_[1], &c, 1);
        thread_.join();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        // Only the socket this instance made: another may have replaced it since.
        struct stat st {};
        if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == device_ && st.st_ino == inode_)
            unlink(path_.c_str());
    }
}

// The exchange takes the pointer out, so of several calls only one gets the instance to close.
void HostInstance::closeListening() {
    if (HostInstance* instance = listeningInstance().exchange(nullptr)) instance->close();
}

// Returns false only for broken framing; the outputs may then hold the paths read before the
// break, and serve() discards them. A path that fails the check is counted and the rest goes on.
// `order` keeps every path in its sent order with its index in `taken`, or -1: for "/a", "b", "/c"
// the indexes are 0, -1, 1 and one is refused.
bool HostInstance::parseRequest(const std::string& request, std::vector<std::string>& taken, std::size_t& refused,
                                std::vector<Entry>* order, std::string* broken) {
    const auto fail = [&](std::string why) {
        if (broken) *broken = std::move(why);
        return false;
    };
    if (request.size() < 4) return fail(fmt::format("it holds {} bytes, less than its own length", request.size()));
    if (getLength(request, 0) != request.size() - 4)
        return fail(fmt::format("it announces {} bytes but {} follow", getLength(request, 0), request.size() - 4));
    for (std::size_t at = 4, index = 1; at < request.size(); ++index) {
        if (request.size() - at < 4)
            return fail(fmt::format("path {} has {} bytes of its 4-byte length", index, request.size() - at));
        const std::size_t length = getLength(request, at);
        at += 4;
        // Compared with what is left rather than as at + length, so that a huge announced length
        // cannot overflow the sum.
        if (length > request.size() - at)
            return fail(fmt::format("path {} announces {} bytes but {} follow", index, length, request.size() - at));
        std::string path = request.substr(at, length);
        at += length;
        // A path too long is one refused file: the request around it is intact.
        if (const std::string why = pathProblem(path); !why.empty()) {
            fnd::Log::writeLine(fmt::format("a file handed over by a later start was refused: {} ({})",
                                            fnd::printable(path.size() > 200 ? path.substr(0, 200) + "..." : path),
                                            why));
            ++refused;
            if (order) order->push_back({fnd::printable(path), -1, why});
        } else {
            // Before the push to `taken`: its size is still the index the path will get, and the
            // path has not been moved away yet.
            if (order) order->push_back({path, int(taken.size()), {}});
            taken.push_back(std::move(path));
        }
    }
    return true;
}

// Each round handles the clients that were polled, then those out of time, then new connections,
// and calls onPaths_ last. The order matters because pollfd 2 + i belongs to clients[i] only until
// the list changes: accepting earlier would add clients that have no entry.
void HostInstance::serve() {
    std::vector<Client> clients;
    auto drop = [&](std::size_t i) {
        ::close(clients[i].fd);
        clients.erase(clients.begin() + std::ptrdiff_t(i));
    };
    auto refuse = [&](std::size_t i, const std::string& reason, bool log = true) {
        if (log) fnd::Log::writeLine(fmt::format("a request from a later start was refused: {}", reason));
        answer(clients[i].fd, "refused " + reason + "\n");
        drop(i);
    };
    std::vector<pollfd> fds;
    for (;;) {
        // Rebuilt every round: entry 0 is the listening socket, entry 1 the wake pipe, and the
        // clients follow in list order.
        fds.assign({{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}});
        auto now = Clock::now();
        int timeout = -1;
        for (const auto& c : clients) {
            fds.push_back({c.fd, POLLIN, 0});
            // The division cuts off fractions, so 1 is added: with 3.7 ms left poll waits 4 ms
            // instead of waking early and going round again. Without clients the timeout stays -1
            // and poll waits without limit.
            const long long left =
                std::max<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count() + 1, 0);
            timeout = timeout < 0 ? int(left) : std::min(timeout, int(left));
        }
        if (poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The byte is never read, as the thread ends here. Clients still waiting are closed
        // without an answer.
        if (fds[1].revents != 0) break;
        now = Clock::now();

        // Clients that are ready, read as far as their request goes (never more than its announced length).
        std::vector<std::vector<std::string>> batches;
        // Backwards, because drop() moves later clients down by one; those have been handled
        // already, and the earlier ones keep their indexes.
        for (std::size_t i = clients.size(); i-- > 0;) {
            if (fds[2 + i].revents == 0) continue;
            Client& c = clients[i];
            bool ended = false, refused = false;
            for (;;) {
                // First the four length bytes, then the whole request: for a body of 10 bytes this
                // is 4, then 14.
                const std::size_t want = c.data.size() < 4 ? 4 : 4 + getLength(c.data, 0);
                // Checked as soon as the length is known, before any of the body is read, so a
                // client cannot make `data` grow past kMaxMessage + 4 bytes.
                if (c.data.size() >= 4 && getLength(c.data, 0) > kMaxMessage) {
                    refuse(i, fmt::format("the request is larger than {} bytes ({} bytes)", kMaxMessage,
                                          getLength(c.data, 0)));
                    refused = true;
                    break;
                }
                if (c.data.size() >= want) break;
                char buffer[16384];
                const ssize_t n = read(c.fd, buffer, std::min(sizeof buffer, want - c.data.size()));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                if (n <= 0) {
                    ended = true;
                    break;
                }
                c.data.append(buffer, std::size_t(n));
            }
            // refuse() has erased the client, so `c` must not be touched any more.
            if (refused) continue;
            const bool complete = c.data.size() >= 4 && c.data.size() == 4 + getLength(c.data, 0);
            if (!complete) {
                if (ended) {
                    // A connection that only looked whether an instance runs sends nothing.
                    if (!c.data.empty()) fnd::Log::writeLine("a request from a later start ended before it was complete");
                    drop(i);
                }
                // An incomplete request stays in the list and is continued in a later round, until
                // it is complete or its deadline passes.
                continue;
            }
            std::vector<std::string> parsed, taken;
            std::vector<Entry> order;
            std::size_t refusedPaths = 0;
            std::string broken;
            const bool malformed = !parseRequest(c.data, parsed, refusedPaths, &order, &broken);
            if (malformed) {
                refuse(i, "the request's framing is broken: " + broken);
                continue;
            }
            // Each file judged, and the answer saying what becomes of each. Every file with a usable path
            // is passed on, refused ones too: the program says in its window what became of each.
            std::string lines;
            std::size_t accepted = 0, kept = 0;
            for (auto& e : order) {
                Verdict verdict{false, e.why};
                // Entries below 0 failed the path check, are already counted in refusedPaths and
                // keep that reason as their verdict. For the others vet_ gets the entry's own copy
                // of the path, and the one in `parsed` is moved on.
                if (e.taken >= 0) {
                    verdict = vet_ ? vet_(e.path) : Verdict{true, "handed over"};
                    taken.push_back(std::move(parsed[std::size_t(e.taken)]));
                    if (verdict.taken) {
                        ++accepted;
                        kept += verdict.kept ? 1 : 0;
                    } else {
                        ++refusedPaths;
                        fnd::Log::writeLine(fmt::format("a file handed over by a later start was refused: {} ({})",
                                                        fnd::printable(e.path), verdict.said));
                    }
                }
                std::string line = fmt::format("{}\t{}\t{}\n", verdict.taken ? "taken" : "refused",
                                               fnd::printable(e.path), fnd::printable(verdict.said));
                // A line that does not fit is left out, but its file is in the counts of the first
                // line, from which the later start works out how many are not listed.
                if (lines.size() + line.size() <= kMaxAnswer) lines += line;
            }
            answer(c.fd, fmt::format("ok {} {} {}\n", accepted, refusedPaths, kept) + lines);
            drop(i);
            // Kept until the end of the round, so a slow callback does not hold up the answers to
            // the other clients that were ready.
            if (!taken.empty()) batches.push_back(std::move(taken));
        }

        // Clients out of time: one that sends slowly or not at all never holds the others up.
        // (one line for all of them: a crowd of idle connections does not flood the log)
        std::size_t late = 0;
        // Finished requests were dropped above, so what is found here is still incomplete.
        for (std::size_t i = clients.size(); i-- > 0;)
            if (clients[i].deadline <= now) {
                refuse(i, fmt::format("the request took longer than {} ms", clientMilliseconds_), false);
                ++late;
            }
        if (late > 0)
            fnd::Log::writeLine(fmt::format("{} request{} from later starts took longer than {} ms and {} refused", late,
                                            late == 1 ? "" : "s", clientMilliseconds_, late == 1 ? "was" : "were"));

        if (fds[0].revents != 0) {
            std::size_t crowded = 0;
            // Takes all waiting connections; the listening socket is non-blocking, so accept4
            // fails once none is left, and that ends the loop.
            for (;;) {
                const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (client < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    break;
                }
                if (const auto peer = peerUser(client); !peer || *peer != getuid()) {
                    fnd::Log::writeLine(fmt::format("a connection from user {} to the socket was refused",
                                                    peer ? std::to_string(*peer) : std::string("unknown")));
                    ::close(client);
                    continue;
                }
                // New clients go to the end of the list, so index 0 has waited longest. Room is
                // made after the user check, so a foreign connection cannot push out a waiting
                // one.
                if (clients.size() >= kMaxClients) {  // the oldest makes way
                    refuse(0, "too many requests at once", false);
                    ++crowded;
                }
                clients.push_back({client, {}, now + std::chrono::milliseconds(clientMilliseconds_)});
            }
            if (crowded > 0)
                fnd::Log::writeLine(fmt::format("{} waiting request{} from later starts made way for newer ones",
                                                crowded, crowded == 1 ? "" : "s"));
        }
        for (auto& batch : batches)
            if (onPaths_) onPaths_(std::move(batch));
    }
    for (std::size_t i = clients.size(); i-- > 0;) drop(i);
}

}  // namespace zq

#pragma once
// A program's log: every line of the log sink goes to a file of the program
// ($XDG_STATE_HOME/zov-quintara/<program>.log, ~/.local/state by default), kept to a bounded size with
// the previous file kept once as <program>.log.1. The terminal gets only what a user needs: the
// warnings and errors, in plain English; with verbose on (-v, or ZQ_VERBOSE=1) every line as it is.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Log.h"
#include "platform/foundation/Result.h"

namespace fnd {

// An append-only log file shared by the processes of one program: the first writer moves the
// previous run's file to ".1"; one that starts while another runs appends to the same file. A file
// that grows past its bound moves to ".1" and a new one begins. Its folder is made private to the
// user (see makePrivatePath), and the file is never written through a link or into another's file.
class LogFile {
public:
    static constexpr std::uint64_t kDefaultMaxBytes = 8u << 20;

    static Result<std::unique_ptr<LogFile>> open(const std::string& path, std::uint64_t maxBytes = kDefaultMaxBytes);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends whole lines (the text ends with a line feed). False when the write failed; `error()`
    // then says why.
    bool append(std::string_view text);
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

private:
    LogFile(std::string path, std::uint64_t maxBytes) : path_(std::move(path)), maxBytes_(maxBytes) {}
    bool openFile();
    bool reopen(bool rotateFirst);
    void rotateIfLarge(std::uint64_t adding);

    std::string path_;
    std::uint64_t maxBytes_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::string error_;
};

// What the terminal shows of a log line when not verbose: nothing for ordinary lines and routine
// notices, the line itself for an English warning or error, and a plain English version of a
// warning or error written in another language or under a misleading label. `continuing`: the line
// goes on with the message of the line before it, and is shown whatever it says.
std::optional<std::string> terminalLine(std::string_view line, bool continuing = false);
// Whether a log line reports a warning or an error.
bool isProblemLine(std::string_view line);
// Names the objects that log lines mention by number (the MIDI service's references), for the terminal:
// nothing when the number stands for no object known. The MIDI service sets it; null takes it away.
using ObjectNamer = std::function<std::optional<std::string>(std::uint32_t)>;
void setObjectNamer(ObjectNamer namer);

// The folder of the programs' logs: $XDG_STATE_HOME/zov-quintara, else ~/.local/state/zov-quintara,
// else (no home) /tmp/zov-quintara-<uid>/state, the user's folder in /tmp that the host's socket shares.
std::string logFolder();
// ZQ_VERBOSE is set to something other than "" and "0".
bool verboseFromEnvironment();

// Collects written text into lines and hands each complete line on.
class LineSplitter {
public:
    explicit LineSplitter(std::function<void(std::string_view)> line) : line_(std::move(line)) {}
    void write(std::string_view text);
    void flush();  // hands on a last line without its line feed

private:
    std::string pending_;
    std::function<void(std::string_view)> line_;
};

// Installs the program's log as the log sink while it lives. `show` writes what the terminal gets:
// every line when verbose, else `terminalLine`'s text; `problem` is told of every warning or error.
class ProgramLog {
public:
    using Writer = std::function<void(std::string_view text)>;
    struct Options {
        std::string program;   // the file's name without ".log"
        bool verbose = false;
        std::string folder;    // empty: logFolder()
        std::uint64_t maxBytes = LogFile::kDefaultMaxBytes;
    };
    ProgramLog(Options options, Writer show, std::function<void(std::string_view)> problem = {});
    ~ProgramLog();
    ProgramLog(const ProgramLog&) = delete;
    ProgramLog& operator=(const ProgramLog&) = delete;

    // The file's path; empty when it could not be opened (`openError()` says why).
    std::string path() const { return file_ ? file_->path() : std::string(); }
    const std::string& openError() const { return openError_; }

private:
    void line(std::string_view text);
    void show(std::string_view text);

    Options options_;
    Writer show_;
    std::function<void(std::string_view)> problem_;
    std::unique_ptr<LogFile> file_;
    std::string openError_;
    bool writeFailed_ = false;
    bool continuing_ = false;
    std::string lastShown_;  // the last line the terminal got (not verbose), of a message in two its first
    std::string lastSecond_;  // the second line of that message, when it had one
    bool repeated_ = false;   // the line before repeated lastShown_ and was not shown
    // A line kept off the terminal until the next one says whether it is worth showing (an endpoint's
    // name that could not be read because the endpoint has gone).
    std::optional<std::string> held_;
    // With every line shown: a bare label waiting for the path that completes it.
    std::optional<std::string> label_;
    LineSplitter splitter_;
    Log::Sink previous_;
};

}  // namespace fnd

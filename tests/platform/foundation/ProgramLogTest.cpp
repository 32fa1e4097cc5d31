// The program's log: every line into its file, the terminal's share of it, the file's bound and the
// previous run's file kept once.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/KernelLog.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ProgramLog.h"
#include "support/TemporaryFolders.h"

namespace fnd {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ProgramLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = zq::test::temporaryRoot() / ("logs-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(folder_);
    }
    ProgramLog::Options options(bool verbose = false) {
        ProgramLog::Options o;
        o.program = "zq_test";
        o.verbose = verbose;
        o.folder = folder_.string();
        return o;
    }
    fs::path file() const { return folder_ / "zq_test.log"; }
    fs::path folder_;
};

TEST(TerminalLineTest, ShowsWarningsAndErrorsInPlainEnglish) {
    struct Case {
        const char* line;
        const char* shown;  // null: not shown
    } cases[] = {
        {"AudioEngine::loadMIDIFile() : The external sequencer was loaded with data.", nullptr},
        {"AUMIDISequencer::stop()", nullptr},
        {"TestUnit: ERROR: the sounds could not be loaded.", "TestUnit: ERROR: the sounds could not be loaded."},
        {"AudioUnitViewController::audioUnit : WARNING: Plugin view is not loaded.", nullptr},
        {"Warning: An IR file with this path (/x/Default.aif) is already loaded.", nullptr},
        {"MIDISequence::Warnung: Anderes MIDI Event auf der Tempospur vom Type 5 gefunden.", nullptr},
        {"MIDISequence::Warnung: Anderes MIDI Event auf der Tempospur vom Type 7 gefunden.",
         "MIDI sequence: warning: another kind of MIDI event on the tempo track, of type 7."},
        {"MIDISequence::Fehler: Die MIDI Datei konnte nicht gespeichert werden. : -43",
         "MIDI sequence: error: the MIDI file could not be saved: status -43"},
        // The file walk's warning after the lines naming what it left out.
        {"WARNUNG:  Unbekannter Typ des Dateiobjektes oder <nil>.",
         "warning: a file of a kind that cannot be listed (not a file or folder) was left out."},
        // A German text without a translation still reaches the terminal in English.
        {"connectInput(): Fehler: Eine MIDI Quelle (7) konnte nicht zum MIDI IN Port hinzugefügt werden.",
         "connectInput(): error: a MIDI source (7) could not be connected to the MIDI input port."},
        {"MIDISequence::Fehler: Es konnte kein PITCHBEND Event für Kanal 3 erzeugt werden.",
         "MIDI sequence: error: could not make a PITCHBEND event for channel 3."},
        {"MIDISequence::Warnung: Es konnte nicht festgestellt werden, ob sich Daten in der Spur befinden.",
         "MIDISequence: a warning (its details are in the log)"},
        {"ZOVQuintara_Preset::saveToFile() : ERROR: Could not save the file '/p/x.preset'. (No space left on device)",
         "ZOVQuintara_Preset::saveToFile() : ERROR: Could not save the file '/p/x.preset'. (No space left on device)"},
        // The single instance's reasons for being off reach the terminal.
        {"single instance: warning: the folder /tmp/zov-quintara-1000 can be reached by other users (mode 0755; it "
         "must be 0700): files opened by a later start will not reach this program (no single instance)",
         "single instance: warning: the folder /tmp/zov-quintara-1000 can be reached by other users (mode 0755; it "
         "must be 0700): files opened by a later start will not reach this program (no single instance)"},
    };
    for (const Case& c : cases) {
        const auto shown = terminalLine(c.line);
        if (c.shown == nullptr) EXPECT_FALSE(shown.has_value()) << c.line << " -> " << shown.value_or("");
        else EXPECT_EQ(shown.value_or("(nothing)"), c.shown) << c.line;
    }
}

TEST_F(ProgramLogTest, EveryLineGoesToTheFileAndTheTerminalGetsWhatTheModeSays) {
    struct Case {
        const char* what;
        bool verbose;
        std::string terminal;
    } cases[] = {
        {"quiet", false,
         "Unit: ERROR: no sounds\nMIDI sequence: warning: the track is empty.\n51 error: -50. \nno sequence could be made.\n"},
        {"verbose", true,
         "loading\nUnit: ERROR: no sounds\nMIDISequence::Warnung: Die Spur ist leer.\n51 Fehler: -50. \nEs konnte keine "
         "Sequenz erzeugt werden.\nloaded\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder_);
        std::string terminal;
        int problems = 0;
        {
            ProgramLog log(options(c.verbose), [&](std::string_view t) { terminal += t; },
                           [&](std::string_view) { ++problems; });
            ASSERT_EQ(log.path(), file().string()) << log.openError();
            Log::writeLine("loading");
            Log::write("Unit: ERROR: ");  // a line written in parts is one line
            Log::write("no sounds\nMIDISequence::Warnung: Die Spur ist leer.\n");
            // A message in two lines: the second one goes with the first.
            Log::writeLine("51 Fehler: -50. \nEs konnte keine Sequenz erzeugt werden.");
            Log::write("loaded");  // the last line without its line feed still arrives
        }
        EXPECT_EQ(terminal, c.terminal);
        EXPECT_EQ(problems, 3);
        EXPECT_EQ(read(file()), "loading\nUnit: ERROR: no sounds\nMIDISequence::Warnung: Die Spur ist leer.\n51 Fehler: -50. \n"
                                "Es konnte keine Sequenz erzeugt werden.\nloaded\n");
    }
}

// The kernel's lines have no line feed of their own: each still is a line of its own.
TEST_F(ProgramLogTest, KernelLinesAreNotGluedToTheNext) {
    {
        ProgramLog log(options(), {});
        zq::KernelLog::print("kernel: we got wrong parameter address (%d)", 77);
        Log::writeLine("next line");
    }
    EXPECT_EQ(read(file()), "kernel: we got wrong parameter address (77)\nnext line\n");
}

// The MIDI service cannot read the name of an endpoint that has gone (a JACK client that came and
// went): both of its lines stay in the file, off the terminal. A name unread for another reason, and
// the same status after another line, still show.
TEST_F(ProgramLogTest, AnEndpointThatHasGoneStaysOffTheTerminal) {
    const std::string unread = "MIDIConnectivity::getDeviceName(): Fehler: Der Gerätename konnte nicht ermittelt werden.";
    const std::string shownUnread = "MIDIConnectivity::getDeviceName(): error: the device's name could not be read.";
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::string terminal;
    } cases[] = {
        {"gone", {unread, "Error: -10842", "kMIDIObjectNotFound", "- childName nil"}, ""},
        {"gone twice, between others", {"a", unread, "Error: -10842", "Unit: ERROR: x", unread, "Error: -10842"}, "Unit: ERROR: x\n"},
        {"another status", {unread, "Error: -10830", "kMIDIInvalidClient"}, shownUnread + "\nError: -10830\n"},
        {"the status without the name's line", {"connect(): Fehler: Die MIDI Nachricht konnte nicht gesendet werden.", "Error: -10842"},
         "connect(): error: the MIDI message could not be sent.\nError: -10842\n"},
        {"the name's line last", {unread}, shownUnread + "\n"},
        {"the name's line, then an ordinary one", {unread, "ordinary"}, shownUnread + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder_);
        std::string terminal, written;
        {
            ProgramLog log(options(), [&](std::string_view t) { terminal += t; });
            for (const auto& line : c.lines) {
                Log::writeLine(line);
                written += line + "\n";
            }
        }
        EXPECT_EQ(terminal, c.terminal);
        EXPECT_EQ(read(file()), written);
    }
    // Verbose, every line shows.
    fs::remove_all(folder_);
    std::string terminal;
    {
        ProgramLog log(options(true), [&](std::string_view t) { terminal += t; });
        Log::writeLine(unread);
        Log::writeLine("Error: -10842");
    }
    EXPECT_EQ(terminal, unread + "\nError: -10842\n");
}

TEST_F(ProgramLogTest, ThePreviousRunsFileIsKeptOnceAndTheFileStaysBounded) {
    for (const char* run : {"first", "second", "third"}) {
        ProgramLog log(options(), {});
        Log::writeLine(std::string(run) + " run");
    }
    EXPECT_EQ(read(file()), "third run\n");
    EXPECT_EQ(read(file().string() + ".1"), "second run\n");
    EXPECT_FALSE(fs::exists(file().string() + ".2"));

    // A second process of the program appends to the file the first one writes, moving nothing.
    auto first = LogFile::open(file().string(), 1000);
    ASSERT_TRUE(first.ok());
    auto second = LogFile::open(file().string(), 1000);
    ASSERT_TRUE(second.ok());
    (*first)->append("from the first\n");
    (*second)->append("from the second\n");
    EXPECT_EQ(read(file()), "from the first\nfrom the second\n");

    // Past its bound the file moves to ".1" and a new one begins; the other writer follows it.
    const std::string line(99, 'x');
    for (int i = 0; i < 25; ++i) (*first)->append(line + "\n");
    (*second)->append("after\n");
    EXPECT_LE(fs::file_size(file()), 1000u);
    EXPECT_LE(fs::file_size(file().string() + ".1"), 1000u);
    EXPECT_NE(read(file()).find("after\n"), std::string::npos);
}

TEST_F(ProgramLogTest, AFolderThatCannotBeMadeIsSaidAndLinesStillReachTheTerminal) {
    std::ofstream(zq::test::temporaryRoot() / "not-a-folder") << "x";
    auto o = options();
    o.folder = (zq::test::temporaryRoot() / "not-a-folder" / "logs").string();
    std::string terminal;
    {
        ProgramLog log(o, [&](std::string_view t) { terminal += t; });
        EXPECT_EQ(log.path(), "");
        EXPECT_NE(log.openError().find("Not a directory"), std::string::npos) << log.openError();
        Log::writeLine("ordinary");
        Log::writeLine("Unit: ERROR: broken");
    }
    EXPECT_EQ(terminal, "Unit: ERROR: broken\n");
}

TEST(LogFolderTest, FollowsXdgStateHomeElseTheHomeFolder) {
    {
        zq::test::ScopedEnvironment state("XDG_STATE_HOME", "/state");
        EXPECT_EQ(logFolder(), "/state/zov-quintara");
    }
    zq::test::ScopedEnvironment state("XDG_STATE_HOME", nullptr);
    zq::test::ScopedEnvironment home("HOME", "/home/someone");
    EXPECT_EQ(logFolder(), "/home/someone/.local/state/zov-quintara");
}

}  // namespace
}  // namespace fnd

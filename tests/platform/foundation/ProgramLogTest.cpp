// The program's log: every line into its file, the terminal's share of it, the file's bound and the
// previous run's file kept once.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "kernel/KernelLog.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ProgramLog.h"
#include "support/TemporaryFolders.h"

namespace fnd {
namespace {

namespace fs = std::filesystem;

// The stream iterators skip no white space, so line feeds compare exactly. A file that cannot be
// opened reads as "", the same as an empty one: a check that the file exists has to compare with
// some text or ask the file system.
std::string read(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives a test a folder of its own for the log and the options that place the log there. SetUp
// removes the folder and does not make it again: that is left to ProgramLog. There is no TearDown,
// so what a test wrote is cleared by its own SetUp in the next run.
class ProgramLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = zq::test::temporaryRoot() / ("logs-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A log left here would be taken for the previous run's file and moved to ".1", which the
        // tests of the kept files must not meet. A folder that is not there counts as nothing
        // removed, not as an error.
        fs::remove_all(folder_);
    }
    // The program's name makes the file's name: "zq_test" gives "zq_test.log", which file() spells
    // out by itself. Change one and the other must follow.
    ProgramLog::Options options(bool verbose = false) {
        ProgramLog::Options o;
        o.program = "zq_test";
        o.verbose = verbose;
        o.folder = folder_.string();
        return o;
    }
    // The previous run's file is this path with ".1" added to the string. The operator / would
    // make ".1" a name below the file instead.
    fs::path file() const { return folder_ / "zq_test.log"; }
    fs::path folder_;
};

// terminalLine takes one line without its line feed and returns the text for the terminal, or
// nothing. Near pairs of cases mark where the rule cuts: the tempo track's event of type 5 is
// dropped, type 7 is shown; a file that already exists is dropped though its line says ERROR, a
// copy that failed is shown. The word ERROR or WARNING alone therefore does not decide it.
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
        // A file kept in the documents folder is the rule (the window says so); a copy that failed is not.
        {"ViewController::onOpenIn(): ERROR: File already exists inside the apps document folder.", nullptr},
        {"ERROR: The File 'Song.KAR' already existed.", nullptr},
        {"ViewController::onOpenIn(): ERROR: Could not copy the file: '/a/x.mid': No space left on device",
         "ViewController::onOpenIn(): ERROR: Could not copy the file: '/a/x.mid': No space left on device"},
        {"MIDISequence::Warnung: Anderes MIDI Event auf der Tempospur vom Type 7 gefunden.",
         "MIDI sequence: warning: another kind of MIDI event on the tempo track, of type 7."},
        {"MIDISequence::Fehler: Die MIDI Datei konnte nicht gespeichert werden. : -43",
         "MIDI sequence: error: the MIDI file could not be saved: status -43 (the file was not found)"},
        // The file walk's warning after the lines naming what it left out.
        {"WARNUNG:  Unbekannter Typ des Dateiobjektes oder <nil>.",
         "warning: what is named above is neither a file nor a folder and was left out."},
        // A German text without a translation still reaches the terminal in English.
        {"connectInput(): Fehler: Eine MIDI Quelle (7) konnte nicht zum MIDI IN Port hinzugefügt werden.",
         "connectInput(): error: the MIDI source '7' could not be connected to the MIDI input port."},
        {"MIDISequence::Fehler: Es konnte kein PITCHBEND Event für Kanal 3 erzeugt werden.",
         "MIDI sequence: error: could not make a PITCHBEND event for channel 3."},
        {"MIDISequence::Warnung: Es ist etwas geschehen, das niemand erwartet hat.",
         "MIDISequence: a warning (its details are in the log)"},
        {"ZOVQuintara_Preset::saveToFile() : ERROR: Could not save the file '/p/x.preset'. (No space left on device)",
         "ZOVQuintara_Preset::saveToFile() : ERROR: Could not save the file '/p/x.preset'. (No space left on device)"},
        // The single instance's reasons for being off reach the terminal.
        {"single instance: warning: the folder /tmp/zov-quintara-1000 can be reached by other users (mode 0755; it "
         "must be 0700): files opened by a later start will not reach this program (no single instance)",
         "single instance: warning: the folder /tmp/zov-quintara-1000 can be reached by other users (mode 0755; it "
         "must be 0700): files opened by a later start will not reach this program (no single instance)"},
    };
    // "(nothing)" is no expected text, so a line wrongly dropped fails with a readable message,
    // where reading the empty optional would be undefined. The if and else can do without braces
    // because gtest's macros are written to be used that way.
    for (const Case& c : cases) {
        const auto shown = terminalLine(c.line);
        if (c.shown == nullptr) EXPECT_FALSE(shown.has_value()) << c.line << " -> " << shown.value_or("");
        else EXPECT_EQ(shown.value_or("(nothing)"), c.shown) << c.line;
    }
}

// The German words a translated line must not keep.
std::vector<std::string> germanWordsIn(const std::string& text) {
    // Words are compared whole and by case: "Index" counts, "index" in an English sentence does
    // not. A word that is English as well, such as "die", counts too, so a translation has to do
    // without it.
    static const std::set<std::string> german = {
        "getrennt", "werden", "konnte", "konnten", "wurde", "wurden", "nicht", "Fehler", "FEHLER", "Warnung", "WARNUNG",
        "Quelle", "Ziel", "Spur", "Spuren", "erzeugt", "ermittelt", "ist", "sind", "der", "die", "das", "Die", "Der",
        "Das", "und", "kein", "keine", "von", "auf", "Kanal", "Unbekannter", "Unbekanntes", "Eine", "Ein", "zum", "vom",
        "gefunden", "erhalten", "Anzahl", "Sequenz", "Daten", "Datei", "oder", "nur", "Nachricht", "Klient", "Es",
        "Total", "gesetzt", "gestzt", "Schaltung", "Index", "Sektionen"};
    std::vector<std::string> found;
    std::string word;
    // The added blank ends the last word. Without it, a text that ends in a letter would have its
    // last word left unchecked.
    for (char c : text + " ") {
        // isalpha is undefined for negative values, which a plain char can give for the bytes of
        // an umlaut.
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up belong to the word, so an umlaut, two bytes in UTF-8, does not cut it
        // in two: "für" stays one word of four bytes. Digits, quotes and colons end a word.
        if (std::isalpha(u) || u >= 0x80) {
            word += c;
            continue;
        }
        // "für" is the bytes 66 C3 BC 72. It is not in the list above, yet its C3 gives it away.
        // Only that lead byte is looked at, so other letters that begin with it, such as é, count
        // as well. Between two separators the word is empty and matches neither condition.
        if (german.count(word) || word.find_first_of("\xC3") != std::string::npos) found.push_back(word);  // umlauts, ß
        word.clear();
    }
    return found;
}

// Every German warning or error the program writes reaches the terminal whole in English: no German word
// is left and no general line stands in for it; MIDI objects are named by their names, not their numbers,
// and status codes come with their causes in words. The file keeps the lines as they were written.
TEST(TerminalLineTest, EveryGermanLineIsTranslatedWhole) {
    // The namer is set by a free function and belongs to no object here, so it stays until it is
    // replaced; the test takes it out at its end. It knows two numbers. For others it returns
    // nothing, and the number must then stay in the line, as '70000' does below.
    setObjectNamer([](std::uint32_t ref) -> std::optional<std::string> {
        if (ref == 65545) return std::string("Keyboard:keys");
        if (ref == 65538) return std::string("com.Velkaro.ZOV-Quintara-Vozer.MIDIInput");
        return std::nullopt;
    });
    const std::string c = "MIDIConnectivity::";
    struct Exact {
        // Held by value because some of the lines are joined from c and a literal: a pointer into
        // such a temporary would dangle once the table is built. The shown texts are plain
        // literals, so pointers do for them.
        std::string line;
        const char* shown;  // null: not shown
    } exact[] = {
        {c + "disconnectAllInputs(): Fehler: Die MIDI Quelle '65545' konnte nicht von MIDI IN Port '65538' getrennt werden.",
         "MIDIConnectivity::disconnectAllInputs(): error: the MIDI source 'Keyboard:keys' could not be disconnected "
         "from the MIDI input port 'com.Velkaro.ZOV-Quintara-Vozer.MIDIInput'."},
        {c + "connectInput(): Fehler: Eine MIDI Quelle (65545) konnte nicht zum MIDI IN Port hinzugefügt werden.",
         "MIDIConnectivity::connectInput(): error: the MIDI source 'Keyboard:keys' could not be connected to the MIDI "
         "input port."},
        // A number that names nothing known stays a number.
        {c + "disconnectInput(): Fehler: Die MIDI Quelle '70000' konnte nicht von MIDI IN Port '65538' getrennt werden.",
         "MIDIConnectivity::disconnectInput(): error: the MIDI source '70000' could not be disconnected from the MIDI "
         "input port 'com.Velkaro.ZOV-Quintara-Vozer.MIDIInput'."},
        {"Error: -10833", "Error: -10833 (no such connection)"},
        {"Error: -10845", "Error: -10845 (a cause this program does not know)"},
        {"Error: 561017960", "Error: 561017960 (the file's path is not valid)"},
        {"Total Unbekannter Fehler", nullptr},
        {"MIDISequence::Fehler: 1685348671. ", "MIDI sequence: error: 1685348671 (the file's contents are not valid). "},
        {"Fehler: -50", "error: -50 (a value given is not valid)"},
    };
    // Whole texts are compared, so the cause in words after a status is fixed here too: -50 must
    // give "(a value given is not valid)", and -10845, which has no known cause, must say so
    // rather than stand bare. The long lists further down are held only to the looser rules of the
    // check lambda.
    for (const Exact& e : exact) {
        const auto shown = terminalLine(e.line);
        if (e.shown == nullptr) EXPECT_FALSE(shown.has_value()) << e.line << " -> " << shown.value_or("");
        else EXPECT_EQ(shown.value_or("(nothing)"), e.shown) << e.line;
    }

    // Lines as they are written (the second line of a two-line message is shown as it goes on the first).
    const std::vector<std::string> lines = {
        c + "_initialize(): Fehler: Die App konnte nicht als MIDI Klient registriert werden.",
        c + "_initialize(): Fehler: Ein MIDI IN Port konnte nicht erzeugt werden.",
        c + "_initialize(): Fehler: Ein MIDI OUT Port konnte nicht erzeugt werden.",
        c + "createVirtualPorts(): Fehler: MIDI ist nicht initialisiert.",
        c + "createVirtualPorts(): Fehler: MIDI OUT ist nicht initialisiert.",
        c + "createVirtualPorts(): Fehler: MIDI IN ist nicht initialisiert.",
        c + "createVirtualPorts(): Fehler: Ein Virtueller MIDI Ziel Port konnte nicht erzeugt werden.",
        c + "createVirtualPorts(): Fehler: Ein Virtueller MIDI Quell Port konnte nicht erzeugt werden.",
        c + "connectInput(): Warnung: Der MIDI IN Port ist nicht initialisiert.",
        c + "disconnectAllInputs(): Warnung: Der MIDI IN Port ist nicht initialisiert.",
        c + "connectAllInputs(): Fehler: (2) Eine MIDI Quelle konnte nicht zum MIDI IN Port hinzugefügt werden.",
        c + "setOutputActive(): Fehler: Das MIDI Ziel 'Synth:in' ist nicht erreichbar.",
        c + "setOutputActive(): Fehler: Die Verbindung zum MIDI Ziel 'Synth:in' konnte nicht getrennt werden.",
        c + "getID(): Fehler: Die Eigenschaften des MIDI Objektes konnten nicht ermittelt werden.",
        c + "sendMidiMessage(): Fehler: Die MIDI Nachricht konnte nicht gesendet werden.",
        c + "sendSysEx(): Fehler: Ungültige Länge 9 einer SysEx Nachricht (4 Bytes).",
        c + "MyMIDINotifyBlock(): Fehler: Ein MIDI I/O Fehler ist aufgetreten.",
        c + "getDeviceName(): Fehler: Der Gerätename konnte nicht ermittelt werden.",
        "MIDIMessageCallback::handleMIDIMessageCallback(): Warnung: Eine SysEx Nachricht mit mehr als 65535 Bytes wurde "
        "verworfen.",
        "MIDIMessageCallback::handleMIDIMessageCallback(): Warnung: MIDI Delegate ist undefiniert. Es können keine "
        "Ereignisse weitergeleitet werden.",
        "MIDISequence::Warnung: Anderes MIDI Event auf der Tempospur vom Type 7 gefunden.",
        "MIDISequence::Fehler: Der Knotenbaum ist undefiniert.",
        "MIDISequence::Warnung: Es befinden sich keine Einträge im übergebenen Daten Objekt.",
        "MIDISequence::Warnung: Das SYSEX Event enthält nur 3 von 9 Bytes.",
        "MIDISequence::Fehler: Die Sequenz ist undefiniert. Tempo kann nicht gesetzt werden.",
        "MIDISequence::Warnung: Alle Tempo Events werden aus der Spur gelöscht.",
        "MIDISequence::Warnung: Die Spur enthält keine Daten.",
        "MIDISequence::Fehler: Die Spuren für die Aufnahme konnten nicht erzeugt werden. : -50",
        "MIDISequence::Fehler: Die Spur konnte nicht gelöscht werden. : -50",
        "MIDISequence::Warnung: Die Spur ist leer.",
        "MIDISequence::Warnung: Die Spur konnte nicht geleert werden oder hatte keine Events.",
        "MIDISequence::Fehler: Die Spur ist undefiniert.",
        "MIDISequence::Fehler: Der Spur Index konnte nicht ermittelt werden.",
        "MIDISequence::Fehler: Die Loop Information konnte nicht zur Spur hinzugefügt werden: -50",
        "MIDISequence::Fehler: Es wurde ein NULL Pointer als Event übergeben!",
        "MIDISequence::Warnung: Die Anzahl der Spuren (20) in der Sequenz ist größer als das Maximum: 16.",
        "MIDISequence::Warnung: Unbekanntes Meta Event erhalten.",
        "MIDISequence::Fehler: Die Ziel Sequenz ist undefiniert.",
        "MIDISequence::Fehler: Die Ziel Spur ist undefiniert.",
        "MIDISequence::Fehler: Die Quell Spur ist undefiniert.",
        "MIDISequence::Fehler: Das Quell Pattern ist undefiniert.",
        "MIDISequence::Warnung: Ein Element konnte der Sequenz nicht zugeordnet werden.",
        "MIDISequence::Fehler: MusicSequence konnte nicht initialisiert werden.",
        "MIDISequence::Fehler: Die MIDI Datei konnte nicht gespeichert werden. : -43",
        "MIDISequence::Fehler: Die Quell Sequenz ist undefiniert.",
        "MIDISequence::Fehler: Die Tempo Spur konnte nicht abgerufen werden.",
        "MIDISequence::Fehler: Die Tempo Spur ist undefiniert.",
        "MIDISequence::Fehler: Das Tempo Event konnte nicht eingefügt werden.",
        "MIDISequence::Fehler: Eine Spur 3 konnte nicht abgerufen werden.",
        "MIDISequence::Fehler: Die Zielspur für das Update konnte nicht ermittelt werden.",
        "MIDISequence::Fehler: Das Event ist undefiniert.",
        "MIDISequence::Warnung: Ein üngültiges META Element (0x00) wurde gefunden.",
        "MIDIPattern::Warnung: Die Nutzdaten (300 Bytes) sind länger als 256 Bytes und wurden gekürzt.",
        "Fehler: Die Ziel Sequenz ist undefiniert.",
        "Fehler: Mit der Anzahl der Sektionen stimmt etwas nicht.",
        "MIDISequence::Fehler: Die Spur konnte nicht erzeugt werden. : -50",
        "Warnung: Die Anzahl der Spuren in der Sequenz ist größer als das Maximum: 16.",
        "Fehler: Die interne Spur konnte nicht erzeugt werden. : -50",
        "Warnung: Die Anfangsposition ist kleiner als 0.0.",
        "Warnung: Die Anfangsposition ist größer als die Länge 4.",
        "Warnung: Die Endposition ist kleiner als 0.0.",
        "Warnung: Die Endposition ist größer als die Länge 4.",
        "Warnung: Die Anfangsposition ist größer als die Endposition.",
        "Fehler: Die Anfangsposition ist gleich der Endposition.",
        "Warnung: Die Zielposition ist 0.0.",
        "Warnung: Die Zielposition ist kleiner die Länge 4.",
        "Fehler: Die Spur konnte nicht geleert werden.",
        "Fehler: Die Events konnten nicht ausgeschnitten werden.",
        "Fehler: Die Events konnten nicht verschoben werden.",
        "Fehler: Die Spuren konnten nicht zusammengeführt werden.",
        "Fehler: Die Events konnten nicht in diese Spur eingefügt werden.",
        "Fehler: Die Events konnten nicht in die andere Spur eingefügt werden.",
        "Fehler: Die Anzahl der Sektionen ist kleiner als der Index.",
        "Fehler: Der Index ist größer als die Anzahl der verfügbaren Sektionen.",
        "Fehler: Der Index ist größer als die Anzahl der verfügbaren Kanäle.",
        "Warnung: Der Index ist größer als die Anzahl der verfügbaren Sektionen.",
        "Fehler: Der Index ist größer als die größte mögliche Sektion (16383).",
        "Warnung: Das Pattern ist undefiniert.",
        "WARNUNG: Die Verschachtelungstiefe unterscheidet sich! ( indent: 2 / level: 1 )",
        "Warnung: Der Pattern Index 7 liegt ausserhalb der Liste (Anzahl 3).",
        "Fehler: Die Anzahl der Spuren ist auf 16 begrenzt",
        "Warnung: Der Spur Index wurde auf das Maximum (16) gesetzt. ",
        "Fehler: Die Sequenz enthaelt keine Spuren.",
        "Fehler: Das Sequenznummer Event ist nicht initialisiert.",
        "Fehler: Das Prefix Event ist nicht initialisiert.",
        "Fehler: Das Tempo Event ist nicht initialisiert.",
        "Fehler: Das SMTP Event ist nicht initialisiert.",
        "Fehler: Das Signatur Event ist nicht initialisiert.",
        "Warnung: Der MIDI Recorder wurde angehalten, empfängt aber Ereignisse.",
        "Warnung: Eine OFF Note konnte nicht zugeordnet werden.",
        "Warnung: Eine OFF Note 60 auf Kanal 2 konnte nicht zugeordnet werden, an position 1.500000.",
        "Warnung: MIDI Note mit der Länge 0 oder negativ wurde entfernt.",
        "Preset::FEHLER: Die Daten konnten nicht serialisiert werden.",
        "Preset::FEHLER: Die Daten konnten nicht gespeichert werden. (No space left on device)",
        "Preset::FEHLER: Die Datei konnte nicht eingelesen werden: no root element, Format: xml",
        "AUPresetFile::dictionaryToXML() : FEHLER: Data could not be serialized: too deep",
        "AUPresetFile::checkUnique() : WARNUNG: A sample with this name (/a/b.wav) is already in use.",
        "AudioUnitBase::saveFullState(): FEHLER: Die Daten konnten nicht serialisiert werden.",
    };
    // The second lines of two-line messages ("<head> Fehler: <status>. " and then what failed).
    const std::vector<std::string> secondLines = {
        "Zum Event konnten keine Timestamp Informationen abgerufen werden.",
        "Ein Tempo Event konnte nicht gelöscht werden.",
        "Es konnte nicht festgestellt werden, ob sich Daten in der Spur befinden.",
        "Das Folge Event konnte nicht ermittelt werden.",
        "Das Folge Event konnte nicht abgerufen werden (Ende der Spur?).",
        "Das Tempo für die Sequenz konnte nicht festgelegt weren.",
        "Das Tempo konnte nicht zur Tempo Spur hinzugefügt werden.",
        "Der Zeitverstaz der Spur konnte nicht ermittelt werden.",
        "Der Zeitverstaz der Spur konnte nicht gestzt werden.",
        "Die Anzahl der Spuren konnte nicht ermittelt werden.",
        "Die Automations Info der Spur konnte nicht ermittelt werden.",
        "Die Länge der Spur konnte nicht ermittelt werden.",
        "Die Länge der Spur konnte nicht gesetzt werden.",
        "Die MIDI Datei konnte nicht geladen werden.",
        "Die Solo Schaltung der Spur konnte nicht ermittelt werden.",
        "Die Solo Schaltung der Spur konnte nicht gesetzt werden.",
        "Die Stumm Schaltung der Spur konnte nicht ermittelt werden.",
        "Die Stumm Schaltung der Spur konnte nicht gestzt werden.",
        "Die Tempo Spur konnte nicht ermittelt werden.",
        "Die Zeitauflösung der Spur konnte nicht ermittelt werden.",
        "Es konnte kein CHANNEL PRESSURE Event für Kanal 3 erzeugt werden.",
        "Es konnte kein CONTROLLER Eventfür Kanal 3 erzeugt werden.",
        "Es konnte kein Iterator erzeugt werden.",
        "Es konnte kein PITCHBEND Event für Kanal 3 erzeugt werden.",
        "Es konnte kein POLY PRESSURE Event für Kanal 3 erzeugt werden.",
        "Es konnte kein PROGRAM CHANGE Event für Kanal 3 erzeugt werden.",
        "Es konnte kein SONG POSITION POINTER Event erzeugt werden.",
        "Es konnte kein SONG SELECT Event erzeugt werden.",
        "Es konnte kein SYSEX Event erzeugt werden.",
        "Es konnte kein TIME CODE Event erzeugt werden.",
        "Es konnte kein START Event erzeugt werden.",
        "Es konnte kein META TRACKNUMBER Event erzeugt werden.",
        "Es konnte keine Sequenz erzeugt werden.",
        "Es konnte keine neue Note für Kanal 3 erzeugt werden.",
        "Für den Index konnte keine Spur ermittelt werden.",
        "Für den Index konnte keine Spur gefunden werden.",
        "Loop Info für die Spur konnte nicht ermittelt werden.",
        "Zum Event konnten keine Informationen abgerufen werden.",
    };
    // The ASSERT leaves the lambda and not the test, so an empty result is not read below and the
    // remaining lines are still checked. The flag tells terminalLine that the line goes on with a
    // message begun on the line before.
    auto check = [](const std::string& line, bool continuing) {
        const auto shown = terminalLine(line, continuing);
        ASSERT_TRUE(shown.has_value()) << line;
        // Compared with an empty list rather than asked whether it is empty, so that a failure
        // prints the words that were left.
        EXPECT_EQ(germanWordsIn(*shown), std::vector<std::string>{}) << line << "\n -> " << *shown;
        // A German warning without a translation is shown as "a warning (its details are in the
        // log)". That text has no German word in it and would pass the check above, so this one is
        // what catches a line in the list whose translation is missing or no longer matches.
        EXPECT_EQ(shown->find("its details are in the log"), std::string::npos) << line << "\n -> " << *shown;
    };
    for (const auto& line : lines) check(line, false);
    // These texts contain neither "Fehler" nor "Warnung", so nothing in them marks a problem. The
    // flag is what ties them to the message they belong to.
    for (const auto& line : secondLines) check(line, true);
    // Reached even when one of the checks above fails. A namer left in place would go on putting
    // names for these two numbers into lines of later tests in the same process.
    setObjectNamer(nullptr);
}

// Both cases write the same lines and expect the same file; only the terminal's text differs.
// Quiet drops "loading" and "loaded", translates the German and adds the cause to the status.
// Verbose sends the lines as they were written, with the German kept and -50 left without its
// cause.
TEST_F(ProgramLogTest, EveryLineGoesToTheFileAndTheTerminalGetsWhatTheModeSays) {
    struct Case {
        const char* what;
        bool verbose;
        std::string terminal;
    } cases[] = {
        {"quiet", false,
         "Unit: ERROR: no sounds\nMIDI sequence: warning: the track is empty.\n51 error: -50 (a value given is not valid). "
         "\nno sequence could be made.\n"},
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
            // The log has a block of its own so that it is destroyed before the checks: by then
            // "loaded", written without a line feed, must have come out. The string and the
            // counter stand outside the block because the callbacks write to them for as long as
            // the log lives.
            ProgramLog log(options(c.verbose), [&](std::string_view t) { terminal += t; },
                           [&](std::string_view) { ++problems; });
            ASSERT_EQ(log.path(), file().string()) << log.openError();
            // Log is not handed the object: what is written to it reaches the ProgramLog that is
            // alive at the time. The log must therefore exist before the first write, and these
            // tests have one alive at a time.
            Log::writeLine("loading");
            Log::write("Unit: ERROR: ");  // a line written in parts is one line
            // Lines are cut at line feeds, not at calls. This call ends the line begun by the one
            // above and brings a second whole line with it.
            Log::write("no sounds\nMIDISequence::Warnung: Die Spur ist leer.\n");
            // A message in two lines: the second one goes with the first.
            Log::writeLine("51 Fehler: -50. \nEs konnte keine Sequenz erzeugt werden.");
            Log::write("loaded");  // the last line without its line feed still arrives
        }
        EXPECT_EQ(terminal, c.terminal);
        // The ERROR line, the warning about the empty track and the message in two lines, which
        // counts once: 1 + 1 + 1. The count is the same in both modes, so it does not depend on
        // what the terminal is shown.
        EXPECT_EQ(problems, 3);
        EXPECT_EQ(read(file()), "loading\nUnit: ERROR: no sounds\nMIDISequence::Warnung: Die Spur ist leer.\n51 Fehler: -50. \n"
                                "Es konnte keine Sequenz erzeugt werden.\nloaded\n");
    }
}

// The kernel's lines have no line feed of their own: each still is a line of its own.
TEST_F(ProgramLogTest, KernelLinesAreNotGluedToTheNext) {
    {
        // The {} gives the log no receiver for the terminal, which it has to accept. Only the file
        // is looked at here.
        ProgramLog log(options(), {});
        // The 77 takes the place of %d, and the text ends without a line feed. If none were added,
        // the file would read "(77)next line".
        zq::KernelLog::print("kernel: we got wrong parameter address (%d)", 77);
        Log::writeLine("next line");
    }
    EXPECT_EQ(read(file()), "kernel: we got wrong parameter address (77)\nnext line\n");
}

// The MIDI service cannot read the name of an endpoint that has gone (a JACK client that came and
// went): both of its lines stay in the file, off the terminal. A name unread for another reason, and
// the same status after another line, still show.
TEST_F(ProgramLogTest, AnEndpointThatHasGoneStaysOffTheTerminal) {
    // What becomes of this line is known only when the next one arrives or the log ends. Followed
    // by "Error: -10842", both are dropped. Followed by "ordinary", it is shown although
    // "ordinary" is not. As the last line of all, it must come out when the log is destroyed.
    const std::string unread = "MIDIConnectivity::getDeviceName(): Fehler: Der Gerätename konnte nicht ermittelt werden.";
    const std::string shownUnread = "MIDIConnectivity::getDeviceName(): error: the device's name could not be read.";
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        // What quiet mode shows. The status -10842 is not kept back for its own sake: after the
        // line about a message that could not be sent, it appears with its cause. Lines such as
        // "kMIDIInvalidClient" bear no mark of a problem and stay off the terminal whatever the
        // status before them.
        std::string terminal;
    } cases[] = {
        {"gone", {unread, "Error: -10842", "kMIDIObjectNotFound", "- childName nil"}, ""},
        {"gone twice, between others", {"a", unread, "Error: -10842", "Unit: ERROR: x", unread, "Error: -10842"}, "Unit: ERROR: x\n"},
        {"another status", {unread, "Error: -10830", "kMIDIInvalidClient"},
         shownUnread + "\nError: -10830 (the MIDI client is not valid)\n"},
        {"the status without the name's line", {"connect(): Fehler: Die MIDI Nachricht konnte nicht gesendet werden.", "Error: -10842"},
         "connect(): error: the MIDI message could not be sent.\nError: -10842 (the MIDI device or port is not there: it "
         "has gone)\n"},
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
                // The expected file is gathered from the same lines in the same order, so the
                // lines kept off the terminal must be in it too.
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
    // The pair is neither held back nor translated, and the status gets no cause: leaving out an
    // endpoint that has gone belongs to quiet mode.
    EXPECT_EQ(terminal, unread + "\nError: -10842\n");
}

// What the terminal is sent of a problem: no control character, whatever a line names (an escape sequence
// in a file's name, a carriage return, bytes that are no UTF-8), the instrument's lines without their blank
// name, and one line for one cause: a folder that could not be made is said once, not again for every
// operation that needed it. The file gets the same escapes as the terminal: no raw ESC, no invalid UTF-8
// and no bidirectional control reaches it, whichever line forgot to make its names printable.
TEST_F(ProgramLogTest, TheTerminalGetsNoControlCharacterAndOneLineForOneCause) {
    // A repeat is measured against the last problem shown. With only "ordinary" and the presets'
    // line in between, the second copy of this line is dropped; after "Unit: ERROR: x" it is shown
    // again.
    const std::string folder = "ZOVQuintara_AudioUnit::ensureDirectoryExists() : ERROR: Creating required directory "
                               "'/dev/null/x/Presets/Factory' failed: cannot create folder '/dev/null/x/Presets/Factory': "
                               "'/dev/null' is a device, not a folder";
    // A consequence of the folder's failure. It says ERROR itself, yet after the line above it
    // must stay off the terminal, since the cause has been told.
    const std::string presets =
        " : ZOV Quintara Vozer (1)::factoryPresets : ERROR: Could not create required preset folders.";
    // The second line bears no mark of a problem and is shown because it goes on with the first.
    // Repeats are judged on the two lines together: the same pair again adds nothing, but the same
    // first line followed by "It is gone." shows both. So a repeated first line cannot be dropped
    // before its second line is known.
    const std::string started = "AudioEngine::startEngine() : ERROR: jack: server \"zq\" has shut down. ",
                      notStarted = "The audio system could not be started.";
    struct Case {
        const char* what;
        bool verbose;
        std::vector<std::string> lines;
        std::string terminal;
        // Stands last and has a default, so a case whose file equals its lines can leave it out.
        // The backslashes in it are doubled: "\\x1b" is four characters of text, while "\x1b" in
        // the lines is a single byte. The override, bytes E2 80 AE, thus becomes twelve
        // characters.
        const char* file = nullptr;  // nullptr: the lines as written
    } cases[] = {
        {"a name with an escape sequence", false, {"MusicSequenceFileLoad: ERROR: x\x1b[2J\x1b[31mred.mid\r"},
         "MusicSequenceFileLoad: ERROR: x\\x1b[2J\\x1b[31mred.mid\\x0d\n",
         "MusicSequenceFileLoad: ERROR: x\\x1b[2J\\x1b[31mred.mid\\x0d\n"},
        {"every line shown, tabs kept", true, {"\t\tdata: \x1b]0;title\x07 \xff."},
         "\t\tdata: \\x1b]0;title\\x07 \\xff.\n", "\t\tdata: \\x1b]0;title\\x07 \\xff.\n"},
        {"an override in a raw name", false, {"ViewController::onOpenIn(): n7_\xe2\x80\xaegnp.exe.mid"}, "",
         "ViewController::onOpenIn(): n7_\\xe2\\x80\\xaegnp.exe.mid\n"},
        {"the presets' folder, twice", false, {folder, presets, "ordinary", folder}, folder + "\n"},
        {"the same cause after another problem", false, {folder, "Unit: ERROR: x", folder},
         folder + "\nUnit: ERROR: x\n" + folder + "\n"},
        // A media Play pressed again and again with the JACK server gone: the engine's start fails in two
        // lines each time.
        {"a message in two lines, again and again", false, {started, notStarted, started, notStarted, started, notStarted},
         started + "\n" + notStarted + "\n"},
        {"a message in two lines, again with another second line", false, {started, notStarted, started, "It is gone."},
         started + "\n" + notStarted + "\n" + started + "\nIt is gone.\n"},
        {"the instrument's blank name", false, {" : ZOV Quintara Vozer (2)::allocateRenderResources() : ERROR: -50"},
         "ZOV Quintara Vozer (2)::allocateRenderResources() : ERROR: -50 (a value given is not valid)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder_);
        std::string terminal, written;
        {
            // A new log for each case, and with it an empty memory of what was said last: one case
            // ends with the folder's line as the last problem shown, and the next begins with that
            // line and expects to see it.
            ProgramLog log(options(c.verbose), [&](std::string_view t) { terminal += t; });
            for (const auto& line : c.lines) {
                Log::writeLine(line);
                written += line + "\n";
            }
        }
        EXPECT_EQ(terminal, c.terminal);
        // Escaping does not depend on a line being shown: the override is in an ordinary line that
        // sends nothing to the terminal, and it must still be escaped in the file.
        EXPECT_EQ(read(file()), c.file ? std::string(c.file) : written);
    }
}

TEST_F(ProgramLogTest, ThePreviousRunsFileIsKeptOnceAndTheFileStaysBounded) {
    // Each turn ends by destroying its log, and the next one finds the file and moves it to ".1".
    // After the second turn ".1" holds the first run; the third puts the second run there, and the
    // first is gone.
    for (const char* run : {"first", "second", "third"}) {
        ProgramLog log(options(), {});
        Log::writeLine(std::string(run) + " run");
    }
    EXPECT_EQ(read(file()), "third run\n");
    EXPECT_EQ(read(file().string() + ".1"), "second run\n");
    EXPECT_FALSE(fs::exists(file().string() + ".2"));

    // A second process of the program appends to the file the first one writes, moving nothing.
    auto first = LogFile::open(file().string(), 1000);
    // This open finds "third run" in the file and must move it away: the comparison after the two
    // appends has no such text. It is an ASSERT because the result is dereferenced below and must
    // hold a file.
    ASSERT_TRUE(first.ok());
    // Opened while the first writer still has the file, so the file must not be taken for a
    // previous run's. Two objects in one process do here for two processes.
    auto second = LogFile::open(file().string(), 1000);
    ASSERT_TRUE(second.ok());
    (*first)->append("from the first\n");
    (*second)->append("from the second\n");
    EXPECT_EQ(read(file()), "from the first\nfrom the second\n");

    // Past its bound the file moves to ".1" and a new one begins; the other writer follows it.
    const std::string line(99, 'x');
    // 25 lines of 100 bytes make 2500, on top of the 31 bytes already there. With a bound of 1000
    // the file has to move at least twice, so the ".1" of the first move is itself replaced.
    for (int i = 0; i < 25; ++i) (*first)->append(line + "\n");
    (*second)->append("after\n");
    // The bound holds for each of the two files and not for their sum, so up to 2000 bytes may be
    // kept in this test.
    EXPECT_LE(fs::file_size(file()), 1000u);
    EXPECT_LE(fs::file_size(file().string() + ".1"), 1000u);
    // The second writer opened the file before it was moved. If it went on writing to what it had
    // opened, its line would end up in a file that no longer has this name.
    EXPECT_NE(read(file()).find("after\n"), std::string::npos);
}

TEST_F(ProgramLogTest, AFolderThatCannotBeMadeIsSaidAndLinesStillReachTheTerminal) {
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // log comes to it. It is put in the temporary root because SetUp removed folder_ and nothing
    // has made it again.
    std::ofstream(zq::test::temporaryRoot() / "not-a-folder") << "x";
    auto o = options();
    // The path leads through a regular file, which fails for root as well. A folder without write
    // permission would not stop a test run as root.
    o.folder = (zq::test::temporaryRoot() / "not-a-folder" / "logs").string();
    std::string terminal;
    {
        ProgramLog log(o, [&](std::string_view t) { terminal += t; });
        // The constructor does not throw when the file cannot be opened: path() stays empty,
        // openError() has the reason, and the object goes on serving the terminal.
        EXPECT_EQ(log.path(), "");
        EXPECT_NE(log.openError().find("Not a directory"), std::string::npos) << log.openError();
        Log::writeLine("ordinary");
        Log::writeLine("Unit: ERROR: broken");
    }
    // Having no file does not change what is shown: "ordinary" is left out as before, though it is
    // then written nowhere.
    EXPECT_EQ(terminal, "Unit: ERROR: broken\n");
}

TEST(LogFolderTest, FollowsXdgStateHomeElseTheHomeFolder) {
    {
        // The block ends this setting before the same variable is set again below.
        zq::test::ScopedEnvironment state("XDG_STATE_HOME", "/state");
        EXPECT_EQ(logFolder(), "/state/zov-quintara");
    }
    // nullptr leaves the variable unset. Otherwise an XDG_STATE_HOME of the machine that runs the
    // test would win over HOME. Both settings are named objects so that they last until
    // logFolder() is called.
    zq::test::ScopedEnvironment state("XDG_STATE_HOME", nullptr);
    zq::test::ScopedEnvironment home("HOME", "/home/someone");
    EXPECT_EQ(logFolder(), "/home/someone/.local/state/zov-quintara");
}

// With every line shown, a bare label and the path logged after it read as one line; the file keeps both.
TEST_F(ProgramLogTest, ALabelAndItsPathShowAsOneLine) {
    std::string terminal;
    {
        ProgramLog log(options(true), [&](std::string_view t) { terminal += t; });
        Log::writeLine("navigationAction: ");
        Log::writeLine("/doc/Manual.pdf");
        // This label has no blank at its end and the one above has, yet both must show with
        // exactly one blank before the path.
        Log::writeLine("createWebViewWith:");
        Log::writeLine("/popup");
        Log::writeLine("navigationAction: ");  // no path follows: the label alone
        Log::writeLine("loaded");
        Log::writeLine("navigationResponse: ");  // the last line of all still shows
    }
    // A label is held until the next line is known. "/doc/Manual.pdf" is joined to it; "loaded" is
    // no path, so the label goes out first on a line of its own, its blank kept. The last label
    // has no next line and must come out when the log is destroyed.
    EXPECT_EQ(terminal, "navigationAction: /doc/Manual.pdf\ncreateWebViewWith: /popup\nnavigationAction: \nloaded\n"
                        "navigationResponse: \n");
    // Joining concerns the terminal alone: the file has all seven lines as they were written,
    // "createWebViewWith:" without an added blank.
    EXPECT_EQ(read(file()), "navigationAction: \n/doc/Manual.pdf\ncreateWebViewWith:\n/popup\nnavigationAction: \nloaded\n"
                            "navigationResponse: \n");
}

}  // namespace
}  // namespace fnd

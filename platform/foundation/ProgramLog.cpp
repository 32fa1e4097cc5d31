#include "platform/foundation/ProgramLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PrivateFolder.h"
#include "platform/foundation/StatusWords.h"

namespace fnd {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// ---- LogFile

Result<std::unique_ptr<LogFile>> LogFile::open(const std::string& path, std::uint64_t maxBytes) {
    const auto folder = std::filesystem::path(path).parent_path();
    if (!folder.empty())
        if (std::string problem = makePrivatePath(folder.string()); !problem.empty()) return Error{-1, problem};
    std::unique_ptr<LogFile> file(new LogFile(path, maxBytes));
    if (!file->reopen(true)) return Error{-1, file->error_};
    return file;
}

LogFile::~LogFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Opens the path for appending: a file of this user's with no other name, never through a link (nor
// a FIFO or a device in its place), and readable by this user alone.
bool LogFile::openFile() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        const int err = errno;
        struct stat st{};
        const bool there = ::lstat(path_.c_str(), &st) == 0;
        if (there && S_ISLNK(st.st_mode))
            error_ = fmt::format("cannot write \"{}\": it is a symbolic link, and the log is not written through one",
                                 printable(path_));
        else if (there && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            error_ = fmt::format("cannot write \"{}\": it is not a regular file", printable(path_));
        else
            error_ = fmt::format("cannot write \"{}\": {}", printable(path_), std::strerror(err));
        return false;
    }
    struct stat st{};
    if (::fstat(fd_, &st) != 0)
        error_ = fmt::format("cannot write \"{}\": {}", printable(path_), std::strerror(errno));
    else if (!S_ISREG(st.st_mode))
        error_ = fmt::format("cannot write \"{}\": it is not a regular file", printable(path_));
    else if (st.st_uid != ::geteuid())
        error_ = fmt::format("cannot write \"{}\": it belongs to user {}, not to this user ({})", printable(path_),
                             st.st_uid, ::geteuid());
    else if (st.st_nlink != 1)
        error_ = fmt::format("cannot write \"{}\": the file has other names (hard links) that others may read",
                             printable(path_));
    else if ((st.st_mode & 077) != 0 && ::fchmod(fd_, 0600) != 0)
        error_ = fmt::format("cannot write \"{}\": others can read it (mode {:04o}) and it cannot be made private ({})",
                             printable(path_), st.st_mode & 07777, std::strerror(errno));
    else
        return true;
    ::close(fd_);
    fd_ = -1;
    return false;
}

// Opens the path for appending. With `rotateFirst`, a writer that finds no other process holding
// the file moves a non-empty file to ".1" and starts a new one.
bool LogFile::reopen(bool rotateFirst) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!openFile()) return false;
    struct stat st{};
    if (rotateFirst && ::flock(fd_, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd_, &st) == 0 && st.st_size > 0) {
        ::rename(path_.c_str(), (path_ + ".1").c_str());
        ::close(fd_);
        fd_ = -1;
        if (!openFile()) return false;
    }
    ::flock(fd_, LOCK_SH | LOCK_NB);  // shared from here on: others append, none moves it away at start
    size_ = ::fstat(fd_, &st) == 0 ? std::uint64_t(st.st_size) : 0;
    return true;
}

// Follows the name when another process of the program moved the file away, and moves the file to
// ".1" when `adding` more bytes would take it past its bound.
void LogFile::rotateIfLarge(std::uint64_t adding) {
    struct stat mine{}, named{};
    if (::fstat(fd_, &mine) != 0) return;
    if (::lstat(path_.c_str(), &named) != 0 || named.st_ino != mine.st_ino || named.st_dev != mine.st_dev) {
        reopen(false);
        if (::fstat(fd_, &mine) != 0) return;
    }
    size_ = std::uint64_t(mine.st_size);
    if (size_ == 0 || size_ + adding <= maxBytes_) return;
    ::rename(path_.c_str(), (path_ + ".1").c_str());
    reopen(false);
}

bool LogFile::append(std::string_view text) {
    if (fd_ < 0) return false;
    rotateIfLarge(text.size());
    if (fd_ < 0) return false;  // the name now holds something the log is not written into
    while (!text.empty()) {
        const ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = fmt::format("cannot write \"{}\": {}", printable(path_), std::strerror(errno));
            return false;
        }
        size_ += std::uint64_t(n);
        text.remove_prefix(std::size_t(n));
    }
    return true;
}

// ---- what the terminal shows

namespace {

// The MIDI connection's last line for a status code it has no name for; the line before it ("Error: <code>")
// says so on the terminal.
constexpr std::string_view kUnknownStatus = "Total Unbekannter Fehler";

// Lines that are not a problem a user can act on: the hall says so by design on every allocation
// after the first (it reloads the same impulse response), the instrument's view controller warns
// that its view is not loaded (a program without a window never shows one), the MIDI sequence
// warns of meta events (time and key signatures) on a file's tempo track, where files keep them, and
// the host's main screen calls a file kept in its documents folder an error (opening a file of a name
// already there keeps that one, as it should; the window says so).
bool isRoutineNotice(std::string_view line) {
    return (contains(line, "An IR file with this path") && contains(line, "is already loaded")) ||
           contains(line, "WARNING: Plugin view is not loaded.") ||
           line == "ViewController::onOpenIn(): ERROR: File already exists inside the apps document folder." ||
           (line.starts_with("ERROR: The File '") && line.ends_with("' already existed.")) ||
           contains(line, "Warnung: Anderes MIDI Event auf der Tempospur vom Type 5 gefunden.") ||
           line == kUnknownStatus;
}

// Log texts of the MIDI layers that are written in German, and what they say in English. Parts not
// listed fall back to a general line naming where the details are.
struct Phrase {
    std::string_view from, to;
};
constexpr Phrase kPhrases[] = {
    {"MIDISequence::Fehler: ", "MIDI sequence: error: "},
    {"MIDISequence::Warnung: ", "MIDI sequence: warning: "},
    {"Fehler: ", "error: "},
    {"FEHLER: ", "error: "},
    {"Warnung: ", "warning: "},
    {"WARNUNG: ", "warning: "},
    {"Anderes MIDI Event auf der Tempospur vom Type ", "another kind of MIDI event on the tempo track, of type "},
    {" gefunden.", "."},
    {"Die MIDI Datei konnte nicht geladen werden.", "the MIDI file could not be loaded."},
    {"Die MIDI Datei konnte nicht gespeichert werden. : ", "the MIDI file could not be saved: status "},
    {"MusicSequence konnte nicht initialisiert werden.", "the music sequence could not be set up."},
    {"Unbekanntes Meta Event erhalten.", "an unknown meta event was received."},
    {" Unbekannter Typ des Dateiobjektes oder <nil>.", "what is named above is neither a file nor a folder and was left out."},
    {"Ein üngültiges META Element (0x00) wurde gefunden.", "an invalid meta element (0x00) was found."},
    {"Die Spur ist leer.", "the track is empty."},
    {"Die Spur enthält keine Daten.", "the track holds no data."},
    {"Die Sequenz enthaelt keine Spuren.", "the sequence has no tracks."},
    {"Die Sequenz ist undefiniert.", "there is no sequence."},
    {"Die Spur ist undefiniert.", "there is no track."},
    {"Die Tempo Spur konnte nicht ermittelt werden.", "the tempo track could not be found."},
    {"Die Anzahl der Spuren konnte nicht ermittelt werden.", "the number of tracks could not be found."},
    {"Für den Index konnte keine Spur ermittelt werden.", "no track was found for the index."},
    {"Es konnte kein Iterator erzeugt werden.", "no event iterator could be made."},
    {"Zum Event konnten keine Informationen abgerufen werden.", "the event's details could not be read."},
    {"Das Folge Event konnte nicht ermittelt werden.", "the next event could not be found."},
    {"Das Folge Event konnte nicht abgerufen werden (Ende der Spur?).", "the next event could not be read (end of the track?)."},
    {"MIDI Note mit der Länge 0 oder negativ wurde entfernt.", "a MIDI note of length 0 or less was removed."},
    {"Eine OFF Note konnte nicht zugeordnet werden.", "a note-off matched no note."},
    {"Es wurde ein NULL Pointer als Event übergeben!", "an empty event was passed."},
    {"Die Anzahl der Spuren in der Sequenz ist größer als das Maximum: ", "the sequence has more tracks than the most allowed: "},
    {"Das SYSEX Event enthält nur ", "the system-exclusive event holds only "},
    {"Der MIDI Recorder wurde angehalten, empfängt aber Ereignisse.", "the MIDI recorder is stopped but receives events."},
    {"Ein MIDI I/O Fehler ist aufgetreten.", "a MIDI input/output error happened."},
    {"Die MIDI Nachricht konnte nicht gesendet werden.", "the MIDI message could not be sent."},
    {"Der MIDI IN Port ist nicht initialisiert.", "the MIDI input port is not set up."},
    {"Die App konnte nicht als MIDI Klient registriert werden.", "the program could not register as a MIDI client."},
    {"Ein MIDI IN Port konnte nicht erzeugt werden.", "no MIDI input port could be made."},
    {"Ein MIDI OUT Port konnte nicht erzeugt werden.", "no MIDI output port could be made."},
    {"Die Datei konnte nicht eingelesen werden: ", "the file could not be read: "},
    {"Die Daten konnten nicht gespeichert werden. (", "the data could not be saved. ("},
    {"Die Daten konnten nicht serialisiert werden.", "the data could not be serialised."},
    {"Die Verbindung zum MIDI Ziel '", "the connection to the MIDI destination '"},
    {"' konnte nicht getrennt werden.", "' could not be taken down."},
    {"Eine MIDI Quelle (", "a MIDI source ("},
    {") konnte nicht zum MIDI IN Port hinzugefügt werden.", ") could not be connected to the MIDI input port."},
    {"Die MIDI Quelle '", "the MIDI source '"},
    {"' konnte nicht von MIDI IN Port '", "' could not be disconnected from the MIDI input port '"},
    {"Ein Virtueller MIDI Quell Port konnte nicht erzeugt werden.", "no virtual MIDI source port could be made."},
    {"Ein Virtueller MIDI Ziel Port konnte nicht erzeugt werden.", "no virtual MIDI destination port could be made."},
    {"MIDI IN ist nicht initialisiert.", "the MIDI input is not set up."},
    {"MIDI OUT ist nicht initialisiert.", "the MIDI output is not set up."},
    {"MIDI ist nicht initialisiert.", "MIDI is not set up."},
    {"Der Gerätename konnte nicht ermittelt werden.", "the device's name could not be read."},
    {"Die Eigenschaften des MIDI Objektes konnten nicht ermittelt werden.", "the MIDI object's properties could not be read."},
    {"Ungültige Länge ", "invalid length "},
    {"Eine SysEx Nachricht mit mehr als ", "a system-exclusive message of more than "},
    {" Bytes wurde verworfen.", " bytes was dropped."},
    {"MIDI Delegate ist undefiniert. Es können keine Ereignisse weitergeleitet werden.",
     "there is no MIDI delegate, so no events can be passed on."},
    {"Die Ziel Sequenz ist undefiniert.", "there is no target sequence."},
    {"Die Ziel Spur ist undefiniert.", "there is no target track."},
    {"Die Quell Spur ist undefiniert.", "there is no source track."},
    {"Die Quell Sequenz ist undefiniert.", "there is no source sequence."},
    {"Das Quell Pattern ist undefiniert.", "there is no source pattern."},
    {"Das Pattern ist undefiniert.", "there is no pattern."},
    {"Das Event ist undefiniert.", "there is no event."},
    {"Der Knotenbaum ist undefiniert.", "there is no node tree."},
    {"Die Tempo Spur ist undefiniert.", "there is no tempo track."},
    {"Die Tempo Spur konnte nicht abgerufen werden.", "the tempo track could not be read."},
    {"Die Spur konnte nicht erzeugt werden. : ", "the track could not be made: status "},
    {"Die Spur konnte nicht gelöscht werden. : ", "the track could not be deleted: status "},
    {"Die Spur konnte nicht geleert werden oder hatte keine Events.", "the track could not be cleared or had no events."},
    {"Die Spur konnte nicht geleert werden.", "the track could not be cleared."},
    {"Das Tempo Event konnte nicht eingefügt werden.", "the tempo event could not be added."},
    {"Ein Tempo Event konnte nicht gelöscht werden.", "a tempo event could not be deleted."},
    {"Die Anzahl der Spuren (", "the number of tracks ("},
    {") in der Sequenz ist größer als das Maximum: ", ") in the sequence is larger than the most allowed: "},
    {"Ein Element konnte der Sequenz nicht zugeordnet werden.", "an element could not be placed in the sequence."},
    {"Es befinden sich keine Einträge im übergebenen Daten Objekt.", "the data given holds no entries."},
    {"Die Nutzdaten (", "the payload ("},
    {" Bytes) sind länger als ", " bytes) is longer than "},
    {" Bytes und wurden gekürzt.", " bytes and was shortened."},
    {"Eine OFF Note ", "a note-off "},
    {" konnte nicht zugeordnet werden, an position ", " matched no note, at position "},
    {"Die Anfangsposition ist kleiner als 0.0.", "the start position is below 0.0."},
    {"Die Anfangsposition ist größer als die Länge ", "the start position is beyond the length "},
    {"Die Endposition ist kleiner als 0.0.", "the end position is below 0.0."},
    {"Die Endposition ist größer als die Länge ", "the end position is beyond the length "},
    {"Die Anfangsposition ist größer als die Endposition.", "the start position is after the end position."},
    {"Die Anfangsposition ist gleich der Endposition.", "the start position equals the end position."},
    {"Die Zielposition ist 0.0.", "the target position is 0.0."},
    {"Die Zielposition ist kleiner die Länge ", "the target position is within the length "},
    {"Die Länge der Spur konnte nicht ermittelt werden.", "the track's length could not be read."},
    {"Die Länge der Spur konnte nicht gesetzt werden.", "the track's length could not be set."},
    {"Die Zeitauflösung der Spur konnte nicht ermittelt werden.", "the track's time resolution could not be read."},
    {"Zum Event konnten keine Timestamp Informationen abgerufen werden.", "the event's time could not be read."},
    {"Es konnte keine Sequenz erzeugt werden.", "no sequence could be made."},
    {"Die interne Spur konnte nicht erzeugt werden. : ", "the internal track could not be made: status "},
    {"Es konnte keine neue Note für Kanal ", "no new note could be made for channel "},
    {"Es konnte kein ", "could not make a "},
    {" Event erzeugt werden.", " event."},
    {" Eventfür Kanal ", " event for channel "},
    {" Event für Kanal ", " event for channel "},
    {" erzeugt werden.", "."},
    {"Der Index ist größer als die Anzahl der verfügbaren Sektionen.", "the index is beyond the sections there are."},
    {"Der Index ist größer als die Anzahl der verfügbaren Kanäle.", "the index is beyond the channels there are."},
    {"Die Events konnten nicht verschoben werden.", "the events could not be moved."},
    {"Die Events konnten nicht ausgeschnitten werden.", "the events could not be cut."},
    {"Die Events konnten nicht in diese Spur eingefügt werden.", "the events could not be put into this track."},
    {"Die Events konnten nicht in die andere Spur eingefügt werden.", "the events could not be put into the other track."},
    {"Die Spuren konnten nicht zusammengeführt werden.", "the tracks could not be merged."},
    {"Für den Index konnte keine Spur gefunden werden.", "no track was found for the index."},
    {"Die Spuren für die Aufnahme konnten nicht erzeugt werden. : ", "the recording's tracks could not be made: status "},
};

// Words that only a German text holds.
bool looksGerman(std::string_view text) {
    for (std::string_view w : {"Fehler", "FEHLER", "Warnung", "WARNUNG", "nicht", "konnte", "wurde", " ist ", " Die ",
                               " Der ", " Das ", " Spur", " keine", " kein ", "Ungültig", "ä", "ö", "ü", "ß",
                               "werden", "getrennt", "Quelle", " Ziel", "erzeugt", "ermittelt", " für ", " oder "})
        if (contains(text, w)) return true;
    return false;
}

// Whole sentences that a shorter piece of the table above would split: translated before it.
constexpr Phrase kFirstPhrases[] = {
    {"Die Sequenz ist undefiniert. Tempo kann nicht gesetzt werden.", "there is no sequence, so the tempo cannot be set."},
    {"Die Spuren für die Aufnahme konnten nicht erzeugt werden. : ", "the recording's tracks could not be made: status "},
    {"Ein üngültiges META Element (0x00) wurde gefunden.", "an invalid meta element (0x00) was found."},
};

// More of the German texts, translated after the table above.
constexpr Phrase kMorePhrases[] = {
    {"' getrennt werden.", "'."},
    {"Eine MIDI Quelle konnte nicht zum MIDI IN Port hinzugefügt werden.",
     "a MIDI source could not be connected to the MIDI input port."},
    {"' ist nicht erreichbar.", "' cannot be reached."},
    {"Das MIDI Ziel '", "the MIDI destination '"},
    {"Fehler: Ein MIDI I/O Fehler ist aufgetreten.", "error: a MIDI input/output error happened."},
    {" einer SysEx Nachricht (", " of a system-exclusive message ("},
    {" Bytes).", " bytes)."},
    {"Alle Tempo Events werden aus der Spur gelöscht.", "all tempo events are deleted from the track."},
    {"Der Spur Index konnte nicht ermittelt werden.", "the track's index could not be found."},
    {"Die Loop Information konnte nicht zur Spur hinzugefügt werden: ", "the loop could not be added to the track: status "},
    {"Der Zeitverstaz der Spur konnte nicht gestzt werden.", "the track's time offset could not be set."},
    {"Der Zeitverstaz der Spur konnte nicht ermittelt werden.", "the track's time offset could not be read."},
    {"Das Tempo für die Sequenz konnte nicht festgelegt weren.", "the sequence's tempo could not be set."},
    {"Das Tempo konnte nicht zur Tempo Spur hinzugefügt werden.", "the tempo could not be added to the tempo track."},
    {"Die Automations Info der Spur konnte nicht ermittelt werden.", "the track's automation details could not be read."},
    {"Die Solo Schaltung der Spur konnte nicht ermittelt werden.", "the track's solo switch could not be read."},
    {"Die Solo Schaltung der Spur konnte nicht gesetzt werden.", "the track's solo switch could not be set."},
    {"Die Stumm Schaltung der Spur konnte nicht ermittelt werden.", "the track's mute switch could not be read."},
    {"Die Stumm Schaltung der Spur konnte nicht gestzt werden.", "the track's mute switch could not be set."},
    {"Loop Info für die Spur konnte nicht ermittelt werden.", "the track's loop details could not be read."},
    {"Es konnte nicht festgestellt werden, ob sich Daten in der Spur befinden.",
     "whether the track holds data could not be found out."},
    {"Eine Spur ", "track "},
    {" konnte nicht abgerufen werden.", " could not be read."},
    {"Die Zielspur für das Update konnte nicht ermittelt werden.", "the track to update could not be found."},
    {" von ", " of "},
    {" Bytes.", " bytes."},
    {" auf Kanal ", " on channel "},
    {"Mit der Anzahl der Sektionen stimmt etwas nicht.", "the number of sections is wrong."},
    {"Die Anzahl der Sektionen ist kleiner als der Index.", "the index is beyond the sections there are."},
    {"Der Index ist größer als die größte mögliche Sektion (", "the index is beyond the last section possible ("},
    {"Die Anzahl der Spuren ist auf ", "the number of tracks is limited to "},
    {" begrenzt", ""},
    {"Der Spur Index wurde auf das Maximum (", "the track index was set to the most allowed ("},
    {") gesetzt. ", "). "},
    {"Die Verschachtelungstiefe unterscheidet sich! ( indent: ", "the folder depth differs ( indent: "},
    {"Das Sequenznummer Event ist nicht initialisiert.", "the sequence number event is not set up."},
    {"Das Prefix Event ist nicht initialisiert.", "the channel prefix event is not set up."},
    {"Das Tempo Event ist nicht initialisiert.", "the tempo event is not set up."},
    {"Das SMTP Event ist nicht initialisiert.", "the SMPTE offset event is not set up."},
    {"Das Signatur Event ist nicht initialisiert.", "the signature event is not set up."},
    {"Der ", "the "},
    {" Index ", " index "},
    {" liegt ausserhalb der Liste (Anzahl ", " is outside the list (count "},
    {"Data could not be serialized: ", "the data could not be serialised: "},
    {", Format: xml", ", format: XML"},
};

// Lines that name MIDI objects by their numbers: the terminal names them by their names.
struct NamedLine {
    const char* pattern;  // the German line's part; each group a number
    const char* english;  // {0}, {1}: the names
};
const NamedLine kNamedLines[] = {
    {R"(Eine MIDI Quelle \((\d+)\) konnte nicht zum MIDI IN Port hinzugefügt werden\.)",
     "the MIDI source {0} could not be connected to the MIDI input port."},
    {R"(Die MIDI Quelle '(\d+)' konnte nicht von MIDI IN Port '(\d+)' getrennt werden\.)",
     "the MIDI source {0} could not be disconnected from the MIDI input port {1}."},
};

std::mutex& namerMutex() {
    static std::mutex m;
    return m;
}
ObjectNamer& namer() {
    static ObjectNamer n;
    return n;
}

std::string nameOf(const std::string& number) {
    std::optional<std::string> name;
    {
        std::lock_guard lock(namerMutex());
        if (namer()) name = namer()(std::uint32_t(std::stoul(number)));
    }
    return fmt::format("'{}'", name.value_or(number));
}

std::string withNames(std::string_view line) {
    std::string text(line);
    for (const NamedLine& n : kNamedLines) {
        const std::regex pattern(n.pattern);
        std::smatch m;
        if (!std::regex_search(text, m, pattern)) continue;
        const std::string first = nameOf(m[1].str());
        const std::string second = m.size() > 2 && m[2].matched ? nameOf(m[2].str()) : std::string();
        text = m.prefix().str() + fmt::format(fmt::runtime(n.english), first, second) + m.suffix().str();
    }
    return text;
}

// Status codes in their places ("Error: -10833", "error: -50. ", "status -43") get their causes in words.
std::string withStatusWords(std::string text) {
    static const std::regex status(R"(((?:^|\b)(?:[Ee]rror|ERROR):? |\bstatus )(-?\d+)(?=$|[ .,)]))");
    std::string out;
    auto from = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), status), end; it != end; ++it) {
        const auto& m = *it;
        out.append(from, m[0].second);
        from = m[0].second;
        std::int64_t code = 0;
        try {
            code = std::stoll(m[2].str());
        } catch (...) {
            continue;
        }
        if (const auto words = statusInWords(code)) out += fmt::format(" ({})", *words);
        else if (text.rfind("Error: ", 0) == 0 && m.position(0) == 0) out += " (a cause this program does not know)";
    }
    out.append(from, text.cend());
    return out;
}

std::string translated(std::string_view line) {
    std::string text = withNames(line);
    auto replace = [&text](const Phrase& p) {
        for (std::size_t at; (at = text.find(p.from)) != std::string::npos;) text.replace(at, p.from.size(), p.to);
    };
    for (const Phrase& p : kFirstPhrases) replace(p);
    for (const Phrase& p : kPhrases) replace(p);
    for (const Phrase& p : kMorePhrases) replace(p);
    if (!looksGerman(text)) return text;
    // A text without a translation: say what kind of line it is and who wrote it.
    const bool error = contains(line, "Fehler") || contains(line, "FEHLER");
    std::string who(line.substr(0, line.find_first_of(": ")));
    if (who.empty()) who = "the MIDI layer";
    return fmt::format("{}: {} (its details are in the log)", who, error ? "an error" : "a warning");
}

// The MIDI service's line for a name it could not read, and the status line that follows it when the
// object has gone (kMIDIObjectNotFound): a client that came and went, nothing a user can act on.
constexpr std::string_view kNameNotRead = "getDeviceName(): Fehler: Der Gerätename konnte nicht ermittelt werden.";
constexpr std::string_view kObjectGone = "Error: -10842";

}  // namespace

bool isProblemLine(std::string_view line) {
    if (isRoutineNotice(line)) return false;
    for (std::string_view word :
         {"ERROR", "Error", "error:", "WARNING", "Warning", "warning:", "Fehler", "FEHLER", "Warnung", "WARNUNG"})
        if (contains(line, word)) return true;
    return false;
}

// One word and a colon, nothing after it: the first of a pair of lines whose second is a path.
static bool isBareLabel(std::string_view line) {
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    return line.size() > 1 && line.size() <= 40 && line.back() == ':' && line.find(' ') == std::string_view::npos;
}

std::optional<std::string> terminalLine(std::string_view line, bool continuing) {
    if (!continuing && !isProblemLine(line)) return std::nullopt;
    // The instrument's presets cannot go on without their folders: the line before said which folder
    // could not be made and why.
    if (contains(line, "Could not create required preset folders.")) return std::nullopt;
    // The instrument's lines begin with its internal name, which is empty: not a blank name on the terminal.
    if (line.rfind(" : ", 0) == 0) line.remove_prefix(3);
    if (looksGerman(line)) return withStatusWords(translated(line));
    return withStatusWords(std::string(line));
}

void setObjectNamer(ObjectNamer n) {
    std::lock_guard lock(namerMutex());
    namer() = std::move(n);
}

std::string logFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return std::string(state) + "/zov-quintara";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/state/zov-quintara";
    return fmt::format("/tmp/zov-quintara-{}/state", ::getuid());
}

bool verboseFromEnvironment() {
    const char* v = std::getenv("ZQ_VERBOSE");
    return v != nullptr && v[0] != '\0' && std::string_view(v) != "0";
}

// ---- LineSplitter

void LineSplitter::write(std::string_view text) {
    pending_.append(text);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1)
        line_(std::string_view(pending_).substr(start, nl - start));
    pending_.erase(0, start);
}

void LineSplitter::flush() {
    if (!pending_.empty()) line_(pending_);
    pending_.clear();
}

// ---- ProgramLog

ProgramLog::ProgramLog(Options options, Writer show, std::function<void(std::string_view)> problem)
    : options_(std::move(options)),
      show_(std::move(show)),
      problem_(std::move(problem)),
      splitter_([this](std::string_view text) { line(text); }) {
    const std::string folder = options_.folder.empty() ? logFolder() : options_.folder;
    auto file = LogFile::open(folder + "/" + options_.program + ".log", options_.maxBytes);
    if (file) file_ = std::move(*file);
    else openError_ = file.error().description;
    previous_ = Log::setSink([this](std::string_view text) { splitter_.write(text); });
}

ProgramLog::~ProgramLog() {
    // The sink is put back first: nothing reaches this object while it goes.
    auto mine = Log::setSink(std::move(previous_));
    splitter_.flush();
    if (held_) show(*std::exchange(held_, std::nullopt));
    if (label_ && show_) show_(printableLine(*std::exchange(label_, std::nullopt)) + "\n");
}

void ProgramLog::line(std::string_view text) {
    if (file_ && !writeFailed_) {
        // As the terminal gets it: no control character, invalid UTF-8 or bidirectional control reaches
        // the file raw, whatever a line that did not make its names printable holds.
        std::string whole = printableLine(text);
        whole.push_back('\n');
        if (!file_->append(whole)) {
            writeFailed_ = true;
            if (show_) show_(fmt::format("{}: the log stops here: {}\n", options_.program, file_->error()));
        }
    }
    const bool problem = isProblemLine(text);
    if (problem && problem_) problem_(text);
    if (!show_ || options_.verbose) {
        show(text);
        return;
    }
    // A name that could not be read waits for its status: an object that has gone keeps both lines
    // in the file only; any other status shows them as usual.
    if (held_) {
        const std::string held = *std::exchange(held_, std::nullopt);
        if (text == kObjectGone) return;
        show(held);
    }
    if (contains(text, kNameNotRead)) {
        held_ = std::string(text);
        return;
    }
    show(text);
}

void ProgramLog::show(std::string_view text) {
    const bool continuing = continuing_;
    continuing_ = false;
    if (!show_) return;
    // Whatever a line holds (a name with an escape sequence or a line break among others), the terminal
    // is sent no control character: it gets each line as printableLine shows it.
    if (options_.verbose) {
        // A bare label ("navigationAction: ") and the path it names, logged as two lines, show as one.
        if (label_) {
            const std::string label = *std::exchange(label_, std::nullopt);
            if (!text.empty() && text.front() == '/') {
                show_(printableLine(label + (label.back() == ' ' ? "" : " ") + std::string(text)) + "\n");
                return;
            }
            show_(printableLine(label) + "\n");
        }
        if (isBareLabel(text)) {
            label_ = std::string(text);
            return;
        }
        show_(printableLine(text) + "\n");
    } else if (auto shown = terminalLine(text, continuing)) {
        if (continuing) {
            // The second line of a message in two: left out with its first when both are said again.
            const bool repeated = std::exchange(repeated_, false);
            if (repeated && *shown == lastSecond_) return;
            if (repeated) show_(printableLine(lastShown_) + "\n");
            lastSecond_ = *shown;
            show_(printableLine(*shown) + "\n");
            return;
        }
        // A message that goes on in the next line ("ERROR: -50. " and then what failed).
        const bool opens = text.size() > 2 && text.back() == ' ' && (text[text.size() - 2] == '.' || text[text.size() - 2] == ':');
        continuing_ = opens;
        // The same problem again at once (two operations that failed for one cause, or one that fails at
        // every press of a key) is said once, a message in two lines too.
        repeated_ = *shown == lastShown_;
        if (repeated_) return;
        lastShown_ = *shown;
        lastSecond_.clear();
        show_(printableLine(*shown) + "\n");
    }
}

}  // namespace fnd

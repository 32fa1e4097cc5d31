/*
 * Turns a line-based text notation for music into a Score of timed notes, pedal spans and tempo
 * changes, and converts ticks of a Score into seconds. parseScore builds a fresh Parser per text;
 * voice lines feed their tokens to a cursor kept per voice, while figure lines store templates
 * that later play lines expand into the same kind of tokens. A figure must therefore stand before
 * its play line, and a voice resumes where its last token ended. Once the text is read, finish
 * merges the voices into sorted lists. The first error ends the parse and is returned instead of a
 * score.
 */
#include "tools/make_resources/Score.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "tools/make_resources/ToneModel.h"

namespace zq::tools {

namespace {

// Write position and output of one voice. It outlives a single line, so a voice, its dynamic and
// even an open repeat can carry on over several voice or play lines.
struct VoiceState {
    std::int64_t tick = 0;
    int velocity = 80;
    bool inRepeat = false;
    std::int64_t repeatTick = 0;
    // Sizes of the three lists when '[:' was met; whatever was appended from there on belongs to
    // the repeated section.
    std::size_t repeatNote = 0, repeatPedal = 0, repeatTempo = 0;
    std::vector<ScoreNote> notes;
    std::vector<PedalSpan> pedal;
    std::vector<TempoChange> tempos;
};

// A figure is kept as raw text and only parsed when played, so a bad note in a template is
// reported at the play line, not at the definition.
struct Figure {
    std::vector<std::pair<std::string, std::string>> parts;  // voice name, token template
};

std::string trim(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// Splits at any run of whitespace and yields no empty words; tokens and play rely on that when
// they read w[0] or token.back().
std::vector<std::string> splitWords(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Matches the whole name exactly and returns -1 for anything else, which cannot be confused with a
// velocity in the table.
int dynamicVelocity(const std::string& d) {
    static const std::map<std::string, int> table = {{"ppp", 28}, {"pp", 38}, {"p", 50}, {"mp", 62},
                                                     {"mf", 76}, {"f", 92}, {"ff", 106}, {"fff", 118}};
    auto it = table.find(d);
    return it == table.end() ? -1 : it->second;
}

// "C4", "F#5", "Bb2": MIDI key, or -1.
int parsePitch(const std::string& p) {
    // Semitones above C, indexed by letter, so A and B come first with 9 and 11. Bb2 gives 11 - 1
    // + (2 + 1) * 12 = 46, and C4 gives 60.
    static const int steps[] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
    if (p.size() < 2 || p[0] < 'A' || p[0] > 'G') return -1;
    int key = steps[p[0] - 'A'];
    std::size_t i = 1;
    while (i < p.size() && (p[i] == '#' || p[i] == 'b')) key += p[i++] == '#' ? 1 : -1;
    if (i >= p.size()) return -1;
    bool negative = false;
    if (p[i] == '-') negative = true, ++i;
    // Exactly one digit must be left, which limits octaves to -9 through 9; the range check below
    // then narrows the key to 0 to 127.
    if (i + 1 != p.size() || !std::isdigit(static_cast<unsigned char>(p[i]))) return -1;
    const int octave = (p[i] - '0') * (negative ? -1 : 1);
    key += (octave + 1) * 12;
    return key >= 0 && key <= 127 ? key : -1;
}

// "4", "8.", "16t", "2+8": ticks, or -1.
std::int64_t parseDuration(const std::string& d) {
    std::int64_t total = 0;
    std::stringstream in(d);
    for (std::string term; std::getline(in, term, '+');) {
        std::size_t i = 0;
        int value = 0;
        // Stopping at 1000 keeps a long digit string from overflowing value; the number reached by
        // then fails the list of allowed note values anyway.
        while (i < term.size() && std::isdigit(static_cast<unsigned char>(term[i])) && value < 1000)
            value = value * 10 + (term[i++] - '0');
        if (value != 1 && value != 2 && value != 4 && value != 8 && value != 16 && value != 32) return -1;
        std::int64_t ticks = kTicksPerQuarter * 4 / value;
        // Each dot adds half of what the one before added: with 480 ticks for a quarter, "4." is
        // 480 + 240 = 720 and "4.." is 840. A 't' takes two thirds, so "4t" is 320. Terms joined
        // by '+' are summed like tied notes.
        std::int64_t add = ticks / 2;
        for (; i < term.size(); ++i) {
            if (term[i] == '.') ticks += add, add /= 2;
            else if (term[i] == 't') ticks = ticks * 2 / 3;
            else return -1;
        }
        total += ticks;
    }
    return total > 0 ? total : -1;
}

// Good for one text only: the members gather results across lines and nothing resets them, so a
// second run would add to the first score.
class Parser {
public:
    explicit Parser(std::string source) : source_(std::move(source)) {}

    fnd::Result<Score> run(const std::string& text) {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            ++lineNo_;
            const std::size_t hash = line.find('#');
            if (hash != std::string::npos && (hash == 0 || std::isspace(static_cast<unsigned char>(line[hash - 1]))))
                line.erase(hash);
            line = trim(line);
            if (line.empty()) continue;
            if (!handleLine(line)) return fnd::Error{-1, error_};
        }
        return finish();
    }

private:
    // Returns false so that callers can write "return fail(...)"; run then hands error_ to its
    // caller. lineNo_ is raised before a line is handled, so the first line is 1.
    bool fail(const std::string& what) {
        error_ = fmt::format("{}:{}: {}", source_, lineNo_, what);
        return false;
    }

    bool handleLine(const std::string& line) {
        // Only the first colon separates key and value, which leaves the colons of note tokens
        // such as C4:4 intact in rest.
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) return fail("expected 'key: value'");
        const std::string head = trim(line.substr(0, colon));
        const std::string rest = trim(line.substr(colon + 1));
        const std::vector<std::string> headWords = splitWords(head);
        if (headWords.empty()) return fail("empty key");
        const std::string& key = headWords[0];
        if (headWords.size() == 1) {
            if (key == "title") return score_.title = rest, true;
            if (key == "composer") return score_.composer = rest, true;
            if (key == "file") return score_.fileName = rest, true;
            if (key == "meter") {
                int a = 0, b = 0;
                if (std::sscanf(rest.c_str(), "%d/%d", &a, &b) != 2 || a < 1 || a > 32 || (b != 2 && b != 4 && b != 8))
                    return fail("bad meter");
                // accent reads the meter while notes are being parsed, so a meter line affects
                // only the notes below it. Put it before the first voice or play line.
                score_.meterNumerator = a, score_.meterDenominator = b;
                return true;
            }
            if (key == "tempo") {
                // Text with no leading number, such as "fast", becomes 0 in atof and is refused by
                // the lower limit. The value is stored apart and placed at tick 0 by finish, so
                // this line may stand anywhere.
                const double bpm = std::atof(rest.c_str());
                if (bpm < 10 || bpm > 400) return fail("bad tempo");
                initialTempo_ = bpm;
                return true;
            }
        } else if (headWords.size() == 2) {
            if (key == "voice") return tokens(headWords[1], splitWords(rest));
            if (key == "figure") return defineFigure(headWords[1], rest);
            if (key == "play") return play(headWords[1], rest);
        }
        return fail("unknown line '" + head + "'");
    }

    // Finds a voice or creates it on first use. score_.voices and states_ grow together and share
    // an index, which is also the voice number stored in the notes. The reference holds only until
    // another new voice makes states_ grow.
    VoiceState& voice(const std::string& name) {
        auto it = std::find(score_.voices.begin(), score_.voices.end(), name);
        if (it == score_.voices.end()) {
            score_.voices.push_back(name);
            states_.emplace_back();
            return states_.back();
        }
        return states_[std::size_t(it - score_.voices.begin())];
    }

    // Reads parts of the form "name { tokens }" one after another; braces do not nest, as the
    // first '}' closes a part. Defining a name again replaces it for later play lines, while
    // earlier ones are already expanded.
    bool defineFigure(const std::string& name, const std::string& body) {
        Figure fig;
        std::size_t pos = 0;
        while (true) {
            const std::size_t open = body.find('{', pos);
            if (open == std::string::npos) break;
            const std::size_t close = body.find('}', open);
            if (close == std::string::npos) return fail("figure part without '}'");
            fig.parts.emplace_back(trim(body.substr(pos, open - pos)), body.substr(open + 1, close - open - 1));
            if (fig.parts.back().first.empty()) return fail("figure part without a voice");
            pos = close + 1;
        }
        if (fig.parts.empty() || !trim(body.substr(pos)).empty()) return fail("bad figure");
        figures_[name] = fig;
        return true;
    }

    // Plays the figure once for each '|' group, with the group's words as arguments: for a part
    // "LH { $1:4 $2:4 }", the group "C3 G3" sends C3:4 G3:4 to LH. Blank groups are skipped, but a
    // group holding just a mark still plays.
    bool play(const std::string& name, const std::string& groups) {
        auto it = figures_.find(name);
        if (it == figures_.end()) return fail("unknown figure " + name);
        std::stringstream in(groups);
        for (std::string group; std::getline(in, group, '|');) {
            std::vector<std::string> args, marks;
            for (const std::string& w : splitWords(group)) (w[0] == '@' || w[0] == '!' ? marks : args).push_back(w);
            if (args.empty() && marks.empty()) continue;
            bool first = true;
            for (const auto& [voiceName, tmpl] : it->second.parts) {
                std::vector<std::string> words;
                // A dynamic goes to each part because velocity is kept per voice. A tempo goes to
                // the first part alone, since tempos are merged for the whole score and one entry
                // is enough.
                for (const std::string& m : marks)
                    if (m[0] == '!' || first) words.push_back(m);
                first = false;
                for (std::string w : splitWords(tmpl)) {
                    // Counting down matters with ten or more arguments: if $1 were C4 and replaced
                    // first, "$10:4" would turn into "C40:4".
                    for (std::size_t i = args.size(); i >= 1; --i)  // $10 before $1
                        for (std::size_t at; (at = w.find("$" + std::to_string(i))) != std::string::npos;)
                            w.replace(at, 1 + std::to_string(i).size(), args[i - 1]);
                    if (w.find('$') != std::string::npos) return fail("figure " + name + " lacks an argument");
                    words.push_back(w);
                }
                if (!tokens(voiceName, words)) return false;
            }
        }
        return true;
    }

    // Runs words through one voice, advancing its cursor. On failure, what was already appended
    // stays in place, which does no harm as run stops at once and drops the score.
    bool tokens(const std::string& voiceName, const std::vector<std::string>& words) {
        VoiceState& v = voice(voiceName);
        // Must follow the call to voice, which adds a missing name to the list searched here.
        const int voiceIndex = int(std::find(score_.voices.begin(), score_.voices.end(), voiceName) - score_.voices.begin());
        for (const std::string& w : words) {
            if (w == "|") continue;
            if (w == "[:") {
                if (v.inRepeat) return fail("nested repeat");
                v.inRepeat = true;
                v.repeatTick = v.tick, v.repeatNote = v.notes.size(), v.repeatPedal = v.pedal.size();
                v.repeatTempo = v.tempos.size();
                continue;
            }
            if (w == ":]") {
                if (!v.inRepeat) return fail("':]' without '[:'");
                v.inRepeat = false;
                // The section is written out a second time, moved by its own length. If it spans
                // ticks 960 to 2880, shift is 1920, a note at 1440 is copied to 3360 and the
                // cursor ends at 4800. Copies keep the velocity of the first pass.
                const std::int64_t shift = v.tick - v.repeatTick;
                // n is taken before the loop, otherwise the copies being appended would be copied
                // too and the loop would not end. The note is copied to a local because push_back
                // may move the list's storage.
                for (std::size_t i = v.repeatNote, n = v.notes.size(); i < n; ++i) {
                    ScoreNote copy = v.notes[i];
                    copy.tick += shift;
                    v.notes.push_back(copy);
                }
                for (std::size_t i = v.repeatPedal, n = v.pedal.size(); i < n; ++i)
                    v.pedal.push_back({v.pedal[i].tick + shift, v.pedal[i].end + shift});
                for (std::size_t i = v.repeatTempo, n = v.tempos.size(); i < n; ++i)
                    v.tempos.push_back({v.tempos[i].tick + shift, v.tempos[i].quarterPerMinute});
                v.tick += shift;
                continue;
            }
            if (w[0] == '@') {
                const double bpm = std::atof(w.c_str() + 1);
                if (bpm < 10 || bpm > 400) return fail("bad tempo " + w);
                v.tempos.push_back({v.tick, bpm});
                continue;
            }
            if (w[0] == '!') {
                const int vel = dynamicVelocity(w.substr(1));
                if (vel < 0) return fail("unknown dynamic " + w);
                v.velocity = vel;
                continue;
            }
            std::string token = w;
            // Share of the written length that sounds; the cursor still moves by the full length.
            // At 480 ticks a plain note sounds for 451, one marked ' for 240 and one marked _ for
            // all 480.
            double articulation = 0.94;
            if (token.back() == '\'') articulation = 0.5, token.pop_back();
            else if (token.back() == '_') articulation = 1.0, token.pop_back();
            const std::size_t colon = token.find(':');
            if (colon == std::string::npos) return fail("note without duration: " + w);
            const std::int64_t ticks = parseDuration(token.substr(colon + 1));
            if (ticks < 0) return fail("bad duration: " + w);
            const std::string pitches = token.substr(0, colon);
            // A pedal span takes up time in its voice just like a note, so pedalling under notes
            // needs a voice of its own.
            if (pitches == "P") {
                v.pedal.push_back({v.tick, v.tick + ticks});
            } else if (pitches != "r") {
                std::stringstream ps(pitches);
                // Chord notes are joined by '+' and share the current tick, as in C4+E4+G4:2; the
                // cursor moves once, after the whole chord.
                for (std::string p; std::getline(ps, p, '+');) {
                    const int key = parsePitch(p);
                    if (key < 0) return fail("bad pitch: " + w);
                    v.notes.push_back({v.tick, std::max<std::int64_t>(1, std::int64_t(ticks * articulation)), key,
                                       accent(v, voiceIndex, key), voiceIndex});
                }
            }
            v.tick += ticks;
            // Keeps tick sums far from 64-bit overflow. A repeat is not checked itself, but it can
            // at most double a cursor that passed this test.
            if (v.tick > (std::int64_t(1) << 40)) return fail("piece too long");
        }
        return true;
    }

    // Downbeats a little stronger, plus a small deterministic variation.
    int accent(const VoiceState& v, int voiceIndex, int key) {
        // Ticks in a bar, multiplied before dividing to stay exact: 3/4 and 6/8 both give three
        // quarters. Bars are counted from tick 0.
        const std::int64_t bar = std::int64_t(kTicksPerQuarter) * 4 * score_.meterNumerator / score_.meterDenominator;
        int vel = v.velocity + (v.tick % bar == 0 ? 6 : 0);
        // Seeding from tick, voice index and key ties the variation to the note itself, so parsing
        // order has no influence. Changing the order in which voices first appear can change
        // velocities, though.
        Random r(std::uint64_t(v.tick) * 131 + std::uint64_t(voiceIndex) * 7 + std::uint64_t(key));
        vel += int(r.next() % 7) - 3;
        return std::clamp(vel, 1, 127);
    }

    // Checks what can only be known at the end, so these errors carry no line number, then joins
    // the voices into one score.
    fnd::Result<Score> finish() {
        if (score_.title.empty() || score_.composer.empty() || score_.fileName.empty())
            return fnd::Error{-1, source_ + ": title, composer and file are required"};
        if (score_.voices.empty()) return fnd::Error{-1, source_ + ": no voices"};
        std::int64_t end = 0;
        // Goes in ahead of the voices' tempos so that, after the stable sort, an '@' mark at tick
        // 0 comes later and replaces it.
        score_.tempos.push_back({0, initialTempo_});
        for (std::size_t i = 0; i < states_.size(); ++i) {
            if (states_[i].inRepeat) return fnd::Error{-1, source_ + ": unclosed repeat in " + score_.voices[i]};
            end = std::max(end, states_[i].tick);
            // Pushed in voice order to match score_.voices by index. It is the cursor position, so
            // closing rests count towards a voice's end and towards endTick.
            score_.voiceEnds.push_back(states_[i].tick);
            score_.notes.insert(score_.notes.end(), states_[i].notes.begin(), states_[i].notes.end());
            score_.pedal.insert(score_.pedal.end(), states_[i].pedal.begin(), states_[i].pedal.end());
            score_.tempos.insert(score_.tempos.end(), states_[i].tempos.begin(), states_[i].tempos.end());
        }
        score_.endTick = end;
        std::stable_sort(score_.notes.begin(), score_.notes.end(), [](const ScoreNote& a, const ScoreNote& b) {
            return a.tick != b.tick ? a.tick < b.tick : a.key < b.key;
        });
        std::stable_sort(score_.pedal.begin(), score_.pedal.end(),
                         [](const PedalSpan& a, const PedalSpan& b) { return a.tick < b.tick; });
        // Stability decides which tempo survives below: at equal ticks, the entry from the voice
        // that appeared later in the text stays last.
        std::stable_sort(score_.tempos.begin(), score_.tempos.end(),
                         [](const TempoChange& a, const TempoChange& b) { return a.tick < b.tick; });
        // One tempo per tick: the last one written wins.
        std::vector<TempoChange> tempos;
        for (const TempoChange& t : score_.tempos) {
            if (!tempos.empty() && tempos.back().tick == t.tick) tempos.back() = t;
            else tempos.push_back(t);
        }
        score_.tempos = tempos;
        return score_;
    }

    std::string source_;
    int lineNo_ = 0;
    std::string error_;
    double initialTempo_ = 120;
    Score score_;
    std::vector<VoiceState> states_;
    std::map<std::string, Figure> figures_;
};

}  // namespace

// Adds up the time of each stretch of constant tempo before tick, then the remainder. Two quarters
// at 120 followed by one at 60 give 1.0 + 1.0 = 2.0 seconds. tempos must be sorted by tick, as
// finish leaves them; an empty list counts as 120.
double Score::secondsAt(std::int64_t tick) const {
    double seconds = 0;
    std::int64_t at = 0;
    double bpm = tempos.empty() ? 120.0 : tempos.front().quarterPerMinute;
    for (const TempoChange& t : tempos) {
        // A change exactly at tick can be left out, because it only affects time after that point.
        if (t.tick >= tick) break;
        seconds += double(t.tick - at) / kTicksPerQuarter * 60.0 / bpm;
        at = t.tick;
        bpm = t.quarterPerMinute;
    }
    return seconds + double(tick - at) / kTicksPerQuarter * 60.0 / bpm;
}

fnd::Result<Score> parseScore(const std::string& text, const std::string& sourceName) {
    return Parser(sourceName).run(text);
}

fnd::Result<Score> readScoreFile(const std::string& path) {
    // Binary mode passes line endings through unchanged; the '\r' of a Windows line is whitespace
    // to trim and disappears there.
    std::ifstream in(path, std::ios::binary);
    if (!in) return fnd::Error{-1, "cannot read " + path};
    std::stringstream buffer;
    buffer << in.rdbuf();
    return parseScore(buffer.str(), path);
}

}  // namespace zq::tools

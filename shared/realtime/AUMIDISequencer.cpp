/*
 * Plays a list of timed MIDI events slice by slice on the render thread while the main side steers
 * it through a command ring. Main-side calls push commands; process applies them, puts live events
 * and the file events due in the slice into the arena's list, and publishes position, index and
 * running notes in atomics for the getters. Files cross as raw pointers inside commands, and
 * handed_ keeps them alive until the render thread has let go. stopped_ is written from both
 * sides: at once by the transport calls, and again when their commands are applied.
 */
#include "shared/realtime/AUMIDISequencer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "platform/foundation/Format.h"
#include "platform/foundation/RenderLog.h"
#include "shared/arrangement/MIDIPhraseArranger.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {

// A double in its shortest exact form, always with a fraction ("1.0"), without allocating.
std::size_t formatDouble(char* out, std::size_t room, double v) {
    // format_to_n reports the length the full text would have had, even when it was cut, so the
    // result is limited to what was written. The room must be at least 1.
    auto r = fmt::format_to_n(out, room - 1, "{}", v);
    std::size_t n = std::min<std::size_t>(r.size, room - 1);
    // Infinity and not-a-number print as words and get no fraction. A value of 120 prints as "120"
    // and becomes "120.0", while "0.5" and "1e+20" stay as they are.
    bool plain = std::isfinite(v);
    for (std::size_t i = 0; i < n && plain; ++i)
        if (out[i] == '.' || out[i] == 'e') plain = false;
    if (plain && n + 2 < room) {
        out[n++] = '.';
        out[n++] = '0';
    }
    return n;
}

// A render-thread log line built from pieces.
class Line {
public:
    Line& text(std::string_view s) {
        // Characters beyond the 192 bytes of the buffer are dropped, so a long line is cut and
        // never grows or allocates.
        for (char c : s)
            if (n_ < sizeof buf_) buf_[n_++] = c;
        return *this;
    }
    Line& num(std::int64_t v) {
        // On a full buffer the remaining room is 0, nothing is written and n_ stays at the end.
        auto r = fmt::format_to_n(buf_ + n_, sizeof buf_ - n_, "{}", v);
        n_ += std::min<std::size_t>(r.size, sizeof buf_ - n_);
        return *this;
    }
    Line& real(double v) {
        if (n_ + 2 < sizeof buf_) n_ += formatDouble(buf_ + n_, sizeof buf_ - n_, v);
        return *this;
    }
    // The buffer has no terminating zero, so its length goes along in the view.
    void post() { fnd::RenderLog::post(std::string_view(buf_, n_)); }

private:
    char buf_[192];
    std::size_t n_ = 0;
};

// Cast to an unsigned index this becomes the largest value, which stands for "no start among the
// commands".
constexpr std::int64_t kNoStart = -1;

}  // namespace

// ---- command ring ----

PlayerCommandRing::PlayerCommandRing(std::size_t capacity) : slots_(std::max<std::size_t>(capacity, 2)) {}

// Adds a command for the render thread, or returns false when the ring is full. Head and tail are
// running counts, and the slot is the count modulo the size: with 4 slots, tail 6 and head 3, the
// command goes to slot 2; with head 2 the ring is full. Just one thread may push, since the tail
// is read and advanced without a compare-and-swap.
bool PlayerCommandRing::push(const PlayerCommand& c) noexcept {
    const std::size_t t = tail_.load(std::memory_order_relaxed);
    if (t - head_.load(std::memory_order_acquire) >= slots_.size()) return false;
    slots_[t % slots_.size()] = c;
    // The release store comes after the slot is filled, so a reader that sees the new tail also
    // sees the complete command.
    tail_.store(t + 1, std::memory_order_release);
    return true;
}

// ---- construction ----

AUMIDISequencer::AUMIDISequencer() : AUMIDISequencer(Capacities{}) {}

AUMIDISequencer::AUMIDISequencer(const Capacities& capacities)
    : specialEvents(capacities.specialEvents),
      ring_(capacities.commands),
      arena_(capacities.nodes),
      running_(std::max<std::size_t>(capacities.runningNotes, 1)) {
    // One published slot for each running note, so publish can copy the whole list without a
    // bounds check.
    runningNotesPub_ = std::make_unique<PublishedNote[]>(running_.size());
    arranger = std::make_shared<MIDIPhraseArranger>();
    createSequence();
    mainFile_ = std::make_shared<PlayerFile>();
    // Room for the sixteen channels, which start out enabled.
    channelFilter.reserve(16);
    for (std::uint8_t c = 0; c < 16; ++c) channelFilter.push_back(c);
}

AUMIDISequencer::~AUMIDISequencer() = default;

// ---- main side: queue and hand-over ----

void AUMIDISequencer::push(const PlayerCommand& c) {
    // Earlier commands that did not fit go first, so the order holds.
    flushCommands();
    // While anything waits in overflow_, a new command must queue behind it even if the ring has
    // space again, or it would overtake the older ones.
    if (!overflow_.empty() || !ring_.push(c)) overflow_.push_back(c);
    // Waiting commands are counted too, so this number can be compared with consumed_ to tell
    // whether a given command has been taken.
    ++pushed_;
}

void AUMIDISequencer::flushCommands() {
    while (!overflow_.empty() && ring_.push(overflow_.front())) overflow_.pop_front();
}

std::size_t AUMIDISequencer::queuedCommands() const {
    // Commands still in the ring plus those that have not fitted into it yet.
    return ring_.tail() - consumed_.load(std::memory_order_acquire) + overflow_.size();
}

void AUMIDISequencer::pushLive(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t length) {
    PlayerCommand c;
    c.kind = PlayerCommand::Kind::live;
    c.header.eventType = au::AURenderEventMIDI;
    c.header.length = length;
    c.header.cable = cable_;
    c.header.data[0] = b0;
    c.header.data[1] = b1;
    c.header.data[2] = b2;
    push(c);
}

// Wraps a list as a file and takes its duration from the last event. The list must already be in
// order of sample time, since seeking does a binary search on it and playback stops looking at the
// first event that is not yet due. An empty list keeps the default duration.
std::shared_ptr<PlayerFile> AUMIDISequencer::makeFile(AUMIDIEventList events) const {
    auto f = std::make_shared<PlayerFile>();
    f->events = std::move(events);
    if (!f->events.empty()) {
        f->lastTime = f->events.back()->pEvent()->eventSampleTime;
        f->lastBeats = f->events.back()->beats;
    }
    return f;
}

// A pending file the render thread has swapped in becomes the main side's file too.
void AUMIDISequencer::adoptPending() {
    if (!pendingTaken()) return;
    mainFile_ = std::move(pendingMain_);
    pendingMain_.reset();
    isLoadPending_ = false;
}

// Sends a file to the render thread. The command holds a bare pointer, so a shared reference is
// kept in handed_ together with the command's number, taken after the push so that it includes
// this command. Files no longer in use are released first, which keeps handed_ from piling up over
// many loads.
void AUMIDISequencer::handOver(PlayerCommand::Kind kind, std::shared_ptr<PlayerFile> file, double number) {
    adoptPending();
    collectFiles();
    PlayerCommand c;
    c.kind = kind;
    c.file = file.get();
    c.number = number;
    push(c);
    if (file) handed_.push_back({std::move(file), pushed_});
}

// Frees the files the render thread has taken and let go of.
void AUMIDISequencer::collectFiles() {
    // The order of these reads matters. The render thread publishes a swapped-in file as current
    // before it clears pending, so reading pending first finds the file in at least one of the two
    // places. Read the other way round, both could miss it and a file being played would be freed.
    const std::size_t done = consumed_.load(std::memory_order_seq_cst);
    const PlayerFile* pending = pendingPub_.load(std::memory_order_seq_cst);
    const PlayerFile* current = currentPub_.load(std::memory_order_seq_cst);
    for (auto it = handed_.begin(); it != handed_.end();) {
        const PlayerFile* p = it->file.get();
        // A file whose command has not been taken yet must stay, because the command in the queue
        // still points to it.
        if (it->seq <= done && p != pending && p != current && p != mainFile_.get() && p != pendingMain_.get())
            it = handed_.erase(it);
        else
            ++it;
    }
}

void AUMIDISequencer::loadEvents(AUMIDIEventList events) {
    // Stopping first queues the resets and the rewind ahead of the new file, so the old file's
    // state ends before the load is applied.
    stop();
    tempoFactor_.store(1.0);
    // The previous file may still be playing; its entry in handed_ holds it until the render
    // thread has moved on.
    mainFile_ = makeFile(std::move(events));
    pendingMain_.reset();
    isLoadPending_ = false;
    // setChannel replaces mainFile_ with a rechannelled copy, so it has to run before the load
    // command picks up the pointer.
    if (!isMultiChannel) setChannel(currentChannel_);
    handOver(PlayerCommand::Kind::load, mainFile_);
    if (auto* d = delegate()) d->sequencerDidLoad();
}

// ---- main side: queries ----

const AUMIDIEventList& AUMIDISequencer::getEventList() const { return viewFile().events; }

std::shared_ptr<AUMIDIEventEx> AUMIDISequencer::getCurrentEvent() const {
    // The index comes from the render thread and the list from the main side, so for a moment
    // after a change they may belong to different files. An index outside the list therefore gives
    // null.
    const auto i = getCurrentEventIndex();
    const auto& events = viewFile().events;
    if (i < 0 || i >= static_cast<std::int64_t>(events.size())) return nullptr;
    return events[static_cast<std::size_t>(i)];
}

std::int64_t AUMIDISequencer::getCurrentEventIndex() const { return indexPub_.load(std::memory_order_acquire); }

bool AUMIDISequencer::isEmpty() const { return !currentFile_.has_value(); }

std::int64_t AUMIDISequencer::getCurrentPositionInSamples() const {
    // The published position has a fraction, because the speed need not be a whole number; it is
    // cut off here.
    return static_cast<std::int64_t>(positionVPub_.load(std::memory_order_acquire));
}
std::int64_t AUMIDISequencer::getDurationInSamples() const { return viewFile().lastTime; }
double AUMIDISequencer::getDurationInBeats() const { return viewFile().lastBeats; }
// The share of samples played is applied to the beats: halfway through a file of 16 beats this
// gives 8, even if tempo changes make the halves uneven.
double AUMIDISequencer::getCurrentPositionInBeats() const { return getProgress() * getDurationInBeats(); }
// This is time within the file, not time elapsed: at double speed it advances two seconds for each
// second rendered.
double AUMIDISequencer::getPositionInSeconds() const { return positionVPub_.load() / samplerate_; }
double AUMIDISequencer::getDurationInSeconds() const {
    return static_cast<double>(viewFile().lastTime) / samplerate_;
}
double AUMIDISequencer::getCurrentTimeInSeconds() const {
    return static_cast<double>(currentSampleTime() - sequencerStartTime()) / samplerate_;
}
double AUMIDISequencer::getProgress() const {
    const PlayerFile& f = viewFile();
    // Avoids a division by zero for a file whose events lie at the very start.
    if (f.events.empty() || f.lastTime < 1) return 0.0;
    // At the end of the file the position is left slightly past the last event, so the result is
    // held at 1.
    return std::min(1.0, positionVPub_.load() / static_cast<double>(f.lastTime));
}

// Limits a multiplier to 0.1 through 10. process multiplies two of them and divides by the
// product, so zero must not get through; the slowest combination is 0.01 and the fastest 100.
static double clampMultiplier(double v) {
    if (!(v >= 0.1)) return 0.1;  // also a value that is not a number
    return std::min(v, 10.0);
}
void AUMIDISequencer::setTempoFactor(double value) { tempoFactor_.store(clampMultiplier(value)); }
double AUMIDISequencer::getTempoFactor() const { return tempoFactor_.load(); }
// Separate from the tempo factor: loading a file sets the factor back to 1 but leaves the rate as
// it is.
void AUMIDISequencer::setRate(double value) { tempoRate_.store(clampMultiplier(value)); }
double AUMIDISequencer::getRate() const { return tempoRate_.load(); }

// ---- main side: live events ----

void AUMIDISequencer::sendEvent(std::uint8_t channel, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    // The status must have its low four bits clear and the channel must be 0 to 15: 0x90 with
    // channel 3 gives 0x93, whereas a channel of 16 would spill into the next kind of message.
    pushLive(static_cast<std::uint8_t>(status + channel), data1, data2);
}

void AUMIDISequencer::sendEvent(const std::vector<std::uint8_t>& data) {
    if (data.empty()) return;
    // A message that does not fit is refused whole, since a cut one would lack its end.
    if (data.size() > PlayerCommand::kMaxLiveBytes) {
        safeprint(fmt::format("AUMIDISequencer::ERROR: The MIDI event is too long ({} bytes, at most {}).", data.size(),
                              PlayerCommand::kMaxLiveBytes));
        return;
    }
    PlayerCommand c;
    c.kind = PlayerCommand::Kind::live;
    c.header.eventType = au::AURenderEventMIDISysEx;
    c.header.length = static_cast<std::uint16_t>(data.size());
    c.header.cable = 0;
    // The first three bytes go into the header and the rest into extra, where emit picks them up:
    // of 5 bytes, 3 land in data and 2 in extra[0] and extra[1].
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i < 3)
            c.header.data[i] = data[i];
        else
            c.extra[i - 3] = data[i];
    }
    push(c);
}

// Controller 123 is "all notes off". Notes held by the sustain pedal may go on sounding after it,
// which is why resetControllers also lifts the pedal.
void AUMIDISequencer::allNotesOff(std::uint8_t channel) { pushLive(static_cast<std::uint8_t>(0xB0 + channel), 123, 0); }
void AUMIDISequencer::allNotesOff() {
    for (std::uint8_t c = 0; c < 16; ++c) allNotesOff(c);
}
// Controller 120 (all sound off) also silences notes held by the sustain pedal.
void AUMIDISequencer::allSoundsOff(std::uint8_t channel) { pushLive(static_cast<std::uint8_t>(0xB0 + channel), 120, 0); }
void AUMIDISequencer::allSoundsOff() {
    for (std::uint8_t c = 0; c < 16; ++c) allSoundsOff(c);
}
// A program change has one data byte.
void AUMIDISequencer::resetProgram(std::uint8_t channel) { pushLive(static_cast<std::uint8_t>(0xC0 + channel), 0, 0, 2); }
void AUMIDISequencer::resetPrograms() {
    for (std::uint8_t c = 0; c < 16; ++c) resetProgram(c);
}
void AUMIDISequencer::resetControllers(std::uint8_t channel) {
    // Controller 121 resets the controllers; controller 64 with value 0 then releases the sustain
    // pedal explicitly.
    pushLive(static_cast<std::uint8_t>(0xB0 + channel), 121, 0);
    pushLive(static_cast<std::uint8_t>(0xB0 + channel), 64, 0);
}
void AUMIDISequencer::resetControllers() {
    for (std::uint8_t c = 0; c < 16; ++c) resetControllers(c);
}

void AUMIDISequencer::setChannel(std::uint8_t channel) {
    if (channel > 15) {
        safeprint("AUMIDISequencer::ERROR: The channel is invalid.");
        return;
    }
    // Remembered even when there are no events, so that a later loadEvents in single-channel mode
    // can apply it.
    currentChannel_ = channel;
    auto rechannel = [channel](const PlayerFile& from) {
        AUMIDIEventList out;
        out.reserve(from.events.size());
        for (const auto& e : from.events) {
            const au::AUMIDIEvent h = e->event();
            auto copy = std::make_shared<AUMIDIEventEx>(h.eventType, e->data(), e->length(), h.eventSampleTime);
            // The new record was given just type, bytes and time, so the other header fields are
            // copied across.
            au::AUMIDIEvent ch = copy->event();
            ch.reserved = h.reserved;
            ch.length = h.length;
            ch.cable = h.cable;
            copy->setEvent(ch);
            copy->id = e->id;
            copy->beats = e->beats;
            copy->duration = e->duration;
            copy->meta = e->meta;
            std::uint8_t& s = copy->data()[0];
            // The upper half keeps the kind of message and the lower half takes the channel: 0x92
            // with channel 5 becomes 0x95. Statuses from 0xF0 up carry no channel and stay
            // unchanged.
            if (copy->length() > 0 && s >= 0x80 && s < 0xF0) s = static_cast<std::uint8_t>((s & 0xF0) | channel);
            out.push_back(std::move(copy));
        }
        return out;
    };
    // If the render thread has already swapped in the pending file, that one has to be
    // rechannelled, not the file it replaced.
    adoptPending();
    if (mainFile_->events.empty()) return;
    // File records are never changed once handed over: the render thread gets a changed copy.
    mainFile_ = makeFile(rechannel(*mainFile_));
    // The times are unchanged, so the position is scaled by 1 and playback goes on from the same
    // place.
    handOver(PlayerCommand::Kind::replace, mainFile_, 1.0);
}

// ---- main side: transport ----

void AUMIDISequencer::start(std::int64_t time) {
    adoptPending();
    // Silences what is sounding and rewinds. These commands lie before the start in the queue, and
    // process uses that order to place the resets ahead of the file's first events.
    stop();
    debugprint(fmt::format("AUMIDISequencer::start() at {}", time));
    PlayerCommand c;
    c.kind = PlayerCommand::Kind::start;
    c.value = time;
    push(c);
    // Set without waiting for the render thread, so isPlaying answers correctly right after the
    // call. Without events the render thread does not begin to play either.
    if (!mainFile_->events.empty())
        stopped_.store(false);
    else
        safeprint("AUMIDISequencer::ERROR: There is no MIDI data available for playing.");
}

void AUMIDISequencer::stop() {
    debugprint("AUMIDISequencer::stop()");
    // One stop queues 83 commands: 32 for notes, 32 for controllers, 16 for programs, a rewind, a
    // seek and the stop itself. A small ring therefore sends part of them through overflow_.
    allNotesOff();
    allNotesOff();
    resetControllers();
    resetPrograms();
    rewind();
    PlayerCommand c;
    c.kind = PlayerCommand::Kind::stop;
    push(c);
    stopped_.store(true);
}

void AUMIDISequencer::pause() {
    debugprint("AUMIDISequencer::pause()");
    // Position and event index stay where they are, so that _continue can pick up from there.
    PlayerCommand c;
    c.kind = PlayerCommand::Kind::pause;
    push(c);
    allNotesOff();
    stopped_.store(true);
}

void AUMIDISequencer::_continue() {
    debugprint("AUMIDISequencer::continue()");
    PlayerCommand c;
    c.kind = PlayerCommand::Kind::resume;
    push(c);
    stopped_.store(false);
}

bool AUMIDISequencer::isPlaying() const { return !stopped_.load(); }

void AUMIDISequencer::rewind() {
    // The rewind command clears the loop count and the time marks as well; the seek after it makes
    // position 0 visible to readers at once.
    PlayerCommand c;
    c.kind = PlayerCommand::Kind::rewind;
    push(c);
    seekToPosition(0.0);
}

void AUMIDISequencer::seekToPosition(double value) {
    debugprint("AUMIDISequencer::seek(" + fnd::shortest(value) + ")");
    PlayerCommand c;
    c.kind = PlayerCommand::Kind::seek;
    // The target is a fraction of the file's length: 0.25 of a file ending at 480000 leads to
    // 120000. Values outside 0 to 1 are clamped, and one that is not a number counts as 0.
    c.number = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
    push(c);
    // Readers see the new place at once, also while nothing renders (an engine paused or stopped, a
    // lost server); the render thread publishes the same once it has taken the command.
    positionVPub_.store(std::trunc(c.number * static_cast<double>(viewFile().lastTime)), std::memory_order_release);
}

void AUMIDISequencer::seekToEvent(std::int64_t index) {
    // The index is checked when the command is applied, because just then is it certain which file
    // it refers to.
    PlayerCommand c;
    c.kind = PlayerCommand::Kind::seekEvent;
    c.value = index;
    push(c);
}

// Only the one channel plays; the others' sounding notes end.
void AUMIDISequencer::solo(std::uint8_t channel) {
    if (channel > 15) return;
    // The filter is set before the notes off, which travel as live commands and are not subject to
    // it.
    channelFilter.assign(1, channel);
    for (std::uint8_t c = 0; c < 16; ++c)
        if (c != channel) allNotesOff(c);
}

void AUMIDISequencer::mute(std::uint8_t channel) {
    if (channel > 15) return;
    auto it = std::find(channelFilter.begin(), channelFilter.end(), channel);
    if (it != channelFilter.end()) channelFilter.erase(it);
    // The filter holds back note-offs as well as note-ons, so a note already sounding on this
    // channel would hang without this.
    allNotesOff(channel);
}

void AUMIDISequencer::unmute(std::uint8_t channel) {
    // A channel that is already enabled is not added a second time, so one mute is enough to
    // remove it.
    if (channel > 15 || std::find(channelFilter.begin(), channelFilter.end(), channel) != channelFilter.end()) return;
    channelFilter.push_back(channel);
}

void AUMIDISequencer::unmuteAll() {
    channelFilter.clear();
    for (std::uint8_t c = 0; c < 16; ++c) channelFilter.push_back(c);
}

void AUMIDISequencer::muteAll() {
    channelFilter.clear();
    allNotesOff();
}

void AUMIDISequencer::transpose(std::int64_t) {}

void AUMIDISequencer::reset() {
    AUMIDIMonitor::reset();
    isMultiChannel = true;
    isLooping.store(false);
    currentFile_.reset();
    currentChannel_ = 0;
    tempoFactor_.store(1.0);
    stopped_.store(true);
    isLoadPending_ = false;
    unmuteAll();
    // The render thread may still be using the old file. It stays in handed_ until the reset
    // command has been taken, and a later collection frees it if the one below comes too early.
    mainFile_ = std::make_shared<PlayerFile>();
    pendingMain_.reset();
    PlayerCommand c;
    c.kind = PlayerCommand::Kind::reset;
    push(c);
    collectFiles();
}

void AUMIDISequencer::loadArranger() {
    arranger->loadTrack(0, fnd::URL());
    arranger->loadTrack(1, fnd::URL());
}

void AUMIDISequencer::saveMIDIFile2(const fnd::URL&) {}

void AUMIDISequencer::dumpout() {
    debugprint("AUMIDISequencer: The following MIDI data is loaded and scheduled for playing: ");
    for (const auto& e : viewFile().events) {
        const au::AUMIDIEvent h = e->event();
        debugprint(fmt::format(" - {} : ({}, {}, {})", h.eventSampleTime, h.data[0], h.data[1], h.data[2]));
    }
}

// ---- render side ----

void AUMIDISequencer::rewindRender() {
    // Puts the render side back to the beginning without touching file_, playing_ or the start
    // time. The loop count is cleared too, so a caller that loops must save it first. Setting the
    // seeking flag makes the next process call end the notes still sounding.
    ended_ = false;
    currentEventIndex_ = 0;
    sequencerPosition_ = 0;
    sequencerPositionV_ = 0.0;
    currentSampleTime_ = 0;
    pausedSampletime_ = 0;
    suspendTime_ = 0;
    loopCount_ = 0;
    seeking.store(true, std::memory_order_relaxed);
}

// Applies the queued commands up to the producer's current end; returns that end. `lastStart` is
// the queue index of the last start among them (kNoStart when none).
std::size_t AUMIDISequencer::applyCommands(std::size_t& lastStart, bool& anyLive) {
    // The end is read once, so commands pushed meanwhile wait for the next slice and the caller
    // sees the same range as this loop.
    const std::size_t end = ring_.tail();
    lastStart = static_cast<std::size_t>(kNoStart);
    anyLive = false;
    for (std::size_t i = ring_.head(); i != end; ++i) {
        const PlayerCommand& c = ring_.at(i);
        using K = PlayerCommand::Kind;
        switch (c.kind) {
            case K::live:
                // A live event (a knob's controller change among them) leaves the file's notes
                // sounding; stop, pause and seek end them.
                anyLive = true;
                break;
            case K::start:
                currentSampleTime_ = c.value;
                sequencerStartTime_ = c.value;
                // A start without events leaves the player stopped instead of walking an empty
                // list.
                playing_ = file_ && !file_->events.empty();
                lastStart = i;
                break;
            case K::stop:
                playing_ = false;
                stopResetsDue_ = false;  // the stop brings its own resets
                break;
            case K::pause:
                // At this point currentSampleTime_ still holds the time of the previous slice,
                // since process updates it after the commands.
                pausedSampletime_ = currentSampleTime_;
                playing_ = false;
                break;
            case K::resume:
                // After the end of the file the position is past the end while the index is back
                // at the start: continue from the start rather than send the whole file late.
                if (ended_) sequencerPositionV_ = 0.0;
                // Moves the start forward by the length of the pause: paused at 10000 and resumed
                // at 58000, the start shifts by 48000 and the elapsed position carries on where it
                // was.
                sequencerStartTime_ += currentSampleTime_ - pausedSampletime_;
                playing_ = true;
                break;
            case K::rewind:
                rewindRender();
                break;
            case K::seek: {
                seeking.store(true, std::memory_order_relaxed);
                ended_ = false;
                const std::int64_t last = file_ ? file_->lastTime : 0;
                sequencerPositionV_ = std::trunc(c.number * static_cast<double>(last));
                if (file_) {
                    const auto& ev = file_->events;
                    // Finds the first event at or after the position. Where several share that
                    // time, as in a chord, it is the first of them, so the chord plays complete.
                    auto it = std::lower_bound(ev.begin(), ev.end(), sequencerPositionV_,
                                               [](const std::shared_ptr<AUMIDIEventEx>& e, double v) {
                                                   return static_cast<double>(e->pEvent()->eventSampleTime) < v;
                                               });
                    if (it != ev.end()) currentEventIndex_ = it - ev.begin();
                }
                break;
            }
            case K::seekEvent:
                seeking.store(true, std::memory_order_relaxed);
                if (file_ && c.value >= 0 && c.value < static_cast<std::int64_t>(file_->events.size()))
                    currentEventIndex_ = c.value;
                break;
            case K::load:
                file_ = c.file;
                pending_ = nullptr;
                // Current is published before pending is cleared; collectFiles depends on this
                // order.
                currentPub_.store(file_, std::memory_order_seq_cst);
                pendingPub_.store(nullptr, std::memory_order_seq_cst);
                rewindRender();
                break;
            case K::loadPending:
                // The file just waits here; process swaps it in when a looping file reaches its
                // end.
                pending_ = c.file;
                pendingPub_.store(pending_, std::memory_order_seq_cst);
                break;
            case K::replace:
                // The same events with other bytes or times: the position scales along.
                file_ = c.file;
                currentPub_.store(file_, std::memory_order_seq_cst);
                // With a factor of 2, position 1000 becomes 2000. The event index is kept, so the
                // new list must hold the same events in the same order.
                sequencerPositionV_ *= c.number;
                break;
            case K::reset:
                file_ = nullptr;
                pending_ = nullptr;
                currentPub_.store(nullptr, std::memory_order_seq_cst);
                pendingPub_.store(nullptr, std::memory_order_seq_cst);
                playing_ = false;
                runningCount_ = 0;
                loopCount_ = 0;
                currentEventIndex_ = 0;
                sequencerPosition_ = 0;
                sequencerPositionV_ = 0.0;
                sequencerStartTime_ = 0;
                break;
        }
    }
    // The state the commands left, unless newer commands are already waiting.
    if (end != ring_.head() && ring_.tail() == end) stopped_.store(!playing_);
    // The commands are left in the ring. The caller may read them again, as process does for live
    // events, and must then release them up to this end.
    return end;
}

void AUMIDISequencer::emit(const au::AUMIDIEvent& header, au::AUEventSampleTime time, const std::uint8_t* extra) {
    // Appends one event to the slice's list. The arena has a fixed size; when it is full the event
    // is dropped and a flag raised, so process can report it once instead of for each event.
    au::AURenderEvent* node = arena_.append(header);
    if (!node) {
        arenaFull_ = true;
        return;
    }
    node->MIDI.eventSampleTime = time;
    // The header holds three data bytes; longer messages continue directly behind them inside the
    // node. A 5-byte message copies 2 more bytes here.
    if (extra && header.length > 3) {
        auto* bytes = reinterpret_cast<std::uint8_t*>(node) + offsetof(au::AUMIDIEvent, data) + 3;
        std::memcpy(bytes, extra, header.length - 3u);
    }
}

// Follows the file's sounding notes in a fixed array, as the render thread must not allocate. A
// note-on beyond its capacity still plays but is not remembered, so endRunningNotes will not end
// it.
void AUMIDISequencer::track(const au::AUMIDIEvent& h) {
    const std::uint8_t kind = h.data[0] & 0xF0;
    if (kind != 0x80 && kind != 0x90) return;
    if (kind == 0x90 && h.data[2] > 0) {
        if (runningCount_ < running_.size()) running_[runningCount_++].header = h;
        return;
    }
    for (std::size_t i = 0; i < runningCount_; ++i) {
        const au::AUMIDIEvent& r = running_[i].header;
        if ((r.data[0] & 0x0F) == (h.data[0] & 0x0F) && r.data[1] == h.data[1]) {
            // Closing the gap keeps the notes in the order they began, so with a key struck twice
            // the older note ends first.
            for (std::size_t j = i + 1; j < runningCount_; ++j) running_[j - 1] = running_[j];
            --runningCount_;
            return;
        }
    }
}

void AUMIDISequencer::endRunningNotes(au::AUEventSampleTime time) {
    for (std::size_t i = 0; i < runningCount_; ++i) {
        au::AUMIDIEvent h = running_[i].header;
        // A note-on with velocity 0 counts as a note-off, so the stored header can be reused:
        // 0x90, 60, 100 goes out as 0x90, 60, 0.
        h.data[2] = 0;
        emit(h, time);
    }
    runningCount_ = 0;
}

// Stops from within rendering, at the end of a file. The command ring belongs to the main side, so
// the resets that stop would push are marked as due and sent by the next process call.
void AUMIDISequencer::stopRender() {
    Line().text("AUMIDISequencer::stop()").post();
    playing_ = false;
    stopResetsDue_ = true;
    rewindRender();
    Line().text("AUMIDISequencer::seek(0.0)").post();
    stopped_.store(true);
}

void AUMIDISequencer::warn(bool future, au::AUEventSampleTime time, au::AUEventSampleTime bound,
                           au::AUEventSampleTime expected, au::AUEventSampleTime sliceEnd, double speed) {
    // The lines are assembled in fixed buffers. Speed is also shown as a tempo based on 120, so
    // 1.5 reads as 180.0 bpm.
    Line().text("sequencer position: ").num(sequencerPosition_).post();
    Line()
        .text(future ? "AUMIDISequencer::WARNING: A MIDI events is out of the timeframe (in the future) and will be "
                       "scheduled earlier."
                     : "AUMIDISequencer::WARNING: A MIDI events is out of the timeframe (in the past) and will be "
                       "scheduled now.")
        .post();
    Line().text("expected frame time: ").num(time).post();
    Line().text(future ? "allowed frame max: " : "allowed frame min: ").num(bound).post();
    Line().text("current: ").num(expected).text(future ? " (+" : " (").num(expected - sliceEnd).text(")").post();
    Line().text("tempo factor: ").real(speed).text(" (").real(speed * 120.0).text(") bpm").post();
}

void AUMIDISequencer::endCatchingUp() {
    if (!catchingUp_) return;
    // A crowded moment is reported once, when the backlog has been worked off, and not for each
    // delayed message. The total in deferred_ keeps counting across moments.
    catchingUp_ = false;
    if (deferredMoment_ > 0)
        Line()
            .text("AUMIDISequencer: ")
            .num(static_cast<std::int64_t>(deferredMoment_))
            .text(" MIDI messages of a crowded moment were played in later slices (up to ")
            .num(latestDeferral_)
            .text(" frames late).")
            .post();
    deferredMoment_ = 0;
    latestDeferral_ = 0;
}

void AUMIDISequencer::publish() {
    deferredPub_.store(deferred_, std::memory_order_release);
    positionVPub_.store(sequencerPositionV_, std::memory_order_release);
    indexPub_.store(currentEventIndex_, std::memory_order_release);
    sampleTimePub_.store(currentSampleTime_, std::memory_order_release);
    startTimePub_.store(sequencerStartTime_, std::memory_order_release);
    loopCountPub_.store(loopCount_, std::memory_order_release);
    runningPub_.store(static_cast<std::int64_t>(runningCount_), std::memory_order_release);
    // The running notes are guarded by a sequence number that is odd while they are being written.
    // Readers retry when they meet an odd or changed number, so the render thread does not wait
    // for them.
    const std::uint64_t seq = runningNotesSeq_.load(std::memory_order_relaxed);
    runningNotesSeq_.store(seq + 1, std::memory_order_relaxed);
    // Keeps the writes of the notes from becoming visible ahead of the odd number.
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < runningCount_; ++i) {
        const au::AUMIDIEvent& h = running_[i].header;
        // Packs the note into one word: three data bytes, then the cable, then the event type from
        // bit 32. A note-on 0x90, 60, 100 on cable 0 fills the low bytes as 0x643C90.
        const std::uint64_t bytes = std::uint64_t(h.data[0]) | std::uint64_t(h.data[1]) << 8 |
                                    std::uint64_t(h.data[2]) << 16 | std::uint64_t(h.cable) << 24 |
                                    std::uint64_t(h.eventType) << 32;
        runningNotesPub_[i].time.store(h.eventSampleTime, std::memory_order_relaxed);
        runningNotesPub_[i].bytes.store(bytes, std::memory_order_relaxed);
    }
    runningNotesPubCount_.store(runningCount_, std::memory_order_relaxed);
    runningNotesSeq_.store(seq + 2, std::memory_order_release);
}

std::vector<AUMIDIMonitor::EventPtr> AUMIDISequencer::getRunningNotes() {
    std::vector<std::pair<std::int64_t, std::uint64_t>> copy;
    // Reserved once outside the loop, so repeated attempts do not allocate again.
    copy.reserve(running_.size());
    for (;;) {
        const std::uint64_t before = runningNotesSeq_.load(std::memory_order_acquire);
        // An odd number means the render thread is in the middle of writing.
        if (before & 1u) {
            std::this_thread::yield();
            continue;
        }
        copy.clear();
        // The count may be stale or half-updated at this stage, so it is limited to the slots that
        // exist before it is used.
        const std::size_t n = std::min(runningNotesPubCount_.load(std::memory_order_relaxed), running_.size());
        for (std::size_t i = 0; i < n; ++i)
            copy.emplace_back(runningNotesPub_[i].time.load(std::memory_order_relaxed),
                              runningNotesPub_[i].bytes.load(std::memory_order_relaxed));
        // The fence keeps the reads above from sliding past the second look at the number. If the
        // number changed, the copy may mix two states and is taken again.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (runningNotesSeq_.load(std::memory_order_relaxed) == before) break;
    }
    std::vector<EventPtr> notes;
    notes.reserve(copy.size());
    for (const auto& [time, bytes] : copy) {
        // Undoes the packing from publish; each cast keeps the lowest eight bits of the shifted
        // word.
        const std::uint8_t data[3] = {std::uint8_t(bytes), std::uint8_t(bytes >> 8), std::uint8_t(bytes >> 16)};
        auto note = std::make_shared<AUMIDIEventEx>(std::uint32_t(std::uint8_t(bytes >> 32)), data, 3, time);
        au::AUMIDIEvent h = note->event();
        h.cable = std::uint8_t(bytes >> 24);
        note->setEvent(h);
        notes.push_back(std::move(note));
    }
    return notes;
}

void AUMIDISequencer::deallocateRealtimeEventListHead() { arena_.reset(); }

// Renders one slice and returns the head of its event list, or null when there is nothing to do.
// Commands come first, then the ends of interrupted notes, the resets of a stop, live events and
// finally the file events due. The nodes lie in the arena, which is emptied at the beginning of
// each call, so a caller must be done with the list before calling again.
au::AURenderEvent* AUMIDISequencer::process(au::AUEventSampleTime time, au::AUAudioFrameCount frameCount) {
    arena_.reset();
    std::size_t lastStart = 0;
    bool anyLive = false;
    // Remembered because the same commands are walked a second time below for the live events,
    // after interrupted notes have been ended.
    const std::size_t first = ring_.head();
    const std::size_t end = applyCommands(lastStart, anyLive);
    const bool settings = firstSlice_ && settingsLeadFirstSlice_.load(std::memory_order_relaxed);
    firstSlice_ = false;

    const double speed = tempoFactor_.load(std::memory_order_relaxed) * tempoRate_.load(std::memory_order_relaxed);
    const auto frames = static_cast<std::int64_t>(frameCount);
    currentFrames_ = frames;
    currentSampleTime_ = time;
    const bool hasFile = file_ && !file_->events.empty();

    if (!hasFile && !anyLive && !stopResetsDue_) {
        // Even with nothing to send, the commands must be released, or the ring would fill up and
        // files could not be freed.
        ring_.release(end);
        consumed_.store(end, std::memory_order_seq_cst);
        publish();
        return nullptr;
    }

    // Notes the player started end first when it stops or jumps.
    if (const bool seek = seeking.exchange(false, std::memory_order_relaxed); !playing_ || seek) {
        // While the player is stopped this runs in each slice, but the first pass empties the note
        // list and later ones find nothing to do.
        endRunningNotes(time);
        endCatchingUp();
    }

    // Resets of a stop at the end of the file, then the live events in the order they came.
    const au::AUEventSampleTime after = time + frames;
    if (stopResetsDue_) {
        stopResetsDue_ = false;
        au::AUMIDIEvent h{};
        h.eventType = au::AURenderEventMIDI;
        h.length = 3;
        h.cable = cable_;
        // Two rounds of notes off, then controllers and programs: the same sequence that stop
        // sends from the main side.
        for (int pass = 0; pass < 2; ++pass)
            for (std::uint8_t c = 0; c < 16; ++c) {
                h.data[0] = static_cast<std::uint8_t>(0xB0 + c);
                h.data[1] = 123;
                emit(h, after);
            }
        for (std::uint8_t c = 0; c < 16; ++c) {
            h.data[0] = static_cast<std::uint8_t>(0xB0 + c);
            h.data[1] = 121;
            emit(h, after);
            h.data[1] = 64;
            emit(h, after);
        }
        // A program change is two bytes long, status and program number.
        h.length = 2;
        h.data[1] = 0;
        for (std::uint8_t c = 0; c < 16; ++c) {
            h.data[0] = static_cast<std::uint8_t>(0xC0 + c);
            emit(h, after);
        }
    }
    for (std::size_t i = first; i != end; ++i) {
        const PlayerCommand& c = ring_.at(i);
        if (c.kind != PlayerCommand::Kind::live) continue;
        // Resets issued before a start come before the file's first events.
        const bool beforeStart = lastStart != static_cast<std::size_t>(kNoStart) && i < lastStart;
        // For a slice at 1000 with 512 frames, a live event is stamped 999 in a first slice led by
        // settings, 1000 if it was queued before a start, and otherwise 1512, the end of the
        // slice.
        emit(c.header, settings ? time - 1 : beforeStart ? time : after, c.extra);
    }
    // Not before this point, since the producer may overwrite released slots and the loop above
    // was still reading them.
    ring_.release(end);
    consumed_.store(end, std::memory_order_seq_cst);

    // Live events and note ends still go out while the player is stopped or suspended; the file
    // position does not move.
    if (!playing_ || suspendTime_ >= time || !hasFile) {
        publish();
        return arena_.head();
    }

    sequencerPosition_ = std::max<std::int64_t>(time - sequencerStartTime_, 0);
    // Positions count in file samples, so a slice of 512 frames at speed 1.5 covers 768 of them.
    const double newV = sequencerPositionV_ + speed * static_cast<double>(frames);
    const double inverse = 1.0 / speed;
    const auto& events = file_->events;
    const std::size_t count = events.size();
    // Both filters are read once, so a change made by the main side applies to a whole slice and
    // not to part of it.
    const std::uint16_t mask = channelFilter.mask();
    const std::uint16_t kindsOff = statusFilter.mask();
    bool wrapped = false;

    std::size_t handedOn = 0;  // file messages of this slice
    for (std::size_t i = static_cast<std::size_t>(currentEventIndex_); i < count; ++i) {
        // Stored before the checks that leave the loop, so the next slice resumes at the first
        // event that was not handled.
        currentEventIndex_ = static_cast<std::int64_t>(i);
        const AUMIDIEventEx& e = *events[i];
        const au::AUMIDIEvent& h = *e.pEvent();
        // File time is converted to slice time by the inverse speed: from position 1000 at speed
        // 2, an event at 1512 plays 256 frames into the slice.
        const std::int64_t tE = h.eventSampleTime;
        // A record due exactly at the end of the slice belongs to the next one.
        if (newV <= static_cast<double>(tE)) {
            endCatchingUp();
            break;
        }
        // A tiny bias keeps exact quotients from truncating one sample short.
        const auto expected =
            time + static_cast<std::int64_t>(std::trunc((static_cast<double>(tE) - sequencerPositionV_) * inverse + 1e-7));
        // A record without bytes gets status 0; it sends nothing but still counts as a step
        // towards the end of the file.
        const std::uint8_t status = e.length() > 0 ? e.data()[0] : 0;
        // The lower half of the status selects a bit in the channel mask and the upper half a bit
        // in the kind mask: 0xB2 tests channel bit 2 and kind bit 11.
        const bool channelMessage = status >= 0x80 && status < 0xF0 && (mask & (1u << (status & 0x0F))) &&
                                    !(kindsOff & (1u << (status >> 4)));
        if (channelMessage && handedOn >= kFileMessagesPerSlice) {
            // The slice is full: this record and the due ones after it wait for the next slice.
            catchingUp_ = true;
            // The position still advances by the full slice, so the waiting events count as late
            // next time, and catchingUp_ tells process to play them and not treat them as errors.
            break;
        }
        // The first event that is on time again shows that the backlog is gone.
        if (catchingUp_ && expected >= time) endCatchingUp();

        if (status == 0xFD) {
            // The render block gets a stamped copy; the file record stays as loaded.
            alignas(8) std::uint8_t buf[sizeof(au::AUMIDIEvent) + AUMIDIEventEx::MAXBYTES + 3]{};
            // The copy is limited to what the buffer holds, and the length stored with it is
            // adjusted to match.
            const std::uint32_t n = std::min<std::uint32_t>(e.length(), AUMIDIEventEx::MAXBYTES);
            std::memcpy(buf, &h, sizeof(au::AUMIDIEvent));
            std::memcpy(buf + offsetof(au::AUMIDIEvent, data), e.data(), n);
            auto* copy = reinterpret_cast<au::AUMIDIEvent*>(buf);
            copy->eventSampleTime = expected;
            copy->length = static_cast<std::uint16_t>(n);
            specialEvents.append(*copy);
        } else if (channelMessage) {
            const au::AUEventSampleTime sliceEnd = time + frames;
            bool place = true;
            au::AUEventSampleTime at = expected;
            ++handedOn;
            if (expected > sliceEnd) {
                warn(true, time, sliceEnd, expected, sliceEnd, speed);
                at = sliceEnd;
            } else if (expected < time && catchingUp_) {
                // Left over from a full slice: first thing in this one.
                at = time;
                ++deferred_;
                ++deferredMoment_;
                latestDeferral_ = std::max<std::int64_t>(latestDeferral_, time - expected);
            } else if (expected < time) {
                warn(false, time, time, expected, sliceEnd, speed);
                // Late notes and key pressure, 0x80 to 0xAF, are left out. Controllers, programs
                // and the like are still sent, because the notes that follow depend on the state
                // they set.
                if (status < 0xB0)
                    place = false;
                else
                    at = au::AUEventSampleTimeImmediate;
            }
            if (place) {
                // Tracking is tied to sending, so a note that was left out does not get an end
                // later.
                track(h);
                emit(h, at);
            }
        }

        // The end of the file is the walk passing its last record, whatever its kind.
        if (i + 1 == count) {
            if (isLooping.load(std::memory_order_relaxed)) {
                // rewindRender clears the loop count, so the new value is worked out before and
                // put back after it.
                const std::int64_t wraps = loopCount_ + 1;
                rewindRender();
                loopCount_ = wraps;
                // The next pass begins where the last event lay, which keeps the elapsed position
                // counting from the start of the current pass.
                sequencerStartTime_ += tE;
                // Delegate calls from here run on the render thread and must not block or
                // allocate.
                if (auto* d = delegate_.load(std::memory_order_relaxed)) d->sequencerDidLoop(loopCount_);
                if (pending_) {
                    file_ = pending_;
                    pending_ = nullptr;
                    currentPub_.store(file_, std::memory_order_seq_cst);
                    pendingPub_.store(nullptr, std::memory_order_seq_cst);
                }
                wrapped = true;
            } else {
                stopRender();
                // stopRender has set the position to 0; putting it past the end again lets
                // getProgress report a finished file as 1.
                sequencerPositionV_ = newV;
                // Has to follow stopRender, which clears the flag. A resume checks it and then
                // begins at the start of the file.
                ended_ = true;
                if (auto* d = delegate_.load(std::memory_order_relaxed)) d->sequencerDidEnd();
                publish();
                return arena_.head();
            }
            break;
        }
    }
    // After a wrap the position is 0 for the new pass and must not be overwritten; that pass
    // begins with the next slice.
    if (!wrapped) sequencerPositionV_ = newV;
    if (arenaFull_) {
        arenaFull_ = false;
        Line().text("AUMIDISequencer::WARNING: Events were dropped, the list is full!").post();
    }
    publish();
    return arena_.head();
}

void AUMIDISequencer::processInternal(au::AUEventSampleTime time, au::AUAudioFrameCount frameCount,
                                      std::vector<au::AUMIDIEvent>& out) {
    // A simpler counterpart of process that appends the due file events to a vector. It works from
    // the time elapsed since the start, so tempo factor and rate have no effect, and it applies
    // the channel filter but not the status filter.
    std::size_t lastStart = 0;
    bool anyLive = false;
    const std::size_t end = applyCommands(lastStart, anyLive);
    // Live events have no place here: they are dropped, so nothing piles up.
    ring_.release(end);
    consumed_.store(end, std::memory_order_seq_cst);
    stopResetsDue_ = false;
    seeking.store(false, std::memory_order_relaxed);
    currentFrames_ = static_cast<std::int64_t>(frameCount);
    currentSampleTime_ = time;
    if (!file_ || file_->events.empty() || !playing_) {
        publish();
        return;
    }
    sequencerPosition_ = std::max<std::int64_t>(time - sequencerStartTime_, 0);
    const std::int64_t endPos = sequencerPosition_ + static_cast<std::int64_t>(frameCount);
    const std::uint16_t mask = channelFilter.mask();
    const auto& events = file_->events;
    const std::size_t count = events.size();
    for (std::size_t i = static_cast<std::size_t>(currentEventIndex_); i < count; ++i) {
        currentEventIndex_ = static_cast<std::int64_t>(i);
        const au::AUMIDIEvent& h = *events[i]->pEvent();
        const std::int64_t tE = h.eventSampleTime;
        // An event exactly at the end of the slice is included here, unlike in process. The index
        // then moves past it, so the next slice does not repeat it unless it was the last of a
        // looping file.
        if (tE > endPos) break;
        const std::uint8_t status = h.data[0];
        const bool isChannelMessage = status >= 0x80 && status < 0xF0;
        if (isChannelMessage && (mask & (1u << (status & 0x0F)))) {
            au::AUMIDIEvent r = h;
            // The copy stands alone in the vector, so it must not keep a link to another event.
            r.next = nullptr;
            r.eventSampleTime = sequencerStartTime_ + tE;
            // The vector is filled up to its reserved room and not beyond, to avoid an allocation;
            // events past that are left out, though their notes are still tracked.
            if (out.size() < out.capacity()) out.push_back(r);
            track(h);
        }
        if (i + 1 == count) {
            if (isLooping.load(std::memory_order_relaxed)) {
                const std::int64_t wraps = loopCount_ + 1;
                const std::int64_t start = sequencerStartTime_;
                rewindRender();
                seeking.store(false, std::memory_order_relaxed);
                loopCount_ = wraps;
                sequencerStartTime_ = start + tE;
                if (auto* d = delegate_.load(std::memory_order_relaxed)) d->sequencerDidLoop(loopCount_);
            } else {
                stopRender();
                // stopRender marks resets as due; they are cancelled so that a later process call
                // does not send them.
                stopResetsDue_ = false;
                if (auto* d = delegate_.load(std::memory_order_relaxed)) d->sequencerDidEnd();
            }
            break;
        }
    }
    publish();
}

std::vector<au::AUMIDIEvent> AUMIDISequencer::processInternal(au::AUEventSampleTime time,
                                                              au::AUAudioFrameCount frameCount) {
    std::vector<au::AUMIDIEvent> out;
    // The other overload does not grow the vector, so room for the file's events is reserved here.
    // This allocates, which makes it unsuitable for the render thread.
    out.reserve(std::max<std::size_t>(512, file_ ? file_->events.size() : 0));
    processInternal(time, frameCount, out);
    return out;
}

}  // namespace zq

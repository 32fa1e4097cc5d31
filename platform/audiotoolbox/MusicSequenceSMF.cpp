// Standard MIDI file reading and writing for the music-sequence service.
//
// Reading takes formats 0, 1 and 2, PPQ and SMPTE divisions, running status, unknown and
// zero-length chunks, a RIFF "RMID" wrapper, a missing end-of-track and track chunks whose
// declared length is wrong. Every length is checked against what is left of the input; nothing
// is allocated from a declared length. A file that cannot be read gives a status and no sequence.

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/audiotoolbox/MusicSequenceModel.h"

namespace au::detail {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

bool isChunkId(const std::uint8_t* p, const std::uint8_t* end) {
    if (end - p < 8) return false;
    for (int i = 0; i < 4; ++i)
        if (p[i] < 0x20 || p[i] > 0x7E) return false;
    return true;
}

// Metas that belong on the tempo track besides set-tempo: SMPTE offset, time and key signature.
bool isTempoTrackMeta(std::uint8_t type) { return type == 0x54 || type == 0x58 || type == 0x59; }

struct ReadError {
    std::string why;
};

// One destination track while reading.
struct Out {
    MusicTrack track;
    std::uint64_t endTick = 0;
    MusicTimeStamp lastTime = 0.0;
    // The tick of the last message heard (a note's end, a channel or system-exclusive message).
    std::uint64_t heardTick = 0;
    bool touched = false;
    bool sorted = true;
    bool keepWhenEmpty = true;
};

// An open note waiting for its note-off.
struct Pending {
    Out* out;
    std::uint32_t eventIndex;
    std::int32_t next;
    std::uint64_t onTick;
};

// A note still open at the end of its track chunk. A note-off of its channel and key that found no note
// open in its own chunk ends it, before or after that end: the tracks of a format 0 or 1 file sound
// together, so an off in one track ends a note another track started, and a track's end does not cut
// short a note another track's off ends (a track may end at the very tick its last note starts). A note
// no off ends runs to the end of its chunk.
struct Carried {
    Pending note;
    std::int32_t chunk;
    std::uint16_t key;
    std::uint64_t chunkEnd;  // where it ends unless a note-off of another chunk ends it
    bool paired;
};

// A note-off that found no note open on its channel and key in its own track chunk.
struct StrayOff {
    std::uint64_t tick;
    std::uint64_t order;  // in the file
    std::int32_t chunk;
    std::uint16_t key;
    std::uint8_t releaseVelocity;
};

class Parser {
public:
    Parser(MusicSequenceLoadFlags flags, std::size_t maxEvents) : flags_(flags), maxEvents_(maxEvents) {
        std::fill(std::begin(head_), std::end(head_), -1);
        std::fill(std::begin(tail_), std::end(tail_), -1);
    }

    OSStatus run(std::span<const std::uint8_t> bytes, LoadedSequence& result, std::string& why) {
        try {
            parse(bytes);
        } catch (const ReadError& e) {
            why = e.why;
            return kAudioFileInvalidFileError;
        } catch (const std::bad_alloc&) {
            why = "out of memory";
            return kAudioFileInvalidFileError;
        }
        finish(result);
        return noErr;
    }

private:
    MusicSequenceLoadFlags flags_;
    std::size_t maxEvents_;
    std::size_t stored_ = 0;
    int format_ = 1;
    bool smpte_ = false;
    double ticksPerBeat_ = 480.0;
    std::int16_t resolution_ = kMusicSequenceDefaultResolution;
    bool perChannel_ = false;

    std::vector<std::unique_ptr<Out>> outs_;  // every destination, in creation order
    Out* tempo_ = nullptr;
    Out* channel_[16] = {};
    Out* rest_ = nullptr;
    std::vector<Out*> ordered_;  // preserved tracks in file order
    std::vector<Out*> touched_;

    std::vector<Pending> pending_;
    std::int32_t freePending_ = -1;
    std::int32_t head_[16 * 128];
    std::int32_t tail_[16 * 128];
    std::vector<std::uint8_t> scratch_;
    std::vector<std::string> notes_;

    // Note-offs that ended nothing in their own chunk and notes left open at their chunk's end, paired
    // once every chunk is read. Beyond the bound, stray offs are not kept (they count as ending nothing)
    // and open notes are not kept either (they run to their chunk's end).
    static constexpr std::size_t kKeptStrays = std::size_t(1) << 20;
    std::int32_t chunk_ = 0;
    std::vector<Carried> carried_;
    std::vector<StrayOff> strays_;
    std::uint64_t strayCount_ = 0, unpaired_ = 0;
    StrayOff firstUnpaired_{};

    [[noreturn]] static void fail(const char* why) { throw ReadError{why}; }

    Out* newOut(bool tempo) {
        outs_.push_back(std::make_unique<Out>());
        Out* o = outs_.back().get();
        o->track = std::make_shared<OpaqueMusicTrack>();
        o->track->isTempoTrack = tempo;
        return o;
    }

    MusicTimeStamp beats(std::uint64_t tick) const { return static_cast<double>(tick) / ticksPerBeat_; }

    void put(Out* o, MusicTimeStamp time, std::uint8_t type, const void* rec, std::uint32_t size) {
        // The counting pass reads each chunk to its declared end; a chunk whose events run past it
        // (read to their end-of-track) is counted short, so the limit also holds here.
        if (++stored_ > maxEvents_)
            throw ReadError{"the file has more than " + std::to_string(maxEvents_) + " events; at most " +
                            std::to_string(maxEvents_) + " are read"};
        if (time < o->lastTime) o->sorted = false;
        o->lastTime = time;
        o->track->append(time, type, rec, size);
        if (!o->touched) {
            o->touched = true;
            touched_.push_back(o);
        }
    }

    static std::uint32_t readVLQ(const std::uint8_t*& p, const std::uint8_t* end) {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (p >= end) fail("truncated variable-length number");
            std::uint8_t b = *p++;
            v = (v << 7) | (b & 0x7F);
            if (!(b & 0x80)) return v;
        }
        fail("variable-length number longer than four bytes");
    }

    void parse(std::span<const std::uint8_t> bytes) {
        const std::uint8_t* p = bytes.data();
        const std::uint8_t* end = p + bytes.size();
        // A RIFF "RMID" file carries the standard MIDI file in its "data" chunk.
        if (end - p >= 12 && std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "RMID", 4) == 0) {
            const std::uint8_t* q = p + 12;
            bool found = false;
            while (end - q >= 8) {
                std::uint32_t len = le32(q + 4);
                if (std::memcmp(q, "data", 4) == 0) {
                    p = q + 8;
                    end = p + std::min<std::size_t>(len, static_cast<std::size_t>(end - p));
                    found = true;
                    break;
                }
                if (len > static_cast<std::size_t>(end - q - 8)) break;
                q += 8 + len + (len & 1);
            }
            if (!found) fail("RIFF file without a MIDI data chunk");
        }
        if (end - p < 8 || std::memcmp(p, "MThd", 4) != 0) fail("no header chunk");
        std::uint32_t headerLength = be32(p + 4);
        if (headerLength < 6 || headerLength > static_cast<std::size_t>(end - p - 8)) fail("truncated header");
        const std::uint8_t* h = p + 8;
        format_ = be16(h);
        std::uint16_t division = be16(h + 4);
        if (format_ > 2) fail("unknown format");
        if (division & 0x8000) {
            // The high byte is minus the frame rate: only 24, 25, 29 (29.97 drop-frame) and 30 exist.
            int fps = -static_cast<std::int8_t>(division >> 8);
            int tpf = division & 0xFF;
            if (fps != 24 && fps != 25 && fps != 29 && fps != 30) fail("SMPTE division with an unknown frame rate");
            if (tpf == 0) fail("SMPTE division with 0 ticks per frame");
            double framesPerSecond = fps == 29 ? 30000.0 / 1001.0 : fps;
            // Time-code files count real time; they are placed at a fixed 120 beats per minute.
            ticksPerBeat_ = framesPerSecond * tpf * 0.5;
            smpte_ = true;
            resolution_ = static_cast<std::int16_t>(std::clamp(std::lround(ticksPerBeat_), 1L, 32767L));
        } else {
            if (division == 0) fail("division 0");
            ticksPerBeat_ = division;
            resolution_ = static_cast<std::int16_t>(division);
        }
        perChannel_ = (flags_ & kMusicSequenceLoadSMF_ChannelsToTracks) && format_ != 2;
        tempo_ = newOut(true);
        if (smpte_) {
            ExtendedTempoEvent t{120.0};
            put(tempo_, 0.0, kMusicEventType_ExtendedTempo, &t, sizeof t);
        }

        const std::uint8_t* c = h + headerLength;
        reserve(c, end);
        int trackChunks = 0;
        while (end - c >= 8) {
            std::uint32_t len = be32(c + 4);
            const std::uint8_t* body = c + 8;
            std::size_t left = static_cast<std::size_t>(end - body);
            if (std::memcmp(c, "MTrk", 4) != 0) {
                // Unknown chunk: skip it; one that claims more than the file holds ends the scan.
                if (len > left) break;
                c = body + len;
                continue;
            }
            chunk_ = trackChunks;
            const std::uint8_t* after = readTrack(body, len, end, trackChunks);
            ++trackChunks;
            c = after;
        }
        if (trackChunks == 0) fail("no track chunks");
    }

    // Stored events per destination, counted in a quick first pass so that every track is
    // allocated once at its final size. The pass validates nothing: the real pass does.
    std::uint32_t expectChannel_[16] = {};
    std::uint32_t expectRest_ = 0;
    std::vector<std::uint32_t> expectOwn_;
    std::uint64_t fileEvents_ = 0;  // as the file has them: a note is two (its note-on and note-off)

    void reserve(const std::uint8_t* c, const std::uint8_t* end) {
        while (end - c >= 8) {
            std::size_t len = be32(c + 4);
            const std::uint8_t* body = c + 8;
            const std::uint8_t* stop = body + std::min(len, static_cast<std::size_t>(end - body));
            if (std::memcmp(c, "MTrk", 4) == 0) {
                std::uint32_t own = 0;
                countTrack(body, stop, own);
                expectOwn_.push_back(own);
            }
            if (len > static_cast<std::size_t>(end - body)) break;
            c = body + len;
        }
        // Refused before anything is stored: a file of millions of notes would otherwise take
        // many times its size in memory here and in what is made from the sequence.
        std::uint64_t total = 0;
        for (std::uint32_t n : expectOwn_) total += n;
        // Said in the file's own figure: a note-off is kept with its note, so the kept count is smaller.
        if (total > maxEvents_ && fileEvents_ == total)
            throw ReadError{"the file has too many events (" + std::to_string(total) + "); at most " +
                            std::to_string(maxEvents_) + " are read"};
        if (total > maxEvents_)
            throw ReadError{"the file has too many events: " + std::to_string(fileEvents_) + " MIDI events, " +
                            std::to_string(total) + " once each note-off is joined to its note; at most " +
                            std::to_string(maxEvents_) + " are read"};
    }

    // Steps through the events from `p` to `end` as far as they parse: `meta(endOfTrack)` for each
    // meta or system-exclusive event, `channel(status, data, dataBytes)` for each channel event.
    template <class Meta, class Channel>
    static void walkEvents(const std::uint8_t* p, const std::uint8_t* end, Meta&& meta, Channel&& channel) {
        std::uint8_t running = 0;
        while (p < end) {
            while (p < end && (*p & 0x80)) ++p;  // delta time
            if (++p >= end) return;
            const std::uint8_t b = *p;
            if (b == 0xFF || b == 0xF0 || b == 0xF7) {
                const bool endOfTrack = b == 0xFF && end - p > 1 && p[1] == 0x2F;
                p += b == 0xFF ? 2 : 1;
                std::uint32_t len = 0;
                while (p < end && (*p & 0x80)) len = (len << 7) | (*p++ & 0x7F);
                if (p >= end) return;
                len = (len << 7) | *p++;
                meta(endOfTrack);
                if (len > static_cast<std::size_t>(end - p)) return;
                p += len;
                continue;
            }
            if (b & 0x80) {
                running = b;
                ++p;
            }
            if (running < 0x80 || running >= 0xF0) return;
            const int kind = running & 0xF0;
            const int n = (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
            if (end - p < n) return;
            channel(running, p, n);
            p += n;
        }
    }

    void countTrack(const std::uint8_t* p, const std::uint8_t* end, std::uint32_t& own) {
        walkEvents(
            p, end,
            [&](bool endOfTrack) {
                if (endOfTrack) return;  // not stored
                ++own;
                ++expectRest_;
                ++fileEvents_;
            },
            [&](std::uint8_t status, const std::uint8_t* data, int n) {
                ++fileEvents_;
                const int kind = status & 0xF0;
                if (!(kind == 0x80 || (kind == 0x90 && n == 2 && data[1] == 0))) {
                    ++own;
                    ++expectChannel_[status & 0x0F];
                }
            });
    }

    // The note-ons (of a velocity above 0) among the events from `p` to `end`, read as far as they parse.
    static std::uint64_t notesIn(const std::uint8_t* p, const std::uint8_t* end) {
        std::uint64_t notes = 0;
        walkEvents(
            p, end, [](bool) {},
            [&](std::uint8_t status, const std::uint8_t* data, int) {
                if ((status & 0xF0) == 0x90 && data[1] > 0) ++notes;
            });
        return notes;
    }

    // Reads one track chunk; returns where the next chunk starts.
    const std::uint8_t* readTrack(const std::uint8_t* p, std::uint32_t declared, const std::uint8_t* fileEnd,
                                  int index) {
        const bool declaredPastEnd = declared > static_cast<std::size_t>(fileEnd - p);
        const std::uint8_t* declaredEnd = declaredPastEnd ? fileEnd : p + declared;

        // A chunk that declares no bytes but is followed by events, not by the next chunk, has a
        // wrong length: its events are read up to its end-of-track, and the guess is noted.
        bool overrun = false;
        if (declared == 0 && p < fileEnd && !isChunkId(p, fileEnd)) {
            overrun = true;
            notes_.push_back("track chunk " + std::to_string(index + 1) +
                             " declares a length of 0 but events follow it; they are read as its events");
        }

        Out* own = nullptr;
        if (!perChannel_) {
            own = newOut(false);
            if (static_cast<std::size_t>(index) < expectOwn_.size()) own->track->events.reserve(expectOwn_[index]);
            // In a format-1 file the first track is the conductor: what is left of it after the
            // tempo-track events becomes a track only when it holds something.
            if (format_ == 1 && index == 0) own->keepWhenEmpty = false;
            ordered_.push_back(own);
            own->touched = true;
            touched_.push_back(own);
        }

        std::uint64_t tick = 0;
        std::uint8_t running = 0;
        bool sawEnd = false;
        while (true) {
            if (p >= declaredEnd) {
                // At or past the declared end: stop, unless an event ran over it and what follows
                // is not the next chunk (the declared length was too short).
                if (!overrun || p >= fileEnd || isChunkId(p, fileEnd)) break;
            }
            const std::uint8_t* eventStart = p;
            tick += readVLQ(p, fileEnd);
            if (tick > 0xFFFFFFFFFFull) fail("track too long");
            if (p >= fileEnd) fail("truncated event");
            std::uint8_t b = *p;
            if (b == 0xFF) {
                ++p;
                if (p >= fileEnd) fail("truncated meta event");
                std::uint8_t type = *p++;
                std::uint32_t len = readVLQ(p, fileEnd);
                if (len > static_cast<std::size_t>(fileEnd - p)) fail("meta event longer than the file");
                if (len > kMusicSequenceMaxEventSize) fail("meta event too large");
                if (type == 0x2F) {
                    p += len;
                    sawEnd = true;
                    break;
                }
                meta(own, tick, type, p, len);
                p += len;
            } else if (b == 0xF0 || b == 0xF7) {
                ++p;
                std::uint32_t len = readVLQ(p, fileEnd);
                if (len > static_cast<std::size_t>(fileEnd - p)) fail("system-exclusive event longer than the file");
                if (len > kMusicSequenceMaxEventSize) fail("system-exclusive event too large");
                sysex(own, tick, b, p, len);
                p += len;
            } else {
                std::uint8_t status;
                if (b & 0x80) {
                    if (b >= 0xF0) fail("system status byte inside a track");
                    status = b;
                    running = b;
                    ++p;
                } else {
                    if (!running) fail("data byte without a status");
                    status = running;
                }
                const int n = ((status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0) ? 1 : 2;
                if (fileEnd - p < n) fail("truncated channel message");
                std::uint8_t d1 = p[0];
                std::uint8_t d2 = n == 2 ? p[1] : 0;
                if ((d1 | d2) & 0x80) fail("status byte where a data byte belongs");
                p += n;
                channelMessage(own, tick, status, d1, d2);
            }
            if (eventStart < declaredEnd && p > declaredEnd) overrun = true;
        }
        if (!sawEnd && declaredPastEnd) fail("truncated track");
        // What follows the end-of-track inside the chunk is not played; notes there are said, as the
        // piece would otherwise seem to have lost them.
        if (sawEnd && !overrun && p < declaredEnd)
            if (const std::uint64_t late = notesIn(p, declaredEnd); late > 0)
                notes_.push_back(fmt::format("track chunk {} has {} note{} after its end-of-track event, which {} not played",
                                             index + 1, late, late == 1 ? "" : "s", late == 1 ? "is" : "are"));
        closeTrack(tick);
        if (overrun) return p;
        return declaredPastEnd ? fileEnd : declaredEnd;
    }

    void meta(Out* own, std::uint64_t tick, std::uint8_t type, const std::uint8_t* data, std::uint32_t len) {
        if (type == 0x51) {
            // Set-tempo becomes a tempo event; time-code files keep their fixed tempo.
            if (len < 3 || smpte_) return;
            std::uint32_t us = (std::uint32_t(data[0]) << 16) | (std::uint32_t(data[1]) << 8) | data[2];
            if (us == 0) return;
            ExtendedTempoEvent t{60000000.0 / us};
            put(tempo_, beats(tick), kMusicEventType_ExtendedTempo, &t, sizeof t);
            return;
        }
        Out* dest = isTempoTrackMeta(type) ? tempo_ : (own ? own : restTrack());
        scratch_.assign(8 + len, 0);
        scratch_[0] = type;
        std::memcpy(scratch_.data() + 4, &len, 4);
        if (len) std::memcpy(scratch_.data() + 8, data, len);
        put(dest, beats(tick), kMusicEventType_Meta, scratch_.data(), 8 + len);
    }

    void sysex(Out* own, std::uint64_t tick, std::uint8_t kind, const std::uint8_t* data, std::uint32_t len) {
        // F0 messages are kept whole, with their leading F0; F7 escapes as the bytes given.
        std::uint32_t n = kind == 0xF0 ? len + 1 : len;
        scratch_.assign(4 + n, 0);
        std::memcpy(scratch_.data(), &n, 4);
        std::size_t at = 4;
        if (kind == 0xF0) scratch_[at++] = 0xF0;
        if (len) std::memcpy(scratch_.data() + at, data, len);
        Out* dest = own ? own : restTrack();
        put(dest, beats(tick), kMusicEventType_MIDIRawData, scratch_.data(), 4 + n);
        hear(dest, tick);
    }

    Out* restTrack() {
        if (!rest_) {
            rest_ = newOut(false);
            rest_->track->events.reserve(expectRest_);
        }
        return rest_;
    }

    Out* channelTrack(Out* own, int ch) {
        if (own) return own;
        if (!channel_[ch]) {
            channel_[ch] = newOut(false);
            channel_[ch]->track->events.reserve(expectChannel_[ch]);
        }
        return channel_[ch];
    }

    void channelMessage(Out* own, std::uint64_t tick, std::uint8_t status, std::uint8_t d1, std::uint8_t d2) {
        const int ch = status & 0x0F;
        const int kind = status & 0xF0;
        if (kind == 0x90 && d2 > 0) {
            Out* dest = channelTrack(own, ch);
            MIDINoteMessage n{static_cast<std::uint8_t>(ch), d1, d2, 0, 0.0f};
            std::uint32_t index = static_cast<std::uint32_t>(dest->track->events.size());
            put(dest, beats(tick), kMusicEventType_MIDINoteMessage, &n, sizeof n);
            hear(dest, tick);
            openNote(ch * 128 + d1, dest, index, tick);
            return;
        }
        if (kind == 0x80 || kind == 0x90) {
            // Note-off (or note-on with velocity 0): ends the earliest open note of this key.
            closeNote(ch * 128 + d1, tick, kind == 0x80 ? d2 : 0);
            return;
        }
        MIDIChannelMessage m{status, d1, d2, 0};
        Out* dest = channelTrack(own, ch);
        put(dest, beats(tick), kMusicEventType_MIDIChannelMessage, &m, sizeof m);
        hear(dest, tick);
    }

    static void hear(Out* o, std::uint64_t tick) { o->heardTick = std::max(o->heardTick, tick); }

    void openNote(int key, Out* out, std::uint32_t eventIndex, std::uint64_t tick) {
        std::int32_t slot;
        if (freePending_ >= 0) {
            slot = freePending_;
            freePending_ = pending_[slot].next;
        } else {
            slot = static_cast<std::int32_t>(pending_.size());
            pending_.push_back({});
        }
        pending_[slot] = {out, eventIndex, -1, tick};
        if (tail_[key] >= 0)
            pending_[tail_[key]].next = slot;
        else
            head_[key] = slot;
        tail_[key] = slot;
    }

    // `heard`: the end is final (a note left open at its chunk's end may yet be ended by another chunk's off).
    void setNoteEnd(const Pending& pn, std::uint64_t offTick, std::uint8_t releaseVelocity, bool heard = true) {
        if (heard) hear(pn.out, offTick);
        StoredEvent& e = pn.out->track->events[pn.eventIndex];
        float duration = static_cast<float>(static_cast<double>(offTick - pn.onTick) / ticksPerBeat_);
        e.u.inlineBytes[3] = releaseVelocity;
        std::memcpy(e.u.inlineBytes + 4, &duration, sizeof duration);
    }

    void closeNote(int key, std::uint64_t tick, std::uint8_t releaseVelocity) {
        std::int32_t slot = head_[key];
        if (slot < 0) {
            // Nothing open on this key in this chunk: another track may have started the note.
            const StrayOff off{tick, strayCount_++, chunk_, static_cast<std::uint16_t>(key), releaseVelocity};
            if (format_ != 2 && strays_.size() < kKeptStrays)
                strays_.push_back(off);
            else
                unpairedOff(off);
            return;
        }
        Pending& pn = pending_[slot];
        setNoteEnd(pn, tick, releaseVelocity);
        head_[key] = pn.next;
        if (head_[key] < 0) tail_[key] = -1;
        pn.next = freePending_;
        freePending_ = slot;
    }

    void closeTrack(std::uint64_t endTick) {
        // Notes still open run to the end of their track, unless another track's note-off ends them.
        if (!pending_.empty()) {
            for (int key = 0; key < 16 * 128; ++key) {
                for (std::int32_t s = head_[key]; s >= 0; s = pending_[s].next) {
                    const bool carried = format_ != 2 && carried_.size() < kKeptStrays;
                    setNoteEnd(pending_[s], endTick, 0, !carried);
                    if (carried) carried_.push_back({pending_[s], chunk_, static_cast<std::uint16_t>(key), endTick, false});
                }
                head_[key] = tail_[key] = -1;
            }
            pending_.clear();
            freePending_ = -1;
        }
        for (Out* o : touched_) {
            o->endTick = std::max(o->endTick, endTick);
            o->touched = false;
        }
        touched_.clear();
    }

    void unpairedOff(const StrayOff& off) {
        if (unpaired_++ == 0 || off.order < firstUnpaired_.order) firstUnpaired_ = off;
    }

    // Each stray note-off, in time order per key, ends the earliest note of its channel and key that
    // another chunk left sounding at its time (started before it, or at its tick in an earlier chunk; its
    // own chunk may have ended meanwhile). What ends nothing is counted and said once.
    void pairStrayOffs() {
        if (!strays_.empty() && !carried_.empty()) {
            std::stable_sort(strays_.begin(), strays_.end(), [](const StrayOff& a, const StrayOff& b) {
                return a.key != b.key ? a.key < b.key : a.tick < b.tick;
            });
            std::stable_sort(carried_.begin(), carried_.end(), [](const Carried& a, const Carried& b) {
                return a.key != b.key ? a.key < b.key : a.note.onTick < b.note.onTick;
            });
            std::list<Carried*> sounding;  // of the current key, in the order they started
            std::size_t next = 0;
            std::uint16_t key = 0xFFFF;
            for (const StrayOff& off : strays_) {
                if (off.key != key) {
                    key = off.key;
                    sounding.clear();
                    while (next < carried_.size() && carried_[next].key < key) ++next;
                }
                for (; next < carried_.size() && carried_[next].key == key && carried_[next].note.onTick <= off.tick; ++next)
                    sounding.push_back(&carried_[next]);
                bool paired = false;
                for (auto it = sounding.begin(); it != sounding.end(); ++it) {
                    Carried& c = **it;
                    if (c.chunk != off.chunk && (c.note.onTick < off.tick || c.chunk < off.chunk)) {
                        setNoteEnd(c.note, off.tick, off.releaseVelocity);
                        c.paired = true;
                        sounding.erase(it);
                        paired = true;
                        break;
                    }
                }
                if (!paired) unpairedOff(off);
            }
        } else {
            for (const StrayOff& off : strays_) unpairedOff(off);
        }
        for (const Carried& c : carried_)
            if (!c.paired) hear(c.note.out, c.chunkEnd);
        if (unpaired_ == 0) return;
        const StrayOff& f = firstUnpaired_;
        notes_.push_back(fmt::format(
            "{} note-off{} found no note of {} channel and key sounding in any track, so {} nothing (the first: "
            "channel {}, key {}, at beat {:.3f} of track chunk {})",
            unpaired_, unpaired_ == 1 ? "" : "s", unpaired_ == 1 ? "its" : "their", unpaired_ == 1 ? "it ends" : "they end",
            f.key / 128 + 1, f.key % 128, beats(f.tick), f.chunk + 1));
    }

    void finalize(Out* o) {
        OpaqueMusicTrack& t = *o->track;
        if (!o->sorted)
            std::stable_sort(t.events.begin(), t.events.end(),
                             [](const StoredEvent& a, const StoredEvent& b) { return a.time < b.time; });
        t.storedLength = beats(o->endTick);
        t.readHeardEnd = {t.heardEndOfEvents(), beats(o->heardTick)};
    }

    void finish(LoadedSequence& result) {
        pairStrayOffs();
        result.notes = std::move(notes_);
        finalize(tempo_);
        tempo_->track->timeResolution = resolution_;
        result.tempo = tempo_->track;
        if (perChannel_) {
            for (Out* o : channel_)
                if (o) {
                    finalize(o);
                    result.tracks.push_back(o->track);
                }
            if (rest_) {
                finalize(rest_);
                result.tracks.push_back(rest_->track);
            }
        } else {
            for (Out* o : ordered_) {
                if (!o->keepWhenEmpty && o->track->events.empty()) continue;
                finalize(o);
                result.tracks.push_back(o->track);
            }
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Writing

void putVLQ(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t buf[5];
    int n = 0;
    buf[n++] = v & 0x7F;
    while (v >>= 7) buf[n++] = static_cast<std::uint8_t>(0x80 | (v & 0x7F));
    while (n) out.push_back(buf[--n]);
}

void putBE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

constexpr std::uint64_t kMaxTick = 0x0FFFFFFF;  // keeps every delta within a four-byte number

std::uint64_t toTick(MusicTimeStamp beats, std::uint16_t division) {
    if (!(beats > 0)) return 0;  // negative and NaN times go to the start
    double t = std::round(beats * division);
    return t >= double(kMaxTick) ? kMaxTick : static_cast<std::uint64_t>(t);
}

enum class Part : std::uint8_t { Plain, NoteOn, NoteOff };

struct OutEvent {
    std::uint64_t tick;
    std::uint32_t seq;   // event index in the track
    std::uint8_t cls;    // 0: note-offs of earlier notes first at a tick; 1: everything else
    std::uint8_t sub;    // a zero-length note's off right after its own on
    Part part;
};

bool writable(const OpaqueMusicTrack& t, const StoredEvent& e) {
    const std::uint8_t* r = t.record(e);
    switch (e.type) {
    case kMusicEventType_MIDINoteMessage: return e.size >= sizeof(MIDINoteMessage);
    case kMusicEventType_ExtendedTempo: {
        if (e.size < sizeof(double)) return false;
        double bpm;
        std::memcpy(&bpm, r, sizeof bpm);
        return std::isfinite(bpm) && bpm > 0;
    }
    case kMusicEventType_MIDIChannelMessage:
        // System statuses stored as channel events have no place in a file: 0xFF would read back
        // as a meta prefix, and 0xF1-0xFE are not allowed in tracks.
        return e.size >= 3 && r[0] >= 0x80 && r[0] < 0xF0;
    case kMusicEventType_MIDIRawData: {
        if (e.size < 4) return false;
        std::uint32_t len;
        std::memcpy(&len, r, 4);
        return len > 0 && len <= e.size - 4 && !(len == 1 && r[4] == 0xF0);
    }
    case kMusicEventType_Meta: {
        if (e.size < 8) return false;
        std::uint32_t len;
        std::memcpy(&len, r + 4, 4);
        // End-of-track is added by the writer; one in the middle would cut the track.
        return r[0] != 0x2F && r[0] < 0x80 && len <= e.size - 8;
    }
    default: return false;  // only MIDI-based events are written
    }
}

void encode(std::vector<std::uint8_t>& out, const OpaqueMusicTrack& t, const StoredEvent& e, Part part) {
    const std::uint8_t* r = t.record(e);
    switch (e.type) {
    case kMusicEventType_MIDINoteMessage: {
        MIDINoteMessage n;
        std::memcpy(&n, r, sizeof n);
        if (part == Part::NoteOn) {
            // Velocity 0 would read back as a note-off.
            std::uint8_t vel = std::max<std::uint8_t>(1, n.velocity & 0x7F);
            out.insert(out.end(), {std::uint8_t(0x90 | (n.channel & 0x0F)), std::uint8_t(n.note & 0x7F), vel});
        } else {
            out.insert(out.end(), {std::uint8_t(0x80 | (n.channel & 0x0F)), std::uint8_t(n.note & 0x7F),
                                   std::uint8_t(n.releaseVelocity & 0x7F)});
        }
        break;
    }
    case kMusicEventType_ExtendedTempo: {
        double bpm;
        std::memcpy(&bpm, r, sizeof bpm);
        double us = std::clamp(std::round(60000000.0 / bpm), 1.0, double(0xFFFFFF));
        auto v = static_cast<std::uint32_t>(us);
        out.insert(out.end(), {0xFF, 0x51, 0x03, std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
        break;
    }
    case kMusicEventType_MIDIChannelMessage: {
        out.push_back(r[0]);
        out.push_back(r[1] & 0x7F);
        if ((r[0] & 0xF0) != 0xC0 && (r[0] & 0xF0) != 0xD0) out.push_back(r[2] & 0x7F);
        break;
    }
    case kMusicEventType_MIDIRawData: {
        std::uint32_t len;
        std::memcpy(&len, r, 4);
        const std::uint8_t* d = r + 4;
        if (d[0] == 0xF0) {
            out.push_back(0xF0);
            putVLQ(out, len - 1);
            out.insert(out.end(), d + 1, d + len);
        } else {
            out.push_back(0xF7);
            putVLQ(out, len);
            out.insert(out.end(), d, d + len);
        }
        break;
    }
    case kMusicEventType_Meta: {
        std::uint32_t len;
        std::memcpy(&len, r + 4, 4);
        out.push_back(0xFF);
        out.push_back(r[0]);
        putVLQ(out, len);
        out.insert(out.end(), r + 8, r + 8 + len);
        break;
    }
    default: break;
    }
}

void writeTrack(const OpaqueMusicTrack& t, std::uint16_t division, std::vector<std::uint8_t>& out) {
    std::vector<OutEvent> list;
    list.reserve(t.events.size() + t.events.size() / 2);
    for (std::uint32_t i = 0; i < t.events.size(); ++i) {
        const StoredEvent& e = t.events[i];
        if (!writable(t, e)) continue;
        std::uint64_t tick = toTick(e.time, division);
        if (e.type == kMusicEventType_MIDINoteMessage) {
            MIDINoteMessage n;
            std::memcpy(&n, t.record(e), sizeof n);
            double dur = std::isfinite(n.duration) && n.duration > 0 ? n.duration : 0.0;
            std::uint64_t off = toTick(e.time + dur, division);
            list.push_back({tick, i, 1, 0, Part::NoteOn});
            if (off > tick)
                list.push_back({off, i, 0, 0, Part::NoteOff});
            else
                list.push_back({tick, i, 1, 1, Part::NoteOff});
        } else {
            list.push_back({tick, i, 1, 0, Part::Plain});
        }
    }
    std::sort(list.begin(), list.end(), [](const OutEvent& a, const OutEvent& b) {
        if (a.tick != b.tick) return a.tick < b.tick;
        if (a.cls != b.cls) return a.cls < b.cls;
        if (a.seq != b.seq) return a.seq < b.seq;
        return a.sub < b.sub;
    });
    const std::size_t chunkStart = out.size();
    out.insert(out.end(), {'M', 'T', 'r', 'k', 0, 0, 0, 0});
    std::uint64_t prev = 0;
    for (const OutEvent& o : list) {
        putVLQ(out, static_cast<std::uint32_t>(o.tick - prev));
        prev = o.tick;
        encode(out, t, t.events[o.seq], o.part);
    }
    std::uint64_t endTick = std::max(prev, toTick(t.length(), division));
    putVLQ(out, static_cast<std::uint32_t>(endTick - prev));
    out.insert(out.end(), {0xFF, 0x2F, 0x00});
    putBE32(out.data() + chunkStart + 4, static_cast<std::uint32_t>(out.size() - chunkStart - 8));
}

}  // namespace

OSStatus readStandardMIDIFile(std::span<const std::uint8_t> bytes, MusicSequenceLoadFlags flags,
                              LoadedSequence& out, std::string& why, std::size_t maxEvents) {
    Parser parser(flags, maxEvents);
    return parser.run(bytes, out, why);
}

// The latest beat a track's events reach (a note's end included), or its set length when later.
double lastBeat(const OpaqueMusicTrack& t) {
    double last = std::isfinite(t.length()) ? t.length() : 0.0;
    for (const StoredEvent& e : t.events) {
        double end = e.time;
        if (e.type == kMusicEventType_MIDINoteMessage) {
            MIDINoteMessage n;
            std::memcpy(&n, t.record(e), sizeof n);
            if (std::isfinite(n.duration) && n.duration > 0) end += n.duration;
        }
        if (std::isfinite(end) && end > last) last = end;
    }
    return last;
}

void writeStandardMIDIFile(const OpaqueMusicSequence& sequence, std::uint16_t division,
                           std::vector<std::uint8_t>& out) {
    if (division == 0 || division > 0x7FFF) division = static_cast<std::uint16_t>(kMusicSequenceDefaultResolution);
    // A piece too long for the largest tick at this division is written at a coarser one, so that its
    // end stays where it is rather than every later event being pulled to the largest tick.
    double last = lastBeat(*sequence.tempoTrack);
    for (const auto& track : sequence.tracks) last = std::max(last, lastBeat(*track));
    if (last * division > double(kMaxTick))
        division = static_cast<std::uint16_t>(std::max(1.0, std::floor(double(kMaxTick) / last)));
    const std::size_t trackCount = std::min<std::size_t>(sequence.tracks.size(), 0xFFFE);
    const std::uint16_t ntrks = static_cast<std::uint16_t>(trackCount + 1);
    out.insert(out.end(), {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, std::uint8_t(ntrks >> 8), std::uint8_t(ntrks),
                           std::uint8_t(division >> 8), std::uint8_t(division)});
    writeTrack(*sequence.tempoTrack, division, out);
    for (std::size_t i = 0; i < trackCount; ++i) writeTrack(*sequence.tracks[i], division, out);
}

}  // namespace au::detail

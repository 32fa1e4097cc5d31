/*
 * Reads a manifest of engraved pieces and turns an original MIDI file into its staged form. A
 * manifest entry and the file's bytes go to stagedPieceBytes, which checks the hash, parses, drops
 * some program changes, reorders the bars if the entry asks for it and serialises the result.
 * Between parse and write, events carry absolute ticks and explicit status bytes, so they can be
 * removed or moved without touching their neighbours. Failures come back as fnd::Error, and no
 * state is kept between calls.
 */
#include "tools/make_resources/Engravings.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

namespace zq::tools {

namespace {

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Empty fields are kept: "a||b" gives three, and a trailing bar gives an empty last one. That lets
// a manifest line leave its bar order blank and still have the required count.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::string::size_type at = 0;
    for (;;) {
        const auto bar = line.find('|', at);
        out.push_back(trim(line.substr(at, bar == std::string::npos ? std::string::npos : bar - at)));
        if (bar == std::string::npos) return out;
        at = bar + 1;
    }
}

// ---- SHA-256 (FIPS 180-4) ------------------------------------------------------------------------
constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01,
    0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc,
    0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08,
    0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31, since a shift by 32 is undefined.
std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// ---- standard MIDI files -------------------------------------------------------------------------
struct Event {
    std::int64_t tick = 0;
    // A meta event is held whole as 0xFF, type, length and data, so bytes[1] is its type and a
    // short event's data starts at bytes[3].
    std::vector<std::uint8_t> bytes;  // status byte included
    bool isMeta() const { return bytes[0] == 0xFF; }
    bool isEndOfTrack() const { return bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0x2F; }
    // Masks off the channel. Meta and system exclusive events give 0xF0, which matches none of the
    // channel types tested here.
    int type() const { return bytes[0] & 0xF0; }
    // A note-on with velocity 0 counts as a note-off, as MIDI defines it.
    bool isNoteOn() const { return type() == 0x90 && bytes.size() == 3 && bytes[2] > 0; }
    bool isNoteOff() const { return (type() == 0x80 || (type() == 0x90 && bytes[2] == 0)) && bytes.size() == 3; }
};

struct Smf {
    int format = 1;
    int division = 0;
    std::vector<std::vector<Event>> tracks;
};

fnd::Error bad(const std::string& what) { return fnd::Error{-1, "not a usable MIDI file: " + what}; }

std::uint32_t be32(const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3]; }

fnd::Result<Smf> parse(const std::vector<std::uint8_t>& b) {
    if (b.size() < 14 || std::memcmp(b.data(), "MThd", 4) != 0 || be32(&b[4]) < 6) return bad("no header");
    Smf smf;
    smf.format = b[8] << 8 | b[9];
    const int tracks = b[10] << 8 | b[11];
    smf.division = b[12] << 8 | b[13];
    // A set top bit means SMPTE time; the bar arithmetic needs ticks per quarter note.
    if (smf.division <= 0 || smf.division >= 0x8000) return bad("time code division");
    // Uses the stated header length, so a header longer than 6 bytes is skipped correctly.
    std::size_t at = 8 + be32(&b[4]);
    for (int t = 0; t < tracks; ++t) {
        if (at + 8 > b.size() || std::memcmp(&b[at], "MTrk", 4) != 0) return bad("track chunk missing");
        const std::size_t end = at + 8 + be32(&b[at + 4]);
        if (end > b.size()) return bad("track runs past the end");
        std::size_t p = at + 8;
        std::int64_t tick = 0;
        std::uint8_t running = 0;
        // Reads a variable-length number, seven bits per byte with the high bit meaning more
        // follow: 0x81 0x48 is 1 * 128 + 72 = 200. Fails if the track ends first or a fourth byte
        // still asks for another.
        auto vlq = [&](std::uint32_t& v) {
            v = 0;
            for (int i = 0; i < 4 && p < end; ++i) {
                const std::uint8_t c = b[p++];
                v = (v << 7) | (c & 0x7F);
                if (!(c & 0x80)) return true;
            }
            return false;
        };
        auto& events = smf.tracks.emplace_back();
        while (p < end) {
            std::uint32_t delta;
            if (!vlq(delta) || p >= end) return bad("delta time");
            tick += delta;
            Event e;
            e.tick = tick;
            std::uint8_t status = b[p];
            if (status == 0xFF) {
                if (p + 2 > end) return bad("meta event");
                const std::size_t from = p;
                p += 2;
                std::uint32_t len;
                if (!vlq(len) || len > end - p) return bad("meta length");
                p += len;
                e.bytes.assign(b.begin() + std::ptrdiff_t(from), b.begin() + std::ptrdiff_t(p));
            } else if (status == 0xF0 || status == 0xF7) {
                const std::size_t from = p++;
                std::uint32_t len;
                if (!vlq(len) || len > end - p) return bad("system exclusive length");
                p += len;
                e.bytes.assign(b.begin() + std::ptrdiff_t(from), b.begin() + std::ptrdiff_t(p));
            } else {
                // A status byte is consumed and remembered; a data byte leaves p in place and
                // reuses the last channel status. The stored event gets its status either way.
                if (status & 0x80) ++p, running = status;
                else if (!running) return bad("data byte without status");
                status = running;
                // Program change and channel pressure carry one data byte, the other channel
                // messages two.
                const std::size_t n = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
                if (p + n > end) return bad("channel event");
                e.bytes.push_back(status);
                e.bytes.insert(e.bytes.end(), b.begin() + std::ptrdiff_t(p), b.begin() + std::ptrdiff_t(p + n));
                p += n;
            }
            events.push_back(std::move(e));
        }
        at = end;
    }
    return smf;
}

// Ticks within a track must not decrease, because a negative difference would wrap to a huge
// delta. parse and reorder both deliver them in order.
std::vector<std::uint8_t> write(const Smf& smf) {
    std::vector<std::uint8_t> out{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, std::uint8_t(smf.format), std::uint8_t(smf.tracks.size() >> 8),
                                  std::uint8_t(smf.tracks.size()), std::uint8_t(smf.division >> 8), std::uint8_t(smf.division)};
    for (const auto& track : smf.tracks) {
        std::vector<std::uint8_t> body;
        std::int64_t last = 0;
        for (const Event& e : track) {
            std::uint32_t d = std::uint32_t(e.tick - last);
            last = e.tick;
            std::uint8_t groups[5];
            int n = 0;
            // Splits off the low seven bits first and then writes the groups backwards: 200 gives
            // 0x48, 0x01 and goes out as 0x81 0x48. The do loop makes a zero delta still produce
            // its one byte.
            do groups[n++] = std::uint8_t(d & 0x7F), d >>= 7;
            while (d);
            for (int i = n - 1; i >= 0; --i) body.push_back(std::uint8_t(groups[i] | (i ? 0x80 : 0)));
            body.insert(body.end(), e.bytes.begin(), e.bytes.end());
        }
        const std::uint8_t head[] = {'M', 'T', 'r', 'k', std::uint8_t(body.size() >> 24), std::uint8_t(body.size() >> 16),
                                     std::uint8_t(body.size() >> 8), std::uint8_t(body.size())};
        out.insert(out.end(), head, head + 8);
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

// One track's events in the given bar order. A note goes with its start; meta events are written once,
// at their first place, so the tempo and the names are not repeated at a da capo.
std::vector<Event> reorder(const std::vector<Event>& in, const std::vector<BarRange>& order, std::int64_t barTicks) {
    // Notes are paired before any bar is copied, first in, first out per channel and pitch, so
    // overlapping notes of the same pitch end in the order they began.
    std::map<std::size_t, std::size_t> offOf;  // note-on index -> its note-off index
    std::map<int, std::vector<std::size_t>> open;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const int key = (in[i].bytes[0] & 0x0F) << 8 | (in[i].bytes.size() > 1 ? in[i].bytes[1] : 0);
        if (in[i].isNoteOn()) open[key].push_back(i);
        else if (in[i].isNoteOff() && !open[key].empty()) {
            offOf[open[key].front()] = i;
            open[key].erase(open[key].begin());
        }
    }
    std::vector<Event> out;
    std::int64_t outStart = 0, covered = 0;
    for (const BarRange& r : order) {
        // Bars count from 1 and the last is included. With 1920 ticks per bar, 5-8 becomes ticks
        // 7680 up to but excluding 15360.
        const std::int64_t from = (r.first - 1) * barTicks, to = r.last * barTicks;
        for (std::size_t i = 0; i < in.size(); ++i) {
            const Event& e = in[i];
            // Note-offs are skipped here because they are added with their note-on below. A note
            // held past the end of the range therefore keeps its full length.
            if (e.tick < from || e.tick >= to || e.isNoteOff() || e.isEndOfTrack()) continue;
            // covered is the furthest bar end copied so far. For 1-16, 17-24, 1-16 the third range
            // lies wholly below it and adds notes but no meta events.
            if (e.isMeta() && e.tick < covered) continue;
            // A note that never ends would sound on, so it is dropped.
            if (e.isNoteOn() && !offOf.count(i)) continue;
            out.push_back(Event{outStart + e.tick - from, e.bytes});
            if (e.isNoteOn()) out.push_back(Event{outStart + in[offOf[i]].tick - from, in[offOf[i]].bytes});
        }
        covered = std::max(covered, to);
        outStart += to - from;
    }
    // Note-offs were pushed right behind their note-ons and need moving to their place. Stability
    // matters: where a pitch is repeated at once, the earlier note's off stays ahead of the new on
    // at the same tick.
    std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.tick < b.tick; });
    // The last note may ring beyond the final bar, so the end marker takes the later of the two
    // ticks.
    out.push_back(Event{std::max(outStart, out.empty() ? 0 : out.back().tick), {0xFF, 0x2F, 0x00}});
    return out;
}

}  // namespace

std::string sha256Hex(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::vector<std::uint8_t> m = bytes;
    const std::uint64_t bits = std::uint64_t(bytes.size()) * 8;
    // Pads to whole 64-byte blocks with the bit length in the last eight bytes. A 3-byte input
    // fills one block; 56 bytes leave no room for the length and take two.
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    for (int s = 56; s >= 0; s -= 8) m.push_back(std::uint8_t(bits >> s));
    for (std::size_t block = 0; block < m.size(); block += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) w[i] = be32(&m[block + std::size_t(4 * i)]);
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        // k is the eighth working variable, as h already names the running state.
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            k = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
    }
    std::string out;
    // Zero padding keeps the result at 64 lowercase digits; the recorded hash is compared as text,
    // so it must be lowercase too.
    for (std::uint32_t v : h) out += fmt::format("{:08x}", v);
    return out;
}

// The first bad line fails the whole read, with its path and line number in the error. Blank lines
// and # comments are skipped but still counted.
fnd::Result<std::vector<EngravedPiece>> readPieceManifest(const std::string& path) {
    std::ifstream in(path);
    if (!in) return fnd::Error{-1, "cannot read " + path};
    std::vector<EngravedPiece> pieces;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (trim(line).empty() || trim(line)[0] == '#') continue;
        const std::vector<std::string> f = fields(line);
        const std::string where = fmt::format("{}:{}", path, number);
        if (f.size() != 8) return fnd::Error{-1, where + ": expected 8 fields"};
        // The initialiser is positional, so it must follow the member order of EngravedPiece. atoi
        // gives 0 for text that is not a number, which the check below rejects for the bar count.
        EngravedPiece p{f[0], f[1], f[2], std::atoi(f[3].c_str()), f[4], std::atoi(f[5].c_str()), f[6], {}};
        std::istringstream ranges(f[7]);
        for (std::string r; ranges >> r;) {
            BarRange b;
            // Both ends are required: a single bar is written "5-5", while "5" alone is an error.
            if (std::sscanf(r.c_str(), "%d-%d", &b.first, &b.last) != 2 || b.first < 1 || b.last < b.first)
                return fnd::Error{-1, where + ": bad bar range " + r};
            p.order.push_back(b);
        }
        if (p.file.empty() || p.name.empty() || p.bars <= 0 || p.sha256.size() != 64)
            return fnd::Error{-1, where + ": incomplete entry"};
        pieces.push_back(std::move(p));
    }
    return pieces;
}

fnd::Result<std::vector<std::uint8_t>> stagedPieceBytes(const EngravedPiece& piece, const std::vector<std::uint8_t>& original) {
    // Checked before parsing, so the steps below run on exactly the file the manifest entry was
    // made for.
    if (sha256Hex(original) != piece.sha256)
        return fnd::Error{-1, fmt::format("{}: SHA-256 {} differs from the recorded {}", piece.file, sha256Hex(original), piece.sha256)};
    auto smf = parse(original);
    if (!smf) return fnd::Error{-1, piece.file + ": " + smf.error().description};
    // Removes program changes to anything but program 0. The remaining events keep their absolute
    // ticks, so the timing is unchanged.
    for (auto& track : smf->tracks)
        track.erase(std::remove_if(track.begin(), track.end(),
                                   [](const Event& e) { return e.type() == 0xC0 && e.bytes.size() == 2 && e.bytes[1] != 0; }),
                    track.end());
    if (!piece.order.empty()) {
        std::vector<std::int64_t> meters;
        std::int64_t barTicks = 0;
        for (const auto& track : smf->tracks)
            for (const Event& e : track)
                if (e.isMeta() && e.bytes[1] == 0x58 && e.bytes.size() >= 5) {
                    // The denominator is stored as a power of two. For 3/8 at 480 ticks per
                    // quarter note, bytes 3 and 3 give 480 * 4 * 3 / 8 = 720 ticks per bar.
                    barTicks = std::int64_t(smf->division) * 4 * e.bytes[3] / (1 << e.bytes[4]);
                    meters.push_back(barTicks);
                }
        // One bar length has to hold for the whole piece. Signatures are counted across the
        // tracks, so even a repeated identical one is refused.
        if (meters.size() != 1 || barTicks <= 0) return fnd::Error{-1, piece.file + ": a bar order needs one time signature"};
        // Applying the same ranges and bar length to every track keeps them aligned.
        for (auto& track : smf->tracks) track = reorder(track, piece.order, barTicks);
    }
    return write(*smf);
}

}  // namespace zq::tools

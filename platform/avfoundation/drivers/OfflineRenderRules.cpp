/*
 * Decides which pieces an offline render accepts, measures them, and turns the figures gathered
 * during a render into report lines or errors. measurePiece supplies the note count and length
 * that checkPieceNotes and checkPieceLength judge beforehand, and renderEndFrame sets how far the
 * render runs. Afterwards crowdLine and tooLongLine give text, empty when there is nothing to
 * tell, while checkNothingLost and checkRenderSounded turn a bad outcome into a failure. The
 * functions keep no state here, but checkRenderSounded also reads the record of the last
 * instrument load.
 */
#include "platform/avfoundation/drivers/OfflineRenderRules.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>
#include <fmt/format.h>

#include "platform/avfoundation/AVAudioSequencer.h"
#include "platform/avfoundation/sampler/SamplerInstrument.h"

namespace av {

fnd::Result<void> checkPieceNotes(std::size_t notes) {
    if (notes == 0) return fnd::Error{-50, "the piece has no notes, so there is nothing to hear"};
    return {};
}

PieceMeasure measurePiece(const au::MusicSequence& sequence) {
    PieceMeasure piece;
    std::vector<std::pair<double, double>> tempos;
    au::MusicTrack tempo;
    if (au::MusicSequenceGetTempoTrack(sequence, &tempo) == au::noErr)
        au::forEachMusicEvent(tempo, [&](double beat, au::MusicEventType type, const void* data, std::uint32_t size) {
            // The size is tested before the cast, so an event too short for the struct is skipped
            // and never read past its end.
            if (type == au::kMusicEventType_ExtendedTempo && size >= sizeof(au::ExtendedTempoEvent))
                tempos.emplace_back(beat, static_cast<const au::ExtendedTempoEvent*>(data)->bpm);
        });
    double last = 0;
    std::uint32_t count = 0;
    au::MusicSequenceGetTrackCount(sequence, &count);
    for (std::uint32_t i = 0; i < count; ++i) {
        au::MusicTrack track;
        // A track that cannot be fetched adds neither notes nor length; the others still count.
        if (au::MusicSequenceGetIndTrack(sequence, i, &track) != au::noErr) continue;
        au::forEachMusicEvent(track, [&](double, au::MusicEventType type, const void*, std::uint32_t size) {
            if (type == au::kMusicEventType_MIDINoteMessage && size >= sizeof(au::MIDINoteMessage)) ++piece.notes;
        });
        // In the file's exact ticks: a note's float duration would put a long note's end a little late.
        last = std::max(last, au::lastHeardTime(track));
    }
    // Converted only now because `last` is in beats and the tempo map needs the whole list of
    // changes. With no tracks, `last` stays 0.
    piece.lastMessageSeconds = detail::SequencerTempoMap(std::move(tempos)).secondsForBeats(last);
    return piece;
}

fnd::Result<void> checkPieceLength(double seconds) {
    // The negated comparison also catches NaN, which fails every ordering test; isfinite catches
    // infinity.
    if (!(seconds >= 0) || !std::isfinite(seconds)) return fnd::Error{-50, "the piece's length cannot be read"};
    // At three hours exactly whatever the tempo map's arithmetic left over: a microsecond is no sound.
    if (seconds > kLongestPieceSeconds + 1e-6)
        return fnd::Error{-50, fmt::format("the piece's last MIDI message is at {}, past the three hours rendered at most",
                                           durationText(seconds))};
    return {};
}

std::string durationText(double seconds) {
    // Whole seconds, but a piece just over the limit never reads as exactly at it.
    const double whole = std::floor(seconds);
    // 10800.3 s floors to 10800, which is not past the limit, so it is raised to 10801 and reads
    // "3 h 00 min 01 s". Other values round to nearest: 59.6 s gives 60, "1 min 00 s".
    const auto s = std::int64_t(seconds > kLongestPieceSeconds && whole <= kLongestPieceSeconds ? whole + 1 : std::llround(seconds));
    // 10260 s gives 2 hours, 171 % 60 = 51 minutes and 0 seconds. Below an hour the minutes need
    // no wrapping.
    return s >= 3600 ? fmt::format("{} h {:02} min {:02} s", s / 3600, s / 60 % 60, s % 60)
                     : fmt::format("{} min {:02} s", s / 60, s % 60);
}

std::int64_t renderEndFrame(std::int64_t pieceEndFrame, std::int64_t lastLateSliceEnd, std::int64_t tailFrames) {
    // With a piece end of 48000, a late slice ending at 48512 and a tail of 24000, the render ends
    // at 72512. Negative ends and a negative tail count as 0.
    return std::max<std::int64_t>({pieceEndFrame, lastLateSliceEnd, 0}) + std::max<std::int64_t>(tailFrames, 0);
}

std::string crowdLine(const CrowdFigures& crowd, double sampleRate) {
    // The rate test keeps zero, negative and NaN rates out of the divisions below. 512 frames at
    // 48000 Hz read as 10.7 ms.
    if (crowd.count == 0 || !(sampleRate > 0)) return {};
    return fmt::format("{} MIDI messages of crowded moments were handed to the unit in later slices (up to {:.1f} ms "
                       "late); the piece plays {:.1f} ms later from there on; the first was due at {:.3f} s",
                       crowd.count, 1000.0 * double(crowd.longestFrames) / sampleRate,
                       1000.0 * double(crowd.waitedFrames) / sampleRate, double(crowd.firstLateFrame) / sampleRate);
}

std::string tooLongLine(const UntakenMessages& untaken) {
    if (untaken.tooLong == 0) return {};
    return fmt::format("{} system-exclusive message{} not handed to the unit, which takes messages of up to {} "
                       "bytes: {} at {:.3f} s has {} bytes; the instrument does nothing with system-exclusive "
                       "messages, so the sound is complete",
                       untaken.tooLong, untaken.tooLong == 1 ? " was" : "s were", untaken.longestTaken,
                       untaken.tooLong == 1 ? "the one" : "the first", untaken.firstTooLongSeconds,
                       untaken.firstTooLongLength);
}

fnd::Result<void> checkNothingLost(const UntakenMessages& untaken) {
    if (untaken.lost == 0) return {};
    return fnd::Error{-1, fmt::format("{} MIDI messages were lost: the unit could not take them (the first at {:.3f} s)",
                                      untaken.lost, untaken.firstLostSeconds)};
}

fnd::Result<void> checkRenderSounded(std::size_t notes, double peak) {
    // Any peak above zero passes, however quiet; a NaN peak does not, since the comparison is
    // false.
    if (notes == 0 || peak > 0) return {};
    const InstrumentLoadReport load = lastInstrumentLoad();
    std::string why;
    // The order matters: refused samples are named before the general "no zone" reason, which
    // would otherwise hide them. The last branch is reached only with at least one zone that can
    // sound.
    if (load.built == 0)
        why = "no instrument was loaded";
    else if (load.soundingZones == 0 && load.refusedSamples > 0)
        why = fmt::format("the instrument loaded, but none of its zones can sound: {} of its {} samples were refused "
                          "(the lines above name each and why)",
                          load.refusedSamples, load.samples);
    else if (load.soundingZones == 0)
        why = "the instrument loaded, but it has no zone that plays a sample";
    else
        why = fmt::format("the instrument has {} zone{} that can sound, but none of the notes reached {} (is the "
                          "volume at zero, or are the notes outside their keys?)",
                          load.soundingZones, load.soundingZones == 1 ? "" : "s", load.soundingZones == 1 ? "it" : "them");
    return fnd::Error{-1, fmt::format("rendered only silence for {} note{}: {}", notes, notes == 1 ? "" : "s", why)};
}

}  // namespace av

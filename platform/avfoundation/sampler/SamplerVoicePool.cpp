/*
 * Hands a fixed array of voices to notes and passes note and pedal events on to them. A note-on
 * collects the matching zones, fast-releases what they replace, then starts one voice per zone,
 * making room first if the voice count is reached. The other calls walk the places below span_ and
 * pick voices by their state, key or instrument. Starting a voice can raise span_, and render
 * lowers it again once the voices at its end are inactive.
 */
#include "platform/avfoundation/sampler/SamplerVoicePool.h"

#include <algorithm>

namespace av {

int SamplerVoicePool::activeCount() const {
    int n = 0;
    for (const SamplerVoice& v : inUse()) n += v.active;
    return n;
}

int SamplerVoicePool::soundingCount() const {
    int n = 0;
    for (const SamplerVoice& v : inUse()) n += v.active && !v.fading();
    return n;
}

// A fading voice still counts, since it is active and refers to the instrument until it ends.
bool SamplerVoicePool::plays(const SamplerInstrument* instrument) const {
    for (const SamplerVoice& v : inUse()) {
        if (v.active && v.instrument == instrument) return true;
    }
    return false;
}

// Leaves span_ as it is; the next render trims it.
void SamplerVoicePool::stopAll() {
    for (SamplerVoice& v : inUse()) v.stop();
}

void SamplerVoicePool::stopInstrument(const SamplerInstrument* instrument) {
    for (SamplerVoice& v : inUse()) {
        if (v.active && v.instrument == instrument) v.stop();
    }
}

void SamplerVoicePool::fastReleaseAll() {
    for (SamplerVoice& v : inUse()) {
        if (v.active) v.fastRelease();
    }
}

void SamplerVoicePool::releaseAll(const VoiceContext& context) {
    for (SamplerVoice& v : inUse()) {
        if (v.active && !v.released) v.release(context);
        // Cleared on every voice in use, so a later releaseHeld does not release these again.
        v.sustained = false;
    }
}

void SamplerVoicePool::releaseHeld(const VoiceContext& context) {
    for (SamplerVoice& v : inUse()) {
        if (v.active && v.sustained) v.release(context);
    }
}

// Compares the key as played, not the note shifted by a layer's offset, so one note-off reaches
// the voices of every layer the key started.
void SamplerVoicePool::noteOff(int channel, int key, bool pedalDown, const VoiceContext& context) {
    for (SamplerVoice& v : inUse()) {
        if (!v.active || v.released || v.channel != channel || v.key != key) continue;
        if (pedalDown) {
            v.hold();
        } else {
            v.release(context);
        }
    }
}

// A free voice, else the oldest fading one, else the oldest of all.
SamplerVoice& SamplerVoicePool::freeVoice() {
    SamplerVoice* oldestFading = nullptr;
    for (SamplerVoice& v : inUse()) {
        if (!v.active) return v;
        if (v.fading() && (!oldestFading || v.order < oldestFading->order)) oldestFading = &v;
    }
    // An unused place is taken before a fading voice is cut off.
    if (span_ < kSize) return voices_[std::size_t(span_++)];
    if (oldestFading) return *oldestFading;
    SamplerVoice* oldest = &voices_[0];
    for (SamplerVoice& v : voices_) {
        if (v.order < oldest->order) oldest = &v;
    }
    return *oldest;
}

void SamplerVoicePool::stealFor(const SamplerInstrument& instrument) {
    const int limit = std::min(instrument.voiceCount, kMaxSounding);
    // Stops below the limit to leave room for the voice about to start: with a limit of 32 and 32
    // sounding, one is cut. A fast-released voice counts as fading, so the count falls with each
    // pass.
    while (soundingCount() >= limit) {
        SamplerVoice* victim = nullptr;
        for (SamplerVoice& v : inUse()) {  // the oldest released voice first
            if (v.active && !v.fading() && v.released && (!victim || v.order < victim->order)) victim = &v;
        }
        if (!victim) {
            for (SamplerVoice& v : inUse()) {
                if (v.active && !v.fading() && (!victim || v.order < victim->order)) victim = &v;
            }
        }
        // Nothing is left to cut, as with a voice count of 0; without this the loop would not end.
        if (!victim) return;
        victim->fastRelease();
    }
}

void SamplerVoicePool::start(const SamplerInstrument& instrument, const SamplerLayer& layer, const SamplerZone& zone,
                             int channel, int key, int note, int velocity, const VoiceContext& context) {
    stealFor(instrument);
    // The number grows with each start, so a lower order means an older voice.
    freeVoice().start(instrument, layer, zone, channel, key, note, velocity, ++started_, context);
}

void SamplerVoicePool::noteOn(const SamplerInstrument& inst, int channel, int key, int velocity,
                              const VoiceContext& context) {
    struct Pick {
        const SamplerLayer* layer;
        const SamplerZone* zone;
        int note, velocity;
    };
    // A fixed array, so no allocation; matching zones beyond 64 are not played.
    std::array<Pick, 64> picks;
    int pickCount = 0;
    std::uint64_t touched[4] = {0, 0, 0, 0};  // round-robin groups this note-on moves on
    for (const SamplerLayer& layer : inst.layers) {
        if (!layer.enabled) continue;
        const int note = key + layer.keyOffset;
        // Stays within 1 to 127: velocity 120 with an offset of 20 becomes 127.
        const int vel = std::clamp(velocity + layer.velOffset, 1, 127);
        if (note < layer.minKey || note > layer.maxKey || vel < layer.minVel || vel > layer.maxVel) continue;
        if (layer.roundRobinGroup >= 0 && layer.roundRobinGroup < 256) {
            const int g = layer.roundRobinGroup;
            // One bit per group: group 70 is bit 6 of touched[1]. It is set even when this layer's
            // turn has not come.
            touched[g / 64] |= std::uint64_t(1) << (g % 64);
            const auto size = std::uint32_t(std::max(1, inst.roundRobinSizes[std::size_t(g)]));
            // With a count of 5 and a size of 3, the layer with index 2 plays. The size is at
            // least 1, so the remainder is defined.
            if (std::uint32_t(layer.roundRobinIndex) != roundRobin_[std::size_t(g)] % size) continue;
        }
        for (const SamplerZone& zone : layer.zones) {
            if (note < zone.minKey || note > zone.maxKey || vel < zone.minVel || vel > zone.maxVel) continue;
            if (pickCount < int(picks.size())) picks[std::size_t(pickCount++)] = Pick{&layer, &zone, note, vel};
        }
    }
    for (int g = 0; g < 256; ++g) {
        // Counted after the layers are picked and once per group, so all layers of a group saw the
        // same turn.
        if (touched[g / 64] & (std::uint64_t(1) << (g % 64))) ++roundRobin_[std::size_t(g)];
    }
    // Cut what the new note replaces before starting it: the same key in a self-exclusive layer or in
    // any layer of its round-robin group (the group's layers are alternate strikes of one string), and
    // every voice of the same key group.
    for (int i = 0; i < pickCount; ++i) {
        const Pick& p = picks[std::size_t(i)];
        const int group = p.layer->roundRobinGroup;
        for (SamplerVoice& v : inUse()) {
            if (!v.active || v.instrument != &inst) continue;
            const bool sameLayer = v.layer == p.layer || (group >= 0 && v.layer->roundRobinGroup == group);
            const bool sameKey = p.layer->selfExclusive && sameLayer && v.key == key && v.channel == channel;
            // Key group 0 means none; otherwise the channel and key of the older voice do not
            // matter.
            const bool sameGroup = p.zone->keyGroup != 0 && v.zone->keyGroup == p.zone->keyGroup;
            if (sameKey || sameGroup) v.fastRelease();
        }
    }
    // Started after the cutting is done, or zones of this same note in one self-exclusive layer or
    // key group would cut each other.
    for (int i = 0; i < pickCount; ++i) {
        const Pick& p = picks[std::size_t(i)];
        start(inst, *p.layer, *p.zone, channel, key, p.note, p.velocity, context);
    }
}

}  // namespace av

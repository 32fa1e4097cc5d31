#include "tests/tools/BankPeer.h"

#include <fluidsynth.h>

#include <algorithm>
#include <filesystem>

namespace zq::tools::test {

BankPeer::BankPeer(double rate) {
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    settings_ = new_fluid_settings();
    fluid_settings_setnum(settings_, "synth.sample-rate", rate);
    fluid_settings_setnum(settings_, "synth.gain", 1.0);
    fluid_settings_setint(settings_, "synth.reverb.active", 0);
    fluid_settings_setint(settings_, "synth.chorus.active", 0);
    fluid_settings_setint(settings_, "synth.dynamic-sample-loading", 1);  // only the piano's samples
    synth_ = new_fluid_synth(settings_);
    for (int b = 0; b < 2; ++b)
        if (std::filesystem::exists(kBanks[b])) fonts_[b] = fluid_synth_sfload(synth_, kBanks[b], 0);
}

BankPeer::~BankPeer() {
    delete_fluid_synth(synth_);
    delete_fluid_settings(settings_);
}

std::vector<float> BankPeer::play(int bank, int program, int key, int velocity, std::size_t frames, std::size_t keyUp,
                                  std::size_t pedalUp) {
    std::vector<float> l(frames), r(frames), mono(frames);
    fluid_synth_program_select(synth_, 0, fonts_[bank], 0, program);
    if (pedalUp > 0) fluid_synth_cc(synth_, 0, 64, 127);
    fluid_synth_noteon(synth_, 0, key, velocity);
    std::size_t done = 0;
    auto to = [&](std::size_t frame) {
        frame = std::min(frame, frames);
        if (frame > done) fluid_synth_write_float(synth_, int(frame - done), l.data(), int(done), 1, r.data(), int(done), 1);
        done = std::max(done, frame);
    };
    const std::size_t first = pedalUp > 0 ? std::min(keyUp, pedalUp) : keyUp;
    to(first);
    if (first == keyUp) fluid_synth_noteoff(synth_, 0, key);
    else fluid_synth_cc(synth_, 0, 64, 0);
    if (pedalUp > 0) {
        to(std::max(keyUp, pedalUp));
        if (first == keyUp) fluid_synth_cc(synth_, 0, 64, 0);
        else fluid_synth_noteoff(synth_, 0, key);
    }
    to(frames);
    fluid_synth_cc(synth_, 0, 64, 0);
    // The voices ended here leave the synthesiser only as the next block is rendered; a note of the same key
    // begun before then is played otherwise (an ff note after an mf one fell up to 13 dB less at 4 s).
    fluid_synth_all_sounds_off(synth_, -1);
    std::vector<float> silence(64);
    fluid_synth_write_float(synth_, int(silence.size()), silence.data(), 0, 1, silence.data(), 0, 1);
    for (std::size_t i = 0; i < frames; ++i) mono[i] = 0.5f * (l[i] + r[i]);
    return mono;
}

}  // namespace zq::tools::test

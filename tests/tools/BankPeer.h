#pragma once
// FluidSynth playing the banks the recorded models are made from, plainly (reverb and chorus off, gain 1,
// float output), one note at a time: what the models' sound is measured against, in the generator's
// tests and in the voicing benchmark.

#include <cstddef>
#include <vector>

struct _fluid_hashtable_t;
struct _fluid_synth_t;

namespace zq::tools::test {

class BankPeer {
public:
    // 0: MuseScore_General_Full.sf2 (the Splendid Grand), 1: FluidR3_GM.sf2 (the Yamaha).
    static constexpr const char* kBanks[2] = {"/usr/share/sounds/sf2/MuseScore_General_Full.sf2",
                                              "/usr/share/sounds/sf2/FluidR3_GM.sf2"};
    explicit BankPeer(double rate);
    ~BankPeer();
    BankPeer(const BankPeer&) = delete;
    BankPeer& operator=(const BankPeer&) = delete;
    bool has(int bank) const { return fonts_[bank] >= 0; }
    // The mono sum ((left + right) / 2) of a note of `frames` frames of `program` of `bank`, its key up after
    // `keyUp` frames (with the damper pedal down from before the note-on until `pedalUp` frames, when that
    // is above 0).
    std::vector<float> play(int bank, int program, int key, int velocity, std::size_t frames, std::size_t keyUp,
                            std::size_t pedalUp = 0);

private:
    _fluid_hashtable_t* settings_ = nullptr;
    _fluid_synth_t* synth_ = nullptr;
    int fonts_[2] = {-1, -1};
};

}  // namespace zq::tools::test

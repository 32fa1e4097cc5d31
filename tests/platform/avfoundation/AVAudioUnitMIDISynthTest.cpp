/*
 * Builds a small sound bank in memory, writes it to a temporary folder and plays it through the
 * MIDI synth unit. The fixture gets the synth from the component registry, sets properties and
 * sends events through the C-style calls, and pulls audio from the render block. Pitch and
 * loudness are then measured on the left channel. A test that wants sound sets the bank first,
 * then allocates render resources, then sends notes. Without FluidSynth the tests are skipped.
 */
#include "platform/avfoundation/AVAudioUnitMIDISynth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/audiotoolbox/AudioComponent.h"
#include "support/AllocationCounter.h"

namespace av {
namespace {

namespace fs = std::filesystem;

// A SoundFont 2 bank with one looped 440 Hz sine sample (root key 69), played by preset 0 of bank
// 0 and, when `drums` is set, by preset 0 of the percussion bank 128.
std::vector<std::uint8_t> sineSoundFont(bool drums) {
    // RIFF files are little-endian, so the low byte goes first; u32 below follows with the low
    // half first.
    auto u16 = [](std::vector<std::uint8_t>& b, std::uint32_t v) {
        b.push_back(std::uint8_t(v));
        b.push_back(std::uint8_t(v >> 8));
    };
    auto u32 = [&](std::vector<std::uint8_t>& b, std::uint32_t v) {
        u16(b, v & 0xFFFF);
        u16(b, v >> 16);
    };
    // Names are fixed fields of `n` bytes: shorter ones are filled with zeros, longer ones cut.
    auto name = [](std::vector<std::uint8_t>& b, const std::string& s, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) b.push_back(i < s.size() ? std::uint8_t(s[i]) : 0);
    };
    // The size field counts the body alone. An odd body gets one padding byte that is not counted,
    // as RIFF requires for the next chunk to start at an even offset.
    auto chunk = [&](const char* id, const std::vector<std::uint8_t>& body) {
        std::vector<std::uint8_t> c(id, id + 4);
        u32(c, std::uint32_t(body.size()));
        c.insert(c.end(), body.begin(), body.end());
        if (body.size() % 2) c.push_back(0);
        return c;
    };
    // The four-letter list type belongs to the body, so it is part of the chunk's size.
    auto list = [&](const char* type, const std::vector<std::vector<std::uint8_t>>& parts) {
        std::vector<std::uint8_t> body(type, type + 4);
        for (const auto& p : parts) body.insert(body.end(), p.begin(), p.end());
        return chunk("LIST", body);
    };
    // 100 periods of 440 Hz at 44000 Hz: exactly 100 frames per period, so the loop is seamless.
    const std::uint32_t frames = 4400;
    std::vector<std::uint8_t> smpl;
    // The format asks for at least 46 zero frames behind each sample. The amplitude of 16000 is
    // about half of the 16-bit range.
    for (std::uint32_t i = 0; i < frames + 46; ++i)
        u16(smpl, std::uint16_t(std::int16_t(i < frames ? 16000 * std::sin(2 * M_PI * i / 100.0) : 0)));

    // The modulator lists hold just their closing record of ten zero bytes, as the bank uses no
    // modulators.
    std::vector<std::uint8_t> ifil, phdr, pbag, pmod(10, 0), pgen, inst, ibag, imod(10, 0), igen, shdr;
    u16(ifil, 2);
    u16(ifil, 1);
    const int presets = drums ? 2 : 1;
    // Writes one preset header, one bag and one generator per preset. Header p points to bag p,
    // and bag p to generator p, so these indices must grow together. Both presets play instrument
    // 0.
    for (int p = 0; p < presets; ++p) {
        name(phdr, p ? "Drums" : "Sine", 20);
        u16(phdr, 0);
        u16(phdr, p ? 128 : 0);
        u16(phdr, std::uint32_t(p));
        u32(phdr, 0), u32(phdr, 0), u32(phdr, 0);
        u16(pbag, std::uint32_t(p));
        u16(pbag, 0);
        u16(pgen, 41);  // instrument
        u16(pgen, 0);
    }
    // Each list ends with a closing record whose index marks where the last real entry stops. Here
    // it is the bag index `presets`: 2 with drums, 1 without.
    name(phdr, "EOP", 20);
    u16(phdr, 0), u16(phdr, 0), u16(phdr, std::uint32_t(presets));
    u32(phdr, 0), u32(phdr, 0), u32(phdr, 0);
    u16(pbag, std::uint32_t(presets)), u16(pbag, 0);
    u16(pgen, 0), u16(pgen, 0);
    name(inst, "Sine", 20), u16(inst, 0);
    name(inst, "EOI", 20), u16(inst, 1);
    // Two bags of generator and modulator index: the zone starts at generator 0, and the closing
    // bag points to 2, so the zone owns the two generators below.
    u16(ibag, 0), u16(ibag, 0), u16(ibag, 2), u16(ibag, 0);
    u16(igen, 54), u16(igen, 1);  // loop continuously
    // The sample generator has to be the last of its zone, after the loop mode.
    u16(igen, 53), u16(igen, 0);  // sample 0
    u16(igen, 0), u16(igen, 0);
    name(shdr, "Sine", 20);
    // Start, end, loop start, loop end and rate. The loop runs from frame 100 to 4400, which is 43
    // whole periods, so its end meets its start without a jump.
    u32(shdr, 0), u32(shdr, frames), u32(shdr, 100), u32(shdr, frames), u32(shdr, 44000);
    // Root key 69 and no pitch correction: key 69 plays the sample at its recorded 440 Hz.
    shdr.push_back(69), shdr.push_back(0);
    u16(shdr, 0), u16(shdr, 1);
    name(shdr, "EOS", 20);
    // A sample header has 46 bytes: the 20 of the name and 26 more, all zero in the closing
    // record.
    shdr.resize(shdr.size() + 26, 0);

    const auto info = list("INFO", {chunk("ifil", ifil), chunk("isng", {'E', 'M', 'U', '8', '0', '0', '0', 0}),
                                    chunk("INAM", {'T', 'e', 's', 't', 0, 0})});
    const auto sdta = list("sdta", {chunk("smpl", smpl)});
    const auto pdta = list("pdta", {chunk("phdr", phdr), chunk("pbag", pbag), chunk("pmod", pmod), chunk("pgen", pgen),
                                    chunk("inst", inst), chunk("ibag", ibag), chunk("imod", imod), chunk("igen", igen),
                                    chunk("shdr", shdr)});
    std::vector<std::uint8_t> body = {'s', 'f', 'b', 'k'};
    for (const auto* part : {&info, &sdta, &pdta}) body.insert(body.end(), part->begin(), part->end());
    return chunk("RIFF", body);
}

class MIDISynthTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp() here, but TearDown() still runs, which is why it checks that
        // dir_ is not empty.
        if (!AVAudioUnitMIDISynth::available()) GTEST_SKIP() << "built without FluidSynth";
        // mkdtemp() writes the final name into this array, so it cannot be a string literal.
        char pattern[] = "/tmp/zq-msyn-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        bank_ = dir_ / "sine.sf2";
        const auto bytes = sineSoundFont(true);
        std::ofstream(bank_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        auto& registry = au::AudioComponentRegistry::shared();
        // registerComponent() gives the description to search for, so the component is registered
        // before the lookup runs.
        const auto components = registry.componentsMatching(AVAudioUnitMIDISynth::registerComponent());
        ASSERT_FALSE(components.empty());
        auto unit = registry.instantiateNow(components.front());
        ASSERT_TRUE(unit.ok());
        synth_ = std::dynamic_pointer_cast<AVAudioUnitMIDISynth>(unit.value());
        ASSERT_TRUE(synth_);
    }
    void TearDown() override {
        // The synth goes first, while the bank file it was given still exists.
        synth_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    au::OSStatus setBank(const fs::path& path) {
        const fnd::URL url = fnd::URL::fileURL(path.string());
        // The property's value is a pointer to the URL, so the call receives the address of that
        // pointer and the size of a pointer. The URL itself lives only until this function
        // returns.
        const fnd::URL* ref = &url;
        return AudioUnitSetProperty(synth_.get(), kMusicDeviceProperty_SoundBankURL, kAudioUnitScope_Global, 0, &ref,
                                    sizeof ref);
    }
    au::OSStatus setPreload(std::uint32_t on) {
        return AudioUnitSetProperty(synth_.get(), kAUMIDISynthProperty_EnablePreload, kAudioUnitScope_Global, 0, &on,
                                    sizeof on);
    }
    // Renders `frames` frames in slices of 512 and returns the left channel.
    std::vector<float> render(std::size_t frames, std::size_t* allocations = nullptr) {
        std::vector<float> out, l(512), r(512);
        std::size_t count = 0;
        // Whole slices are rendered, so the result can be longer than asked: 22,050 frames take 44
        // slices and give 22,528. Sample time starts again at 0 with every call.
        for (std::size_t done = 0; done < frames; done += 512) {
            au::AudioBufferList abl;
            abl.mNumberBuffers = 2;
            // One channel per buffer, 512 floats of 4 bytes.
            abl.mBuffers[0] = {1, 512 * 4, l.data()};
            abl.mBuffers[1] = {1, 512 * 4, r.data()};
            au::AudioTimeStamp ts;
            ts.mSampleTime = double(done);
            au::AudioUnitRenderActionFlags flags = 0;
            {
                zq::test::AllocationCounter counter;
                EXPECT_EQ(synth_->renderBlock()(&flags, &ts, 512, 0, &abl, nullptr), au::noErr);
                // The first slice of each call is left out of the count. The count is read before
                // the samples are appended to `out`, which may allocate itself.
                if (done > 0) count += counter.count();
            }
            out.insert(out.end(), l.begin(), l.end());
        }
        if (allocations) *allocations = count;
        return out;
    }

    fs::path dir_, bank_;
    std::shared_ptr<AVAudioUnitMIDISynth> synth_;
};

// Covers `from` up to but not including `to`; the range must not be empty, as its length is the
// divisor.
double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
    double s = 0;
    for (std::size_t i = from; i < to; ++i) s += double(v[i]) * v[i];
    return std::sqrt(s / double(to - from));
}

// Frequency from the rising zero crossings between `from` and `to`.
double frequency(const std::vector<float>& v, std::size_t from, std::size_t to, double rate) {
    std::size_t first = 0, last = 0, crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (v[i - 1] < 0 && v[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    // n crossings enclose n - 1 periods: 4 crossings over 300 frames at 44100 Hz give 3 * 44100 /
    // 300 = 441 Hz. Fewer than two enclose none, and 0 also avoids dividing by zero.
    return crossings < 2 ? 0 : rate * double(crossings - 1) / double(last - first);
}

TEST_F(MIDISynthTest, RendersANoteFromTheBankAtItsPitch) {
    ASSERT_EQ(setBank(bank_), au::noErr);
    EXPECT_EQ(synth_->soundBankURL().path(), bank_.string());
    ASSERT_TRUE(synth_->allocateRenderResources().ok());
    render(1024);
    // Before any note the output must be exactly zero, not merely quiet.
    EXPECT_EQ(rms(render(2048), 0, 2048), 0.0);
    // The root key, then one octave up and one down, which doubles and halves the frequency.
    for (auto [note, hz] : {std::pair{69, 440.0}, std::pair{81, 880.0}, std::pair{57, 220.0}}) {
        SCOPED_TRACE(note);
        ASSERT_EQ(MusicDeviceMIDIEvent(synth_.get(), 0x90, std::uint32_t(note), 100, 0), au::noErr);
        std::size_t allocations = 0;
        const auto out = render(44100 / 2, &allocations);
        EXPECT_EQ(allocations, 0u);
        // The first 4,410 frames (0.1 s) are skipped so that the note's onset does not disturb the
        // measurement.
        EXPECT_GT(rms(out, 4410, 22050), 0.01);
        EXPECT_NEAR(frequency(out, 4410, 22050, 44100), hz, hz * 0.005);
        MusicDeviceMIDIEvent(synth_.get(), 0x80, std::uint32_t(note), 0, 0);
        // One second lets the released note fade; a remainder would add zero crossings to the next
        // measurement.
        render(44100);
    }
    synth_->deallocateRenderResources();
}

TEST_F(MIDISynthTest, PreloadChecksPatchesWithoutSwitchingPrograms) {
    ASSERT_EQ(setBank(bank_), au::noErr);
    ASSERT_EQ(setPreload(1), au::noErr);
    EXPECT_TRUE(synth_->preloadEnabled());
    EXPECT_EQ(MusicDeviceMIDIEvent(synth_.get(), 0xB0, 0, 0, 0), au::noErr);
    EXPECT_EQ(MusicDeviceMIDIEvent(synth_.get(), 0xB0, 32, 0, 0), au::noErr);
    EXPECT_EQ(MusicDeviceMIDIEvent(synth_.get(), 0xC0, 0, 0, 0), au::noErr);
    // The bank has no program 5, so preloading reports it at once.
    EXPECT_EQ(MusicDeviceMIDIEvent(synth_.get(), 0xC0, 5, 0, 0), au::kAudioUnitErr_InvalidPropertyValue);
    EXPECT_EQ(MusicDeviceMIDIEvent(synth_.get(), 0xC9, 0, 0, 0), au::noErr);    // percussion bank
    EXPECT_EQ(MusicDeviceMIDIEvent(synth_.get(), 0xB3, 0, 121, 0), au::noErr);  // melodic bank on channel 3
    EXPECT_EQ(MusicDeviceMIDIEvent(synth_.get(), 0xC3, 0, 0, 0), au::noErr);
    // The set holds each patch once: channels 0 and 3 both led to bank 0, program 0. The failed
    // program 5 left no entry.
    EXPECT_EQ(synth_->preloadedPatches(), (std::set<std::pair<int, int>>{{0, 0}, {128, 0}}));
    ASSERT_EQ(setPreload(0), au::noErr);
    EXPECT_FALSE(synth_->preloadEnabled());

    // A program change while preloading did not switch: the channel still plays its patch.
    ASSERT_EQ(setPreload(1), au::noErr);
    // Program 5 does not exist in the bank. Had the channel switched to it, the note below would
    // not be sure to sound.
    MusicDeviceMIDIEvent(synth_.get(), 0xC0, 5, 0, 0);
    ASSERT_EQ(setPreload(0), au::noErr);
    ASSERT_TRUE(synth_->allocateRenderResources().ok());
    MusicDeviceMIDIEvent(synth_.get(), 0x90, 69, 100, 0);
    EXPECT_GT(rms(render(8192), 2048, 8192), 0.01);
}

TEST_F(MIDISynthTest, PropertyAndEventFailures) {
    const fs::path missing = dir_ / "none.sf2";
    const fs::path notBank = dir_ / "text.sf2";
    std::ofstream(notBank) << "not a sound bank";
    EXPECT_EQ(setBank(missing), au::kAudioUnitErr_InvalidFilePath);
    EXPECT_EQ(setBank(notBank), au::kAudioUnitErr_InvalidFile);
    // Opening a pipe for reading blocks until a writer appears, so a bank path has to be checked
    // for a regular file before it is read.
    ASSERT_EQ(::mkfifo((dir_ / "pipe.sf2").c_str(), 0600), 0);
    EXPECT_EQ(setBank(dir_ / "pipe.sf2"), au::kAudioUnitErr_InvalidFile);  // refused, never waited on
    // None of the three refused paths was kept.
    EXPECT_TRUE(synth_->soundBankURL().isEmpty());
    std::uint32_t one = 1;
    // Each of the four calls breaks one argument: scope, element, size and property id, and each
    // has its own error code.
    EXPECT_EQ(AudioUnitSetProperty(synth_.get(), 4119, 1, 0, &one, 4), kAudioUnitErr_InvalidScope);
    EXPECT_EQ(AudioUnitSetProperty(synth_.get(), 4119, 0, 1, &one, 4), au::kAudioUnitErr_InvalidElement);
    EXPECT_EQ(AudioUnitSetProperty(synth_.get(), 4119, 0, 0, &one, 2), au::kAudio_ParamError);
    EXPECT_EQ(AudioUnitSetProperty(synth_.get(), 4118, 0, 0, &one, 4), au::kAudioUnitErr_InvalidProperty);
    // A status byte has its top bit set; 0x40 does not.
    EXPECT_EQ(MusicDeviceMIDIEvent(synth_.get(), 0x40, 0, 0, 0), au::kAudio_ParamError);
    // Preloading without a bank finds no patch.
    ASSERT_EQ(setPreload(1), au::noErr);
    EXPECT_EQ(MusicDeviceMIDIEvent(synth_.get(), 0xC0, 0, 0, 0), au::kAudioUnitErr_InvalidPropertyValue);
    // Units that are no music device refuse both calls.
    auto plain = au::AUAudioUnit::make<au::AUAudioUnit>(AVAudioUnitMIDISynth::kComponentDescription, 0);
    // This unit has the synth's component description but is a plain AUAudioUnit, so the object's
    // type decides and not its description.
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(AudioUnitSetProperty(plain.value().get(), 4119, 0, 0, &one, 4), au::kAudioUnitErr_InvalidProperty);
    EXPECT_EQ(MusicDeviceMIDIEvent(plain.value().get(), 0x90, 60, 1, 0), au::kAudioUnitErr_InvalidProperty);
}

}  // namespace
}  // namespace av

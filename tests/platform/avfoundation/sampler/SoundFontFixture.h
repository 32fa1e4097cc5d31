/*
 * Builds the bank in memory from the inside out: small writers append little-endian fields to byte
 * tables, the tables are wrapped as chunks, and the chunks are nested into lists and one RIFF
 * body. The preset, instrument and sample tables refer to each other by record index, and those
 * indices are mostly written as plain numbers. Adding or removing a generator or zone therefore
 * means changing the matching bag and header entries too. The spec's fields are written without
 * checks, so a test can also ask for a bank with broken references.
 */
#pragma once
// A tiny SoundFont 2 bank written byte by byte: one preset ("Sine", bank 0, program 0) with a key
// range, one instrument with a global zone (attenuation) and one looped sample zone; either zone may
// carry modulators.

#include <cmath>
#include <cstdint>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace samplertest {

struct SoundFontSpec {
    double hz = 440;
    int frames = 22050;
    int rate = 44000;  // 440 Hz is then 100 frames a cycle, so the loop holds whole cycles
    // MIDI key 69 is 440 Hz, so this must follow a change of hz if keys are to sound at their own
    // pitch.
    int root = 69;
    int loopStart = 1000, loopEnd = 20000;  // end exclusive, as the bank stores it
    int presetMaxKey = 100;
    // In centibels: 60 is 6 dB.
    int attenuationCB = 60;
    // The bank has one sample, so only 0 names a real one; 1 is the closing record.
    int sampleID = 0;
    // In timecents, 2^(tc / 1200) seconds. The preset's value is added to the instrument's: 1200 +
    // 1200 = 2400, which is 4 s.
    int instrumentDecayTC = 1200, presetDecayTC = 1200;  // volume envelope decay: 2 s, and twice that
    // Modulators: source, destination, amount, amount source, transform.
    std::vector<std::array<int, 5>> presetModulators, instrumentModulators;
    int presetModulatorIndex = 0;  // where the preset zone's modulators start (past the table: broken)
};

inline std::vector<std::uint8_t> makeSoundFont(const SoundFontSpec& spec = {}) {
    using Bytes = std::vector<std::uint8_t>;
    auto p16 = [](Bytes& b, unsigned v) { b.push_back(std::uint8_t(v)), b.push_back(std::uint8_t(v >> 8)); };
    auto p32 = [&](Bytes& b, std::uint32_t v) { p16(b, v & 0xFFFF), p16(b, v >> 16); };
    auto name = [](Bytes& b, const char* s, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) b.push_back(i < std::strlen(s) ? std::uint8_t(s[i]) : 0);
    };
    // The size field leaves out the pad byte that keeps chunks on even offsets, but an enclosing
    // chunk counts it as part of its body.
    auto chunk = [&](const char* id, const Bytes& body) {
        Bytes c(id, id + 4);
        p32(c, std::uint32_t(body.size()));
        c.insert(c.end(), body.begin(), body.end());
        if (body.size() & 1) c.push_back(0);
        return c;
    };
    auto list = [&](const char* type, const std::vector<Bytes>& parts) {
        Bytes body(type, type + 4);
        for (const auto& part : parts) body.insert(body.end(), part.begin(), part.end());
        return chunk("LIST", body);
    };
    Bytes smpl;
    for (int i = 0; i < spec.frames; ++i)
        p16(smpl, std::uint16_t(std::int16_t(std::lround(8000 * std::sin(2 * M_PI * spec.hz * i / spec.rate)))));
    // The format asks for at least 46 zero frames after each sample, so interpolation past its end
    // reads silence.
    for (int i = 0; i < 46; ++i) p16(smpl, 0);

    Bytes phdr, pbag, pmod, pgen, inst, ibag, imod, igen, shdr;
    auto modulators = [&](Bytes& table, const std::vector<std::array<int, 5>>& mods) {
        for (const auto& m : mods)
            p16(table, unsigned(m[0])), p16(table, unsigned(m[1])), p16(table, std::uint16_t(std::int16_t(m[2]))),
                p16(table, unsigned(m[3])), p16(table, unsigned(m[4]));
        // Each table ends with a zero record of 10 bytes, the size of one modulator, even when the
        // list is empty.
        table.insert(table.end(), 10, 0);
    };
    modulators(pmod, spec.presetModulators);
    modulators(imod, spec.instrumentModulators);
    name(phdr, "Sine", 20), p16(phdr, 0), p16(phdr, 0), p16(phdr, 0), p32(phdr, 0), p32(phdr, 0), p32(phdr, 0);
    name(phdr, "EOP", 20), p16(phdr, 0), p16(phdr, 0), p16(phdr, 1), p32(phdr, 0), p32(phdr, 0), p32(phdr, 0);
    // Pairs of first generator and first modulator. The closing pair marks where the zone ends:
    // generators 0 to 2, then the terminator at 3.
    p16(pbag, 0), p16(pbag, unsigned(spec.presetModulatorIndex)), p16(pbag, 3),
        p16(pbag, unsigned(spec.presetModulatorIndex) + unsigned(spec.presetModulators.size()));
    // A range holds the low key in the low byte and the high key in the high byte. The range must
    // come first in its zone, and the instrument (41) last.
    p16(pgen, 43), p16(pgen, unsigned(0 | spec.presetMaxKey << 8));
    p16(pgen, 36), p16(pgen, std::uint16_t(std::int16_t(spec.presetDecayTC)));  // decayVolEnv, added to the instrument's
    p16(pgen, 41), p16(pgen, 0);
    p16(pgen, 0), p16(pgen, 0);
    name(inst, "SineInst", 20), p16(inst, 0);
    name(inst, "EOI", 20), p16(inst, 2);
    // The global zone has generator 0 and no modulators; the sample zone has generators 1 to 4 and
    // all the instrument's modulators. The last pair closes both tables.
    p16(ibag, 0), p16(ibag, 0), p16(ibag, 1), p16(ibag, 0), p16(ibag, 5), p16(ibag, unsigned(spec.instrumentModulators.size()));
    p16(igen, 48), p16(igen, unsigned(spec.attenuationCB));
    p16(igen, 43), p16(igen, 0 | 127 << 8);
    p16(igen, 54), p16(igen, 1);
    p16(igen, 36), p16(igen, std::uint16_t(std::int16_t(spec.instrumentDecayTC)));
    // The sample reference ends its zone; the first zone has none, which is what makes it global.
    p16(igen, 53), p16(igen, unsigned(spec.sampleID));
    p16(igen, 0), p16(igen, 0);
    name(shdr, "Sine", 20), p32(shdr, 0), p32(shdr, std::uint32_t(spec.frames)), p32(shdr, std::uint32_t(spec.loopStart)),
        p32(shdr, std::uint32_t(spec.loopEnd)), p32(shdr, std::uint32_t(spec.rate));
    shdr.push_back(std::uint8_t(spec.root)), shdr.push_back(0), p16(shdr, 0), p16(shdr, 1);
    // Padding the name to 46 bytes fills the whole closing record with zeros after its three
    // letters.
    name(shdr, "EOS", 46);

    Bytes ifil;
    p16(ifil, 2), p16(ifil, 1);
    Bytes inam{'T', 'e', 's', 't', ' ', 'B', 'a', 'n', 'k', 0};
    Bytes body{'s', 'f', 'b', 'k'};
    for (const Bytes& part : {list("INFO", {chunk("ifil", ifil), chunk("INAM", inam)}), list("sdta", {chunk("smpl", smpl)}),
                              list("pdta", {chunk("phdr", phdr), chunk("pbag", pbag), chunk("pmod", pmod),
                                            chunk("pgen", pgen), chunk("inst", inst), chunk("ibag", ibag),
                                            chunk("imod", imod), chunk("igen", igen), chunk("shdr", shdr)})})
        body.insert(body.end(), part.begin(), part.end());
    return chunk("RIFF", body);
}

}  // namespace samplertest

/*
 * Turns a sampler preset, given as a property list tree, into a playable instrument and the tree a
 * host reads back. buildInstrument drives it: sizes and value kinds are checked first, then the
 * samples behind the file references are loaded, then layers and zones are read and each zone is
 * bound to its loaded sample. Because the checks refuse wrong kinds with a message, the small
 * readers at the top can default and clamp without reporting anything. A malformed preset fails as
 * a whole, while a sample that cannot be used only silences its zones. One tree is both input and
 * output, so values must be read before they are moved out or replaced. Builds share two things:
 * the atomic counts behind lastInstrumentLoad and the locked set of warnings already written.
 */
#include "platform/avfoundation/sampler/SamplerInstrument.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "platform/audiotoolbox/MusicSequence.h"
#include "platform/avfoundation/sampler/SamplerEngine.h"
#include "platform/foundation/Log.h"

namespace av {

namespace {
namespace fs = std::filesystem;
using fnd::PlistArray;
using fnd::PlistDictionary;
using fnd::PlistValue;

// Gives null both for a missing key and for a value that is not a dictionary, so lookups can be
// chained without a check between them. The pointer leads into the tree itself and is good only
// while that entry stays in place.
const PlistValue* get(const PlistValue& dict, const char* key) {
    const PlistDictionary* d = dict.dictionary();
    if (!d) return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

// Reads integers, reals and booleans alike, which matches what holds() lets through. A NaN or
// infinite real gives the fallback: std::clamp would pass a NaN on, and converting one to an
// integer is undefined.
double asNumber(const PlistValue& v, double fallback) {
    if (auto* i = v.integer()) return double(*i);
    if (auto* r = v.real()) return std::isfinite(*r) ? *r : fallback;
    if (auto* b = v.boolean()) return *b ? 1.0 : 0.0;
    return fallback;
}

double number(const PlistValue& dict, const char* key, double fallback) {
    const PlistValue* v = get(dict, key);
    return v ? asNumber(*v, fallback) : fallback;
}

// Clamps while the value is still a double and converts afterwards, so 1e300 becomes `hi` instead
// of an undefined conversion. Fractions are cut towards zero (64.9 gives 64), and the fallback is
// clamped like any other value.
int integer(const PlistValue& dict, const char* key, int fallback, int lo, int hi) {
    const double v = number(dict, key, fallback);
    return int(std::clamp(v, double(lo), double(hi)));
}

float real(const PlistValue& dict, const char* key, double fallback, double lo, double hi) {
    return float(std::clamp(number(dict, key, fallback), lo, hi));
}

// A number counts as true when it is not zero. A value of any kind that is neither a number nor a
// boolean gives the fallback, just as a missing key does.
bool flag(const PlistValue& dict, const char* key, bool fallback) {
    const PlistValue* v = get(dict, key);
    if (!v) return fallback;
    if (auto* b = v->boolean()) return *b;
    if (auto* i = v->integer()) return *i != 0;
    if (auto* r = v->real()) return *r != 0.0;
    return fallback;
}

// Callers see null both for an absent list and for a value that is not a list; the second case is
// reported by checkKeys, not here.
const PlistArray* array(const PlistValue& dict, const char* key) {
    const PlistValue* v = get(dict, key);
    return v ? v->array() : nullptr;
}

// The fourteen connections a new layer carries.
std::vector<SamplerConnection> defaultConnections() {
    // A connection states its depth in one of two ways: `scaled` sets a single factor, `ranged`
    // sets a low and a high end and turns useRange on. readConnection makes the same choice for
    // connections written in a preset.
    auto scaled = [](std::uint32_t src, std::uint32_t dst, ConnectionTransform transform, bool inverse, float scale,
                     std::uint32_t control = 0) {
        SamplerConnection c;
        c.source = src, c.destination = dst, c.transform = transform, c.inverse = inverse, c.scale = scale;
        c.control = control;
        return c;
    };
    auto ranged = [](std::uint32_t src, std::uint32_t dst, float lo, float hi, std::uint32_t control = 0) {
        SamplerConnection c;
        c.source = src, c.destination = dst, c.useRange = true, c.minValue = lo, c.maxValue = hi;
        c.control = control;
        return c;
    };
    using namespace conn;
    using namespace controller;
    constexpr auto linear = ConnectionTransform::linear, concave = ConnectionTransform::concave;
    return {
        scaled(kSourceKey, kDestPitch, linear, false, 12800),
        scaled(kSourceVelocity, kDestGain, concave, true, -96),
        scaled(kVolume, kDestGain, concave, true, -96),
        scaled(kExpression, kDestGain, concave, true, -96),
        ranged(kPan, kDestPan, -0.508f, 0.508f),
        scaled(kSourceEnvelope1, kDestGain, linear, true, -96),
        ranged(kSourceLFO1, kDestPitch, -50, 50, kModWheel),
        ranged(kSourcePitchBend, kDestPitch, -1200, 1200, kSourceUPN1),
        ranged(kSourceUPN1, kDestPitch, -100, 100),
        scaled(kBrightness, kDestCutoff, linear, false, 12800),
        scaled(kResonance, kDestResonance, linear, false, 40),
        scaled(kAttack, kDestAttack, linear, false, 10),
        scaled(kDecay, kDestDecay, linear, false, 10),
        scaled(kRelease, kDestRelease, linear, false, 10),
    };
}

// Missing numbers never fail here; they become 0, linear or the unset marker. The "enabled" key is
// not looked at, since buildInstrument drops disabled connections before calling this.
SamplerConnection readConnection(const PlistValue& d) {
    SamplerConnection c;
    // Source, destination and control are unsigned 32-bit identifiers. They are clamped as doubles
    // because integer() works in int and could not hold the upper half of that range.
    c.source = std::uint32_t(std::clamp<double>(number(d, "source", 0), 0, 4294967295.0));
    c.destination = std::uint32_t(std::clamp<double>(number(d, "destination", 0), 0, 4294967295.0));
    c.transform = ConnectionTransform(
        integer(d, "transform", presetNumber(ConnectionTransform::linear), -1000000, 1000000));
    c.inverse = flag(d, "inverse", false);
    c.control = std::uint32_t(std::clamp<double>(number(d, "control", 0), 0, 4294967295.0));
    c.controlInverse = flag(d, "control-inverse", false);
    // kNotSet marks an absent key, so a preset that writes that very number is treated as if it
    // had left the key out.
    const double scale = number(d, "scale", conn::kNotSet);
    const double maxValue = number(d, "max value", conn::kNotSet);
    // "scale" wins when both forms are written. Otherwise "max value" alone decides for a range,
    // with the low end defaulting to 0: a maximum of 50 by itself gives 0 to 50. A "min value"
    // without a maximum is ignored and the connection gets a scale of 1.
    if (scale != conn::kNotSet) {
        c.scale = float(std::clamp(scale, -1e6, 1e6));
    } else if (maxValue != conn::kNotSet) {
        c.useRange = true;
        c.minValue = float(std::clamp(number(d, "min value", 0), -1e6, 1e6));
        c.maxValue = float(std::clamp(maxValue, -1e6, 1e6));
    } else {
        c.scale = 1;
    }
    return c;
}

// Only the first envelope is read. Stages are told apart by their number, not their position; a
// repeated stage overwrites the earlier one, and a stage the preset leaves out keeps the value
// `out.envelope` already had. `gainRange` must already be known, so the layer's connections have
// to be read before this is called.
void readEnvelope(const PlistValue& layer, SamplerLayer& out, double gainRange) {
    SamplerEnvelope& env = out.envelope;
    // Kept in dB until all stages are read, because its conversion depends on `gainRange`. With a
    // range of 96 dB, a level of -48 gives 1 - 48/96 = 0.5, and -200 is clamped to 0. With no
    // range, -20 dB gives an amplitude of 0.1. A preset without a sustain stage stays at 0 dB,
    // which gives 1 either way.
    double sustainDB = 0;
    if (const PlistArray* envs = array(layer, "Envelopes"); envs && !envs->empty()) {
        if (const PlistArray* stages = array((*envs)[0], "Stages")) {
            for (const PlistValue& s : *stages) {
                // A stage number that matches none of the cases below is skipped without an error.
                const auto stage = EnvelopeStage(integer(s, "stage", -1, -1, 100));
                const float time = real(s, "time", 0, 0, 100);
                const auto curve =
                    EnvelopeCurve(integer(s, "curve", presetNumber(EnvelopeCurve::linear), -1000000, 1000000));
                switch (stage) {
                    case EnvelopeStage::delay: env.delay = time; break;
                    case EnvelopeStage::attack: env.attack = time, env.attackCurve = curve; break;
                    case EnvelopeStage::hold: env.hold = time; break;
                    case EnvelopeStage::decay: env.decay = time, env.decayCurve = curve; break;
                    // Sustain is the one stage that uses "level" and ignores "time" and "curve".
                    // Levels above 0 dB are cut to 0, so the sustain cannot exceed full.
                    case EnvelopeStage::sustain: sustainDB = std::clamp(number(s, "level", 0), -200.0, 0.0); break;
                    case EnvelopeStage::release: env.release = time, env.releaseCurve = curve; break;
                    // A written time of 0 becomes 0.001, so a preset cannot ask for a fast release
                    // of no length.
                    case EnvelopeStage::fastRelease: env.fastRelease = std::max(time, 0.001f); break;
                    default: break;
                }
            }
        }
    }
    // Sustain "level" is dB below full. With an envelope-to-gain connection spanning `gainRange` dB the
    // envelope value is that fraction of the range; without one the envelope is a linear amplitude.
    env.sustain = gainRange > 0 ? float(std::clamp(1.0 + sustainDB / gainRange, 0.0, 1.0))
                                : float(std::pow(10.0, sustainDB / 20.0));
}

// Waveform 3 is looked up as "Sample:3" first and as plain "3" second; the prefixed key wins when
// both exist. An empty result means the zone's number has no file reference.
std::string sampleKeyFor(const PlistDictionary& refs, std::int64_t waveform) {
    const std::string prefixed = fmt::format("Sample:{}", waveform);
    if (refs.count(prefixed)) return prefixed;
    const std::string plain = fmt::format("{}", waveform);
    if (refs.count(plain)) return plain;
    return {};
}

// The kinds of value the keys of a sampler preset hold. Numbers and flags take each other's place
// (property lists bridge them); any other kind makes the preset unusable, because reading past it
// would give a zone without its sample, keys or tuning, and an instrument that plays wrong or not at all.
enum class Kind { Number, Flag, Text, Dictionary, List };

// One row of the tables below: a key and the kind its value must have if the key is present. Keys
// that no table lists are not checked and travel through to the state as they are.
struct KeyKind {
    const char* key;
    Kind kind;
};

// These tables and the readers have to be kept in step. The readers quietly use a default when a
// value has the wrong kind, so a key that is read but not listed here would lose its error
// message.
constexpr KeyKind kTopKeys[] = {
    {"voice count", Kind::Number}, {"gain", Kind::Number}, {"pan", Kind::Number}, {"coarse tune", Kind::Number},
    {"fine tune", Kind::Number}, {"file-references", Kind::Dictionary}, {"Instrument", Kind::Dictionary}};
constexpr KeyKind kInstrumentKeys[] = {{"name", Kind::Text}, {"Layers", Kind::List}};
constexpr KeyKind kLayerKeys[] = {
    {"enabled", Kind::Flag}, {"min key", Kind::Number}, {"max key", Kind::Number}, {"min vel", Kind::Number},
    {"max vel", Kind::Number}, {"key offset", Kind::Number}, {"vel offset", Kind::Number}, {"gain", Kind::Number},
    {"pan", Kind::Number}, {"coarse tune", Kind::Number}, {"fine tune", Kind::Number},
    {"self exclusive", Kind::Flag}, {"zone select", Kind::Number}, {"Connections", Kind::List},
    {"Envelopes", Kind::List}, {"Filters", Kind::Dictionary}, {"LFOs", Kind::List}, {"Zones", Kind::List}};
constexpr KeyKind kConnectionKeys[] = {
    {"enabled", Kind::Flag}, {"source", Kind::Number}, {"destination", Kind::Number}, {"transform", Kind::Number},
    {"inverse", Kind::Flag}, {"control", Kind::Number}, {"control-inverse", Kind::Flag}, {"scale", Kind::Number},
    {"min value", Kind::Number}, {"max value", Kind::Number}};
constexpr KeyKind kEnvelopeKeys[] = {{"Stages", Kind::List}};
constexpr KeyKind kStageKeys[] = {
    {"stage", Kind::Number}, {"time", Kind::Number}, {"curve", Kind::Number}, {"level", Kind::Number}};
// "Filters" is a single dictionary, although its name is a plural, whereas "LFOs" and "Envelopes"
// are lists of dictionaries. That is why checkPresetTypes passes this table to checkKeys directly
// and not through checkEntries.
constexpr KeyKind kFilterKeys[] = {
    {"enabled", Kind::Flag}, {"type", Kind::Number}, {"cutoff", Kind::Number}, {"resonance", Kind::Number}};
constexpr KeyKind kLFOKeys[] = {{"enabled", Kind::Flag}, {"rate", Kind::Number}};
// For "gain curve" this table only requires a list; what the list holds is tested by
// checkGainCurve.
constexpr KeyKind kZoneKeys[] = {
    {"enabled", Kind::Flag}, {"name", Kind::Text}, {"waveform", Kind::Number}, {"root key", Kind::Number},
    {"min key", Kind::Number}, {"max key", Kind::Number}, {"min vel", Kind::Number}, {"max vel", Kind::Number},
    {"gain", Kind::Number}, {"pan", Kind::Number}, {"coarse tune", Kind::Number}, {"fine tune", Kind::Number},
    {"pitch tracking", Kind::Flag}, {"key group", Kind::Number}, {"loop enabled", Kind::Flag},
    {"looping mode", Kind::Number}, {"loop start", Kind::Number}, {"loop end", Kind::Number},
    {"hold scale", Kind::Number}, {"decay scale", Kind::Number}, {"release scale", Kind::Number},
    {"gain curve", Kind::List}};

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Number: return "a number";
        case Kind::Flag: return "a boolean";
        case Kind::Text: return "a string";
        case Kind::Dictionary: return "a dictionary";
        case Kind::List: return "an array";
    }
    return "";
}

// Names what the preset actually holds for the error text. It tells integers from reals and knows
// data and dates, which the expected kinds above do not.
const char* kindName(const PlistValue& v) {
    switch (v.type()) {
        case PlistValue::Type::Dictionary: return "a dictionary";
        case PlistValue::Type::Array: return "an array";
        case PlistValue::Type::String: return "a string";
        case PlistValue::Type::Integer: return "an integer";
        case PlistValue::Type::Real: return "a real";
        case PlistValue::Type::Boolean: return "a boolean";
        case PlistValue::Type::Data: return "data";
        case PlistValue::Type::Date: return "a date";
    }
    return "";
}

// Number and Flag accept the same three types, so "enabled" may be written as 1 and "gain" as
// true; flag() and asNumber() convert them afterwards.
bool holds(const PlistValue& v, Kind kind) {
    switch (kind) {
        case Kind::Number:
        case Kind::Flag: return v.isInteger() || v.isReal() || v.isBoolean();
        case Kind::Text: return v.isString();
        case Kind::Dictionary: return v.isDictionary();
        case Kind::List: return v.isArray();
    }
    return false;
}

// Checks the keys of one dictionary of the preset; `where` names it in the message ("layer 1, zone 3").
template <std::size_t N>
fnd::Result<void> checkKeys(const PlistValue& dict, const KeyKind (&keys)[N], const std::string& where) {
    for (const KeyKind& k : keys) {
        // A missing key passes, since every key checked here is optional and has a default where
        // it is read. Only a value that is present and of the wrong kind is refused.
        const PlistValue* v = get(dict, k.key);
        if (v && !holds(*v, k.kind))
            return fnd::Error{au::kAudioUnitErr_InvalidFile, fmt::format("the preset's key \"{}\"{} holds {} where {} belongs", k.key,
                                                  where.empty() ? "" : " (" + where + ")", kindName(*v),
                                                  kindName(k.kind))};
    }
    return {};
}

// Every entry of the array `key` of `dict` must be a dictionary whose keys hold their kinds.
template <std::size_t N, typename Each>
fnd::Result<void> checkEntries(const PlistValue& dict, const char* key, const std::string& where,
                               const char* entryName, const KeyKind (&keys)[N], Each&& each) {
    // A value that is not a list looks absent here and passes. The dictionary that holds `key`
    // must therefore have gone through checkKeys first, which is where that mistake is reported.
    const PlistArray* entries = array(dict, key);
    if (!entries) return {};
    for (std::size_t i = 0; i < entries->size(); ++i) {
        // Positions in messages count from 1 and nest through `where`: the entry at index 2 of the
        // zones of "layer 1" is called "layer 1, zone 3".
        const std::string at = (where.empty() ? "" : where + ", ") + entryName + " " + std::to_string(i + 1);
        if (!(*entries)[i].isDictionary())
            return fnd::Error{au::kAudioUnitErr_InvalidFile, fmt::format("the preset's key \"{}\" ({}) holds {} where a dictionary belongs",
                                                  key, at, kindName((*entries)[i]))};
        // The entry's own keys are checked before `each` goes deeper. The nested checkEntries
        // calls rely on this order, because they take a wrongly typed list for an absent one.
        if (auto ok = checkKeys((*entries)[i], keys, at); !ok) return ok;
        if (auto ok = each((*entries)[i], at); !ok) return ok;
    }
    return {};
}

// How much a preset may ask for, far above what any model needs (the bundled ones have 2 layers and
// some 400 zones): what goes beyond is refused with its reason before anything is built or loaded.
fnd::Result<void> checkPresetSize(const PlistValue& preset) {
    const auto tooMany = [](std::size_t count, const char* what, std::size_t most, const std::string& where) {
        return fnd::Error{au::kAudioUnitErr_InvalidFile,
                          fmt::format("the preset has {} {}{}; at most {} can be loaded", count, what,
                                      where.empty() ? "" : " (" + where + ")", most)};
    };
    // This runs before the kind checks, so the tree may still hold anything. Each lookup goes
    // through get() or array(), which give null for a wrong kind; such values pass here and are
    // left for the kind checks to refuse. Counts equal to a limit are accepted.
    if (const PlistValue* refs = get(preset, "file-references"); refs && refs->dictionary() &&
                                                                  refs->dictionary()->size() > kMaxPresetFileReferences)
        return tooMany(refs->dictionary()->size(), "file references", kMaxPresetFileReferences, "");
    const PlistValue* instrument = get(preset, "Instrument");
    const PlistArray* layers = instrument ? array(*instrument, "Layers") : nullptr;
    if (!layers) return {};
    if (layers->size() > kMaxPresetLayers) return tooMany(layers->size(), "layers", kMaxPresetLayers, "");
    // Zones are added up over all layers and compared once after the loop, whereas connections,
    // LFOs and envelopes are limited per layer and stages per envelope. Disabled layers and zones
    // count too.
    std::size_t zones = 0;
    for (std::size_t i = 0; i < layers->size(); ++i) {
        const PlistValue& layer = (*layers)[i];
        const std::string at = "layer " + std::to_string(i + 1);
        if (const PlistArray* z = array(layer, "Zones")) zones += z->size();
        if (const PlistArray* c = array(layer, "Connections"); c && c->size() > kMaxLayerConnections)
            return tooMany(c->size(), "connections", kMaxLayerConnections, at);
        if (const PlistArray* l = array(layer, "LFOs"); l && l->size() > kMaxLayerLFOs)
            return tooMany(l->size(), "LFOs", kMaxLayerLFOs, at);
        if (const PlistArray* e = array(layer, "Envelopes")) {
            if (e->size() > kMaxLayerEnvelopes) return tooMany(e->size(), "envelopes", kMaxLayerEnvelopes, at);
            for (const PlistValue& envelope : *e)
                if (const PlistArray* stages = array(envelope, "Stages"); stages && stages->size() > kMaxEnvelopeStages)
                    return tooMany(stages->size(), "envelope stages", kMaxEnvelopeStages, at);
        }
    }
    if (zones > kMaxPresetZones) return tooMany(zones, "zones", kMaxPresetZones, "");
    return {};
}

// A zone's gain curve: numbers only, in pairs, at most GainCurve::kMaxPoints of them.
fnd::Result<void> checkGainCurve(const PlistValue& zone, const std::string& at) {
    const PlistArray* curve = array(zone, "gain curve");
    if (!curve) return {};
    for (const PlistValue& v : *curve)
        if (!holds(v, Kind::Number))
            return fnd::Error{au::kAudioUnitErr_InvalidFile,
                              fmt::format("the preset's key \"gain curve\" ({}) holds {} where a number belongs", at, kindName(v))};
    // Three numbers are refused because the last time would have no gain. An empty list passes and
    // leaves the zone with a curve of no points.
    if (curve->size() % 2 != 0 || curve->size() > 2 * std::size_t(GainCurve::kMaxPoints))
        return fnd::Error{au::kAudioUnitErr_InvalidFile,
                          fmt::format("the preset's key \"gain curve\" ({}) holds {} numbers where pairs of seconds and dB, at most {}, belong",
                                      at, curve->size(), GainCurve::kMaxPoints)};
    return {};
}

// Runs the size limits first, so the walk through every entry below is bounded. The first problem
// found ends the check and is the one reported.
fnd::Result<void> checkPresetTypes(const PlistValue& preset) {
    // Stands in as the nested check for entries whose values hold nothing further to descend into.
    const auto none = [](const PlistValue&, const std::string&) { return fnd::Result<void>{}; };
    if (auto sized = checkPresetSize(preset); !sized) return sized;
    if (auto ok = checkKeys(preset, kTopKeys, ""); !ok) return ok;
    const PlistValue* instrument = get(preset, "Instrument");
    // A preset without an "Instrument" is valid; buildInstrument makes an instrument without
    // layers from it.
    if (!instrument) return {};
    if (auto ok = checkKeys(*instrument, kInstrumentKeys, "instrument"); !ok) return ok;
    // The callbacks hand each level's position text on as the next level's `where`, which is how a
    // bad stage can be reported with its layer and envelope.
    return checkEntries(*instrument, "Layers", "", "layer", kLayerKeys, [&](const PlistValue& layer, const std::string& at) {
        if (auto ok = checkEntries(layer, "Connections", at, "connection", kConnectionKeys, none); !ok) return ok;
        if (auto ok = checkEntries(layer, "Envelopes", at, "envelope", kEnvelopeKeys,
                                   [&](const PlistValue& envelope, const std::string& envAt) {
                                       return checkEntries(envelope, "Stages", envAt, "stage", kStageKeys, none);
                                   });
            !ok)
            return ok;
        // By now checkEntries has tested this layer against kLayerKeys, so "Filters" is known to
        // be a dictionary when it is present.
        if (const PlistValue* filters = get(layer, "Filters"))
            if (auto ok = checkKeys(*filters, kFilterKeys, at + ", filter"); !ok) return ok;
        if (auto ok = checkEntries(layer, "LFOs", at, "LFO", kLFOKeys, none); !ok) return ok;
        return checkEntries(layer, "Zones", at, "zone", kZoneKeys, checkGainCurve);
    });
}

// The error_code form makes a path that cannot be examined count as "not a file" instead of
// throwing. Symbolic links are followed, so a link to a regular file qualifies.
bool isFile(const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::is_regular_file(p, ec);
}
}  // namespace

namespace {
// Where a path written with the sounds folder's placeholder points, for messages.
std::string placeholderExpanded(const std::string& written, const SampleSearch& search) {
    static const std::string kSounds = "/*SOUNDS*/";
    // rfind with position 0 can match only at the start, so this is a prefix test; a placeholder
    // further along the path is left alone.
    if (written.rfind(kSounds, 0) != 0) return written;
    const std::string rest = written.substr(kSounds.size());
    if (!search.soundsFolder.empty()) return (fs::path(search.soundsFolder) / rest).string();
    if (!search.presetFolder.empty()) return (fs::path(search.presetFolder) / "Sounds" / rest).string();
    return written;
}
}  // namespace

namespace {
// The places a sample named `written` may be, in the order they are tried.
std::vector<fs::path> sampleCandidates(const std::string& written, const SampleSearch& search) {
    // The order of this list is the order of preference, because resolveSamplePath takes the first
    // regular file in it. For "/old/a.wav" and a preset folder of "/p" it holds "/old/a.wav",
    // "/p/a.wav" and "/p/Sounds/a.wav". The same place can appear twice for a placeholder path,
    // which changes nothing since the first hit wins.
    std::vector<fs::path> candidates;
    candidates.emplace_back(written);
    static const std::string kSounds = "/*SOUNDS*/";
    std::string rest = written;
    if (written.rfind(kSounds, 0) == 0) {
        rest = written.substr(kSounds.size());
        if (!search.soundsFolder.empty()) candidates.push_back(fs::path(search.soundsFolder) / rest);
        if (!search.presetFolder.empty()) candidates.push_back(fs::path(search.presetFolder) / "Sounds" / rest);
    }
    if (!search.presetFolder.empty()) {
        const fs::path folder(search.presetFolder);
        // Joining an absolute path with `/` would discard the folder and only repeat the absolute
        // path, so only relative ones are joined.
        if (fs::path(rest).is_relative()) candidates.push_back(folder / rest);
        // Trying the bare file name finds samples that were moved along with the preset, even when
        // the written path points to where they used to be.
        const fs::path name = fs::path(rest).filename();
        if (!name.empty()) {
            candidates.push_back(folder / name);
            candidates.push_back(folder / "Sounds" / name);
        }
    }
    return candidates;
}

// Why no place holds a sample file for `written`: something else stands where it should be, or it is missing.
std::string sampleAbsence(const std::string& written, const SampleSearch& search) {
    // Meant for a name resolveSamplePath has already failed on: it walks the same places, and the
    // first one where something stands decides the message.
    for (const fs::path& p : sampleCandidates(written, search)) {
        std::error_code ec;
        // status() follows links, so a link with a missing target looks the same as nothing at
        // all; the symlink_status() test below tells the two apart.
        const fs::file_status st = fs::status(p, ec);
        if (!fs::exists(st)) {
            // A link that leads nowhere or round in a loop is there, but names no file.
            if (ec.value() == ELOOP)
                return fmt::format("cannot read sample \"{}\": it is a symbolic link that leads round in a loop",
                                   p.lexically_normal().string());
            if (fs::is_symlink(fs::symlink_status(p, ec)))
                return fmt::format("cannot read sample \"{}\": it is a symbolic link to \"{}\", which is missing",
                                   p.lexically_normal().string(), fs::read_symlink(p, ec).string());
            // Nothing stands at this place, so the next one may still explain the failure.
            continue;
        }
        const char* what = fs::is_directory(st) ? "a folder" : fs::is_fifo(st) ? "a FIFO" : fs::is_socket(st) ? "a socket"
                           : fs::is_block_file(st) || fs::is_character_file(st) ? "a device" : "not a file";
        return fmt::format("cannot read sample \"{}\": it is {}, not a regular file", p.lexically_normal().string(), what);
    }
    // No place held anything. The message shows the path with its placeholder replaced, where a
    // folder is known, so the reader sees a real location.
    return fmt::format("cannot read sample \"{}\": it is missing", placeholderExpanded(written, search));
}
}  // namespace

namespace {
std::atomic<std::uint64_t> builtCount{0}, lastSamples{0}, lastRefused{0}, lastZones{0};

// The three counts are stored before builtCount is raised with release order. A reader that loads
// builtCount first with acquire order then sees counts at least as new as that build.
void noteInstrumentBuilt(std::uint64_t samples, std::uint64_t refused, std::uint64_t zones) {
    lastSamples.store(samples, std::memory_order_relaxed);
    lastRefused.store(refused, std::memory_order_relaxed);
    lastZones.store(zones, std::memory_order_relaxed);
    builtCount.fetch_add(1, std::memory_order_release);
}
}  // namespace

namespace {
// A program builds its model more than once (on start, then from its saved state): a bad sample is
// said once, not at every build.
void sayOnce(const std::string& line) {
    // The set lasts as long as the program and only grows, by one entry for each different line.
    // Builds on several threads can reach it at once, hence the mutex.
    static std::mutex mutex;
    static std::set<std::string> said;
    {
        // The lock covers only the set and is released before the line is written, so one thread's
        // logging does not hold up another's check.
        std::lock_guard<std::mutex> lock(mutex);
        if (!said.insert(line).second) return;
    }
    fnd::Log::writeLine(line);
}
}  // namespace

InstrumentLoadReport lastInstrumentLoad() {
    InstrumentLoadReport r;
    // This load has to come first: its acquire order pairs with the release in noteInstrumentBuilt
    // and makes the relaxed loads after it meaningful.
    r.built = builtCount.load(std::memory_order_acquire);
    r.samples = lastSamples.load(std::memory_order_relaxed);
    r.refusedSamples = lastRefused.load(std::memory_order_relaxed);
    r.soundingZones = lastZones.load(std::memory_order_relaxed);
    return r;
}

// Gives an absolute, normalised path to the first candidate that is a regular file, or an empty
// string when the name is empty or no candidate fits. Whether the file can be read as audio is not
// tested until it is loaded.
std::string resolveSamplePath(const std::string& written, const SampleSearch& search) {
    if (written.empty()) return {};
    for (const fs::path& p : sampleCandidates(written, search)) {
        if (isFile(p)) {
            std::error_code ec;
            fs::path abs = fs::absolute(p, ec);
            return (ec ? p : abs).lexically_normal().string();
        }
    }
    return {};
}

// Takes the preset by value, so a caller that moves its tree in pays for no copy. The build fails
// for a wrong kind, an excessive size, a file reference that is not text, or an enabled zone whose
// sample number is 0 or more and has no reference. It does not fail for a sample that is missing
// or unreadable.
fnd::Result<BuiltInstrument> buildInstrument(PlistValue given, const SampleSearch& search) {
    if (!given.isDictionary()) return fnd::Error{au::kAudioUnitErr_InvalidPropertyValue, "the sampler preset is not a dictionary"};
    // All structural checks finish before any sample is loaded, so a preset refused here costs no
    // file reading.
    if (auto typed = checkPresetTypes(given); !typed) return typed.error();
    BuiltInstrument built;
    built.instrument = std::make_unique<SamplerInstrument>();
    SamplerInstrument& inst = *built.instrument;
    // The preset becomes the state and is read from there: its top-level values and file references
    // before they are replaced at the end.
    built.state = std::move(given);
    // `preset` and `state` are two views of one tree, the first for reading and the second for
    // changing it. Once "Instrument" has been moved out further down, it can no longer be read
    // through `preset`.
    const PlistValue& preset = built.state;
    PlistDictionary& state = *built.state.dictionary();

    inst.voiceCount = integer(preset, "voice count", 64, 1, SamplerEngine::kMaxVoices);
    inst.gainDB = real(preset, "gain", 0, -96, 24);
    inst.pan = real(preset, "pan", 0, -1, 1);
    // The coarse value counts as 100 cents a step and the fine value is added in cents: coarse 2
    // with fine -50 gives 150. Layers and zones compute theirs the same way.
    inst.tuneCents = float(std::clamp(number(preset, "coarse tune", 0), -128.0, 128.0) * 100 +
                           std::clamp(number(preset, "fine tune", 0), -1200.0, 1200.0));

    // Every sample named by file-references, resolved and loaded; one that cannot be is said and left out.
    PlistDictionary emptyRefs;
    const PlistValue* refsValue = get(preset, "file-references");
    // Points into the state when the preset has references. The zones look their keys up through
    // it, so "file-references" may be replaced only after the last zone has been read.
    const PlistDictionary* refs = refsValue && refsValue->dictionary() ? refsValue->dictionary() : &emptyRefs;
    PlistDictionary resolvedRefs;
    // Maps only references that loaded. The zones copy these raw pointers, while inst.samples
    // holds the handles that keep the samples alive for as long as the instrument exists.
    std::map<std::string, const SampleData*> samplesByKey;
    std::uint64_t samplesNamed = 0, refusedSamples = 0, soundingZones = 0;
    for (const auto& [key, value] : *refs) {
        const std::string* written = value.string();
        // checkPresetTypes only made sure that "file-references" is a dictionary, so the kind of
        // each entry is tested here.
        if (!written) return fnd::Error{au::kAudioUnitErr_InvalidFile, fmt::format("file reference \"{}\" is not a path", key)};
        if (key.rfind("Bank:", 0) == 0) {  // sound banks are not sample files
            // Kept as written and not counted as a sample. Its key never enters samplesByKey, so a
            // zone that names it is passed over later without an error.
            resolvedRefs[key] = value;
            continue;
        }
        // Counts references, not different files: two keys with the same path count twice.
        ++samplesNamed;
        // A sample that is missing, cannot be read, or whose file would sound wrong: the zones that play
        // it stay silent and the rest of the instrument loads.
        const auto refused = [&](const std::string& why) {
            sayOnce(fmt::format("AVAudioUnitSampler: WARNING: {}; the zones that play it stay silent", why));
            ++refusedSamples;
        };
        const std::string path = resolveSamplePath(*written, search);
        if (path.empty()) {
            refused(sampleAbsence(*written, search));
            // Nothing was found, so the state keeps the path as the preset wrote it.
            resolvedRefs[key] = value;
            continue;
        }
        auto sample = SampleCache::shared().load(path);
        if (!sample) {
            refused(sample.error().description);
            // Here the file was found but could not be used, so the state gets the resolved path
            // all the same.
            resolvedRefs[key] = path;
            continue;
        }
        samplesByKey[key] = sample.value().get();
        inst.samples.push_back(sample.value());
        resolvedRefs[key] = path;
    }

    // The instrument's part of the state is taken out, changed and put back (a preset of many zones is
    // not copied).
    PlistValue instrumentState = PlistDictionary{};
    // From here until it is put back near the end, the tree lacks its instrument part. An error
    // return in between discards `built` as a whole, so no caller sees the tree in that condition.
    // If there is no such dictionary, the empty one above takes its place and the later lookups
    // still have something to work on.
    if (auto iv = state.find("Instrument"); iv != state.end() && iv->second.isDictionary())
        instrumentState = std::move(iv->second);
    if (const PlistValue* n = get(instrumentState, "name"); n && n->string()) inst.name = *n->string();

    PlistArray layerStates;
    if (auto lv = instrumentState.dictionary()->find("Layers");
        lv != instrumentState.dictionary()->end() && lv->second.isArray())
        layerStates = std::move(*lv->second.array());
    std::map<std::tuple<int, int, int, int>, int> roundRobin;  // ranges -> group
    for (PlistValue& layerState : layerStates) {
        // Keeps the dictionary() calls below from meeting a null pointer.
        if (!layerState.isDictionary()) continue;
        SamplerLayer layer;
        // A disabled layer is still built and carries its flag along, unlike a disabled zone,
        // which is left out of the instrument.
        layer.enabled = flag(layerState, "enabled", true);
        layer.minKey = integer(layerState, "min key", 0, 0, 127);
        layer.maxKey = integer(layerState, "max key", 127, 0, 127);
        layer.minVel = integer(layerState, "min vel", 1, 0, 127);
        layer.maxVel = integer(layerState, "max vel", 127, 0, 127);
        layer.keyOffset = integer(layerState, "key offset", 0, -127, 127);
        layer.velOffset = integer(layerState, "vel offset", 0, -127, 127);
        layer.gainDB = real(layerState, "gain", 0, -96, 24);
        layer.pan = real(layerState, "pan", 0, -1, 1);
        layer.tuneCents = float(std::clamp(number(layerState, "coarse tune", 0), -128.0, 128.0) * 100 +
                                std::clamp(number(layerState, "fine tune", 0), -1200.0, 1200.0));
        layer.selfExclusive = flag(layerState, "self exclusive", true);
        layer.zoneSelect = ZoneSelect(integer(layerState, "zone select", presetNumber(ZoneSelect::notSet),
                                              presetNumber(ZoneSelect::notSet), 1000000));

        // An empty list and a missing one differ: with an empty list the layer has no connections
        // at all, while a missing list gives it the default set.
        if (const PlistArray* conns = array(layerState, "Connections")) {
            for (const PlistValue& c : *conns) {
                if (c.isDictionary() && flag(c, "enabled", true)) layer.connections.push_back(readConnection(c));
            }
        } else {
            layer.connections = defaultConnections();
        }
        // Separates connections whose source or control is envelope 1 or LFO 1, which change while
        // a note sounds, from the rest. Of the fourteen defaults, envelope 1 to gain and LFO 1 to
        // pitch are dynamic and twelve are static. `connections` keeps the full list beside the
        // two parts.
        auto moving = [](std::uint32_t src) { return src == conn::kSourceEnvelope1 || src == conn::kSourceLFO1; };
        for (const SamplerConnection& c : layer.connections) {
            (moving(c.source) || moving(c.control) ? layer.dynamicConnections : layer.staticConnections).push_back(c);
        }
        // The span in dB that envelope 1 covers on the gain. The default connection has a scale of
        // -96 and gives 96, as does a range from -96 to 0. If several connections match, the last
        // one sets it.
        double gainRange = 0;
        for (const SamplerConnection& c : layer.connections) {
            if (c.source == conn::kSourceEnvelope1 && c.destination == conn::kDestGain) {
                layer.envelopeToGain = true;
                gainRange = c.useRange ? std::fabs(double(c.maxValue) - c.minValue) : std::fabs(double(c.scale));
            }
        }
        // Has to follow the connections, since the sustain level is converted with `gainRange`. A
        // range of 0 makes readEnvelope treat the sustain as a linear amplitude.
        readEnvelope(layerState, layer, layer.envelopeToGain ? gainRange : 0.0);
        if (const PlistValue* f = get(layerState, "Filters"); f && f->isDictionary()) {
            // A filter dictionary that does not mention "enabled" turns the filter on, whereas an
            // LFO below stays off unless it says so.
            layer.filterEnabled = flag(*f, "enabled", true);
            layer.filterType =
                FilterType(integer(*f, "type", presetNumber(FilterType::resonantLowPass), -1000000, 1000000));
            layer.cutoffCents = real(*f, "cutoff", 0, -20000, 20000);
            layer.resonanceDB = real(*f, "resonance", -3, -100, 100);
        }
        // Only the first LFO is used; further ones stay in the state but have no effect on the
        // instrument.
        if (const PlistArray* lfos = array(layerState, "LFOs"); lfos && !lfos->empty()) {
            layer.lfoEnabled = flag((*lfos)[0], "enabled", false);
            layer.lfoRateHz = real((*lfos)[0], "rate", 5, 0.01, 100);
        }

        // The zones are taken as changeable values because loop points are written back into them.
        // The count comes first since operator[] would add an empty "Zones" entry to a layer that
        // has none.
        if (PlistArray* zones = layerState.dictionary()->count("Zones")
                                    ? (*layerState.dictionary())["Zones"].array()
                                    : nullptr) {
            for (PlistValue& zoneState : *zones) {
                if (!zoneState.isDictionary()) continue;
                // Skipped before its sample is looked up, so a disabled zone with a dangling
                // sample number does not fail the preset. It stays in the state.
                if (!flag(zoneState, "enabled", true)) continue;
                SamplerZone zone;
                const std::int64_t waveform = std::int64_t(number(zoneState, "waveform", -2));
                const std::string key = sampleKeyFor(*refs, waveform);
                if (key.empty()) {
                    // A negative number without a reference stands for a zone without a sample; an
                    // absent "waveform" reads as -2 and lands here too. From 0 upwards the number
                    // should name a reference, so its absence fails the build.
                    if (waveform >= 0) {
                        return fnd::Error{au::kAudioUnitErr_InvalidFile, fmt::format("zone \"{}\" names sample {} which has no file reference",
                                                              get(zoneState, "name") && get(zoneState, "name")->string()
                                                                  ? *get(zoneState, "name")->string()
                                                                  : std::string("Zone"),
                                                              waveform)};
                    }
                    continue;  // the model's "no sample" zone: silent
                }
                auto found = samplesByKey.find(key);
                if (found == samplesByKey.end()) continue;  // a bank reference or a refused sample
                zone.sample = found->second;
                zone.rootKey = integer(zoneState, "root key", 69, -127, 254);
                zone.minKey = integer(zoneState, "min key", 0, 0, 127);
                zone.maxKey = integer(zoneState, "max key", 127, 0, 127);
                zone.minVel = integer(zoneState, "min vel", 1, 0, 127);
                zone.maxVel = integer(zoneState, "max vel", 127, 0, 127);
                zone.gainDB = real(zoneState, "gain", 0, -96, 24);
                zone.pan = real(zoneState, "pan", 0, -1, 1);
                zone.tuneCents = float(std::clamp(number(zoneState, "coarse tune", 0), -128.0, 128.0) * 100 +
                                       std::clamp(number(zoneState, "fine tune", 0), -1200.0, 1200.0));
                zone.pitchTracking = flag(zoneState, "pitch tracking", true);
                zone.keyGroup = integer(zoneState, "key group", 0, -1000000, 1000000);
                zone.holdScale = real(zoneState, "hold scale", 1, 0, 1000);
                zone.decayScale = real(zoneState, "decay scale", 1, 0, 1000);
                // Records that the key was written at all, because a written scale of 1 and no
                // scale both read as 1 on the next line.
                zone.pacedRelease = get(zoneState, "release scale") != nullptr;
                zone.releaseScale = real(zoneState, "release scale", 1, 0, 1000);
                if (const PlistArray* curve = array(zoneState, "gain curve")) {
                    // Checked to be pairs of numbers; times go forwards, within the longest note one holds.
                    GainCurve& c = zone.gainCurve;
                    for (std::size_t i = 0; i + 1 < curve->size() && c.points < GainCurve::kMaxPoints; i += 2, ++c.points) {
                        const double t = std::clamp(asNumber((*curve)[i], 0), 0.0, 3600.0);
                        // A time earlier than the one before it is raised to that one, so seconds
                        // of 0, 2, 1 become 0, 2, 2 and the curve never runs backwards.
                        c.seconds[c.points] = float(std::max(t, c.points > 0 ? double(c.seconds[c.points - 1]) : 0.0));
                        c.db[c.points] = float(std::clamp(asNumber((*curve)[i + 1], 0), -96.0, 24.0));
                    }
                }
                zone.loop = flag(zoneState, "loop enabled", false);
                if (zone.loop) {
                    const SampleData& s = *zone.sample;
                    zone.loopMode = LoopMode(integer(zoneState, "looping mode", presetNumber(LoopMode::forward),
                                                     presetNumber(LoopMode::forward),
                                                     presetNumber(LoopMode::backward)));
                    // Loop ends are inclusive: a sample of 1000 frames loops from 0 to 999 by
                    // default.
                    std::int64_t start = 0, end = s.frameCount - 1;
                    // The preset's points count only when both are present. With just one of them,
                    // the zone uses the file's own loop, or the whole sample if the file has none.
                    if (get(zoneState, "loop start") && get(zoneState, "loop end")) {
                        start = std::int64_t(number(zoneState, "loop start", 0));
                        end = std::int64_t(number(zoneState, "loop end", double(end)));
                    } else if (s.hasFileLoop) {
                        start = s.fileLoopStart, end = s.fileLoopEnd;
                        // The file's loop mode is taken only together with the file's points, and
                        // only when the preset does not name a mode itself.
                        if (!get(zoneState, "looping mode")) zone.loopMode = s.fileLoopMode;
                    }
                    // Loop points outside the sample fall back to looping the whole sample.
                    if (start < 0 || end >= s.frameCount || end <= start) start = 0, end = s.frameCount - 1;
                    // Still true after the fallback only when the sample has fewer than two
                    // frames, where there is nothing to loop.
                    if (end <= start) zone.loop = false;
                    // The points in effect are also written into the zone's state, so a host reads
                    // back what is played and not an out-of-range pair from the preset.
                    zone.loopStart = start, zone.loopEnd = end;
                    (*zoneState.dictionary())["loop start"] = PlistValue(start);
                    (*zoneState.dictionary())["loop end"] = PlistValue(end);
                }
                layer.zones.push_back(zone);
                // Counts each zone bound to a loaded sample, including those of disabled layers.
                // Zones that were skipped above never reach this line.
                ++soundingZones;
            }
        }
        // Layers with exactly the same key and velocity ranges take turns as one group. Three such
        // layers get group 0 with indices 0, 1 and 2; a fourth with another range opens group 1 at
        // index 0.
        if (layer.zoneSelect == ZoneSelect::roundRobin) {
            auto ranges = std::make_tuple(layer.minKey, layer.maxKey, layer.minVel, layer.maxVel);
            // The current group count serves as the next group's number. try_emplace uses it only
            // for ranges not seen before, and then the count and the list of sizes must grow
            // together to keep the numbers valid as indices.
            auto [it, fresh] = roundRobin.try_emplace(ranges, inst.roundRobinGroups);
            if (fresh) {
                ++inst.roundRobinGroups;
                inst.roundRobinSizes.push_back(0);
            }
            layer.roundRobinGroup = it->second;
            // The size before the increment is this layer's index, and the size after it is the
            // number of layers in the group so far.
            layer.roundRobinIndex = inst.roundRobinSizes[std::size_t(it->second)]++;
        }
        inst.layers.push_back(std::move(layer));
    }

    // The state a host reads back: every top-level key, resolved paths, loop points.
    instrumentState.dictionary()->insert_or_assign("Layers", PlistValue(std::move(layerStates)));
    // Added after inst.name was read, so a nameless instrument keeps an empty inst.name. The
    // top-level name below then falls back to "New Preset", not to this text.
    if (!get(instrumentState, "name")) instrumentState.dictionary()->emplace("name", "New Instrument");
    state["Instrument"] = std::move(instrumentState);
    // Replaces the dictionary that `refs` points into, so `refs` must not be used from here on.
    state["file-references"] = PlistValue(std::move(resolvedRefs));
    // emplace does nothing when the key exists, so these values only complete the state and never
    // override the preset. The ones that were read above (voice count, tuning, pan, gain) must
    // equal the fallbacks used there, or the state would disagree with the instrument.
    auto fill = [&](const char* key, PlistValue v) { state.emplace(key, std::move(v)); };
    fill("data", fnd::PlistData{});
    fill("AU version", 1.0);
    fill("name", inst.name.empty() ? std::string("New Preset") : inst.name);
    fill("type", std::int64_t(au::fourCC("aumu")));
    fill("subtype", std::int64_t(au::fourCC("samp")));
    fill("manufacturer", std::int64_t(au::fourCC("appl")));
    fill("version", std::int64_t(0));
    fill("voice count", std::int64_t(64));
    fill("output", std::int64_t(0));
    fill("coarse tune", std::int64_t(0));
    fill("fine tune", 0.0);
    fill("pan", 0.0);
    fill("gain", 0.0);
    // Reached only by a successful build; a failed one leaves the previous report as it was.
    noteInstrumentBuilt(samplesNamed, refusedSamples, soundingZones);
    built.soundingZones = soundingZones;
    return built;
}

}  // namespace av

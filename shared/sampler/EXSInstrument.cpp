/*
 * Loads an EXS file into one buffer, walks it as a run of chunks, and then builds a sampler preset
 * from those chunks or rewrites the sample folders in place and saves the buffer. The chunks read
 * the same buffer on each access, so a changed byte shows at once in their paths and names. A new
 * load needs reset, load and parse in that order on one thread, as loadAndAnalyze does, because
 * the byte-order flag and the chunk lists outlive a load. Most operations report failure by a log
 * line and false; samplerPreset returns an error with a message.
 */
#include "shared/sampler/EXSInstrument.h"

// GCC 12 reports false "maybe uninitialized" warnings inside std::variant copies of property-list trees.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/audiotoolbox/CoreAudioTypes.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"

namespace zq {

namespace {

// Registered by create as the signatures accepted without a warning. This list does not choose the
// class of a chunk; that comes from the signature table behind exsSignatureInfo.
const std::uint32_t kKnownSignatures[] = {0x101,      0x1000101,  0x2000101,  0x3000101, 0x4000101,
                                          0x40000101, 0x41000101, 0x42000101, 0x43000101, 0x44000101,
                                          0x48000101, 0x10080,    0x10081,    0x10000,    0x10001,
                                          0x10002,    0x10003,    0x10004,    0x100};

// One accepted first word of a file. When `word` matches, `bigEndian` becomes the thread's
// byte-order flag, so it decides how later words of the file are read.
struct VersionRule {
    std::uint32_t word;
    const char* text;
    std::uint8_t bigEndian;
};
// The words are written as they look when read little-endian, also for big-endian files. A file
// that starts with the bytes 00 01 00 00 reads as 0x100 and switches the flag on; read again as a
// chunk signature, the same bytes then give 0x10000.
const VersionRule kVersionRules[] = {
    {0x101, "EXSConverter: This seems to be a version 1 exs file (", 0},
    {0x40000101, "EXSConverter: This seems to be a version 2 exs file (", 0},
    {0x100, "EXSConverter: This seems to be a version 0 (endian) exs file (", 1},
    {0x80000100, "EXSConverter: This seems to be a version X (endian) exs file (", 1},
    {0x80000101, "EXSConverter: This seems to be a version X (endian) exs file (", 1},
};

struct Replacement {
    const char* from;
    const char* to;
};
// Applied from top to bottom, each on the result of the one before, so the order matters.
// "/System/Main/a/" becomes "/Main/a/" and then "/a/". Each pattern ends in a slash, so a last
// component without one, as in "/x/Main", is left alone.
const Replacement kFolderReplacements[] = {
    {"/Source/Quorvel/Quorvele-4/", "/"},
    {"/OSX/Users/qtarlenvo/Desktop/1027_GB_Piano/Samples/Pedal Med/",
     "/Library/Application Support/GarageBand/Instrument Library/Sampler/Sampler Files/Vozer Piano ECO/Pedal Med/"},
    {"/Sampler Files/Sampler Files/", "/Sampler Files/"},
    {"/Pro Audio/", "/"},
    {"/System/", "/"},
    {"/SYSTEM/", "/"},
    {"/Main/", "/"},
};

// Replaces every occurrence of `from`, scanning the original text from the left.
std::string replaceAll(const std::string& text, const std::string& from, const std::string& to) {
    // An empty pattern would match at every position without moving `i` forward, and the loop
    // would never end.
    if (from.empty()) return text;
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Near the end of the text compare sees fewer characters than `from` has, so a partial
        // match counts as different and nothing is read past the end.
        if (text.compare(i, from.size(), from) == 0) {
            out += to;
            i += from.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

// True when the folders are the same or one lies inside the other. Links and dot components are
// resolved first, and a folder that does not exist yet is accepted, which a copy destination often
// is. If a path cannot be resolved, only equal strings count as overlapping.
bool exsFoldersOverlap(const std::string& a, const std::string& b) {
    std::error_code ec;
    const auto ca = std::filesystem::weakly_canonical(a, ec);
    if (ec) return a == b;
    const auto cb = std::filesystem::weakly_canonical(b, ec);
    if (ec) return a == b;
    // Compares whole components, not characters: "/a/b/c" lies within "/a/b", but "/a/bc" does
    // not. Equal paths lie within each other.
    auto within = [](const std::filesystem::path& inner, const std::filesystem::path& outer) {
        auto i = inner.begin();
        for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
            if (o->empty()) continue;  // trailing separator
            if (i == inner.end() || *i != *o) return false;
        }
        return true;
    };
    return within(ca, cb) || within(cb, ca);
}

std::string exsNormaliseFolder(std::string p) {
    // Without a leading slash the path is taken as colon-separated: "Disk:Audio:Piano" becomes
    // "/Disk/Audio/Piano". An empty path becomes "/". Colons in a path that starts with a slash
    // are kept.
    if (p.empty() || p.front() != '/') p = "/" + replaceAll(p, ":", "/");
    for (const auto& r : kFolderReplacements) p = replaceAll(p, r.from, r.to);
    return p;
}

// The instrument must be owned by a shared_ptr, because parse hands one to each chunk through
// shared_from_this.
std::shared_ptr<EXSInstrument> EXSInstrument::create() {
    auto instrument = std::make_shared<EXSInstrument>();
    exsLog("EXSConverter::init()");
    // Instruments may be made on several threads at once; the list is filled once and then only read.
    static std::once_flag registered;
    std::call_once(registered, [] {
        auto& known = knownChunkSignatures();
        // The list is shared by all instruments, so a signature already in it is not added twice.
        for (std::uint32_t s : kKnownSignatures)
            if (std::find(known.begin(), known.end(), s) == known.end()) known.push_back(s);
    });
    return instrument;
}

// Must run before a second load: load reads the first word in the thread's current byte order, and
// parse appends to the lists without emptying them. The flag belongs to the calling thread, so
// call this on the thread that will load.
void EXSInstrument::reset() {
    exsBigEndian = 0;
    data.reset();
    zones_.clear();
    groups_.clear();
    samples_.clear();
    params_.clear();
    objects_.clear();
}

// Returns true only when the first word matches a version rule. On an unknown word the bytes stay
// in `data`, but nothing has been parsed from them.
bool EXSInstrument::load(const std::string& path) {
    exsLog(fmt::format("EXSConverter: The file {} was selected.", path));
    auto& fm = fnd::FileManager::defaultManager();
    if (!fm.fileExists(path)) {
        exsLog("EXSConverter: ERROR: EXS file does not exist.");
        return false;
    }
    exsfile_name_ = path;
    exsLog("EXSConverter: Trying to load the EXS file into memory.");
    auto bytes = fm.contents(fnd::URL::fileURL(exsfile_name_));
    if (!bytes) {
        exsLog("EXSConverter: ERROR: The *exs file could not be loaded. " + bytes.error().description);
        return false;
    }
    data = std::move(bytes.value());
    // A file shorter than one word reads as 0 and so is no valid file.
    const std::uint32_t first = std::get<std::uint32_t>(unpack("<I", *data, 0));
    exsLog(std::to_string(first));
    for (const auto& rule : kVersionRules) {
        if (rule.word == first) {
            exsLog(fmt::format("{}{}).", rule.text, first));
            exsBigEndian = rule.bigEndian;
            return true;
        }
    }
    exsLog(fmt::format("format ({}), hex: {:02X}", first, first));
    exsLog("EXSConverter: ERROR: This seems to be no valid exs file.");
    return false;
}

// Fills the lists in file order, which matters because zones refer to samples by position. On a
// broken chunk the walk stops and keeps the chunks before it; samplerPreset later notices the gap
// by adding up the sizes.
void EXSInstrument::parse() {
    exsLog("EXSConverter: Starting parsing...");
    if (!data) {
        exsLog("EXSConverter: ERROR: The data object is nil.");
        return;
    }
    auto self = shared_from_this();
    const std::uint64_t length = data->size();
    // Chunk offsets are 32-bit. With this limit, and the end check below, `offset` cannot wrap
    // round.
    if (length > 0xFFFFFFFFu) {
        exsLog("EXSConverter: ERROR: The file is too large.");
        return;
    }
    std::uint32_t offset = 0;
    while (offset < length) {
        // The loop condition keeps `offset` below `length`, so this subtraction cannot go below
        // zero.
        if (length - offset < EXSChunk::kHeaderSize) {
            exsLog(fmt::format("EXSConverter: ERROR: The chunk at {} is cut off by the end of the file ({} bytes).",
                               offset, length));
            return;
        }
        auto chunk = EXSChunk::makeChunk(self, offset);
        const std::uint32_t size = chunk->size();
        // Also catches the 0 that size() gives when body size plus header overflows 32 bits. Each
        // accepted chunk therefore moves the walk on by at least 84 bytes, and the loop ends.
        if (size < EXSChunk::kHeaderSize) {
            exsLog(fmt::format("EXSConverter: ERROR: The chunk at {} has an invalid size.", offset));
            return;
        }
        // Added in 64 bits, since a 32-bit sum could wrap and pass: 0xFFFFFF00 + 0x200 would give
        // 0x100.
        if (std::uint64_t(offset) + size > length) {
            exsLog(fmt::format("EXSConverter: ERROR: The chunk at {} ({} bytes) runs past the end of the file ({} bytes).",
                               offset, size, length));
            return;
        }
        offset += size;
        // The four classes are siblings, so at most one cast succeeds. Headers and plain chunks
        // end up in objects_.
        if (auto z = std::dynamic_pointer_cast<EXSZone>(chunk)) zones_.push_back(z);
        else if (auto g = std::dynamic_pointer_cast<EXSGroup>(chunk)) groups_.push_back(g);
        else if (auto s = std::dynamic_pointer_cast<EXSSample>(chunk)) samples_.push_back(s);
        else if (auto p = std::dynamic_pointer_cast<EXSParam>(chunk)) params_.push_back(p);
        else objects_.push_back(chunk);
    }
    exsLog("EXSConverter: Parsing finished.");
}

// fileName() gives "error" when the buffer ends too early for that field; the name in the chunk
// header then stands in. The final replacement joins the parts with one slash: an empty folder
// becomes "/", and "//a.wav" then becomes "/a.wav".
std::string EXSInstrument::normalisedSamplePath(const EXSSample& sample) {
    std::string p = exsNormaliseFolder(sample.path());
    std::string n = sample.fileName();
    if (n.empty() || n == "error") n = sample.name();
    return replaceAll(p + "/" + n, "//", "/");
}

// Only logs: a missing sample file neither changes the instrument nor stops the check of the
// remaining samples.
void EXSInstrument::analyze() const {
    auto& fm = fnd::FileManager::defaultManager();
    for (const auto& sample : samples_) {
        const std::string p = normalisedSamplePath(*sample);
        exsLog(p);
        if (!fm.fileExists(p))
            exsLog("EXSConverter: WARNING: The file location inside the EXS file is invalid. And this may be the "
                   "reason for all the shit that may happen, if you try to load that preset file into a sampler.");
    }
}

void EXSInstrument::loadAndAnalyze(const std::string& filename) {
    exsLog("EXSConverter: Starting analysis...");
    reset();
    if (load(filename)) {
        exsLog("EXSConverter: The file was loaded. We will now parse it.");
        parse();
    }
    // Runs after a failed load too; reset has emptied the sample list, so it then has nothing to
    // check.
    analyze();
    exsLog("EXSConverter: Analysis finished.");
}

// Turns the zones into a property-list preset with one layer. Needs a fully parsed file: it fails
// without data, when the chunks do not cover the whole buffer, or when no zone has a usable
// sample.
fnd::Result<fnd::PlistDictionary> EXSInstrument::samplerPreset() {
    const std::string file = exsfile_name_.empty() ? std::string("EXS instrument") : exsfile_name_;
    if (!data) return fnd::Error{au::kAudioUnitErr_InvalidFile, fmt::format("\"{}\" was not read", file)};
    // A walk that stopped early leaves chunks unread: such a file is damaged, not a smaller instrument.
    std::uint64_t parsed = 0;
    // The chunks lie end to end from offset 0, so their sizes add up to the place where parse
    // stopped. If it stopped at byte 900 of 1000, the sum is 900 and the file is refused.
    auto count = [&parsed](const auto& list) {
        for (const auto& c : list) parsed += c->size();
    };
    count(zones_);
    count(groups_);
    count(samples_);
    count(params_);
    count(objects_);
    if (parsed != data->size())
        return fnd::Error{au::kAudioUnitErr_InvalidFile, fmt::format("\"{}\" is damaged: its chunks end at byte {} of {}",
                                                                     file, parsed, data->size())};
    auto& fm = fnd::FileManager::defaultManager();
    const std::string soundsFolder =
        exsfile_name_.empty() ? std::string() : (std::filesystem::path(exsfile_name_).parent_path() / "Sounds").string();
    fnd::PlistDictionary refs;
    fnd::PlistArray zones;
    std::int64_t zoneID = 0;
    for (const auto& chunk : zones_) {
        const auto f = chunk->fields();
        // A valid index runs from 0 to samples_.size() - 1. A skipped zone uses up no ID, so the
        // IDs in the preset stay consecutive.
        if (!f || f->sampleIndex < 0 || std::size_t(f->sampleIndex) >= samples_.size()) {
            exsLog(fmt::format("EXSConverter: WARNING: The zone '{}' names no sample and stays silent.", chunk->name()));
            continue;
        }
        const EXSSample& sample = *samples_[std::size_t(f->sampleIndex)];
        // Sample chunks are numbered in file order; the numbers start where the sampler's pool starts.
        const std::int64_t uid = 268435457 + std::int64_t(f->sampleIndex);
        // Links a zone to its file: the number here equals the zone's "waveform" value. Sample
        // index 2 gives 268435459 and the key "Sample:268435459".
        const std::string key = fmt::format("Sample:{}", uid);
        // Zones that share a sample share one reference, so its file is looked up once only, for
        // the first such zone.
        if (!refs.count(key)) {
            std::string name = sample.fileName();
            if (name.empty() || name == "error") name = sample.name();
            const std::string written = sample.path().empty() ? name : sample.path() + "/" + name;
            // A sample without a folder is looked for beside the instrument by the sampler.
            if (sample.path().empty() || fm.fileExists(written)) {
                refs[key] = written;
            } else if (const std::string sub = sampleSubfolder(sample, soundsFolder); !sub.empty()) {
                // Moved with its package: found in the same subfolder of the package's "Sounds".
                refs[key] = (std::filesystem::path(soundsFolder) / sub / name).string();
            } else {
                // The last choice, used when neither the stored path nor the sound folder has the
                // file. The result is not checked for existence.
                refs[key] = normalisedSamplePath(sample);
            }
        }
        fnd::PlistDictionary z;
        z["ID"] = zoneID++;
        z["enabled"] = true;
        z["name"] = chunk->name().empty() ? sample.name() : chunk->name();
        z["waveform"] = uid;
        z["root key"] = std::int64_t(f->rootKey);
        // Limits stored the wrong way round are put in order: 72 and 60 give the range 60 to 72.
        z["min key"] = std::int64_t(std::min(f->minKey, f->maxKey));
        z["max key"] = std::int64_t(std::max(f->minKey, f->maxKey));
        // Without these two keys the zone is not limited by velocity.
        if (f->velocityRange) {
            z["min vel"] = std::int64_t(std::min(f->minVel, f->maxVel));
            z["max vel"] = std::int64_t(std::max(f->minVel, f->maxVel));
        }
        z["coarse tune"] = std::int64_t(f->coarseTune);
        z["fine tune"] = double(f->fineTune);
        z["gain"] = double(f->volume);
        // Scales -100..100 to -1..1, so -50 becomes -0.5.
        z["pan"] = double(f->pan) / 100.0;
        z["pitch tracking"] = f->pitchTracking;
        // A loop whose end is not after its start is written as disabled, and its points are left
        // out.
        z["loop enabled"] = f->loop && f->loopEnd > f->loopStart;
        if (f->loop && f->loopEnd > f->loopStart) {
            z["looping mode"] = std::int64_t(0);
            z["loop start"] = std::int64_t(f->loopStart);
            z["loop end"] = std::int64_t(f->loopEnd);
        }
        zones.push_back(std::move(z));
    }
    if (zones.empty())
        return fnd::Error{au::kAudioUnitErr_InvalidFile, fmt::format("\"{}\" has no zone that plays a sample", file)};
    // The name falls back from the header chunk to the file name without folder and extension, so
    // "/x/Piano.exs" gives "Piano".
    std::string name = header() ? header()->name() : std::string();
    if (name.empty()) name = std::filesystem::path(file).stem().string();
    // The nesting is preset, "Instrument", "Layers", one layer, "Zones". The file references sit
    // at the top level beside "Instrument", and zones reach them by number.
    fnd::PlistDictionary layer;
    layer["ID"] = std::int64_t(0);
    layer["name"] = name;
    layer["Zones"] = std::move(zones);
    fnd::PlistDictionary instrument;
    instrument["name"] = name;
    instrument["Layers"] = fnd::PlistArray{fnd::PlistValue(std::move(layer))};
    fnd::PlistDictionary preset;
    preset["name"] = name;
    preset["Instrument"] = std::move(instrument);
    preset["file-references"] = std::move(refs);
    return preset;
}

// With no source folder no subfolder can be found, so each sample gets `newPath` itself.
bool EXSInstrument::rewritePaths(const std::string& newPath) { return rewritePaths(newPath, std::string()); }

// Gives the sample's folder relative to `soundsFolder`, or an empty string when there is none.
// Empty also covers a sample lying directly in the sound folder, because a tail has at least one
// component; callers then use the folder itself.
std::string EXSInstrument::sampleSubfolder(const EXSSample& sample, const std::string& soundsFolder) {
    if (soundsFolder.empty()) return {};
    std::string name = sample.fileName();
    if (name.empty() || name == "error") name = sample.name();
    if (name.empty()) return {};
    // The stored folder's components, read as the analysis reads them (colons separate the
    // components of a path without a leading slash), without its folder replacements, which would
    // drop subfolders such as "Main".
    std::string folder = sample.path();
    if (folder.empty() || folder.front() != '/') folder = replaceAll(folder, ":", "/");
    std::vector<std::string> parts;
    std::size_t begin = 0;
    // Empty components are dropped, so "/Vol//Soft/" gives "Vol" and "Soft".
    while (begin <= folder.size()) {
        std::size_t end = folder.find('/', begin);
        if (end == std::string::npos) end = folder.size();
        if (end > begin) parts.push_back(folder.substr(begin, end - begin));
        begin = end + 1;
    }
    // The longest tail of the stored folder under which the sound folder holds the sample is the
    // sample's subfolder there. Tails that climb out of the folder ("." or "..") are never used.
    const std::filesystem::path root(soundsFolder);
    // For "/Vol/Piano/Soft" the tails tried are "Vol/Piano/Soft", "Piano/Soft" and "Soft", and the
    // first one that holds the file wins.
    for (std::size_t first = 0; first < parts.size(); ++first) {
        if (std::any_of(parts.begin() + long(first), parts.end(),
                        [](const std::string& p) { return p == "." || p == ".."; }))
            continue;
        std::filesystem::path tail;
        for (std::size_t i = first; i < parts.size(); ++i) tail /= parts[i];
        // With an error code the check does not throw; a folder that cannot be read counts as not
        // holding the sample.
        std::error_code ec;
        if (std::filesystem::is_regular_file(root / tail / name, ec)) return tail.generic_string();
    }
    return {};
}

// Changes the buffer only; write puts it on disk. A sample that fails does not stop the others,
// and those already rewritten stay changed in memory even when the result is false.
bool EXSInstrument::rewritePaths(const std::string& newPath, const std::string& sampleSource) {
    if (newPath.empty()) {
        exsLog("EXSConverter: ERROR: The given pathe to rewrite is empty.");
        return false;
    }
    const std::size_t n = newPath.size();
    // The field has 256 bytes and the text needs a closing NUL, so 255 bytes is the longest path
    // that fits.
    if (n >= EXSChunk::kTextFieldSize) {
        exsLog(fmt::format("EXSConverter: ERROR: The given pathe to rewrite is too long ({}).", n));
        return false;
    }
    exsLog("EXSConverter: WARNING: All sample paths will be replaced by '" + newPath + "'.");
    std::size_t failed = 0;
    for (const auto& sample : samples_) {
        // A sample kept in a subfolder of the sound folder keeps that subfolder under the new folder.
        const std::string subfolder = sampleSubfolder(*sample, sampleSource);
        const std::string folder = subfolder.empty() ? newPath : newPath + "/" + subfolder;
        const std::int64_t start = std::int64_t(sample->offset) + EXSChunk::kPathOffset;
        // For a chunk at 1000 and a folder of 20 bytes the text fills 1164 to 1183, and the NUL
        // goes to 1184. Old bytes after it stay in the field but are not read, since text ends at
        // the first NUL.
        const std::int64_t end = start + std::int64_t(folder.size());
        exsLog("EXSConverter: Replacement for sample " + sample->fileName() + ":");
        if (!subfolder.empty()) {
            exsLog("EXSConverter: The sample lies in the subfolder '" + subfolder + "' and keeps it.");
            // `newPath` fits by itself, but the subfolder can push it over: 250 bytes, a slash and
            // 10 more make 261, which would run into the file name field.
            if (folder.size() >= EXSChunk::kTextFieldSize) {
                exsLog(fmt::format("EXSConverter: ERROR: The path '{}' is too long ({}).", folder, folder.size()));
                ++failed;
                continue;
            }
        }
        if (!replaceBytes(folder, start, end)) ++failed;
    }
    exsLog("EXSConverter: Replacement finished.");
    if (failed > 0) {
        exsLog(fmt::format("EXSConverter: ERROR: {} sample path(s) could not be rewritten.", failed));
        return false;
    }
    return true;
}

// Overwrites bytes in place, so the buffer keeps its size and the chunk offsets stay valid. `end`
// is exclusive for the text, but the byte at `end` is written too, as the NUL.
bool EXSInstrument::replaceBytes(const std::string& text, std::int64_t start, std::int64_t end) {
    if (!data) {
        exsLog("EXSConverter: ERROR: The data object is nil.");
        return false;
    }
    if (text.empty()) {
        exsLog("EXSConverter: ERROR: The replacement string is empty.");
        return false;
    }
    const std::int64_t len = end - start;
    if (len < 1) {
        exsLog(fmt::format("EXSConverter: ERROR: The replacement range is invalide {}.", len));
        return false;
    }
    // The text and its NUL byte must lie inside the buffer.
    if (start < 0 || end >= std::int64_t(data->size())) {
        exsLog(fmt::format("EXSConverter: ERROR: The replacement range {} to {} lies outside the data ({} bytes).",
                           start, end, data->size()));
        return false;
    }
    exsLog(fmt::format("- replacing bytes from {} to {} = {} bytes", start, end, len));
    // A text longer than the range is cut and a shorter one is padded with zeros: "ab" into 10 to
    // 14 writes two letters and two zeros, then the NUL at 14.
    const std::size_t copy = std::min<std::size_t>(std::size_t(len), text.size());
    std::copy_n(text.begin(), copy, data->begin() + start);
    std::fill(data->begin() + start + std::int64_t(copy), data->begin() + end, std::uint8_t(0));
    (*data)[std::size_t(end)] = 0;
    return true;
}

// Saves beside the given file, with the extension replaced by ".exs". For "Piano.exs" a copy is
// named "Piano_copy.exs"; without `copy` the target is "Piano.exs" itself. The delegate is not
// told.
bool EXSInstrument::write(const std::optional<fnd::URL>& url, bool copy) {
    if (!url) {
        exsLog("EXSConverter: ERROR: The file url for writing is nil.");
        return false;
    }
    exsLog("EXSConverter: We will try to re-create the file: " + url->path());
    const std::string name = url->deletingPathExtension().lastPathComponent() + (copy ? "_copy.exs" : ".exs");
    const fnd::URL target = url->deletingLastPathComponent().appendingPathComponent(name);
    exsLog("EXSConverter: Re-writing result will be at: " + target.path());
    if (!data) {
        exsLog("EXSConverter: ERROR: The data object is nil.");
        return false;
    }
    auto written = fnd::writeFileAtomically(*data, target.path());
    if (!written) {
        exsLog("EXSConverter: ERROR: Could not write the file to disk. " + written.error().description);
        return false;
    }
    exsLog("EXSConverter: The file was successfully written to: " + target.path());
    return true;
}

// Uses `name` as given, so the caller supplies the extension.
bool EXSInstrument::write(const std::string& name, const fnd::URL& folder) {
    exsLog("EXSConverter: We will try to re-create the file at: " + folder.path());
    const fnd::URL target = folder.appendingPathComponent(name);
    exsLog("EXSConverter: Re-writing result will be at: " + target.path());
    if (!data) {
        exsLog("EXSConverter: ERROR: The data object is nil.");
        return false;
    }
    auto written = fnd::writeFileAtomically(*data, target.path());
    if (!written) {
        exsLog("EXSConverter: ERROR: Could not write the file to disk. " + written.error().description);
        return false;
    }
    // Reached only after a successful write.
    if (delegate) delegate->onFileWritten(target);
    exsLog("EXSConverter: The file was successfully written to: " + target.path());
    return true;
}

// Replaces `d` with a copy of `s` and leaves `s` in place. An empty source folder counts as a
// failure.
bool EXSInstrument::copyFolder(const std::string& s, const std::string& d) {
    auto& fm = fnd::FileManager::defaultManager();
    if (!fm.fileExists(s)) {
        exsLog("EXSConverter: ERROR: The given source path " + s + " does not exist.");
        return false;
    }
    // Replacing the destination must never remove the source.
    if (exsFoldersOverlap(s, d)) {
        exsLog("EXSConverter: ERROR: The source path " + s + " and the destination path " + d + " overlap.");
        return false;
    }
    const fnd::URL dest = fnd::URL::fileURL(d, true);
    if (fm.fileExists(d)) {
        exsLog("EXSConverter: WARNING: The destination path " + d + " existed and will be deleted.");
        auto removed = fm.removeItem(dest);
        if (!removed) {
            exsLog("EXSConverter: ERROR: The destination folder could not be deleted. " + removed.error().description);
            return false;
        }
    }
    const fnd::URL parent = dest.deletingLastPathComponent();
    if (!fm.fileExists(parent)) {
        exsLog("EXSConverter: WARNING: The destination path " + parent.path() + " does not exist. We will try to create.");
        auto created = fm.createDirectory(parent, true);
        if (!created) {
            exsLog("EXSConverter: ERROR: The destination folder could not be created. " + created.error().description);
            return false;
        }
    }
    auto entries = fm.contentsOfDirectory(fnd::URL::fileURL(s, true));
    if (!entries) {
        exsLog("EXSConverter: ERROR: We could not copy the sound folder. " + entries.error().description);
        return false;
    }
    if (entries->empty()) {
        exsLog("EXSConverter: ERROR: There are no files inside the supplied sounds folder.");
        return false;
    }
    exsLog("EXSConverter: We are trying to copy the sample folder to the new destination.");
    // At this point `dest` has been removed or never existed, and its parent folder is there.
    auto copied = fm.copyItem(fnd::URL::fileURL(s, true), dest);
    if (!copied) {
        exsLog("EXSConverter: ERROR: We could not copy the sound folder. " + copied.error().description);
        return false;
    }
    return true;
}

// Each step runs only if the one before succeeded; a later failure does not undo the copy. The new
// file goes next to the sample folder, not into it: destination "/Out/Samples" and name
// "Piano.exs" give "/Out/Piano.exs".
bool EXSInstrument::convert(const std::string& newName, const std::string& sampleSource,
                            const std::string& sampleDestination) {
    exsLog("EXSConverter: WARNING: 1. All samples in '" + sampleSource + "' will be copied/moved.");
    exsLog("EXSConverter: WARNING: 2. Then all sample paths in the *exs file will be rewritten to '" +
           sampleDestination + "'.");
    const std::string S = fnd::URL::fileURL(sampleSource, true).path();
    const fnd::URL destination = fnd::URL::fileURL(sampleDestination, true);
    const std::string D = destination.path();
    if (!copyFolder(S, D)) {
        exsLog("EXSConverter: ERROR: The samples could not be moved to the destination folder.");
        return false;
    }
    // D is the text stored in the samples. S is still needed after the copy, to find which
    // subfolder each sample lies in.
    if (!rewritePaths(D, S)) {
        exsLog("EXSConverter: ERROR: The *.exs file could not be rewritten.");
        return false;
    }
    if (!write(newName, destination.deletingLastPathComponent())) {
        exsLog("EXSConverter: ERROR: The converted *.exs file could not be written.");
        return false;
    }
    exsLog("EXSConverter: Conversion finished.");
    return true;
}

// Writes back over the loaded file when its extension is ".exs", since no copy is asked for.
void EXSInstrument::loadAndRewritePaths(const std::string& filename, const std::string& newPath) {
    loadAndAnalyze(filename);
    if (rewritePaths(newPath)) write(fnd::URL::fileURL(filename), false);
    else exsLog("EXSConverter: ERROR: The *.exs file could not be rewritten.");
}

// The loaded file is only read; the changed buffer is saved under `newName`. The outcome reaches
// the caller through the log only.
void EXSInstrument::loadAndConvert(const std::string& fileName, const std::string& newName,
                                   const std::string& sampleSource, const std::string& sampleDestination) {
    loadAndAnalyze(fileName);
    if (convert(newName, sampleSource, sampleDestination)) exsLog("EXSConverter: The file was successfully rewritten.");
    else exsLog("EXSConverter: The file could not be converted.");
    exsLog("EXSConverter: Finished.");
}

}  // namespace zq

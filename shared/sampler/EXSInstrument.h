#pragma once
// An EXS sampler instrument in memory: loads the whole file, decides its version and byte order
// from the first word, walks its chunks, analyses where each sample should be found, rewrites the
// sample folder of every sample chunk and writes the result. Converting an instrument copies its
// sample folder and points every sample at the copy, in the subfolder where it was kept.
//
// Every line goes to the log at once, on the calling thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Result.h"
#include "platform/foundation/URL.h"
#include "shared/sampler/EXSChunk.h"

namespace zq {

// Told when an instrument has written a new file (folder form of `write`).
class EXSFileDelegate {
public:
    virtual ~EXSFileDelegate() = default;
    virtual void onFileWritten(const fnd::URL& url) = 0;
};

class EXSInstrument : public EXSObject, public std::enable_shared_from_this<EXSInstrument> {
public:
    // Logs "EXSConverter::init()" and makes sure the known chunk signatures are registered.
    static std::shared_ptr<EXSInstrument> create();

    std::shared_ptr<EXSFileDelegate> delegate;
    std::optional<std::vector<std::uint8_t>> data;

    // Copies of the chunk lists of the last parse, in file order.
    std::vector<std::shared_ptr<EXSSample>> samples() const { return samples_; }
    std::vector<std::shared_ptr<EXSZone>> zones() const { return zones_; }
    std::vector<std::shared_ptr<EXSGroup>> groups() const { return groups_; }
    std::vector<std::shared_ptr<EXSParam>> params() const { return params_; }
    // Headers and chunks of no listed kind.
    std::vector<std::shared_ptr<EXSChunk>> objects() const { return objects_; }
    std::shared_ptr<EXSChunk> header() const { return objects_.empty() ? nullptr : objects_.front(); }
    // The path that the last successful existence check of `load` stored.
    const std::string& exsfileName() const { return exsfile_name_; }

    // Entry points; each starts over with `reset`.
    void loadAndAnalyze(const std::string& filename);
    void loadAndRewritePaths(const std::string& filename, const std::string& newPath);
    void loadAndConvert(const std::string& fileName, const std::string& newName, const std::string& sampleSource,
                        const std::string& sampleDestination);

    void reset();
    // True when the file was read and its first word names a known version.
    bool load(const std::string& path);
    // Walks the chunks of `data` into the lists. Stops with an error line at a chunk that is cut
    // off, runs past the end of the buffer or has a size that does not fit 32 bits.
    void parse();
    // Logs where each sample should be found on this machine, and warns about missing files.
    void analyze() const;
    // The analysed location of one sample.
    static std::string normalisedSamplePath(const EXSSample& sample);
    // The parsed instrument as a sampler preset: one layer whose zones take their keys, velocities,
    // tuning, level, pan and loop from the EXS zones, and "file-references" naming the samples that
    // the zones use (the written folder and file name when that file exists, else the same
    // subfolder of the "Sounds" folder beside the instrument when it holds the sample there, else the
    // analysed location). Fails when the instrument has no zone that names one of its samples.
    fnd::Result<fnd::PlistDictionary> samplerPreset();
    // Copies the sample folder, points every sample at the copy and writes the instrument as
    // `newName` beside the copied folder. A sample found in a subfolder of `sampleSource` names the
    // same subfolder of the copy; every other sample names the copy itself. True only when all three
    // succeeded.
    bool convert(const std::string& newName, const std::string& sampleSource, const std::string& sampleDestination);
    // Points every sample chunk at `newPath` (1 to 255 UTF-8 bytes). False when the path is empty or
    // too long, or when a sample's field could not be rewritten.
    bool rewritePaths(const std::string& newPath);
    // As above, but a sample that `sampleSubfolder` finds in a subfolder of `sampleSource` is pointed
    // at that subfolder of `newPath`; false also when such a path does not fit the field.
    bool rewritePaths(const std::string& newPath, const std::string& sampleSource);
    // The subfolder of `soundsFolder` (relative, "/"-separated) that holds the sample: the longest
    // tail of the sample's stored folder under which `soundsFolder` has a file of the sample's name.
    // Empty when the sample is not found in any subfolder (it then belongs at the top).
    static std::string sampleSubfolder(const EXSSample& sample, const std::string& soundsFolder);
    // Writes `text` into `data` from `start` up to `end` (excluded) and a NUL byte at `end`. Refuses
    // ranges that are empty or do not lie inside the buffer.
    bool replaceBytes(const std::string& text, std::int64_t start, std::int64_t end);
    // File form: writes `data` beside `url` as "<name>.exs" or "<name>_copy.exs".
    bool write(const std::optional<fnd::URL>& url, bool copy);
    // Folder form: writes `data` as `name` inside `folder` and tells the delegate.
    bool write(const std::string& name, const fnd::URL& folder);
    // Copies the folder `source` to `destination`, replacing what is there. Refuses folders that
    // are the same or lie inside one another.
    bool copyFolder(const std::string& source, const std::string& destination);

    EXSInstrument() = default;  // use create()

private:
    std::string exsfile_name_;
    std::vector<std::shared_ptr<EXSZone>> zones_;
    std::vector<std::shared_ptr<EXSGroup>> groups_;
    std::vector<std::shared_ptr<EXSSample>> samples_;
    std::vector<std::shared_ptr<EXSParam>> params_;
    std::vector<std::shared_ptr<EXSChunk>> objects_;
};

// True when the folders `a` and `b` are the same or one lies inside the other (links resolved).
bool exsFoldersOverlap(const std::string& a, const std::string& b);

// Applies the folder replacements of the analysis (steps after the colon rule) to `path`.
std::string exsNormaliseFolder(std::string path);

}  // namespace zq

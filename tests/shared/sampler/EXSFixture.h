#pragma once
// Builds EXS instrument bytes for tests: chunks with their 84-byte headers, sample chunks with their
// folder and file-name fields, in either byte order.

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zq::test {

class EXSFixture {
public:
    explicit EXSFixture(bool bigEndian = false) : bigEndian_(bigEndian) {}

    // Appends a chunk and returns its offset. `body` is the body size written into the header.
    std::uint32_t chunk(std::uint32_t signature, std::uint32_t body, const std::string& name = "",
                        std::uint32_t id = 0, std::uint32_t aux = 0, std::uint32_t tag = 0) {
        const auto at = std::uint32_t(bytes.size());
        bytes.resize(bytes.size() + 84 + body, 0);
        put(at, signature);
        put(at + 4, body);
        put(at + 8, id);
        put(at + 12, aux);
        put(at + 16, tag);
        std::memcpy(bytes.data() + at + 20, name.data(), std::min<std::size_t>(name.size(), 64));
        return at;
    }

    // Appends a sample chunk of total size 684 with its folder and file name.
    std::uint32_t sample(std::uint32_t signature, const std::string& name, const std::string& path,
                         const std::string& fileName) {
        const auto at = chunk(signature, 600, name);
        std::memcpy(bytes.data() + at + 164, path.data(), std::min<std::size_t>(path.size(), 256));
        std::memcpy(bytes.data() + at + 420, fileName.data(), std::min<std::size_t>(fileName.size(), 256));
        return at;
    }

    // The playing fields of a zone chunk.
    struct ZoneBytes {
        int root = 60, minKey = 0, maxKey = 127;
        bool velocityRange = false;
        int minVel = 1, maxVel = 127;
        int fine = 0, coarse = 0, volume = 0, pan = 0;
        bool pitchTracking = true;
        bool loop = false;
        std::uint32_t loopStart = 0, loopEnd = 0;
        std::int32_t group = -1;
        std::int32_t sample = 0;  // index among the sample chunks
    };

    // Appends a zone chunk of total size 192 with its playing fields.
    std::uint32_t zone(std::uint32_t signature, const std::string& name, const ZoneBytes& z) {
        const auto at = chunk(signature, 108, name);
        bytes[at + 84] = std::uint8_t((z.pitchTracking ? 0 : 0x02) | (z.velocityRange ? 0x08 : 0));
        bytes[at + 85] = std::uint8_t(z.root);
        bytes[at + 86] = std::uint8_t(std::int8_t(z.fine));
        bytes[at + 87] = std::uint8_t(std::int8_t(z.pan));
        bytes[at + 88] = std::uint8_t(std::int8_t(z.volume));
        bytes[at + 90] = std::uint8_t(z.minKey);
        bytes[at + 91] = std::uint8_t(z.maxKey);
        bytes[at + 93] = std::uint8_t(z.minVel);
        bytes[at + 94] = std::uint8_t(z.maxVel);
        put(at + 104, z.loopStart);
        put(at + 108, z.loopEnd);
        bytes[at + 117] = z.loop ? 1 : 0;
        bytes[at + 164] = std::uint8_t(std::int8_t(z.coarse));
        put(at + 172, std::uint32_t(z.group));
        put(at + 176, std::uint32_t(z.sample));
        return at;
    }

    // The version 1 instrument: header, zone, group, sample and parameter, 1640 bytes.
    static EXSFixture version1(const std::string& samplePath, const std::string& fileName = "C3.aif") {
        EXSFixture f;
        f.chunk(0x101, 88, "Piano");
        f.chunk(0x1000101, 108, "C3");
        f.chunk(0x2000101, 120, "G");
        f.sample(0x3000101, "C3", samplePath, fileName);
        f.chunk(0x4000101, 304, "P");
        return f;
    }

    void put(std::uint32_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            const int shift = bigEndian_ ? 24 - 8 * i : 8 * i;
            bytes[at + i] = std::uint8_t(v >> shift);
        }
    }

    void save(const std::filesystem::path& path) const {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    std::vector<std::uint8_t> bytes;

private:
    bool bigEndian_;
};

// A fresh temporary folder, removed with the object.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zq-exs-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::filesystem::path path;
};

}  // namespace zq::test

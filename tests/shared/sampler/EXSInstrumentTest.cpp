/*
 * Exercises reading, rewriting, copying and exporting EXS sampler instruments, using files and
 * byte buffers built by EXSFixture and folders made by TempFolder. Control usually runs from
 * building bytes, through load or parse, to checks on the chunk lists, the raw data and the
 * captured log, whose exact wording is part of what is tested. Tests that call load or parse
 * directly call reset first, while the loadAnd... calls are made without it. The byte order lives
 * in exsBigEndian, which is shared by all instruments rather than held by one. Many checks use
 * fixed offsets into the version 1 fixture, so changing its layout means changing them too.
 */
#include "shared/sampler/EXSInstrument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/Log.h"
#include "EXSFixture.h"

namespace zq {
namespace {

namespace fs = std::filesystem;
using test::EXSFixture;
using test::TempFolder;

// Matches a whole captured line, not a part of it. Checks that know only a piece of a message use
// log.contains instead.
bool hasLine(const fnd::LogCapture& log, const std::string& line) {
    const auto lines = log.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Index of `line` in the captured lines, or -1.
long lineIndex(const fnd::LogCapture& log, const std::string& line) {
    // The lines are kept in a local so that both iterators come from the same container. With
    // repeated lines the first position wins, which is why a test that reuses a capture clears it
    // before asking for positions again.
    const auto lines = log.lines();
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : long(it - lines.begin());
}

// A file that cannot be opened yields an empty vector instead of an error, so a missing file shows
// up in the callers as a failed comparison with the expected bytes.
std::vector<std::uint8_t> readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the missing parent folders and then a one-byte file, replacing any earlier content. The
// file is no real audio: a test that uses it depends only on the file being there under the right
// name.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// Feeds load a file whose first word is the one under test and checks three things together:
// whether the file is accepted, which byte order is chosen and which message is logged.
TEST(EXSInstrument, VersionRuleDecidesByteOrder) {
    // The word is written through a little-endian fixture, and the log names it as read in that
    // order. The expected line therefore shows 256 for 0x100 even though that file is then treated
    // as big-endian.
    struct Row {
        std::uint32_t word;
        bool valid;
        std::uint8_t bigEndian;
        std::string line;
    };
    const std::vector<Row> rows = {
        {0x101, true, 0, "EXSConverter: This seems to be a version 1 exs file (257)."},
        {0x40000101, true, 0, "EXSConverter: This seems to be a version 2 exs file (1073742081)."},
        {0x100, true, 1, "EXSConverter: This seems to be a version 0 (endian) exs file (256)."},
        {0x80000100, true, 1, "EXSConverter: This seems to be a version X (endian) exs file (2147483904)."},
        {0x80000101, true, 1, "EXSConverter: This seems to be a version X (endian) exs file (2147483905)."},
        {0x12345678, false, 0, "format (305419896), hex: 12345678"},
        {0x5, false, 0, "format (5), hex: 05"},
    };
    TempFolder tmp;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.word);
        EXSFixture f;
        f.chunk(row.word, 88);
        f.save(tmp.path / "i.exs");
        auto inst = EXSInstrument::create();
        // A new instrument is made for each row, but exsBigEndian is not part of it, so every row
        // states the value it expects, including the refused ones, which must end at 0.
        inst->reset();
        fnd::LogCapture log;
        EXPECT_EQ(inst->load((tmp.path / "i.exs").string()), row.valid);
        EXPECT_EQ(exsBigEndian, row.bigEndian);
        EXPECT_TRUE(hasLine(log, std::to_string(row.word)));
        EXPECT_TRUE(hasLine(log, row.line));
        // The error line must appear exactly when load refuses the file, so this one comparison
        // covers both the accepted and the refused rows.
        EXPECT_EQ(hasLine(log, "EXSConverter: ERROR: This seems to be no valid exs file."), !row.valid);
        // A refused file still leaves its bytes and its file name in the instrument. A caller has
        // to use the result of load, not the presence of data, to tell whether the format was
        // recognised.
        EXPECT_TRUE(inst->data.has_value());
        EXPECT_EQ(inst->exsfileName(), (tmp.path / "i.exs").string());
    }
    // Puts the shared flag back to little-endian whichever row ran last, so that later tests do
    // not inherit a big-endian setting if the table is reordered.
    exsBigEndian = 0;
}

// Runs the complete analysis on a small valid file and checks the order of the log as well as the
// resulting chunk lists. It then repeats the analysis on the same instrument with the sample file
// removed.
TEST(EXSInstrument, ParsesVersion1LittleEndianFixture) {
    TempFolder tmp;
    const std::string sounds = (tmp.path / "src/Sounds").string();
    touch(tmp.path / "src/Sounds/C3.aif");
    auto f = EXSFixture::version1(sounds);
    // Each chunk is an 84-byte head plus its body: 172 for the header, 192 for the zone, 204 for
    // the group, 684 for the sample and 388 for the parameters, 1640 in total. The running sums
    // give the chunk offsets 172, 364, 568 and 1252, on which other tests rely.
    ASSERT_EQ(f.bytes.size(), 1640u);
    f.save(tmp.path / "Piano.exs");
    auto inst = EXSInstrument::create();
    fnd::LogCapture log;
    inst->loadAndAnalyze((tmp.path / "Piano.exs").string());
    // The first word is logged in both byte orders before one is chosen. The bytes 01 01 00 00
    // give 16842752 when read as big-endian and 257 when read as little-endian.
    const std::vector<std::string> ordered = {
        "EXSConverter: Starting analysis...",
        "EXSConverter: The file " + (tmp.path / "Piano.exs").string() + " was selected.",
        "EXSConverter: Trying to load the EXS file into memory.",
        "big endian (16842752)",
        "little endian (257)",
        "257",
        "EXSConverter: This seems to be a version 1 exs file (257).",
        "EXSConverter: The file was loaded. We will now parse it.",
        "EXSConverter: Starting parsing...",
        " - signature: 257 (Header (v1))",
        " - signature: 16777473 (Zone (v1))",
        " - signature: 33554689 (Group (v1))",
        " - signature: 50331905 (Sample (v1))",
        " - path: " + sounds,
        " - filename: C3.aif",
        " - signature: 67109121 (Parameter (v1))",
        "EXSConverter: Parsing finished.",
        sounds + "/C3.aif",
        "EXSConverter: Analysis finished.",
    };
    // Starting at -1 makes a missing line fail, since lineIndex then returns -1, which is not
    // greater than -1. Taking the maximum afterwards keeps the highest position seen, so one
    // missing line does not loosen the check for the lines after it.
    long last = -1;
    for (const auto& line : ordered) {
        const long at = lineIndex(log, line);
        EXPECT_GT(at, last) << line;
        last = std::max(last, at);
    }
    EXPECT_FALSE(log.contains("ERROR"));
    EXPECT_FALSE(log.contains("WARNING"));
    EXPECT_EQ(inst->zones().size(), 1u);
    EXPECT_EQ(inst->groups().size(), 1u);
    EXPECT_EQ(inst->params().size(), 1u);
    ASSERT_EQ(inst->samples().size(), 1u);
    // The header is the one entry in objects here; zones, groups, samples and parameters each go
    // to a list of their own.
    ASSERT_EQ(inst->objects().size(), 1u);
    EXPECT_TRUE(std::dynamic_pointer_cast<EXSHeader>(inst->header()));
    EXPECT_EQ(inst->samples()[0]->offset, 568u);
    EXPECT_EQ(inst->zones()[0]->name(), "C3");

    // The same instrument whose sample is missing warns after the path.
    fs::remove(tmp.path / "src/Sounds/C3.aif");
    // Without the clear, lineIndex would find the lines of the first analysis. The second run uses
    // the same instrument, and the warning has to follow directly after the path it refers to.
    log.clear();
    inst->loadAndAnalyze((tmp.path / "Piano.exs").string());
    EXPECT_EQ(lineIndex(log, sounds + "/C3.aif") + 1,
              lineIndex(log, "EXSConverter: WARNING: The file location inside the EXS file is invalid. And this may be "
                             "the reason for all the shit that may happen, if you try to load that preset file into a "
                             "sampler."));
}

// Covers the two other signature families. Each block builds its own file and checks the header
// class that results, because the class depends on the family and not only on the kind of chunk.
TEST(EXSInstrument, ParsesBigEndianAndVersion2Fixtures) {
    TempFolder tmp;
    {
        EXSFixture f(true);
        f.chunk(0x10000, 88, "Piano");
        f.chunk(0x10001, 108, "C3");
        f.chunk(0x10002, 120);
        f.sample(0x10003, "C3", "/big/Sounds", "C3.aif");
        f.chunk(0x10004, 304);
        // The signature 0x10000 is stored big-endian as 00 01 00 00. Read as little-endian that is
        // 0x100, or 256, which the version rule takes as the sign of a big-endian file. These
        // asserts make sure the fixture really wrote the bytes in that order.
        ASSERT_EQ(f.bytes[0], 0x00);
        ASSERT_EQ(f.bytes[1], 0x01);
        f.save(tmp.path / "big.exs");
        auto inst = EXSInstrument::create();
        fnd::LogCapture log;
        inst->loadAndAnalyze((tmp.path / "big.exs").string());
        EXPECT_EQ(exsBigEndian, 1);
        EXPECT_TRUE(hasLine(log, "EXSConverter: This seems to be a version 0 (endian) exs file (256)."));
        // The backslashes keep two question marks and a closing parenthesis from forming a
        // trigraph, which would turn into a square bracket where trigraphs are enabled. The text
        // compared has plain question marks.
        EXPECT_TRUE(hasLine(log, " - signature: 65536 (?\? (?\?))"));
        // The logged size counts the whole chunk: a body of 88 bytes plus the 84-byte head gives
        // 172.
        EXPECT_TRUE(hasLine(log, " - size: 172"));
        EXPECT_TRUE(hasLine(log, "path: /big/Sounds"));
        EXPECT_TRUE(hasLine(log, "filename: C3.aif"));
        EXPECT_TRUE(hasLine(log, "EXSConverter: Parsing finished."));
        EXPECT_TRUE(hasLine(log, "/big/Sounds/C3.aif"));
        EXPECT_TRUE(std::dynamic_pointer_cast<EXSHeaderX>(inst->header()));
        EXPECT_EQ(inst->zones().size(), 1u);
        EXPECT_EQ(inst->samples().size(), 1u);
        EXPECT_EQ(inst->params().size(), 1u);
    }
    {
        EXSFixture f;
        f.chunk(0x40000101, 88);
        f.chunk(0x41000101, 108);
        f.sample(0x43000101, "C3", "/v2", "");
        f.chunk(0x48000101, 16);
        f.save(tmp.path / "v2.exs");
        auto inst = EXSInstrument::create();
        fnd::LogCapture log;
        inst->loadAndAnalyze((tmp.path / "v2.exs").string());
        EXPECT_EQ(exsBigEndian, 0);
        EXPECT_TRUE(hasLine(log, " - signature: 1073742081 (Header (v2))"));
        EXPECT_TRUE(hasLine(log, " - signature: 1207959809 (Unknown (v2))"));
        EXPECT_TRUE(hasLine(log, "/v2/C3"));  // empty file name: the chunk's name
        // The header and the chunk of unknown kind both land in objects. An unknown signature is
        // therefore kept and does not stop the walk.
        EXPECT_EQ(inst->objects().size(), 2u);
        EXPECT_TRUE(std::dynamic_pointer_cast<EXSHeader2>(inst->header()));
    }
}

// Damages the size fields or the end of a valid file and checks that the walk stops at the bad
// chunk, keeps the chunks before it and still lets the analysis finish.
TEST(EXSInstrument, BrokenWalksEndWithAnErrorLine) {
    struct Row {
        std::string what;
        std::vector<std::uint8_t> bytes;
        std::string error;
        std::size_t chunksKept;
    };
    std::vector<Row> rows;
    {
        auto f = EXSFixture::version1("/s");
        rows.push_back({"exact end", f.bytes, "", 5});
        auto longer = f;
        // The size word sits 4 bytes into a chunk and counts only the body. The last chunk starts
        // at 1252 with a body of 304, so 305 makes it 389 bytes long and its end 1641, one past
        // the 1640 bytes of the file.
        longer.put(1252 + 4, 305);
        rows.push_back({"last chunk one byte too long", longer.bytes,
                        "EXSConverter: ERROR: The chunk at 1252 (389 bytes) runs past the end of the file (1640 bytes).", 4});
        auto cut = f;
        // Ten bytes follow the last complete chunk, too few for an 84-byte head. All five chunks
        // are kept, yet the walk counts as broken because it did not end exactly at the end of the
        // file.
        cut.bytes.resize(1640 + 10, 0xEE);
        rows.push_back({"truncated header", cut.bytes,
                        "EXSConverter: ERROR: The chunk at 1640 is cut off by the end of the file (1650 bytes).", 5});
        auto wrap = f;
        // 0xFFFFFFAC plus the 84 bytes of the head is exactly 2 to the power of 32, which is 0 in
        // 32 bits. A walk that accepted such a length would never move past offset 172.
        wrap.put(172 + 4, 0xFFFFFFAC);
        rows.push_back({"size wraps", wrap.bytes, "EXSConverter: ERROR: The chunk at 172 has an invalid size.", 1});
        auto huge = f;
        // This sum stays just below the 32-bit limit: 0xFFFFFF00 plus 84 is 4294967124. The length
        // does not wrap, so it is reported as running past the end and not as an invalid size.
        huge.put(172 + 4, 0xFFFFFF00);
        rows.push_back({"size past 4 GiB", huge.bytes,
                        "EXSConverter: ERROR: The chunk at 172 (4294967124 bytes) runs past the end of the file (1640 bytes).", 1});
    }
    TempFolder tmp;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The stream is a temporary that is destroyed at the end of the statement. That closes and
        // flushes the file before the instrument opens it.
        std::ofstream(tmp.path / "x.exs", std::ios::binary)
            .write(reinterpret_cast<const char*>(row.bytes.data()), std::streamsize(row.bytes.size()));
        auto inst = EXSInstrument::create();
        fnd::LogCapture log;
        inst->loadAndAnalyze((tmp.path / "x.exs").string());
        EXPECT_EQ(hasLine(log, "EXSConverter: Parsing finished."), row.error.empty());
        if (!row.error.empty()) {
            EXPECT_TRUE(hasLine(log, row.error));
        }
        // Adds up all five lists, since the number of chunks kept matters here and not their kind.
        // The header is counted through objects, which is why damage at offset 172 still leaves 1.
        EXPECT_EQ(inst->zones().size() + inst->groups().size() + inst->samples().size() + inst->params().size() +
                      inst->objects().size(),
                  row.chunksKept);
        EXPECT_TRUE(hasLine(log, "EXSConverter: Analysis finished."));
    }
}

// Turns stored folder names into slash paths. Colons become slashes only if the name does not
// already start with a slash, so "/a:b" stays as it is. Replacement comes after that step, as the
// last row shows: its colon form loses the same middle folders as a slash path would. Matching is
// case-sensitive, so "/SYSTEM/y" is shortened while "/system/y" is kept.
TEST(EXSInstrument, FolderNormalisationTable) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Macintosh HD:Samples:Piano", "/Macintosh HD/Samples/Piano"},
        {"", "/"},
        {"/a:b", "/a:b"},
        {"/Source/Quorvel/Quorvele-4/Piano", "/Piano"},
        {"/OSX/Users/qtarlenvo/Desktop/1027_GB_Piano/Samples/Pedal Med/C",
         "/Library/Application Support/GarageBand/Instrument Library/Sampler/Sampler Files/Vozer Piano ECO/Pedal Med/C"},
        {"/Sampler Files/Sampler Files/Piano", "/Sampler Files/Piano"},
        {"/x/Pro Audio/y", "/x/y"},
        {"/System/Main/y", "/y"},
        {"/SYSTEM/y", "/y"},
        {"/system/y", "/system/y"},
        {"Disk:Source:Quorvel:Quorvele-4:P", "/Disk/P"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(exsNormaliseFolder(in), out) << in;
}

// Checks how folder and file name are joined, with no need for the files to exist. An empty file
// name falls back to the name of the chunk, and a trailing or doubled slash leaves just one in the
// result.
TEST(EXSInstrument, AnalysedSamplePaths) {
    struct Row {
        std::string folder, fileName, name, expected;
    };
    const std::vector<Row> rows = {
        {"Macintosh HD:Samples:Piano", "C3.aif", "x", "/Macintosh HD/Samples/Piano/C3.aif"},
        {"/Source/Quorvel/Quorvele-4/Piano", "", "C3", "/Piano/C3"},
        {"/Users/x/Samples/", "a.wav", "x", "/Users/x/Samples/a.wav"},
        {"/a//b", "c", "x", "/a/b/c"},
    };
    for (const auto& row : rows) {
        EXSFixture f;
        f.sample(0x3000101, row.name, row.folder, row.fileName);
        f.chunk(0x4000101, 0);
        auto inst = EXSInstrument::create();
        // The data is set by hand and the sample is built at offset 0, where its chunk starts, so
        // neither load nor parse takes part in this test.
        inst->data = f.bytes;
        EXSSample sample(inst, 0);
        EXPECT_EQ(EXSInstrument::normalisedSamplePath(sample), row.expected) << row.folder;
    }
}

// Compares the whole log, so any extra line fails the test. The absence of the parsing lines shows
// that the walk is not started after a failed load, while the closing line is still written.
TEST(EXSInstrument, AnalysingAMissingFileLogsOnlyTheError) {
    auto inst = EXSInstrument::create();
    fnd::LogCapture log;
    inst->loadAndAnalyze("/nonexistent/zq/x.exs");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"EXSConverter: Starting analysis...",
                                                     "EXSConverter: The file /nonexistent/zq/x.exs was selected.",
                                                     "EXSConverter: ERROR: EXS file does not exist.",
                                                     "EXSConverter: Analysis finished."}));
}

// Parses bytes held in memory, without a file and without load. The callers pass little-endian
// fixtures, and no version check is made on the bytes before the walk.
std::shared_ptr<EXSInstrument> parsed(const std::vector<std::uint8_t>& bytes) {
    auto inst = EXSInstrument::create();
    inst->reset();
    inst->data = bytes;
    inst->parse();
    return inst;
}

// Builds the log line for one replaced path. The range covers the text without its NUL byte:
// "/new" written at 732 is reported as 732 to 736, 4 bytes.
std::string fmt_line(std::size_t start, std::size_t n) {
    return "- replacing bytes from " + std::to_string(start) + " to " + std::to_string(start + n) + " = " +
           std::to_string(n) + " bytes";
}

TEST(EXSInstrument, RewritePathsWritesTextAndNulInsideTheField) {
    const auto base = EXSFixture::version1("/old/longer/path").bytes;
    // The sample chunk starts at 568 and its path field 164 bytes further on, at 732. The field is
    // 256 bytes long, so its last byte is 568 + 419 = 987.
    const std::size_t field = 568 + 164;
    struct Row {
        std::string path;
        bool ok;
        std::string error;
    };
    std::string twoByte;
    // Each turn adds one character that takes two bytes in UTF-8, 254 bytes in all. One more plain
    // letter makes 255, which fits with its NUL byte, while one more two-byte character makes 256
    // and is refused. The limit therefore counts bytes, not characters.
    for (int i = 0; i < 127; ++i) twoByte += "\xC3\xA9";
    const std::vector<Row> rows = {
        {"", false, "EXSConverter: ERROR: The given pathe to rewrite is empty."},
        {"/new", true, ""},
        {std::string(255, 'p'), true, ""},
        {std::string(256, 'p'), false, "EXSConverter: ERROR: The given pathe to rewrite is too long (256)."},
        {twoByte + "a", true, ""},                                       // 255 bytes
        {twoByte + "\xC3\xA9", false, "EXSConverter: ERROR: The given pathe to rewrite is too long (256)."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path.size());
        auto inst = parsed(base);
        fnd::LogCapture log;
        EXPECT_EQ(inst->rewritePaths(row.path), row.ok);
        // Rewriting works in place and must not change the length, as every later chunk is found
        // by its offset. The assert also has to come before the range comparisons below, which
        // assume that both buffers are equally long.
        ASSERT_EQ(inst->data->size(), base.size());
        if (!row.ok) {
            // A refused path is rejected before anything is touched: the bytes are unchanged, and
            // the error is the only line logged, without the usual warning about replacement.
            EXPECT_EQ(*inst->data, base);
            EXPECT_EQ(log.lines(), std::vector<std::string>{row.error});
            continue;
        }
        const std::size_t n = row.path.size();
        EXPECT_EQ(std::memcmp(row.path.data(), inst->data->data() + field, n), 0);
        EXPECT_EQ((*inst->data)[field + n], 0);
        // The bytes behind the NUL and outside the field are as they were.
        EXPECT_TRUE(std::equal(base.begin() + long(field + n + 1), base.end(), inst->data->begin() + long(field + n + 1)));
        EXPECT_TRUE(std::equal(base.begin(), base.begin() + long(field), inst->data->begin()));
        EXPECT_EQ(inst->samples()[0]->path(), row.path);
        EXPECT_TRUE(hasLine(log, "EXSConverter: WARNING: All sample paths will be replaced by '" + row.path + "'."));
        EXPECT_TRUE(hasLine(log, "EXSConverter: Replacement for sample C3.aif:"));
        EXPECT_TRUE(hasLine(log, fmt_line(field, n)));
        EXPECT_TRUE(hasLine(log, "EXSConverter: Replacement finished."));
        // The old text is "/old/longer/path". The new one covers its first four bytes and the NUL
        // byte replaces the slash at index 4, so "longer/path" must still stand from index 5 on.
        if (n == 4) {
            const std::string tail = "longer/path";
            EXPECT_TRUE(std::equal(tail.begin(), tail.end(), inst->data->begin() + long(field + 5)));
        }
        // The longest path allowed fills 255 bytes, which leaves exactly the last byte of the
        // field for the NUL.
        if (n == 255) {
            EXPECT_EQ((*inst->data)[568 + 419], 0);
        }
    }
}

// A path that cannot be written for one sample does not undo the others: the first sample keeps
// its new path, the call returns false and the log counts the failures. Callers must not read
// false as "nothing was changed".
TEST(EXSInstrument, RewriteRefusesAFieldPastTheEndOfTheBuffer) {
    EXSFixture f;
    f.chunk(0x101, 88);
    f.sample(0x3000101, "A", "/a", "A.aif");
    f.chunk(0x3000101, 100, "B");  // a sample chunk cut off inside its path field
    auto inst = parsed(f.bytes);
    ASSERT_EQ(inst->samples().size(), 2u);
    const auto before = *inst->data;
    fnd::LogCapture log;
    EXPECT_FALSE(inst->rewritePaths(std::string(200, 'n')));
    EXPECT_EQ(inst->data->size(), before.size());
    EXPECT_EQ(inst->samples()[0]->path(), std::string(200, 'n'));
    // The second sample starts at 172 + 684 = 856 and ends at 1040 with the buffer. Its path field
    // would begin at 1020, leaving 20 bytes for 200 characters, so nothing from 856 on may differ.
    EXPECT_TRUE(std::equal(before.begin() + 856, before.end(), inst->data->begin() + 856));
    EXPECT_TRUE(log.contains("lies outside the data"));
    EXPECT_TRUE(hasLine(log, "EXSConverter: ERROR: 1 sample path(s) could not be rewritten."));
}

// The end of the range is exclusive and a NUL byte is written at that position, so the end itself
// must be a valid index. In 8 bytes the range 6 to 7 is the last that fits a single letter. A
// refused call leaves the buffer as it was.
TEST(EXSInstrument, ReplaceBytesRefusals) {
    auto inst = EXSInstrument::create();
    inst->reset();
    fnd::LogCapture log;
    EXPECT_FALSE(inst->replaceBytes("x", 0, 1));
    inst->data = std::vector<std::uint8_t>(8, 0xAA);
    EXPECT_FALSE(inst->replaceBytes("", 0, 1));
    EXPECT_FALSE(inst->replaceBytes("x", 3, 3));
    EXPECT_FALSE(inst->replaceBytes("x", 7, 8));  // the NUL byte would land past the end
    EXPECT_FALSE(inst->replaceBytes("x", -1, 0));
    EXPECT_EQ(*inst->data, std::vector<std::uint8_t>(8, 0xAA));
    EXPECT_TRUE(inst->replaceBytes("x", 6, 7));
    EXPECT_EQ((*inst->data)[6], 'x');
    EXPECT_EQ((*inst->data)[7], 0);
    EXPECT_TRUE(hasLine(log, "EXSConverter: ERROR: The data object is nil."));
    EXPECT_TRUE(hasLine(log, "EXSConverter: ERROR: The replacement string is empty."));
    EXPECT_TRUE(hasLine(log, "EXSConverter: ERROR: The replacement range is invalide 0."));
}

// Having no samples counts as success, not as an error. The test with a missing file further down
// relies on the same rule to get as far as the write step.
TEST(EXSInstrument, RewriteWithoutSamplesSucceeds) {
    EXSFixture f;
    f.chunk(0x101, 88);
    auto inst = parsed(f.bytes);
    fnd::LogCapture log;
    EXPECT_TRUE(inst->rewritePaths("/x"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"EXSConverter: WARNING: All sample paths will be replaced by '/x'.",
                                                     "EXSConverter: Replacement finished."}));
}

// Checks the name that write really uses: the extension always ends up as lower-case .exs, is
// added if there is none, and "_copy" goes in front of it when a copy is asked for.
TEST(EXSInstrument, FileFormWriteNames) {
    TempFolder tmp;
    struct Row {
        std::string given;
        bool copy;
        std::string written;
    };
    const std::vector<Row> rows = {{"Piano.exs", false, "Piano.exs"},
                                   {"Piano.exs", true, "Piano_copy.exs"},
                                   {"Piano.EXS", false, "Piano.exs"},
                                   {"Piano", true, "Piano_copy.exs"}};
    for (const auto& row : rows) {
        auto inst = EXSInstrument::create();
        inst->data = std::vector<std::uint8_t>{1, 2, 3};
        const fs::path given = tmp.path / "a" / row.given;
        // The folder has to be created first because write does not do it; the last call of this
        // test fails for exactly that reason.
        fs::create_directories(given.parent_path());
        fnd::LogCapture log;
        EXPECT_TRUE(inst->write(fnd::URL::fileURL(given.string()), row.copy));
        const fs::path written = tmp.path / "a" / row.written;
        EXPECT_EQ(readAll(written), (std::vector<std::uint8_t>{1, 2, 3})) << row.written;
        EXPECT_TRUE(hasLine(log, "EXSConverter: The file was successfully written to: " + written.string()));
        // Several rows lead to the same file name. Removing the file keeps a later row from
        // passing on what an earlier one left behind.
        fs::remove(written);
    }
    auto inst = EXSInstrument::create();
    fnd::LogCapture log;
    // This instrument holds no data either, yet the missing URL is the only error logged, so the
    // URL is checked before the data.
    EXPECT_FALSE(inst->write(std::nullopt, false));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"EXSConverter: ERROR: The file url for writing is nil."});
    inst->data = std::vector<std::uint8_t>{1};
    log.clear();
    EXPECT_FALSE(inst->write(fnd::URL::fileURL((tmp.path / "missing/x.exs").string()), false));
    EXPECT_TRUE(log.contains("EXSConverter: ERROR: Could not write the file to disk. "));
}

// Keeps the path of each file reported as written, so a test can check both where the instrument
// went and that it was reported just once.
struct RecordingDelegate : EXSFileDelegate {
    std::vector<std::string> written;
    void onFileWritten(const fnd::URL& url) override { written.push_back(url.path()); }
};

// Follows a conversion through all its steps: the sound folder is copied with its subfolders, the
// sample paths are pointed at the copy, and the instrument is written next to the copied folder.
// The result is then read back by a second instrument, so the checks rest on the file and not on
// what the first one holds in memory.
TEST(EXSInstrument, ConvertCopiesSamplesRewritesAndWritesBesideTheCopy) {
    TempFolder tmp;
    const fs::path src = tmp.path / "src/Sounds";
    touch(src / "C3.aif");
    touch(src / "Soft/D3.aif");
    EXSFixture::version1((tmp.path / "elsewhere").string()).save(tmp.path / "src/Piano.exs");
    touch(tmp.path / "b/Sounds/old.aif");  // an old destination is replaced

    auto inst = EXSInstrument::create();
    auto delegate = std::make_shared<RecordingDelegate>();
    inst->delegate = delegate;
    fnd::LogCapture log;
    // Both folders are passed with a trailing slash, but the path stored in the written file has
    // none. The output folder is derived from the destination: "b/Sounds/" puts the instrument in
    // "b".
    inst->loadAndConvert((tmp.path / "src/Piano.exs").string(), "Vozer.exs", src.string() + "/",
                         (tmp.path / "b/Sounds/").string());
    EXPECT_TRUE(hasLine(log, "EXSConverter: The file was successfully rewritten."));
    EXPECT_TRUE(hasLine(log, "EXSConverter: Finished."));
    EXPECT_TRUE(fs::exists(tmp.path / "b/Sounds/C3.aif"));
    EXPECT_TRUE(fs::exists(tmp.path / "b/Sounds/Soft/D3.aif"));
    EXPECT_FALSE(fs::exists(tmp.path / "b/Sounds/old.aif"));
    EXPECT_TRUE(fs::exists(src / "C3.aif"));
    EXPECT_EQ(delegate->written, std::vector<std::string>{(tmp.path / "b/Vozer.exs").string()});

    // The written instrument names the copied folder for its sample and otherwise equals the source.
    auto copy = EXSInstrument::create();
    copy->loadAndAnalyze((tmp.path / "b/Vozer.exs").string());
    ASSERT_EQ(copy->samples().size(), 1u);
    EXPECT_EQ(copy->samples()[0]->path(), (tmp.path / "b/Sounds").string());
    EXPECT_EQ(EXSInstrument::normalisedSamplePath(*copy->samples()[0]), (tmp.path / "b/Sounds/C3.aif").string());
    EXPECT_EQ(copy->data->size(), 1640u);
}

// Samples kept in subfolders of the sound folder keep them in the copy; two samples of one file name
// in different subfolders stay apart, and samples at the top are written exactly as before.
TEST(EXSInstrument, ConvertKeepsEachSampleInItsSubfolder) {
    TempFolder tmp;
    const fs::path src = tmp.path / "src/Sounds";
    const fs::path dst = tmp.path / "b/Sounds";
    struct Row {
        std::string folder;    // stored in the sample chunk
        std::string fileName;
        std::string file;      // where the sample lies under src ("" = nowhere)
        std::string expected;  // the converted folder, relative to dst ("" = dst itself)
    };
    const std::vector<Row> rows = {
        {"Macintosh HD:Samples:Piano:Soft", "C3.aif", "Soft/C3.aif", "Soft"},
        {"Macintosh HD:Samples:Piano:Loud", "C3.aif", "Loud/C3.aif", "Loud"},
        {(src / "Soft/pp").string(), "D3.aif", "Soft/pp/D3.aif", "Soft/pp"},  // written here, deeper
        {"/old/Piano", "E3.aif", "E3.aif", ""},                            // at the top
        {"/old/Piano/Sounds", "F3.aif", "F3.aif", ""},                     // at the top, folder named Sounds
        {"HD:Library:Main", "G3.aif", "Main/G3.aif", "Main"},              // no folder replacements here
        {"HD:Piano:Missing", "A3.aif", "", ""},                            // found nowhere: the top
        {"HD:..:outside", "H3.aif", "../outside/H3.aif", ""},               // never climbs out
    };
    EXSFixture f;
    f.chunk(0x101, 88, "Piano");
    // The samples are added in table order and read back in the same order, so the index of a row
    // is also the index of its sample. A row without a file stands for a sample that is missing
    // from the source folder.
    for (const Row& r : rows) {
        f.sample(0x3000101, r.fileName, r.folder, r.fileName);
        if (!r.file.empty()) touch(src / r.file);
    }
    f.save(tmp.path / "src/Piano.exs");
    const auto sourceBytes = readAll(tmp.path / "src/Piano.exs");

    auto inst = EXSInstrument::create();
    inst->loadAndAnalyze((tmp.path / "src/Piano.exs").string());
    fnd::LogCapture log;
    ASSERT_TRUE(inst->convert("Vozer.exs", src.string(), dst.string()));
    EXPECT_TRUE(hasLine(log, "EXSConverter: The sample lies in the subfolder 'Soft/pp' and keeps it."));
    // Conversion changes the data in memory and writes a new file; the source instrument on disk
    // must stay the same byte for byte.
    EXPECT_EQ(readAll(tmp.path / "src/Piano.exs"), sourceBytes);

    auto copy = EXSInstrument::create();
    copy->loadAndAnalyze((tmp.path / "b/Vozer.exs").string());
    ASSERT_EQ(copy->samples().size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].folder);
        const std::string expected = rows[i].expected.empty() ? dst.string() : (dst / rows[i].expected).string();
        EXPECT_EQ(copy->samples()[i]->path(), expected);
        // Leaves out the sample that is found nowhere and the one lying outside the source folder,
        // as neither is part of the copy and their stored paths lead to no file.
        if (!rows[i].file.empty() && rows[i].file.find("..") == std::string::npos) {
            EXPECT_TRUE(fs::is_regular_file(EXSInstrument::normalisedSamplePath(*copy->samples()[i])));
        }
    }
    // A top sample's field holds the folder and its NUL byte, as a plain rewrite to the folder leaves it.
    auto plain = EXSInstrument::create();
    plain->loadAndAnalyze((tmp.path / "src/Piano.exs").string());
    ASSERT_TRUE(plain->rewritePaths(dst.string()));
    // Index 3 is the first sample that lies at the top of the source folder. Comparing the whole
    // field, not just the text, also covers the old bytes left behind the NUL.
    const std::uint32_t field = copy->samples()[3]->offset + EXSChunk::kPathOffset;
    EXPECT_TRUE(std::equal(copy->data->begin() + field, copy->data->begin() + field + EXSChunk::kTextFieldSize,
                           plain->data->begin() + field));
    EXPECT_EQ(copy->data->size(), plain->data->size());

    // A subfolder path that does not fit the field fails the conversion instead of losing the sample.
    const std::string deep(240, 'd');
    touch(src / deep / "B3.aif");
    EXSFixture g;
    g.chunk(0x101, 88, "Piano");
    g.sample(0x3000101, "B3", "HD:" + deep, "B3.aif");
    g.save(tmp.path / "src/Deep.exs");
    auto deepInst = EXSInstrument::create();
    deepInst->loadAndAnalyze((tmp.path / "src/Deep.exs").string());
    log.clear();
    EXPECT_FALSE(deepInst->convert("Deep.exs", src.string(), (tmp.path / "c/Sounds").string()));
    EXPECT_TRUE(log.contains("is too long"));
    EXPECT_TRUE(hasLine(log, "EXSConverter: ERROR: The *.exs file could not be rewritten."));
    EXPECT_FALSE(fs::exists(tmp.path / "c/Deep.exs"));
}

// Each block makes a different step of convert fail and checks the message together with what is
// left on disk and in the instrument.
TEST(EXSInstrument, ConvertFailures) {
    TempFolder tmp;
    EXSFixture::version1("/x").save(tmp.path / "Piano.exs");
    {
        SCOPED_TRACE("empty source folder");
        fs::create_directories(tmp.path / "empty");
        touch(tmp.path / "dst/Sounds/keep.aif");
        auto inst = EXSInstrument::create();
        inst->loadAndAnalyze((tmp.path / "Piano.exs").string());
        const auto before = *inst->data;
        fnd::LogCapture log;
        EXPECT_FALSE(inst->convert("V.exs", (tmp.path / "empty").string(), (tmp.path / "dst/Sounds").string()));
        // The two lines must be neighbours: first the cause, then the step that failed because of
        // it.
        EXPECT_EQ(lineIndex(log, "EXSConverter: ERROR: There are no files inside the supplied sounds folder.") + 1,
                  lineIndex(log, "EXSConverter: ERROR: The samples could not be moved to the destination folder."));
        // The destination had a file in it beforehand and is gone after the failure, so an
        // existing folder does not survive a conversion from an empty source. The loaded
        // instrument keeps its old paths.
        EXPECT_FALSE(fs::exists(tmp.path / "dst/Sounds"));
        EXPECT_EQ(*inst->data, before);
    }
    {
        SCOPED_TRACE("missing source");
        auto inst = EXSInstrument::create();
        inst->loadAndAnalyze((tmp.path / "Piano.exs").string());
        fnd::LogCapture log;
        EXPECT_FALSE(inst->convert("V.exs", (tmp.path / "nope").string(), (tmp.path / "d2/Sounds").string()));
        EXPECT_TRUE(hasLine(log, "EXSConverter: ERROR: The given source path " + (tmp.path / "nope").string() +
                                     " does not exist."));
        EXPECT_FALSE(fs::exists(tmp.path / "d2"));
    }
    // The destination is the source itself, a folder inside it, or its parent. Since an existing
    // destination is replaced, clearing it in the first or last case would delete the samples
    // about to be copied. The source file must therefore still exist after each refusal.
    for (const std::string dst : {"same/Sounds", "same/Sounds/inner", "same"}) {
        SCOPED_TRACE("overlapping folders " + dst);
        touch(tmp.path / "same/Sounds/C3.aif");
        auto inst = EXSInstrument::create();
        inst->loadAndAnalyze((tmp.path / "Piano.exs").string());
        fnd::LogCapture log;
        EXPECT_FALSE(inst->convert("V.exs", (tmp.path / "same/Sounds").string(), (tmp.path / dst).string()));
        EXPECT_TRUE(fs::exists(tmp.path / "same/Sounds/C3.aif"));
        EXPECT_TRUE(log.contains("overlap."));
    }
    {
        SCOPED_TRACE("instrument cannot be written");
        touch(tmp.path / "s3/C3.aif");
        auto inst = EXSInstrument::create();
        inst->loadAndAnalyze((tmp.path / "Piano.exs").string());
        // The data is dropped after the analysis, so the samples and folders are in order and the
        // failure comes from the instrument's own bytes. The closing success line must then be
        // absent.
        inst->data.reset();  // nothing to write
        fnd::LogCapture log;
        EXPECT_FALSE(inst->convert("V.exs", (tmp.path / "s3").string(), (tmp.path / "d3/Sounds").string()));
        EXPECT_TRUE(hasLine(log, "EXSConverter: ERROR: The data object is nil."));
        EXPECT_FALSE(hasLine(log, "EXSConverter: Conversion finished."));
    }
}

// Rewrites an instrument at its own place, without copying samples. The upper-case extension given
// here comes out in lower case, so the result is read back under that name.
TEST(EXSInstrument, LoadAndRewritePaths) {
    TempFolder tmp;
    EXSFixture::version1("/old/place").save(tmp.path / "Piano.EXS");
    auto inst = EXSInstrument::create();
    inst->loadAndRewritePaths((tmp.path / "Piano.EXS").string(), "/new/place");
    auto again = EXSInstrument::create();
    again->loadAndAnalyze((tmp.path / "Piano.exs").string());
    ASSERT_EQ(again->samples().size(), 1u);
    EXPECT_EQ(again->samples()[0]->path(), "/new/place");

    fnd::LogCapture log;
    // Reuses the instrument that has just rewritten a file with one sample. The log names no
    // sample between the warning and the end of the replacement, so the earlier chunks are gone
    // after the failed load. The later steps run anyway, and only the write reports that there is
    // no data.
    inst->loadAndRewritePaths("/nonexistent/zq/P.exs", "/n");
    const std::vector<std::string> tail = {
        "EXSConverter: Analysis finished.",
        "EXSConverter: WARNING: All sample paths will be replaced by '/n'.",
        "EXSConverter: Replacement finished.",
        "EXSConverter: We will try to re-create the file: /nonexistent/zq/P.exs",
        "EXSConverter: Re-writing result will be at: /nonexistent/zq/P.exs",
        "EXSConverter: ERROR: The data object is nil.",
    };
    auto lines = log.lines();
    // Guards the subtraction below, which would point before the first line if the log were
    // shorter than the expected tail.
    ASSERT_GE(lines.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - long(tail.size()), lines.end()), tail);
}

// Creating an instrument also registers the known chunk signatures. The first result is kept as a
// copy, so the comparison would notice entries added by a second creation.
TEST(EXSInstrument, KnownSignaturesAreRegisteredOnce) {
    EXSInstrument::create();
    const auto first = knownChunkSignatures();
    EXSInstrument::create();
    EXPECT_EQ(knownChunkSignatures(), first);
    EXPECT_EQ(first.size(), 19u);
}

// Builds the same four zones and two samples in both byte orders and expects the same preset from
// each. This covers multi-byte and negative values, which would come out wrong if a field were
// read in the wrong order.
TEST(EXSInstrument, ZonesBecomeASamplerPresetInEitherByteOrder) {
    TempFolder tmp;
    touch(tmp.path / "Sounds/a.wav");
    touch(tmp.path / "Sounds/b.wav");
    using Z = EXSFixture::ZoneBytes;
    Z plain;
    plain.root = 69, plain.minKey = 60, plain.maxKey = 72, plain.sample = 1;
    Z shaped;
    shaped.root = 48, shaped.minKey = 40, shaped.maxKey = 30;  // reversed range is put in order
    shaped.velocityRange = true, shaped.minVel = 90, shaped.maxVel = 127;
    shaped.fine = -25, shaped.coarse = -12, shaped.volume = -6, shaped.pan = 50, shaped.pitchTracking = false;
    // Both loop positions are greater than 65535, so they survive only if the fields are read with
    // more than 16 bits.
    shaped.loop = true, shaped.loopStart = 70000, shaped.loopEnd = 90000, shaped.sample = 0;
    Z silent;
    silent.sample = 5;  // no such sample: skipped
    Z brokenLoop;
    brokenLoop.loop = true, brokenLoop.loopStart = 10, brokenLoop.loopEnd = 10, brokenLoop.sample = 1;
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        EXSFixture f(big);
        // Big-endian files use the third family of signatures.
        f.chunk(big ? 0x10000 : 0x101, 88, "Keys");
        for (const Z& z : {plain, shaped, silent, brokenLoop}) f.zone(big ? 0x10001 : 0x1000101, "Z", z);
        f.sample(big ? 0x10003 : 0x3000101, "a", (tmp.path / "Sounds").string(), "a.wav");
        f.sample(big ? 0x10003 : 0x3000101, "b", "Old Disk:Sounds", "b.wav");
        f.save(tmp.path / "k.exs");
        auto inst = EXSInstrument::create();
        inst->reset();
        // Loading and parsing are done before the capture starts, so the warning found later can
        // only come from building the preset.
        ASSERT_TRUE(inst->load((tmp.path / "k.exs").string()));
        inst->parse();
        fnd::LogCapture log;
        auto preset = inst->samplerPreset();
        ASSERT_TRUE(preset.ok()) << preset.error().description;
        EXPECT_TRUE(log.contains("EXSConverter: WARNING: The zone 'Z' names no sample and stays silent."));
        const auto& p = preset.value();
        EXPECT_EQ(*p.at("name").string(), "Keys");
        // The existing folder is kept as written; a folder that is not here becomes the analysed path.
        const auto& refs = *p.at("file-references").dictionary();
        ASSERT_EQ(refs.size(), 2u);
        // The number of a sample is 268435457 plus its zero-based index, so the second sample gets
        // 268435458. A zone names its sample by the same number under "waveform", and both places
        // must agree for the preset to find the file.
        EXPECT_EQ(*refs.at("Sample:268435457").string(), (tmp.path / "Sounds/a.wav").string());
        EXPECT_EQ(*refs.at("Sample:268435458").string(), "/Old Disk/Sounds/b.wav");
        const auto& layers = *p.at("Instrument").dictionary()->at("Layers").array();
        ASSERT_EQ(layers.size(), 1u);
        const auto& zones = *layers[0].dictionary()->at("Zones").array();
        // Four zones go in and three come out. The one naming sample 5 is dropped and the later
        // ones move up, so index 2 is the zone with the empty loop.
        ASSERT_EQ(zones.size(), 3u);
        const auto& a = *zones[0].dictionary();
        EXPECT_EQ(a.at("waveform"), fnd::PlistValue(std::int64_t(268435458)));
        EXPECT_EQ(a.at("root key"), fnd::PlistValue(std::int64_t(69)));
        EXPECT_EQ(a.at("min key"), fnd::PlistValue(std::int64_t(60)));
        EXPECT_EQ(a.at("max key"), fnd::PlistValue(std::int64_t(72)));
        // A zone without a velocity range leaves the key out altogether instead of writing a full
        // range.
        EXPECT_EQ(a.count("min vel"), 0u);
        EXPECT_EQ(a.at("pitch tracking"), fnd::PlistValue(true));
        EXPECT_EQ(a.at("loop enabled"), fnd::PlistValue(false));
        const auto& b = *zones[1].dictionary();
        EXPECT_EQ(b.at("waveform"), fnd::PlistValue(std::int64_t(268435457)));
        EXPECT_EQ(b.at("min key"), fnd::PlistValue(std::int64_t(30)));
        EXPECT_EQ(b.at("max key"), fnd::PlistValue(std::int64_t(40)));
        EXPECT_EQ(b.at("min vel"), fnd::PlistValue(std::int64_t(90)));
        EXPECT_EQ(b.at("max vel"), fnd::PlistValue(std::int64_t(127)));
        EXPECT_EQ(b.at("fine tune"), fnd::PlistValue(-25.0));
        EXPECT_EQ(b.at("coarse tune"), fnd::PlistValue(std::int64_t(-12)));
        EXPECT_EQ(b.at("gain"), fnd::PlistValue(-6.0));
        // Pan is scaled from a percentage to a fraction, 50 becoming 0.5, whereas volume and fine
        // tuning keep their numbers and only become floating-point values.
        EXPECT_EQ(b.at("pan"), fnd::PlistValue(0.5));
        EXPECT_EQ(b.at("pitch tracking"), fnd::PlistValue(false));
        EXPECT_EQ(b.at("loop enabled"), fnd::PlistValue(true));
        EXPECT_EQ(b.at("loop start"), fnd::PlistValue(std::int64_t(70000)));
        EXPECT_EQ(b.at("loop end"), fnd::PlistValue(std::int64_t(90000)));
        EXPECT_EQ(zones[2].dictionary()->at("loop enabled"), fnd::PlistValue(false));  // an empty loop plays once
        inst->reset();
    }
}

// A preset is refused if the walk over the chunks did not finish or if no zone is left that plays
// a sample. Both cases still pass load, so only the result of samplerPreset tells them apart from
// a usable instrument.
TEST(EXSInstrument, SamplerPresetRefusesDamagedAndEmptyInstruments) {
    TempFolder tmp;
    struct Row {
        const char* name;
        std::function<void(EXSFixture&)> build;
        std::string expected;
    };
    const Row rows[] = {
        {"walk cut short", [](EXSFixture& f) {
             f.zone(0x1000101, "Z", {});
             f.sample(0x3000101, "a", "/x", "a.wav");
             // The sample chunk still states its full size of 684 bytes but is now 100 bytes
             // short, so the walk stops there. The zone before it was read completely, yet the
             // instrument is refused as damaged.
             f.bytes.resize(f.bytes.size() - 100);
         }, "is damaged"},
        {"no zones", [](EXSFixture& f) { f.sample(0x3000101, "a", "/x", "a.wav"); }, "has no zone that plays a sample"},
        {"zone chunk too short for its sample", [](EXSFixture& f) {
             // The zone is 84 + 40 = 124 bytes long and ends before the field that names its
             // sample. It is treated like a zone without a sample, not as damage, because the walk
             // itself ends correctly.
             f.chunk(0x1000101, 40, "Z");
             f.sample(0x3000101, "a", "/x", "a.wav");
         }, "has no zone that plays a sample"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXSFixture f;
        f.chunk(0x101, 88, "H");
        row.build(f);
        f.save(tmp.path / "d.exs");
        auto inst = EXSInstrument::create();
        inst->reset();
        ASSERT_TRUE(inst->load((tmp.path / "d.exs").string()));
        inst->parse();
        auto preset = inst->samplerPreset();
        ASSERT_FALSE(preset.ok());
        EXPECT_NE(preset.error().description.find(row.expected), std::string::npos) << preset.error().description;
        inst->reset();
    }
    EXPECT_FALSE(EXSInstrument::create()->samplerPreset().ok());  // nothing read
}

}  // namespace
}  // namespace zq

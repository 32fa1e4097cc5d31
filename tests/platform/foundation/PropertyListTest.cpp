/*
 * Checks that values written as XML or binary property lists read back equal, and that input which
 * is damaged, nested too deep or impossible to store is refused with an error text instead of
 * being altered. Most tests take the same path: build a value in memory, write it to bytes or to a
 * file, read those back and compare. The refusal tests start from handmade or deliberately spoiled
 * bytes and look at the error description. Tests share helpers but no data, and those that write
 * files do so in a fresh temporary directory. One test changes the file-size limit and a signal
 * handler of the whole process, and puts both back before it checks its results.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "platform/foundation/BinaryPropertyList.h"
#include "platform/foundation/PropertyList.h"
#include "support/NestedPropertyLists.h"

namespace {

namespace fs = std::filesystem;
using fnd::PlistArray;
using fnd::PlistData;
using fnd::PlistDate;
using fnd::PlistDictionary;
using fnd::PlistValue;

// Owns a directory that exists as long as the object does. Declare it first in a test: an ASSERT
// that fails returns from the test body, and the destructor still removes the directory with its
// contents.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp needs the six X at the end and overwrites them in place with the name it picked,
        // so the template has to be a writable string and not a literal.
        std::string tmpl = (fs::temp_directory_path() / "zq-plist-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // With an error code, remove_all reports a failed deletion there instead of throwing out
        // of the destructor, which would end the test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Reads the raw bytes, without line-end conversion, so that two readings can be compared exactly.
// A file that cannot be opened gives an empty string and no error.
std::string fileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds a new, equal value on every call, so a test may change its copy and still compare another
// with a second call. The entries sit at edges: both ends of the 64-bit integers, the smallest and
// the largest doubles in magnitude, and data of 4, 1, 2 and 0 bytes, which in base64 end with two,
// two, one and no padding characters. A new kind of value added here is covered by the round trips
// at once, but the tests that erase the dates may need to drop it too.
PlistValue everyType() {
    // An empty dictionary inside an array inside a dictionary: containers of both kinds have to
    // work as elements, not only as the top level.
    PlistDictionary nested{{"inner", PlistArray{PlistValue(1), PlistValue("x"), PlistValue(PlistDictionary{})}}};
    return PlistDictionary{
        {"string", "Grand Piano & <Co> \xc3\xa9"},
        {"negative", std::int64_t(-42)},
        {"min", std::numeric_limits<std::int64_t>::min()},
        {"max", std::numeric_limits<std::int64_t>::max()},
        {"zero", 0},
        {"tenth", 0.1},
        {"seventeen", 0.30000000000000004},  // needs 17 significant digits
        {"tiny", 5e-324},
        {"huge", -1.7976931348623157e308},
        {"whole", 2.0},
        {"yes", true},
        {"no", false},
        {"data", PlistData{0x00, 0x01, 0xfe, 0xff}},
        {"data1", PlistData{0x7f}},
        {"data2", PlistData{0x10, 0x20}},
        {"emptyData", PlistData{}},
        {"date", PlistDate{599627045}},
        {"beforeEpoch", PlistDate{-86400}},
        {"emptyArray", PlistArray{}},
        {"emptyDict", PlistDictionary{}},
        {"emptyString", ""},
        {"nested", nested},
    };
}

// Both written forms read back as the value written: XML (what the program writes) and the binary form
// (the bundle's model presets).
TEST(PropertyList, RoundTripKeepsEveryType) {
    // The kinds a preset holds (ASCII texts, no dates) are read from the binary form without libplist's
    // tree; the rest through it.
    PlistValue plain = everyType();
    // Works on a copy of its own; the untouched value is built again for the first two cases
    // below.
    plain.dictionary()->erase("date");
    plain.dictionary()->erase("beforeEpoch");
    (*plain.dictionary())["string"] = "Grand Piano & <Co>";
    (*plain.dictionary())["zones"] = PlistArray(300, plain);  // wider counts and references
    // Both values go through both formats. The 300 copies under "zones" are more than one byte can
    // count (255), so the binary form needs a wider number for the array's length.
    for (const auto& [original, binary] : {std::pair{everyType(), false}, std::pair{everyType(), true},
                                           std::pair{plain, false}, std::pair{plain, true}}) {
        SCOPED_TRACE(binary ? "binary" : "XML");
        auto bytes = binary ? fnd::PropertyList::writeBinary(original) : fnd::PropertyList::writeXML(original);
        ASSERT_TRUE(bytes) << bytes.error().description;
        // Eight bytes are enough to tell the formats apart, and prove that the intended writer
        // ran; otherwise a mix-up would go unnoticed, since read accepts either form without being
        // told which it gets.
        EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), binary ? "bplist00" : "<?xml ve");
        auto back = fnd::PropertyList::read(*bytes);
        ASSERT_TRUE(back) << back.error().description;
        EXPECT_EQ(*back, original);
        // The kind is checked apart from equality: 2.0 must come back as a real and 0 as an
        // integer, even though the text of a whole real could easily be taken for an integer.
        EXPECT_TRUE(back->find("tenth")->isReal());
        EXPECT_TRUE(back->find("whole")->isReal());
        EXPECT_TRUE(back->find("zero")->isInteger());
    }
    // A text libplist cannot take is refused, not cut short.
    auto refused = fnd::PropertyList::writeBinary(PlistDictionary{{"a", std::string("x\0y", 3)}});
    // The explicit length 3 keeps the NUL and the y in the string; built from the bare literal it
    // would end after the x and there would be nothing to refuse.
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().description.find("NUL"), std::string::npos);
}

// A list that does not read says why: a binary one cut short or changed after it was written is called
// so (a model preset damaged on the disk), as is an XML one cut short or garbled; text that is no list is
// not a property list.
TEST(PropertyList, ACutOrDamagedListSaysWhatItIs) {
    // Dates are left out here as in the plain value of the round-trip test, while the text that is
    // not pure ASCII stays. The 40 copies make the list long enough that a cut at half falls well
    // inside its contents.
    PlistValue model = everyType();
    model.dictionary()->erase("date");
    model.dictionary()->erase("beforeEpoch");
    (*model.dictionary())["zones"] = PlistArray(40, PlistValue(model));
    const auto binary = fnd::PropertyList::writeBinary(model);
    ASSERT_TRUE(binary);
    const auto xml = fnd::PropertyList::writeXML(model);
    ASSERT_TRUE(xml);
    const std::string xmlText(xml->begin(), xml->end());
    PlistData garbled = *xml;
    // Starts a third of the way in, so that the parser has taken much valid content before it
    // meets the broken tag.
    const std::size_t key = xmlText.find("<key>", xmlText.size() / 3);
    ASSERT_NE(key, std::string::npos);
    // Counted from '<' at 0, offset 3 is the 'y' of "<key>". The length of the file stays the
    // same; only the markup is wrong.
    garbled[key + 3] = '>';  // "<ke>>"
    // Drops the XML declaration and the DOCTYPE. The case below keeps 30 bytes of the rest: 21 for
    // the plist tag, a line feed, 6 for "<dict>", a line feed and a tab. The list is thus
    // recognisable by its plist tag alone, and its dictionary is left open.
    const std::string bare = xmlText.substr(xmlText.find("<plist"));
    const auto text = [](const std::string& t) { return PlistData(t.begin(), t.end()); };
    PlistData flipped = *binary;
    // The trailer of a binary list is its last 32 bytes and tells where the objects are found. XOR
    // with a value other than zero changes every one of these bytes, whatever they held, while
    // header and objects stay intact.
    for (std::size_t i = flipped.size() - 32; i < flipped.size(); ++i) flipped[i] ^= 0x5a;
    const struct {
        const char* what;
        PlistData bytes;
        const char* said;
    } cases[] = {
        {"binary, cut to half", PlistData(binary->begin(), binary->begin() + std::ptrdiff_t(binary->size() / 2)),
         "a binary property list that is cut short or damaged"},
        {"binary, its header alone", PlistData(binary->begin(), binary->begin() + 8),
         "a binary property list that is cut short or damaged"},
        {"binary, its trailer changed", flipped, "a binary property list that is cut short or damaged"},
        {"XML, cut to half", PlistData(xml->begin(), xml->begin() + std::ptrdiff_t(xml->size() / 2)),
         "an XML property list that is cut short or damaged"},
        {"XML, a tag garbled", garbled, "an XML property list that is cut short or damaged"},
        {"XML without its declaration, cut", PlistData(bare.begin(), bare.begin() + 30),
         "an XML property list that is cut short or damaged"},
        {"text", PlistData{'h', 'e', 'l', 'l', 'o'}, "not a property list"},
        {"other markup", text("<html><body>no list</body></html>"), "not a property list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = fnd::PropertyList::read(c.bytes);
        ASSERT_FALSE(read);
        // Compares the whole description, so rewording a message in the reader means changing the
        // table above as well.
        EXPECT_EQ(read.error().description, c.said);
    }
}

// Dates are kept in 32-bit seconds on reading; one written outside that range is written at its edge,
// so writing what was read gives the same file again.
TEST(PropertyList, DatesOutsideTheReadableRangeAreWrittenAtItsEdge) {
    // The first case lies within the range but has a fraction: -86400.5 becomes -86401, where
    // cutting off the fraction would give -86400. The others end at the limits of a signed 32-bit
    // number, -2^31 and 2^31 - 1, instead of wrapping round.
    const struct {
        double written, readBack;
    } cases[] = {{-86400.5, -86401}, {-3e9, -2147483648.0}, {5e9, 2147483647.0}, {1e300, 2147483647.0}};
    for (const auto& c : cases) {
        auto back = fnd::PropertyList::read(*fnd::PropertyList::writeXML(PlistValue(PlistDate{c.written})));
        ASSERT_TRUE(back) << back.error().description;
        ASSERT_TRUE(back->date());
        EXPECT_EQ(back->date()->secondsSinceReferenceDate, c.readBack) << c.written;
        // Writes the value that was read and the original once more: both must give the same
        // bytes, so a date moves at most once, on the first write, and does not drift with further
        // saves.
        EXPECT_EQ(*fnd::PropertyList::writeXML(*back), *fnd::PropertyList::writeXML(PlistValue(PlistDate{c.written})));
    }
}

// The top level need not be a dictionary: an array, even an empty one, or a single text, number or
// boolean is a complete list too.
TEST(PropertyList, TopLevelArraysAndScalarsRoundTrip) {
    for (const PlistValue& v : {PlistValue(PlistArray{}), PlistValue(PlistArray{PlistValue(-1), PlistValue(1.5)}),
                                PlistValue("only"), PlistValue(std::int64_t(-7)), PlistValue(true)}) {
        auto back = fnd::PropertyList::read(*fnd::PropertyList::writeXML(v));
        ASSERT_TRUE(back) << back.error().description;
        EXPECT_EQ(*back, v);
    }
}

// Texts read from binary lists or XML references may hold characters XML text cannot: the writer
// keeps what it can write so that it reads back equal, and refuses the rest with a message.
TEST(PropertyList, TextsXmlCannotHoldAreWrittenToReadBackOrRefused) {
    // An XML parser turns a bare "\r\n" or "\r" into "\n", so the carriage returns come back only
    // if the writer puts them in a form that escapes this. The strings with a NUL are given their
    // length, or they would end before it.
    const struct {
        const char* name;
        std::string text;
        bool writable;
    } cases[] = {
        {"carriage return", "a\r\nb\r", true},
        {"tab and line feed", "a\tb\nc", true},
        {"bytes that are no UTF-8", "\xff\xfe", true},
        {"NUL", std::string("a\0b", 3), false},
        {"control character", "a\x01b", false},
        {"escape", "\x1b[0m", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same text is tried as a value and as a dictionary key, because both end up as XML
        // text and must follow the same rule.
        for (const PlistValue& v : {PlistValue(c.text), PlistValue(PlistDictionary{{c.text, 1}})}) {
            auto bytes = fnd::PropertyList::writeXML(v);
            // Has to stop the test on a mismatch: the branches below use either the bytes or the
            // error, and only one of them is there.
            ASSERT_EQ(bytes.ok(), c.writable);
            if (c.writable) {
                auto back = fnd::PropertyList::read(*bytes);
                ASSERT_TRUE(back) << back.error().description;
                EXPECT_EQ(*back, v);
            } else {
                EXPECT_NE(bytes.error().description.find("which XML cannot hold"), std::string::npos)
                    << bytes.error().description;
            }
        }
    }
    // A file is not touched when its value cannot be written.
    char pattern[] = "/tmp/zq-plist-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string path = dir + "/v.plist";
    ASSERT_TRUE(fnd::PropertyList::writeFile(PlistValue("old"), path));
    // Length 4 takes the NUL after "new" into the string, which makes the value unwritable. The
    // file must then still hold "old", so the refusal has to come before the old contents are
    // lost.
    EXPECT_FALSE(fnd::PropertyList::writeFile(PlistValue(std::string("new\0", 4)), path));
    EXPECT_EQ(*fnd::PropertyList::readFile(path), PlistValue("old"));
    std::filesystem::remove_all(dir);
}

// Pins the exact bytes, so a change of layout shows up here even if the result would still read
// back. The keys go in as b, a&<, e and come out sorted by their unescaped text.
TEST(PropertyList, WritesXml10WithSortedKeysAndEscapes) {
    PlistValue v = PlistDictionary{{"b", 1}, {"a&<", "x>y"}, {"e", PlistArray{}}};
    auto bytes = fnd::PropertyList::writeXML(v);
    ASSERT_TRUE(bytes);
    std::string text(bytes->begin(), bytes->end());
    // The top dictionary stands at the left margin, and only its contents are indented, by one
    // tab. '>' is escaped along with '&' and '<', and an empty array becomes a single "<array/>".
    EXPECT_EQ(text,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>a&amp;&lt;</key>\n"
              "\t<string>x&gt;y</string>\n"
              "\t<key>b</key>\n"
              "\t<integer>1</integer>\n"
              "\t<key>e</key>\n"
              "\t<array/>\n"
              "</dict>\n"
              "</plist>\n");
}

// Reads bytes that our own writer did not make. A mistake made alike in writer and reader would
// cancel out in a round trip, but not here.
TEST(PropertyList, ReadsBinaryPropertyList) {
    // Made by another tool: {big: 2^40, blob: 00 01 ff, count: -3, empty: {}, gain: 0.1,
    // list: [1, "two", []], name: "Grand", on: true, when: 2020-01-02T03:04:05Z}
    const PlistData bytes = {
        0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd9, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
        0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x13, 0x14, 0x15, 0x53, 0x62, 0x69, 0x67, 0x54, 0x62, 0x6c, 0x6f, 0x62,
        0x55, 0x63, 0x6f, 0x75, 0x6e, 0x74, 0x55, 0x65, 0x6d, 0x70, 0x74, 0x79, 0x54, 0x67, 0x61, 0x69, 0x6e, 0x54,
        0x6c, 0x69, 0x73, 0x74, 0x54, 0x6e, 0x61, 0x6d, 0x65, 0x52, 0x6f, 0x6e, 0x54, 0x77, 0x68, 0x65, 0x6e, 0x13,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x43, 0x00, 0x01, 0xff, 0x13, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xfd, 0xd0, 0x23, 0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a, 0xa3, 0x10, 0x11, 0x12, 0x10,
        0x01, 0x53, 0x74, 0x77, 0x6f, 0xa0, 0x55, 0x47, 0x72, 0x61, 0x6e, 0x64, 0x09, 0x33, 0x41, 0xc1, 0xde, 0xca,
        0x92, 0x80, 0x00, 0x00, 0x08, 0x1b, 0x1f, 0x24, 0x2a, 0x30, 0x35, 0x3a, 0x3f, 0x42, 0x47, 0x50, 0x54, 0x5d,
        0x5e, 0x67, 0x6b, 0x6d, 0x71, 0x72, 0x78, 0x79, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x82};
    auto v = fnd::PropertyList::read(bytes);
    ASSERT_TRUE(v) << v.error().description;
    // The cast comes before the shift because 2^40 does not fit in a 32-bit int.
    const PlistValue expected = PlistDictionary{
        {"big", std::int64_t(1) << 40},
        {"blob", PlistData{0x00, 0x01, 0xff}},
        {"count", -3},
        {"empty", PlistDictionary{}},
        {"gain", 0.1},
        {"list", PlistArray{PlistValue(1), PlistValue("two"), PlistValue(PlistArray{})}},
        {"name", "Grand"},
        {"on", true},
        {"when", PlistDate{599627045}},
    };
    EXPECT_EQ(*v, expected);
}

TEST(PropertyList, RejectsBrokenInput) {
    const std::string cases[] = {"", "not a plist", "<plist><dict><key>a</key></plist>", "bplist00\x01\x02",
                                 "<?xml version=\"1.0\"?><plist version=\"1.0\"><integer>1"};
    // Uses EXPECT, so one accepted input does not hide the results of those after it.
    for (const std::string& c : cases) {
        auto v = fnd::PropertyList::read(PlistData(c.begin(), c.end()));
        EXPECT_FALSE(v) << "accepted: " << c;
        // A result that holds a value has no error to look at, so the description is checked only
        // after a refusal.
        if (!v) {
            EXPECT_FALSE(v.error().description.empty());
        }
    }
}

// Covers three ways in for a NUL: two binary lists with differently stored texts, and an XML
// character reference. The error must name the NUL, so a refusal for some other reason does not
// pass.
TEST(PropertyList, RefusesNulCharactersInTexts) {
    const PlistData keyWithNul = {0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x53, 0x61,
                                  0x00, 0x62, 0x10, 0x01, 0x08, 0x0b, 0x0f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11};
    const PlistData utf16WithNul = {0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x51, 0x6b, 0x62,
                                    0x00, 0xe9, 0x00, 0x00, 0x08, 0x0b, 0x0d, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                                    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12};
    const std::string xml = "<plist version=\"1.0\"><dict><key>a&#x00;b</key><integer>1</integer></dict></plist>";
    for (const PlistData& bytes : {keyWithNul, utf16WithNul, PlistData(xml.begin(), xml.end())}) {
        auto v = fnd::PropertyList::read(bytes);
        ASSERT_FALSE(v);
        EXPECT_NE(v.error().description.find("NUL"), std::string::npos);
    }
    // The same texts without the NUL read fine.
    PlistData fixed = keyWithNul;
    // Index 13 is the first byte of the table's second row, the NUL inside the key. Swapping one
    // byte for another leaves lengths and offsets valid, which shows that the NUL alone caused the
    // refusal.
    fixed[13] = 'x';
    auto v = fnd::PropertyList::read(fixed);
    ASSERT_TRUE(v) << v.error().description;
    EXPECT_EQ(*v, (PlistValue(PlistDictionary{{"axb", 1}})));
}

// Copies by iterator, so NUL bytes inside the string are kept.
PlistData bytesOf(const std::string& s) { return PlistData(s.begin(), s.end()); }

// Nesting is measured before libplist sees the bytes (its parser and its free recurse): input nested
// beyond 512 containers is refused with a reason, at any depth, in either format, and never crashes.
TEST(PropertyList, RefusesDeepNestingBeforeParsing) {
    using namespace zq::test;
    // The limit itself is allowed: the cases below read at 512 levels and fail at 513. This text
    // repeats the limit, so both must change together.
    const std::string tooDeep = "property list nested more than 512 levels deep";
    const std::string dict = "<dict><key>k</key>";
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // empty: reads
    };
    // The depths of 100,000 and 200,000 would exhaust the stack of a recursive parser, so passing
    // them shows that the depth check comes first. In the case with comments, 500 real levels stay
    // under the limit, but counting the two commented-out tags in each would give 1500. The last
    // two cases are about references: two arrays that hold each other, and a reference to object 7
    // in a list with a single object.
    const Case cases[] = {
        {"XML, 512 arrays", nestedXml(512), ""},
        {"XML, 512 dictionaries", nestedXml(512, dict, "</dict>"), ""},
        {"XML, 513 arrays", nestedXml(513), tooDeep},
        {"XML, 200,000 arrays", nestedXml(200000), tooDeep},
        {"XML, 200,000 dictionaries", nestedXml(200000, dict, "</dict>"), tooDeep},
        {"XML, unclosed", nestedXml(200000, "<array>", ""), tooDeep},
        // An attribute that reads as an empty element one way and an open one the other counts as open.
        {"XML, '/>' in attributes", nestedXml(200000, "<array a=\"/>\" >"), tooDeep},
        // Empty elements and commented-out tags add no level.
        {"XML, empty elements and comments", nestedXml(500, "<array><true/><!-- <array><array> --><dict/>"), ""},
        {"binary, 512 arrays", nestedBinaryArrays(512), ""},
        {"binary, 512 dictionaries", nestedBinaryDictionaries(512), ""},
        {"binary, 513 arrays", nestedBinaryArrays(513), tooDeep},
        {"binary, 100,000 arrays", nestedBinaryArrays(100000), tooDeep},
        {"binary, 100,000 dictionaries", nestedBinaryDictionaries(100000), tooDeep},
        // 40 arrays holding the next one twice: 400 bytes standing for 2^40 values.
        {"binary, shared references multiplying",
         binaryPropertyList(41, [](std::uint32_t i) {
             // Objects 0 to 39 are arrays with two references to the next object; object 40 is an
             // empty array. The file stores just 80 references, so the limit of 65536 can be
             // reached only by counting them as often as they would be expanded.
             return i == 40 ? std::string("\xa0", 1) : "\xa2" + objectRef(i + 1) + objectRef(i + 1);
         }),
         "binary property list refers to its values more than 65536 times"},
        // 19 levels: about a million values from 200 bytes, seconds and a gigabyte to read, write and free.
        {"binary, shared references standing for a million values",
         binaryPropertyList(20, [](std::uint32_t i) {
             // The same shape with 19 doubling arrays and an empty one at the end. Expanded, it
             // gives 1 + 2 + 4 + ... + 2^19 = 1,048,575 values, yet it is only 20 levels deep, so
             // the nesting limit alone would let it through.
             return i == 19 ? std::string("\xa0", 1) : "\xa2" + objectRef(i + 1) + objectRef(i + 1);
         }),
         "binary property list refers to its values more than 65536 times"},
        {"binary, an array holding itself",
         binaryPropertyList(2, [](std::uint32_t i) { return "\xa1" + objectRef(i == 0 ? 1 : 0); }),
         "binary property list holds itself"},
        {"binary, reference beyond the objects",
         binaryPropertyList(1, [](std::uint32_t) { return "\xa1" + objectRef(7); }), "malformed binary property list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = fnd::PropertyList::read(bytesOf(c.bytes));
        if (c.error.empty()) {
            ASSERT_TRUE(v) << v.error().description;
            // What was read must be writable and readable again: at 512 levels, one more level
            // added by the writer would make its own output fail the depth check.
            auto again = fnd::PropertyList::writeXML(*v);
            ASSERT_TRUE(again);
            EXPECT_TRUE(fnd::PropertyList::read(*again));
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().description, c.error);
        }
    }
    // A value referred to a few times reads as copies.
    auto shared = fnd::PropertyList::read(bytesOf(binaryPropertyList(2, [](std::uint32_t i) {
        // Object 0 is an array that names object 1 three times. Sharing is thus not refused as
        // such, only when it multiplies too far or forms a loop.
        return i == 0 ? "\xa3" + objectRef(1) + objectRef(1) + objectRef(1) : std::string("\x51x");
    })));
    ASSERT_TRUE(shared) << shared.error().description;
    EXPECT_EQ(*shared, PlistValue(PlistArray{"x", "x", "x"}));
}

TEST(PropertyList, FileRoundTripAndMissingFile) {
    TempDir dir;
    const std::string path = (dir.path / "Settings.plist").string();
    ASSERT_TRUE(fnd::PropertyList::writeFile(everyType(), path));
    auto back = fnd::PropertyList::readFile(path);
    ASSERT_TRUE(back) << back.error().description;
    EXPECT_EQ(*back, everyType());
    EXPECT_EQ(fs::directory_iterator(dir.path)->path().filename(), "Settings.plist");  // no temporary left

    auto missing = fnd::PropertyList::readFile((dir.path / "nothing.plist").string());
    ASSERT_FALSE(missing);
    // The message has to name the file, or a user could not tell which one is missing.
    EXPECT_NE(missing.error().description.find("nothing.plist"), std::string::npos);
    // Missing parent folders are not created: the write fails and says so in its result.
    EXPECT_FALSE(fnd::PropertyList::writeFile(everyType(), (dir.path / "no/such/folder/x.plist").string()));
}

TEST(PropertyList, FailedWriteLeavesTheOldFileWhole) {
    TempDir dir;
    const std::string path = (dir.path / "Preset.plist").string();
    ASSERT_TRUE(fnd::PropertyList::writeFile(PlistDictionary{{"version", 1}}, path));
    const std::string before = fileText(path);

    // A value far larger than the file-size limit set below makes the write fail half-way.
    PlistArray big(20000, PlistValue("a long enough string to fill the file quickly"));
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that writeFile can report.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays as it was, so an ordinary process may
    // raise the soft one again afterwards.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit and the ignored signal hold for the whole process, so the result is only stored
    // here and both are put back before any check. An ASSERT in between could return early and
    // leave later tests with them.
    auto result = fnd::PropertyList::writeFile(PlistDictionary{{"notes", big}}, path);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(result);
    // Compares bytes as well as the parsed value below: the old file must be neither cut short nor
    // rewritten.
    EXPECT_EQ(fileText(path), before);
    auto back = fnd::PropertyList::readFile(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (PlistValue(PlistDictionary{{"version", 1}})));
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path)) ++entries;
    EXPECT_EQ(entries, 1);  // the temporary file is gone
}

// Numbers can be viewed as the other kind, but a view that makes no sense gives nothing instead of
// a made-up number.
TEST(PropertyList, NumericViewsAndLookup) {
    PlistValue v = PlistDictionary{{"i", 3}, {"r", 2.75}, {"b", true}, {"s", "x"}};
    EXPECT_EQ(v.find("i")->asDouble(), 3.0);
    // The fraction is cut off: 2.75 gives 2, where rounding would give 3.
    EXPECT_EQ(v.find("r")->asInteger(), 2);
    EXPECT_EQ(v.find("b")->asInteger(), 1);
    EXPECT_FALSE(v.find("s")->asDouble());
    // 1e300 is far beyond a 64-bit integer, so there is no integer view, neither a clamped nor a
    // wrapped one.
    EXPECT_FALSE(PlistValue(1e300).asInteger());
    EXPECT_EQ(v.find("missing"), nullptr);
    // Looking up a key in a value that is no dictionary gives a null pointer, just as a missing
    // key does, so callers need a single check for both.
    EXPECT_EQ(PlistValue(1).find("i"), nullptr);
}

}  // namespace

#include "platform/foundation/PropertyList.h"

#include "platform/foundation/BinaryPropertyList.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Memory.h"
#include "platform/foundation/OutputFile.h"

#include "platform/foundation/RegularFile.h"
#include "platform/foundation/URL.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace fnd {

std::optional<double> PlistValue::asDouble() const {
    if (auto* i = integer()) return static_cast<double>(*i);
    if (auto* r = real()) return *r;
    if (auto* b = boolean()) return *b ? 1.0 : 0.0;
    return std::nullopt;
}

std::optional<std::int64_t> PlistValue::asInteger() const {
    if (auto* i = integer()) return *i;
    if (auto* b = boolean()) return *b ? 1 : 0;
    if (auto* r = real()) {
        // Truncates toward zero; values outside the 64-bit range or NaN have no integer view.
        if (!std::isfinite(*r) || *r >= 9223372036854775808.0 || *r < -9223372036854775808.0) return std::nullopt;
        return static_cast<std::int64_t>(*r);
    }
    return std::nullopt;
}

const PlistValue* PlistValue::find(const std::string& key) const {
    auto* d = dictionary();
    if (!d) return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

PlistValue* PlistValue::find(const std::string& key) {
    auto* d = dictionary();
    if (!d) return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

namespace {

// Containers nested deeper than this are refused, so hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 512;
// Larger inputs are refused (libplist takes a 32-bit length).
constexpr std::size_t kMaxInputBytes = std::size_t(1) << 30;

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

bool convert(plist_t node, PlistValue& out, int depth) {
    switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
        if (depth >= kMaxDepth) return false;
        PlistDictionary dict;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        if (!it) return false;
        bool ok = true;
        for (;;) {
            char* key = nullptr;
            plist_t val = nullptr;
            plist_dict_next_item(node, it, &key, &val);
            if (!val) {
                std::free(key);
                break;
            }
            PlistValue child;
            if (!key || !convert(val, child, depth + 1)) {
                std::free(key);
                ok = false;
                break;
            }
            dict.insert_or_assign(std::string(key), std::move(child));
            std::free(key);
        }
        std::free(it);
        if (!ok) return false;
        out = PlistValue(std::move(dict));
        return true;
    }
    case PLIST_ARRAY: {
        if (depth >= kMaxDepth) return false;
        PlistArray arr;
        const uint32_t n = plist_array_get_size(node);
        arr.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            PlistValue child;
            plist_t item = plist_array_get_item(node, i);
            if (!item || !convert(item, child, depth + 1)) return false;
            arr.push_back(std::move(child));
        }
        out = PlistValue(std::move(arr));
        return true;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        uint64_t len = 0;
        const char* p = plist_get_string_ptr(node, &len);
        out = PlistValue(std::string(p ? p : "", p ? len : 0));
        return true;
    }
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        out = PlistValue(b != 0);
        return true;
    }
    case PLIST_UINT:
    case PLIST_UID: {
        uint64_t u = 0;
        if (plist_get_node_type(node) == PLIST_UID) plist_get_uid_val(node, &u);
        else plist_get_uint_val(node, &u);
        // libplist keeps integers as 64-bit patterns; negative values come back two's complement.
        out = PlistValue(static_cast<std::int64_t>(u));
        return true;
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        out = PlistValue(d);
        return true;
    }
    case PLIST_DATA: {
        uint64_t len = 0;
        const char* p = plist_get_data_ptr(node, &len);
        PlistData data;
        if (p && len) data.assign(reinterpret_cast<const std::uint8_t*>(p), reinterpret_cast<const std::uint8_t*>(p) + len);
        out = PlistValue(std::move(data));
        return true;
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        out = PlistValue(PlistDate{double(sec) + double(usec) / 1e6});
        return true;
    }
    default:
        return false;
    }
}

// libplist stops with an assertion on a dictionary key holding a NUL character, so input with
// NUL characters in its texts is refused before it gets there.
std::uint64_t readBigEndian(const std::uint8_t* p, unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

bool binaryHasNulInText(const PlistData& b) {
    const std::size_t size = b.size();
    if (size < 8 + 32) return false;  // libplist rejects it
    const std::size_t trailer = size - 32;
    const unsigned offsetSize = b[trailer + 6];
    const std::uint64_t count = readBigEndian(&b[trailer + 8], 8);
    const std::uint64_t table = readBigEndian(&b[trailer + 24], 8);
    if (offsetSize < 1 || offsetSize > 8 || count > size || table > trailer || (trailer - table) / offsetSize < count)
        return false;  // malformed: libplist rejects it
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t off = readBigEndian(&b[table + i * offsetSize], offsetSize);
        if (off >= trailer) continue;
        const unsigned kind = b[off] >> 4;
        if (kind != 5 && kind != 6) continue;  // ASCII and UTF-16 strings
        std::uint64_t length = b[off] & 15;
        std::size_t p = off + 1;
        if (length == 15) {
            if (p >= trailer || (b[p] >> 4) != 1 || (b[p] & 15) > 3) continue;
            const unsigned n = 1u << (b[p] & 15);
            if (p + 1 + n > trailer) continue;
            length = readBigEndian(&b[p + 1], n);
            p += 1 + n;
        }
        const std::uint64_t bytes = kind == 5 ? length : length * 2;
        if (length > trailer || p + bytes > trailer) continue;
        if (kind == 5) {
            for (std::uint64_t k = 0; k < bytes; ++k)
                if (b[p + k] == 0) return true;
        } else {
            for (std::uint64_t k = 0; k + 1 < bytes; k += 2)
                if (b[p + k] == 0 && b[p + k + 1] == 0) return true;
        }
    }
    return false;
}

bool xmlHasNulInText(const PlistData& b) {
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (b[i] == 0) return true;
        if (b[i] != '&' || i + 2 >= b.size() || b[i + 1] != '#') continue;
        std::size_t j = i + 2;
        const bool hex = j < b.size() && (b[j] == 'x' || b[j] == 'X');
        if (hex) ++j;
        bool digits = false, nonZero = false;
        for (; j < b.size() && std::isxdigit(b[j]); ++j) {
            digits = true;
            if (b[j] != '0') nonZero = true;
        }
        if (digits && !nonZero && j < b.size() && b[j] == ';') return true;  // "&#0;", "&#x00;"
    }
    return false;
}

// libplist parses, converts and frees nested values by recursion, so deep nesting would exhaust the
// stack inside it, before `convert` could count the levels. These scans measure the nesting first,
// without recursion, and refuse input nested deeper than kMaxDepth.

std::string tooDeep() { return fmt::format("property list nested more than {} levels deep", kMaxDepth); }

// The deepest element nesting of XML text, counted on the tags alone. Where a reading is uncertain
// (an attribute holding '>' or "/>") it counts the deeper reading, so that no reading of the text
// nests deeper than the count.
std::optional<std::string> xmlNestingProblem(const PlistData& b) {
    const std::size_t n = b.size();
    const auto at = [&](std::size_t i, const char* text) {
        const std::size_t len = std::strlen(text);
        return i + len <= n && std::memcmp(&b[i], text, len) == 0;
    };
    const auto find = [&](std::size_t from, const char* text) -> std::size_t {
        const std::size_t len = std::strlen(text);
        for (std::size_t i = from; i + len <= n; ++i)
            if (std::memcmp(&b[i], text, len) == 0) return i;
        return n;
    };
    // The element and the plist element around the values.
    constexpr int kMaxElementDepth = kMaxDepth + 2;
    int depth = 0;
    std::size_t i = 0;
    while (i < n) {
        const auto* lt = static_cast<const std::uint8_t*>(std::memchr(&b[i], '<', n - i));
        if (!lt) break;
        i = std::size_t(lt - b.data());
        if (at(i, "<!--")) {
            const std::size_t end = find(i + 4, "-->");
            if (end == n) break;
            i = end + 3;
            continue;
        }
        const std::size_t close = find(i + 1, ">");
        if (close == n) break;
        if (at(i, "<!") || at(i, "<?")) {
            i = close + 1;
            continue;
        }
        if (at(i, "</")) {
            if (depth > 0) --depth;
            i = close + 1;
            continue;
        }
        // An opening tag: its end read with and without quoted attribute values.
        std::size_t quoted = i + 1;
        for (char quote = 0; quoted < n; ++quoted) {
            const char c = char(b[quoted]);
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        const bool empty = b[close - 1] == '/' && (quoted == n || b[quoted - 1] == '/');
        if (!empty && ++depth > kMaxElementDepth) return tooDeep();
        i = close + 1;
    }
    return std::nullopt;
}

// The deepest nesting of a binary property list's containers, reached from its top object, and the
// number of values it stands for once every reference is followed (a value referred to twice is read
// twice). Walks the object table with an explicit stack; a container that holds itself is refused.
std::optional<std::string> binaryNestingProblem(const PlistData& b) {
    const std::size_t size = b.size();
    if (size < 8 + 32) return std::nullopt;  // libplist rejects it
    const std::size_t trailer = size - 32;
    const unsigned offsetSize = b[trailer + 6];
    const unsigned refSize = b[trailer + 7];
    const std::uint64_t count = readBigEndian(&b[trailer + 8], 8);
    const std::uint64_t top = readBigEndian(&b[trailer + 16], 8);
    const std::uint64_t table = readBigEndian(&b[trailer + 24], 8);
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || count == 0 || count > size ||
        top >= count || table > trailer || (trailer - table) / offsetSize < count)
        return std::nullopt;  // malformed: libplist rejects it
    const std::string malformed = "malformed binary property list";
    // Values referred to, all told: far more than the bytes could spell out one by one means shared
    // references multiplying (a few hundred bytes can stand for 2^40 values). Writers share only equal
    // scalars, so a real list stands for at most about one value per reference byte; the floor lets
    // small lists share generously while keeping what a few hundred bytes can cost to a few megabytes.
    const std::uint64_t maxValues = std::max<std::uint64_t>(size, 1u << 16);

    struct Container {
        std::size_t refs = 0;  // position of the first reference
        std::uint64_t refCount = 0;
    };
    // Reads the object's container header; none for a value that holds no references.
    const auto containerAt = [&](std::uint64_t index, std::optional<Container>& out) -> bool {
        out.reset();
        const std::uint64_t off = readBigEndian(&b[table + index * offsetSize], offsetSize);
        if (off < 8 || off >= trailer) return false;
        const unsigned kind = b[off] >> 4;
        if (kind < 0xA || kind > 0xD) return true;
        std::uint64_t n = b[off] & 15;
        std::size_t p = off + 1;
        if (n == 15) {
            if (p >= trailer || (b[p] >> 4) != 1) return false;
            const unsigned width = 1u << (b[p] & 15);
            if (width > trailer - p - 1) return false;
            // Wider than 8 bytes: the last 8 count, as libplist reads them.
            n = width > 8 ? readBigEndian(&b[p + 1 + width - 8], 8) : readBigEndian(&b[p + 1], width);
            p += 1 + width;
        }
        if (kind == 0xD) {
            if (n > trailer) return false;
            n *= 2;  // keys, then values
        }
        if (n > (trailer - p) / refSize) return false;
        out = Container{p, n};
        return true;
    };

    enum : std::uint8_t { Unseen, Open, Done };
    std::vector<std::uint8_t> state(count, Unseen);
    std::vector<std::uint32_t> height(count, 0);     // container levels from here down
    std::vector<std::uint64_t> values(count, 0);     // values stood for, capped at maxValues + 1
    struct Frame {
        std::uint64_t index;
        Container container;
        std::uint64_t next = 0;
    };
    std::vector<Frame> stack;
    const auto enter = [&](std::uint64_t index) -> std::optional<std::string> {
        std::optional<Container> c;
        if (!containerAt(index, c)) return malformed;
        if (!c) {
            state[index] = Done;
            values[index] = 1;
            return std::nullopt;
        }
        if (stack.size() >= std::size_t(kMaxDepth)) return tooDeep();
        state[index] = Open;
        stack.push_back(Frame{index, *c});
        return std::nullopt;
    };
    if (auto problem = enter(top)) return problem;
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.container.refCount) {
            std::uint32_t h = 0;
            std::uint64_t v = 1;
            for (std::uint64_t k = 0; k < f.container.refCount; ++k) {
                const std::uint64_t child = readBigEndian(&b[f.container.refs + k * refSize], refSize);
                h = std::max(h, height[child]);
                v = std::min(v + values[child], maxValues + 1);
            }
            state[f.index] = Done;
            height[f.index] = h + 1;
            values[f.index] = v;
            if (v > maxValues)
                return fmt::format("binary property list refers to its values more than {} times", maxValues);
            stack.pop_back();
            continue;
        }
        const std::uint64_t child = readBigEndian(&b[f.container.refs + f.next * refSize], refSize);
        ++f.next;
        if (child >= count) return malformed;
        if (state[child] == Open) return std::string("binary property list holds itself");
        if (state[child] == Done) {
            if (stack.size() + height[child] > std::size_t(kMaxDepth)) return tooDeep();
            continue;
        }
        if (auto problem = enter(child)) return problem;
    }
    return std::nullopt;
}

// Binary reading without libplist's tree ---------------------------------------------------------

// Reads a binary property list straight into values: the bundle's presets hold tens of thousands of
// values, and building libplist's tree, converting it and freeing it took most of a start. It takes
// the common kinds (dictionaries with text keys, arrays, ASCII texts, integers up to 8 bytes, reals,
// booleans, data); anything else, or anything it cannot read, is left to libplist (`false`), so the
// values and the errors are libplist's there. Run after `binaryNestingProblem`, which refuses cycles and
// nesting deeper than kMaxDepth.
class BinaryReader {
public:
    explicit BinaryReader(const PlistData& b) : b_(b) {}

    bool read(PlistValue& out) {
        const std::size_t size = b_.size();
        if (size < 8 + 32) return false;
        trailer_ = size - 32;
        offsetSize_ = b_[trailer_ + 6];
        refSize_ = b_[trailer_ + 7];
        count_ = readBigEndian(&b_[trailer_ + 8], 8);
        const std::uint64_t top = readBigEndian(&b_[trailer_ + 16], 8);
        table_ = readBigEndian(&b_[trailer_ + 24], 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || count_ == 0 || count_ > size ||
            top >= count_ || table_ < 8 || table_ > trailer_ || (trailer_ - table_) / offsetSize_ < count_)
            return false;
        return object(top, out, 0);
    }

private:
    bool object(std::uint64_t index, PlistValue& out, int depth) {
        if (index >= count_ || depth >= kMaxDepth) return false;
        const std::uint64_t off = readBigEndian(&b_[table_ + index * offsetSize_], offsetSize_);
        // Objects lie between the header and the offset table.
        if (off < 8 || off >= table_) return false;
        const unsigned marker = b_[off];
        const unsigned kind = marker >> 4, info = marker & 15;
        switch (kind) {
        case 0x0:
            if (info != 8 && info != 9) return false;
            out = PlistValue(info == 9);
            return true;
        case 0x1: {
            if (info > 3) return false;  // 16-byte integers: libplist's
            const unsigned width = 1u << info;
            if (width > table_ - off - 1) return false;
            out = PlistValue(static_cast<std::int64_t>(readBigEndian(&b_[off + 1], width)));
            return true;
        }
        case 0x2: {
            if (info != 2 && info != 3) return false;
            const unsigned width = 1u << info;
            if (width > table_ - off - 1) return false;
            const std::uint64_t bits = readBigEndian(&b_[off + 1], width);
            if (width == 4) {
                float f;
                const auto b32 = static_cast<std::uint32_t>(bits);
                std::memcpy(&f, &b32, 4);
                out = PlistValue(double(f));
            } else {
                double d;
                std::memcpy(&d, &bits, 8);
                out = PlistValue(d);
            }
            return true;
        }
        case 0x4:
        case 0x5: {
            std::uint64_t n = 0;
            std::size_t p = 0;
            if (!length(off, info, n, p) || n > table_ - p) return false;
            const auto* begin = b_.data() + p;
            if (kind == 0x4) {
                out = PlistValue(PlistData(begin, begin + n));
                return true;
            }
            for (std::uint64_t i = 0; i < n; ++i)
                if (begin[i] == 0 || begin[i] > 0x7f) return false;  // ASCII only; NUL refused elsewhere
            out = PlistValue(std::string(reinterpret_cast<const char*>(begin), std::size_t(n)));
            return true;
        }
        case 0xA:
        case 0xD: {
            std::uint64_t n = 0;
            std::size_t p = 0;
            if (!length(off, info, n, p)) return false;
            const std::uint64_t refs = kind == 0xD ? 2 * n : n;
            if (n > table_ || refs > (table_ - p) / refSize_) return false;
            if (kind == 0xA) {
                PlistArray array;
                array.reserve(std::size_t(n));
                for (std::uint64_t i = 0; i < n; ++i) {
                    PlistValue child;
                    if (!object(readBigEndian(&b_[p + i * refSize_], refSize_), child, depth + 1)) return false;
                    array.push_back(std::move(child));
                }
                out = PlistValue(std::move(array));
                return true;
            }
            PlistDictionary dict;
            for (std::uint64_t i = 0; i < n; ++i) {
                PlistValue key, child;
                if (!object(readBigEndian(&b_[p + i * refSize_], refSize_), key, depth + 1) || !key.string()) return false;
                if (!object(readBigEndian(&b_[p + (n + i) * refSize_], refSize_), child, depth + 1)) return false;
                dict.insert_or_assign(*key.string(), std::move(child));
            }
            out = PlistValue(std::move(dict));
            return true;
        }
        default:
            return false;  // dates, UTF-16 texts, UIDs, sets: libplist's
        }
    }

    // The element count of the object at `off` and where its contents start.
    bool length(std::size_t off, unsigned info, std::uint64_t& n, std::size_t& p) const {
        p = off + 1;
        n = info;
        if (info != 15) return true;
        if (p >= table_ || (b_[p] >> 4) != 1 || (b_[p] & 15) > 3) return false;
        const unsigned width = 1u << (b_[p] & 15);
        if (width > table_ - p - 1) return false;
        n = readBigEndian(&b_[p + 1], width);
        p += 1 + width;
        return true;
    }

    const PlistData& b_;
    std::size_t trailer_ = 0;
    unsigned offsetSize_ = 0, refSize_ = 0;
    std::uint64_t count_ = 0, table_ = 0;
};

// XML writing -------------------------------------------------------------------------------

// Appends `s` as XML text. A carriage return is written as a character reference, so that readers
// that normalise line ends still read it back; NUL and the other control characters XML 1.0 cannot
// hold at all (not even as references) make the value unwritable: `error` describes the first one.
void appendEscaped(std::string& out, const std::string& s, std::string& error) {
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#13;"; break;
        default:
            if (u < 0x20 && c != '\t' && c != '\n') {
                if (error.empty()) {
                    std::string shown;
                    for (char k : s.substr(0, 60)) shown += static_cast<unsigned char>(k) < 0x20 ? '?' : k;
                    error = fmt::format("the text \"{}{}\" holds the control character U+{:04X}, which XML cannot hold",
                                        shown, s.size() > 60 ? "..." : "", unsigned(u));
                }
                break;
            }
            out += c;
        }
    }
}

void appendBase64(std::string& out, const PlistData& data) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const unsigned v = unsigned(data[i]) << 16 | unsigned(data[i + 1]) << 8 | data[i + 2];
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (i + 1 == data.size()) {
        const unsigned v = unsigned(data[i]) << 16;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        const unsigned v = unsigned(data[i]) << 16 | unsigned(data[i + 1]) << 8;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
}

std::string realText(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-infinity" : "+infinity";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);  // shortest text that reads back exactly
    return std::string(buf, res.ptr);
}

std::string dateText(const PlistDate& date) {
    // Whole seconds, UTC, as property lists write dates.
    constexpr std::int64_t kReferenceEpoch = 978307200;  // 2001-01-01T00:00:00Z in Unix time
    double secs = std::floor(date.secondsSinceReferenceDate);
    if (!std::isfinite(secs)) secs = 0;
    // The reader keeps dates in 32-bit seconds (1932-2069); a date written outside that range would
    // read back as another date, so it is written at the nearest one the reader keeps.
    secs = std::clamp(secs, -2147483648.0, 2147483647.0);
    std::time_t t = static_cast<std::time_t>(static_cast<std::int64_t>(secs) + kReferenceEpoch);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return "2001-01-01T00:00:00Z";
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void writeNode(std::string& out, const PlistValue& v, int indent, std::string& error) {
    const std::string tabs(std::size_t(indent), '\t');
    out += tabs;
    switch (v.type()) {
    case PlistValue::Type::Dictionary: {
        const auto& d = *v.dictionary();
        if (d.empty()) {
            out += "<dict/>\n";
            break;
        }
        out += "<dict>\n";
        for (const auto& [key, child] : d) {
            out += tabs;
            out += "\t<key>";
            appendEscaped(out, key, error);
            out += "</key>\n";
            writeNode(out, child, indent + 1, error);
        }
        out += tabs + "</dict>\n";
        break;
    }
    case PlistValue::Type::Array: {
        const auto& a = *v.array();
        if (a.empty()) {
            out += "<array/>\n";
            break;
        }
        out += "<array>\n";
        for (const auto& child : a) writeNode(out, child, indent + 1, error);
        out += tabs + "</array>\n";
        break;
    }
    case PlistValue::Type::String:
        out += "<string>";
        appendEscaped(out, *v.string(), error);
        out += "</string>\n";
        break;
    case PlistValue::Type::Integer:
        out += fmt::format("<integer>{}</integer>\n", *v.integer());
        break;
    case PlistValue::Type::Real:
        out += "<real>" + realText(*v.real()) + "</real>\n";
        break;
    case PlistValue::Type::Boolean:
        out += *v.boolean() ? "<true/>\n" : "<false/>\n";
        break;
    case PlistValue::Type::Data:
        out += "<data>";
        appendBase64(out, *v.data());
        out += "</data>\n";
        break;
    case PlistValue::Type::Date:
        out += "<date>" + dateText(*v.date()) + "</date>\n";
        break;
    }
}

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

namespace PropertyList {

namespace {
constexpr std::size_t kParseBytesPerByte = 16;

// Text that opens as an XML property list: an XML declaration, the list's document type or its root
// element, after a byte order mark and blanks.
bool beginsAsXMLList(const PlistData& bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), std::min<std::size_t>(bytes.size(), 1024));
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    while (!text.empty() &&
           (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    for (std::string_view start : {"<?xml", "<!DOCTYPE plist", "<plist"})
        if (text.substr(0, start.size()) == start) return true;
    return false;
}
}  // namespace

Result<PlistValue> read(const PlistData& bytes) {
    if (bytes.empty()) return Error{-1, "empty property list"};
    if (bytes.size() > kMaxInputBytes) return Error{-1, "property list too large"};
    const bool binary = bytes.size() >= 8 && std::memcmp(bytes.data(), "bplist00", 8) == 0;
    if (binary ? binaryHasNulInText(bytes) : xmlHasNulInText(bytes))
        return Error{-1, "property list text holds a NUL character"};
    if (auto problem = binary ? binaryNestingProblem(bytes) : xmlNestingProblem(bytes)) return Error{-1, *problem};
    // The parser does not survive an allocation that fails inside it: it runs only when the memory its
    // tree takes (well under this many times the text) can be had.
    const MemoryActivity doing("reading a property list (a preset or a model)");
    if (!canAllocate(bytes.size() * kParseBytesPerByte))
        return Error{-108, outOfMemory(fmt::format("reading a property list of {} bytes", bytes.size()))};
    if (binary) {
        PlistValue value;
        if (BinaryReader(bytes).read(value)) return value;
    }
    plist_t raw = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &raw);
    PlistPtr root(raw);
    // A file that begins as a binary list and cannot be read was cut short or damaged after it was written.
    if (!root && binary) return Error{-1, "a binary property list that is cut short or damaged"};
    // So is text that begins as an XML property list does.
    if (!root && beginsAsXMLList(bytes)) return Error{-1, "an XML property list that is cut short or damaged"};
    if (!root) return Error{-1, "not a property list"};
    PlistValue value;
    if (!convert(root.get(), value, 0)) return Error{-1, "unsupported or too deeply nested property list"};
    return value;
}

Result<PlistValue> readFile(const std::string& path) {
    auto bytes = readRegularFile(path, kMaxInputBytes);
    if (!bytes) return bytes.error();
    auto result = read(*bytes);
    if (!result) return Error{result.error().code, fmt::format("{}: {}", printable(path), result.error().description)};
    return result;
}

Result<PlistData> writeXML(const PlistValue& value) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    std::string error;
    writeNode(out, value, 0, error);
    if (!error.empty()) return Error{-1, "cannot write the property list as XML: " + error};
    out += "</plist>\n";
    return PlistData(out.begin(), out.end());
}

namespace {

// The libplist tree of a value; null when a text holds a NUL character (libplist takes C strings).
plist_t toNode(const PlistValue& value, std::string& error) {
    switch (value.type()) {
    case PlistValue::Type::Dictionary: {
        PlistPtr dict(plist_new_dict());
        for (const auto& [key, child] : *value.dictionary()) {
            if (key.find('\0') != std::string::npos) {
                error = "a key holds a NUL character";
                return nullptr;
            }
            plist_t node = toNode(child, error);
            if (!node) return nullptr;
            plist_dict_set_item(dict.get(), key.c_str(), node);
        }
        return dict.release();
    }
    case PlistValue::Type::Array: {
        PlistPtr array(plist_new_array());
        for (const PlistValue& child : *value.array()) {
            plist_t node = toNode(child, error);
            if (!node) return nullptr;
            plist_array_append_item(array.get(), node);
        }
        return array.release();
    }
    case PlistValue::Type::String:
        if (value.string()->find('\0') != std::string::npos) {
            error = "a text holds a NUL character";
            return nullptr;
        }
        return plist_new_string(value.string()->c_str());
    case PlistValue::Type::Integer:
        // Two's complement, as libplist reads it back.
        return plist_new_uint(static_cast<uint64_t>(*value.integer()));
    case PlistValue::Type::Real:
        return plist_new_real(*value.real());
    case PlistValue::Type::Boolean:
        return plist_new_bool(*value.boolean() ? 1 : 0);
    case PlistValue::Type::Data:
        return plist_new_data(reinterpret_cast<const char*>(value.data()->data()), value.data()->size());
    case PlistValue::Type::Date: {
        const double t = value.date()->secondsSinceReferenceDate;
        const double whole = std::floor(t);
        return plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>(std::lround((t - whole) * 1e6)));
    }
    }
    return nullptr;
}

}  // namespace

Result<PlistData> writeBinary(const PlistValue& value) {
    std::string error;
    PlistPtr root(toNode(value, error));
    if (!root) return Error{-1, "cannot write the property list in binary: " + error};
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root.get(), &bytes, &length);
    if (!bytes) return Error{-1, "cannot write the property list in binary"};
    PlistData out(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
    plist_to_bin_free(bytes);
    return out;
}

Result<void> writeFile(const PlistValue& value, const std::string& path) {
    auto bytes = writeXML(value);
    if (!bytes) return bytes.error();
    return writeFileAtomically(*bytes, path);
}

Result<PlistValue> readFile(const URL& url) { return readFile(url.path()); }
Result<void> writeFile(const PlistValue& value, const URL& url) { return writeFile(value, url.path()); }

}  // namespace PropertyList

Result<void> writeFileAtomically(const PlistData& bytes, const std::string& path) {
    static std::atomic<unsigned> counter{0};
    std::string tmp;
    int fd = -1;
    // The temporary file gets a short name of its own in the same folder, so that a target whose name
    // is as long as the file system takes can still be written.
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = fmt::format("{}.zq-tmp-{}-{}", folder, ::getpid(), counter.fetch_add(1));
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int err = errno;
        return Error{err, folderRefusal(path, err)};
    }
    std::size_t done = 0;
    int err = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += std::size_t(n);
    }
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return Error{err, fmt::format("cannot write {}: {}", printable(path), errnoText(err))};
    }
    return {};
}

}  // namespace fnd

#pragma once
// Property lists nested as deep as one likes, made in memory: hostile input for the readers.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zq::test {

// A binary property list of `count` objects with 4-byte offsets and references; object i is the bytes
// `object(i)` gives, the top object is object 0.
inline std::string binaryPropertyList(std::uint32_t count, const std::function<std::string(std::uint32_t)>& object) {
    const auto be = [](std::uint64_t v, int n) {
        std::string s;
        for (int k = n - 1; k >= 0; --k) s += char((v >> (8 * k)) & 0xff);
        return s;
    };
    std::string out = "bplist00";
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t i = 0; i < count; ++i) {
        offsets.push_back(std::uint32_t(out.size()));
        out += object(i);
    }
    const std::size_t table = out.size();
    for (std::uint32_t o : offsets) out += be(o, 4);
    out += std::string(6, '\0') + "\x04\x04" + be(count, 8) + be(0, 8) + be(table, 8);
    return out;
}

// A 4-byte object reference.
inline std::string objectRef(std::uint32_t i) {
    return {char(i >> 24), char((i >> 16) & 0xff), char((i >> 8) & 0xff), char(i & 0xff)};
}

// `levels` arrays, each holding the next; the innermost holds one string.
inline std::string nestedBinaryArrays(std::uint32_t levels) {
    return binaryPropertyList(levels + 1, [&](std::uint32_t i) {
        return i == levels ? std::string("\x51x") : "\xa1" + objectRef(i + 1);
    });
}

// `levels` dictionaries, each holding the next under the key "k" (the last object, shared by all).
inline std::string nestedBinaryDictionaries(std::uint32_t levels) {
    return binaryPropertyList(levels + 1, [&](std::uint32_t i) {
        return i == levels ? std::string("\x51k") : "\xd1" + objectRef(levels) + objectRef(i + 1);
    });
}

// XML text of `levels` elements `open` ... `close` around `inner`.
inline std::string nestedXml(int levels, const std::string& open = "<array>", const std::string& close = "</array>",
                             const std::string& inner = "<string>x</string>") {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    text.reserve(text.size() + std::size_t(levels) * (open.size() + close.size()) + inner.size() + 16);
    for (int i = 0; i < levels; ++i) text += open;
    text += inner;
    for (int i = 0; i < levels; ++i) text += close;
    text += "</plist>\n";
    return text;
}

}  // namespace zq::test

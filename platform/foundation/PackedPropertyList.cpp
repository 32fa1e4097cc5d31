/*
 * Packs a property-list tree into one run of bytes and rebuilds an equal tree from it. PackedPlist
 * hands its buffer to a Packer, which walks the tree depth first, and later to an Unpacker, which
 * walks the bytes in the same order with one cursor. Nothing in the bytes marks where a value
 * ends, so the two must agree step for step: a change to how one kind is written needs the same
 * change where it is read. Both number the texts by first occurrence, so the table of texts is
 * never stored.
 */
#include "platform/foundation/PackedPropertyList.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

namespace fnd {

namespace {

// One byte of kind before each value. Texts (keys and string values alike) are written once, where
// they first occur; later occurrences name the text by its number, so the keys every zone repeats
// cost a byte or two each.
enum Tag : std::uint8_t { kDictionary, kArray, kNewText, kTextNumber, kInteger, kReal64, kReal32, kFalse, kTrue, kData, kDate };

class Packer {
public:
    explicit Packer(std::vector<std::uint8_t>& out) : out_(out) {}

    void value(const PlistValue& v) {
        switch (v.type()) {
        case PlistValue::Type::Dictionary:
            out_.push_back(kDictionary);
            count(v.dictionary()->size());
            for (const auto& [key, child] : *v.dictionary()) {
                text(key);
                value(child);
            }
            break;
        case PlistValue::Type::Array:
            out_.push_back(kArray);
            count(v.array()->size());
            for (const PlistValue& child : *v.array()) value(child);
            break;
        // No tag is pushed here: text() writes its own, which tells a new text from a repeated
        // one.
        case PlistValue::Type::String: text(*v.string()); break;
        case PlistValue::Type::Integer: {
            out_.push_back(kInteger);
            const auto u = static_cast<std::uint64_t>(*v.integer());
            // The sign moves to the lowest bit: 1 becomes 2, -1 becomes 1 and -3 becomes 5, one
            // byte each. Without this a negative number would take ten bytes.
            count((u << 1) ^ (*v.integer() < 0 ? ~std::uint64_t(0) : 0));  // small magnitudes, small codes
            break;
        }
        case PlistValue::Type::Real: {
            const double d = *v.real();
            const float f = static_cast<float>(d);
            const double back = static_cast<double>(f);
            // Comparing bits rather than values keeps -0.0 and lets a NaN that survives the round
            // trip be stored short. 0.5 takes four bytes, 0.1 takes eight.
            if (std::memcmp(&back, &d, sizeof d) == 0) {  // exact as a float (checked to the bit)
                out_.push_back(kReal32);
                raw(&f, sizeof f);
            } else {
                out_.push_back(kReal64);
                raw(&d, sizeof d);
            }
            break;
        }
        case PlistValue::Type::Boolean: out_.push_back(*v.boolean() ? kTrue : kFalse); break;
        case PlistValue::Type::Data:
            out_.push_back(kData);
            count(v.data()->size());
            raw(v.data()->data(), v.data()->size());
            break;
        case PlistValue::Type::Date:
            out_.push_back(kDate);
            raw(&v.date()->secondsSinceReferenceDate, sizeof(double));
            break;
        }
    }

private:
    // Seven bits a byte, lowest first, the high bit set while more follow: 300 is written as 0xAC
    // 0x02.
    void count(std::uint64_t n) {
        while (n >= 0x80) {
            out_.push_back(std::uint8_t(n | 0x80));
            n >>= 7;
        }
        out_.push_back(std::uint8_t(n));
    }
    void raw(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    // The texts are those of the value being packed, alive while it is packed.
    void text(const std::string& s) {
        // The size is taken before the insertion, so the first text gets number 0, matching its
        // index in the Unpacker's texts_.
        const auto [it, fresh] = numbers_.try_emplace(std::string_view(s), numbers_.size());
        if (fresh) {
            out_.push_back(kNewText);
            count(s.size());
            raw(s.data(), s.size());
        } else {
            out_.push_back(kTextNumber);
            count(it->second);
        }
    }

    std::vector<std::uint8_t>& out_;
    std::unordered_map<std::string_view, std::uint64_t> numbers_;
};

// Reads back what Packer wrote; the bytes never come from elsewhere.
class Unpacker {
public:
    explicit Unpacker(const std::vector<std::uint8_t>& in) : p_(in.data()) {}

    PlistValue value() {
        const std::uint8_t tag = *p_++;
        switch (tag) {
        case kDictionary: {
            PlistDictionary d;
            for (std::uint64_t n = count(); n > 0; --n) {
                // Read in a statement of its own: as arguments of one call, key and value could be
                // read in either order.
                std::string key = text(*p_++);
                d.emplace_hint(d.end(), std::move(key), value());  // written in the dictionary's order
            }
            return d;
        }
        case kArray: {
            PlistArray a;
            a.resize(std::size_t(count()));
            for (PlistValue& child : a) child = value();
            return a;
        }
        case kNewText:
        case kTextNumber: return text(tag);
        case kInteger: {
            const std::uint64_t z = count();
            // Undoes the Packer's folding: 5 gives 2 with all bits flipped, which is -3.
            return static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
        }
        case kReal64: return PlistValue(raw<double>());
        case kReal32: return PlistValue(static_cast<double>(raw<float>()));
        case kFalse: return false;
        case kTrue: return true;
        case kData: {
            const std::size_t n = std::size_t(count());
            PlistData data(p_, p_ + n);
            p_ += n;
            return data;
        }
        case kDate: return PlistDate{raw<double>()};
        default: return PlistValue();
        }
    }

private:
    std::uint64_t count() {
        std::uint64_t n = 0;
        for (unsigned shift = 0;; shift += 7) {
            const std::uint8_t b = *p_++;
            n |= std::uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) return n;
        }
    }
    template <class T>
    T raw() {
        T v;
        std::memcpy(&v, p_, sizeof v);
        p_ += sizeof v;
        return v;
    }
    // The caller has already consumed the tag, so the cursor stands at the text's number or
    // length.
    std::string text(std::uint8_t tag) {
        if (tag == kTextNumber) return std::string(texts_[std::size_t(count())]);
        const std::size_t n = std::size_t(count());
        texts_.emplace_back(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return std::string(texts_.back());
    }

    const std::uint8_t* p_;
    // Views into the packed bytes, which must stay unchanged while unpacking runs.
    std::vector<std::string_view> texts_;
};

}  // namespace

PackedPlist::PackedPlist(const PlistValue& value) {
    Packer(bytes_).value(value);
    bytes_.shrink_to_fit();
}

PlistValue PackedPlist::unpack() const {
    // A default-made object has no bytes, not even a tag to read; a packed empty dictionary has
    // two.
    if (bytes_.empty()) return PlistValue();
    return Unpacker(bytes_).value();
}

}  // namespace fnd

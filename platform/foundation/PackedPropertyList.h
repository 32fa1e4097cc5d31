#pragma once
// A property-list value kept as one block of bytes instead of a tree of nodes: a large value that is
// only read now and then (a sampler's whole preset) costs a fraction of its tree's memory, and reads
// back as the same value, every kind exactly (integers and reals apart, reals and dates to the bit,
// texts and keys holding any bytes, data, nested containers).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/foundation/PropertyList.h"

namespace fnd {

class PackedPlist {
public:
    PackedPlist() = default;  // holds an empty dictionary
    explicit PackedPlist(const PlistValue& value);

    // The value packed, as a new tree.
    PlistValue unpack() const;
    // Bytes held.
    std::size_t size() const { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace fnd

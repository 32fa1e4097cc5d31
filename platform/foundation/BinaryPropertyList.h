#pragma once
// The binary form of property lists (bplist00), written for the bundle's model presets: the platform
// reads it as it reads XML (PropertyList::read), several times faster for large lists.

#include "platform/foundation/PropertyList.h"

namespace fnd::PropertyList {
// The binary form of a value, which `read` gives back equal. Texts holding a NUL character cannot be
// written.
Result<PlistData> writeBinary(const PlistValue& value);
}  // namespace fnd::PropertyList

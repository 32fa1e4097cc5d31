#pragma once
// Property lists: one value type (dictionary, array, string, integer, real, boolean, data, date),
// read from XML or binary files and data and written as XML 1.0.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/Result.h"

namespace fnd {

class URL;
class PlistValue;

using PlistDictionary = std::map<std::string, PlistValue>;  // keys sorted, as written
using PlistArray = std::vector<PlistValue>;
using PlistData = std::vector<std::uint8_t>;

// Seconds since 2001-01-01 00:00:00 UTC, the property-list epoch.
struct PlistDate {
    double secondsSinceReferenceDate = 0;
    bool operator==(const PlistDate&) const = default;
};

class PlistValue {
public:
    enum class Type { Dictionary, Array, String, Integer, Real, Boolean, Data, Date };

    PlistValue() : v_(PlistDictionary{}) {}
    PlistValue(PlistDictionary d) : v_(std::move(d)) {}          // NOLINT
    PlistValue(PlistArray a) : v_(std::move(a)) {}               // NOLINT
    PlistValue(std::string s) : v_(std::move(s)) {}              // NOLINT
    PlistValue(const char* s) : v_(std::string(s)) {}            // NOLINT
    PlistValue(std::int64_t i) : v_(i) {}                        // NOLINT
    PlistValue(int i) : v_(std::int64_t(i)) {}                   // NOLINT
    PlistValue(unsigned i) : v_(std::int64_t(i)) {}              // NOLINT
    PlistValue(double r) : v_(r) {}                              // NOLINT
    PlistValue(float r) : v_(double(r)) {}                       // NOLINT
    PlistValue(bool b) : v_(b) {}                                // NOLINT
    PlistValue(PlistData d) : v_(std::move(d)) {}                // NOLINT
    PlistValue(PlistDate d) : v_(d) {}                           // NOLINT

    Type type() const { return static_cast<Type>(v_.index()); }
    bool isDictionary() const { return type() == Type::Dictionary; }
    bool isArray() const { return type() == Type::Array; }
    bool isString() const { return type() == Type::String; }
    bool isInteger() const { return type() == Type::Integer; }
    bool isReal() const { return type() == Type::Real; }
    bool isNumber() const { return isInteger() || isReal(); }
    bool isBoolean() const { return type() == Type::Boolean; }
    bool isData() const { return type() == Type::Data; }
    bool isDate() const { return type() == Type::Date; }

    // Typed access; the pointer forms return null on a type mismatch.
    const PlistDictionary* dictionary() const { return std::get_if<PlistDictionary>(&v_); }
    PlistDictionary* dictionary() { return std::get_if<PlistDictionary>(&v_); }
    const PlistArray* array() const { return std::get_if<PlistArray>(&v_); }
    PlistArray* array() { return std::get_if<PlistArray>(&v_); }
    const std::string* string() const { return std::get_if<std::string>(&v_); }
    const PlistData* data() const { return std::get_if<PlistData>(&v_); }
    const PlistDate* date() const { return std::get_if<PlistDate>(&v_); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&v_); }
    const double* real() const { return std::get_if<double>(&v_); }
    const bool* boolean() const { return std::get_if<bool>(&v_); }

    // Numeric view of an integer, real or boolean (a number may be stored in any of the three, and
    // readers take whichever they find); else null.
    std::optional<double> asDouble() const;
    std::optional<std::int64_t> asInteger() const;

    // Dictionary lookup; null when this is no dictionary or the key is missing.
    const PlistValue* find(const std::string& key) const;
    PlistValue* find(const std::string& key);

    bool operator==(const PlistValue& other) const = default;

private:
    std::variant<PlistDictionary, PlistArray, std::string, std::int64_t, double, bool, PlistData, PlistDate> v_;
};

namespace PropertyList {
// Reads an XML or binary property list.
Result<PlistValue> read(const PlistData& bytes);
Result<PlistValue> readFile(const std::string& path);
// XML 1.0 text of a value, which `read` gives back equal. A text holding a character XML cannot
// hold (NUL and the other control characters but tab, line feed and carriage return) cannot be
// written: the result is an error that names it.
Result<PlistData> writeXML(const PlistValue& value);
// Writes XML atomically (temporary file beside the target, then rename); the old file stays whole
// when writing fails.
Result<void> writeFile(const PlistValue& value, const std::string& path);
// The same for file URLs.
Result<PlistValue> readFile(const URL& url);
Result<void> writeFile(const PlistValue& value, const URL& url);
}  // namespace PropertyList

// Writes `bytes` to `path` through a temporary file beside it and a rename: readers see either the
// old file or the new one, never a part. On failure the old file is left as it was.
Result<void> writeFileAtomically(const PlistData& bytes, const std::string& path);

}  // namespace fnd

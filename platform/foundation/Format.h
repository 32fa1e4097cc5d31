#pragma once
// Number texts the log lines use.

#include <string>

namespace fnd {

// Shortest text that reads back as the same value; whole values keep ".0" ("1.0", "0.1", "1e-05"
// becomes "1e-05"). Infinity and NaN read "inf", "-inf" and "nan".
std::string shortest(double value);
std::string shortest(float value);

}  // namespace fnd

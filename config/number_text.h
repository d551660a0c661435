// Number texts of the settings and rule files, read the way atoi and atof
// read them.
#pragma once

#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace kestrune_5_config {

// atoi, but defined for every text: a number beyond int saturates, as
// glibc's atoi does where long is 32-bit.
inline int atoi_text(const std::string& text) {
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// atof narrowed to float; beyond the float range it becomes an infinity of
// the same sign (a plain cast would be undefined there).
inline float atof_text(const std::string& text) {
    const double v = std::atof(text.c_str());
    if (v > static_cast<double>(std::numeric_limits<float>::max())) {
        return std::numeric_limits<float>::infinity();
    }
    if (v < -static_cast<double>(std::numeric_limits<float>::max())) {
        return -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(v);
}

}  // namespace kestrune_5_config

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

// atof narrowed to float, rounding to nearest (ties to even) as IEEE does.
// Past the largest float a plain cast is undefined, so the edge is explicit:
// up to half a unit above it a value rounds back to the largest float, from
// that midpoint on (where the tie goes to the even infinity) it overflows.
inline float to_float_nearest(double v) {
    constexpr float kMax = std::numeric_limits<float>::max();
    // 2^128 - 2^103: the largest float plus half its unit in the last place.
    constexpr double kOverflowFrom = 340282356779733661637539395458142568448.0;
    const float sign = std::signbit(v) ? -1.0f : 1.0f;
    if (std::isnan(v)) return std::copysign(std::numeric_limits<float>::quiet_NaN(), sign);
    const double magnitude = std::fabs(v);
    if (magnitude >= kOverflowFrom) return sign * std::numeric_limits<float>::infinity();
    if (magnitude > static_cast<double>(kMax)) return sign * kMax;
    return static_cast<float>(v);
}

inline float atof_text(const std::string& text) {
    return to_float_nearest(std::atof(text.c_str()));
}

}  // namespace kestrune_5_config

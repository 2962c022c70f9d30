#pragma once
// Reading the index inputs of a unit (model id, method or setting index, buffer size).
#include <cstdint>
#include <limits>

// A float input as an integer, truncated toward zero. Values beyond the 32-bit range saturate
// and NaN reads as 0: a plain conversion of those is undefined behaviour. Any thread.
inline int32_t input_to_int(float value) {
    if (value != value)
        return 0;
    if (value >= 2147483648.0f)
        return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0f)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

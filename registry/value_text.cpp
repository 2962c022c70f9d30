/*
 * Formats through std::to_chars, which writes no terminator, so the NUL is added here.
 */
#include "registry/value_text.hpp"

#include <charconv>

namespace {
template <class Number> size_t write_text(Number number, char* text, size_t size) {
    // Without this, size - 1 would wrap around.
    if (size == 0)
        return 0;
    // One byte stays free for the NUL: 0.5 fits size 4, while size 3 returns 0.
    const std::to_chars_result result = std::to_chars(text, text + size - 1, number);
    if (result.ec != std::errc())
        return 0;
    *result.ptr = '\0';
    return static_cast<size_t>(result.ptr - text);
}
} // namespace

size_t write_number_text(float number, char* text, size_t size) { return write_text(number, text, size); }

size_t write_number_text(double number, char* text, size_t size) { return write_text(number, text, size); }

#pragma once
// Numbers as the texts a model's setter is given: the shortest decimal text that reads back to
// the same number ("0.1" for the float 0.1, "1e-07" for 1e-7), so that a float keeps every bit
// of its precision and a setter taking a double sees the number the user wrote, not a float's
// neighbour of it or six decimals of it. Any thread: no allocation, no lock (the command
// functions call them on the real-time thread).
#include <cstddef>

// Write the text into `text` (at most `size` bytes, NUL included); its length, or 0 when it does
// not fit (never for value_text_size).
size_t write_number_text(float number, char* text, size_t size);
size_t write_number_text(double number, char* text, size_t size);

// Room for any float or double text: sign, 17 digits, point, exponent, NUL.
constexpr size_t value_text_size = 32;

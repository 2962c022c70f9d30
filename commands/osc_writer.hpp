#pragma once
// Writes one small OSC message into a fixed array, for the completion messages a command hands
// to the server with its asynchronous stages. Strings and 32-bit integers only. Any thread; no
// allocation.
#include <cstddef>
#include <cstdint>
#include <cstring>

class OscWriter {
public:
    OscWriter(char* out, size_t capacity) : out_(out), capacity_(capacity) { }

    // The address and the type tags (",ssii"), before any argument.
    void begin(const char* address, const char* tags) {
        string(address);
        string(tags);
    }
    void string(const char* text) {
        const size_t length = std::strlen(text) + 1;
        const size_t padded = (length + 3) & ~size_t(3);
        if (!room(padded))
            return;
        std::memcpy(out_ + size_, text, length);
        std::memset(out_ + size_ + length, 0, padded - length);
        size_ += padded;
    }
    void integer(int32_t value) {
        if (!room(4))
            return;
        const uint32_t bits = static_cast<uint32_t>(value);
        out_[size_++] = static_cast<char>(bits >> 24);
        out_[size_++] = static_cast<char>(bits >> 16);
        out_[size_++] = static_cast<char>(bits >> 8);
        out_[size_++] = static_cast<char>(bits);
    }
    // The message's size, or 0 when it did not fit.
    int size() const { return overflow_ ? 0 : static_cast<int>(size_); }

private:
    bool room(size_t bytes) {
        if (size_ + bytes > capacity_)
            overflow_ = true;
        return !overflow_;
    }

    char* out_;
    size_t capacity_;
    size_t size_ = 0;
    bool overflow_ = false;
};

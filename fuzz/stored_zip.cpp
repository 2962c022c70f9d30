/*
 * Turns a flat byte string into a list of named members and packs such a list into a zip.
 * parse_records takes input of any length, cutting a record to the bytes left. make_stored_zip
 * writes the members while collecting the central directory in a second string, which it appends
 * after the last member. Calls share nothing but a constant checksum table.
 */
#include "fuzz/stored_zip.hpp"

#include <algorithm>
#include <array>

namespace tenz_fuzz {

namespace {

// Table-driven CRC-32 as zip uses it, low bit first; the table is built on the first call. Empty
// data gives 0, as the start value and the final xor cancel.
uint32_t crc32(const std::string& bytes) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t {};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char byte : bytes)
        c = table[(c ^ byte) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Low byte first, as zip fields are: put32 of 0x04034b50 writes the bytes 50 4b 03 04.
void put16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

} // namespace

std::string make_stored_zip(const ArchiveEntries& entries) {
    std::string out, central;
    for (const auto& [raw_name, data] : entries) {
        // The length field has 16 bits, so a longer name is cut here, once, for both headers.
        const std::string name = raw_name.substr(0, 0xFFFF);
        // Taken before the header is appended: after a first member "a" with 3 data bytes, the
        // second one's offset is 30 + 1 + 3 = 34.
        const uint32_t offset = static_cast<uint32_t>(out.size());
        const uint32_t crc = crc32(data);
        const uint32_t size = static_cast<uint32_t>(data.size());

        put32(out, 0x04034b50); // local file header
        put16(out, 20); // version needed
        put16(out, 0); // flags
        put16(out, 0); // stored
        put16(out, 0); // time
        put16(out, 0x21); // date
        put32(out, crc);
        put32(out, size);
        put32(out, size);
        put16(out, static_cast<uint32_t>(name.size()));
        put16(out, 0); // extra length
        out += name;
        out += data;

        put32(central, 0x02014b50); // central directory header
        put16(central, 20); // version made by
        put16(central, 20);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, size);
        put32(central, size);
        put16(central, static_cast<uint32_t>(name.size()));
        put16(central, 0); // extra
        put16(central, 0); // comment
        put16(central, 0); // disk
        put16(central, 0); // internal attributes
        put32(central, 0); // external attributes
        put32(central, offset);
        central += name;
    }
    const uint32_t central_offset = static_cast<uint32_t>(out.size());
    out += central;
    // Capped to fit 16 bits; 65536 would otherwise be written as 0.
    const uint32_t count = static_cast<uint32_t>(std::min<size_t>(entries.size(), 0xFFFF));
    put32(out, 0x06054b50); // end of central directory
    put16(out, 0);
    put16(out, 0);
    put16(out, count);
    put16(out, count);
    put32(out, static_cast<uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

ArchiveEntries parse_records(const uint8_t* data, size_t size) {
    ArchiveEntries entries;
    size_t at = 0;
    auto take = [&](size_t wanted) {
        const size_t n = std::min(wanted, size - at);
        std::string bytes(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return bytes;
    };
    // Each round uses at least the two length bytes, so the loop ends; a single byte left over is
    // dropped.
    while (size - at >= 2) {
        const size_t name_len = data[at] | (data[at + 1] << 8);
        at += 2;
        std::string name = take(name_len);
        size_t data_len = 0;
        // Length bytes past the end count as 0: with only 05 01 left, data_len is 261 and the data
        // comes out empty.
        for (int k = 0; k < 4 && at < size; ++k, ++at)
            data_len |= static_cast<size_t>(data[at]) << (8 * k);
        entries.emplace_back(std::move(name), take(data_len));
    }
    return entries;
}

} // namespace tenz_fuzz

#pragma once
// Builds zip archives whose members are stored uncompressed with correct checksums, so that a
// mutated member reaches LibTorch's unpickler and TorchScript compiler instead of being refused
// at the checksum. Plain C++, no LibTorch.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tenz_fuzz {

using ArchiveEntries = std::vector<std::pair<std::string, std::string>>;

// A zip archive holding `entries` in order, each stored (method 0).
std::string make_stored_zip(const ArchiveEntries& entries);

// Reads the record form the corpus generator writes: repeated [u16 LE name length][name]
// [u32 LE data length][data]. A record cut short by the end of the input keeps what is there.
ArchiveEntries parse_records(const uint8_t* data, size_t size);

} // namespace tenz_fuzz

#pragma once
// The process-wide table of loaded models by 16-bit id.
//
// Threads: load and next_free_id run on the non-real-time thread only (the server runs command
// stages one at a time); get, and the walk of print_all_info, may run on any thread at the same
// time: slots are atomic and a description, once published, is never freed or moved.
#include <cstdint>
#include <iosfwd>
#include <string>

#include "registry/model_desc.hpp"

class ModelRegistry {
public:
    ModelRegistry();
    ~ModelRegistry();

    // The description under `id`, or null. Prints "TenzBackend: id %d not found\n" (absent) or
    // "TenzBackend: id %d not loaded yet\n" (present, no module) when warn.
    ModelDesc* get(uint16_t id, bool warn);
    // Loads `path` under `id`: a new description, a reload in place, or nothing when the same
    // path is loaded there already. The description now under the id, or null on failure.
    ModelDesc* load(uint16_t id, const std::string& path);
    // The first id at or after loaded_count (wrapping) that holds no description, reserved in
    // the table; -1 when every id holds one (the message says so).
    int32_t next_free_id();

    void print_all_info(std::ostream& out);
    bool write_all_info(const std::string& path);

    uint16_t loaded_count = 0;
};

// The one registry of the process.
extern ModelRegistry model_registry;

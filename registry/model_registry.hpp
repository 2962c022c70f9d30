#pragma once
// The process-wide table of loaded models by 16-bit id.
//
// Threads: load, load_automatic and next_free_id run on the non-real-time thread only (the server runs command
// stages one at a time); get, and the walk of print_all_info, may run on any thread at the same
// time: slots are atomic and a description, once published, is never freed or moved.
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "registry/model_desc.hpp"

class ModelRegistry {
public:
    ModelRegistry();
    // A registry that assigns automatic ids from the first `id_space` ids only (1 to 65536), so
    // that a test can fill them all; explicit ids still address the whole table.
    explicit ModelRegistry(uint32_t id_space);
    ~ModelRegistry();
    ModelRegistry(const ModelRegistry&) = delete;
    ModelRegistry& operator=(const ModelRegistry&) = delete;

    // The description under `id`, or null. Prints "TenzBackend: id %d not found\n" when warn and
    // nothing was ever loaded there; a reserved id stays silent. Any thread, lock-free.
    ModelDesc* get(uint16_t id, bool warn) TENZ_NONBLOCKING;
    // Loads `path` under `id`: a new description, a reload in place, or nothing when the same
    // path is loaded there already and the file has not changed since. The description now under
    // the id, or null on failure. warm_size: see ModelDesc::load_file.
    ModelDesc* load(uint16_t id, const std::string& path, int warm_size = 0);
    // Loads `path` under an automatic id: the id an automatic load of the same path got before,
    // when there is one (then as load: nothing when the file is unchanged, a reload in place when
    // it was saved again), else the next free id. Null on failure, or when no id is free.
    ModelDesc* load_automatic(const std::string& path, int warm_size = 0);
    // The warm_size of a real-time server's loads, the language's default buffer size: LibTorch's
    // once-per-method work is paid on the non-real-time thread, before units switch to the model
    // (the load command then warms the idle workers at every size). Offline renders need no head
    // start.
    static constexpr int real_time_warm_size = 2048;
    // Unloads the model under `id` and empties the id for a later load; false (printing "TenzBackend:
    // id %d not found") when it holds none. The description itself stays where it is, for the
    // units and setting units that still point at it, which go silent. Non-real-time thread.
    bool free(uint16_t id);
    // free for every id that holds a model; the number freed.
    int free_all();
    // The first id at or after loaded_count (wrapping) that holds no description, reserved in
    // the table; -1 when every id holds one (the message says so).
    int32_t next_free_id();

    // The reports of every model, in ascending id order. Non-real-time thread.
    void print_all_info(std::ostream& out);
    bool write_all_info(const std::string& path);

    // Descriptions entered by a first load, wrapping at 65536; where next_free_id starts.
    // Non-real-time thread only.
    uint16_t loaded_count = 0;

private:
    static constexpr uint32_t id_count = 65536;
    // Slot values besides a description's address.
    static constexpr std::uintptr_t absent = 0;
    static constexpr std::uintptr_t reserved = 1;

    // Descriptions of freed models: never destroyed, since units may hold them.
    std::vector<std::unique_ptr<ModelDesc>> freed;
    // The description in the slot, or null when the slot is absent or reserved.
    ModelDesc* desc_at(uint16_t id) const;
    ModelDesc* load_at(uint16_t id, const std::string& path, int warm_size);
    void dump_all_info(std::ostream& out);

    // Indexed by id, so walking it is the ascending id order. A fixed array of atomic words keeps
    // lookups lock-free while the non-real-time thread inserts; it is part of the registry
    // object itself, so the process's registry keeps its descriptions reachable until the end.
    std::atomic<std::uintptr_t> slots[id_count] {};
    uint32_t id_space = id_count;
};

// The one registry of the process.
extern ModelRegistry model_registry;

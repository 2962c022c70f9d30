// The table of models by id: lookups, loads and automatic ids.
#include "registry/model_registry.hpp"

#include "server_table/interface_table.hpp"
#include "console/console.hpp"

#include <memory>

ModelRegistry model_registry;

ModelRegistry::ModelRegistry() = default;

ModelRegistry::ModelRegistry(uint32_t space) : id_space(space < 1 ? 1 : space > id_count ? id_count : space) { }

// Descriptions are deliberately not destroyed: units and command stages may still hold pointers
// to them while the process ends. The slots themselves go with the registry object.
ModelRegistry::~ModelRegistry() = default;

// Any thread, lock-free. The acquire pairs with the release in load, so a reader sees the whole
// description that was stored.
ModelDesc* ModelRegistry::desc_at(uint16_t id) const {
    std::uintptr_t value = slots[id].load(std::memory_order_acquire);
    if (value == absent || value == reserved)
        return nullptr;
    return reinterpret_cast<ModelDesc*>(value);
}

ModelDesc* ModelRegistry::get(uint16_t id, bool warn) {
    std::uintptr_t value = slots[id].load(std::memory_order_acquire);
    if (value == absent) {
        if (warn)
            tenz_console::console().say(tenz_console::Stream::post, "TenzBackend: id %d not found\n", id);
        return nullptr;
    }
    // A reserved id (an automatic load that failed) holds no model and says nothing; a description
    // enters the table only once its model has loaded, so one found here is always usable.
    if (value == reserved)
        return nullptr;
    return reinterpret_cast<ModelDesc*>(value);
}

// Non-real-time thread; waits on the model file and the backend's mutex. Another file put under an
// id is the user's choice, no longer one an automatic load may find again; the same path again
// under its own id (TenzModel:reload) leaves the model as it came.
ModelDesc* ModelRegistry::load(uint16_t id, const std::string& path, int warm_size) {
    const ModelDesc* before = get(id, false);
    const bool same_path = before && before->modelPath == path;
    ModelDesc* desc = load_at(id, path, warm_size);
    if (desc && !same_path)
        desc->automatic = false;
    return desc;
}

// Non-real-time thread. Running a setup block again then finds its model where it left it rather
// than taking one more id and one more copy of the model's memory each time. A walk of the table
// costs tens of microseconds, nothing beside a load.
ModelDesc* ModelRegistry::load_automatic(const std::string& path, int warm_size) {
    for (uint32_t id = 0; id < id_count; ++id) {
        ModelDesc* desc = desc_at(static_cast<uint16_t>(id));
        if (desc && desc->automatic && desc->modelPath == path)
            return load_at(static_cast<uint16_t>(id), path, warm_size);
    }
    const int32_t free_id = next_free_id();
    if (free_id < 0)
        return nullptr; // every id holds a model; next_free_id has said so
    ModelDesc* desc = load_at(static_cast<uint16_t>(free_id), path, warm_size);
    if (desc)
        desc->automatic = true;
    return desc;
}

// Non-real-time thread; waits on the model file and the backend's mutex.
ModelDesc* ModelRegistry::load_at(uint16_t id, const std::string& path, int warm_size) {
    if (ModelDesc* existing = get(id, false)) {
        // A file saved again under the same path is what a user iterating on a model loads.
        if (existing->modelPath == path && existing->file_unchanged(path)) {
            tenz_console::console().printf(tenz_console::Stream::post, "TenzBackend: model %d already loaded %s\n", id,
                                           path.c_str());
            return existing;
        }
        // Reload in place: the same address and idx, so units that hold it follow the new model.
        return existing->load_file(path, warm_size) ? existing : nullptr;
    }

    auto fresh = std::make_unique<ModelDesc>();
    tenz_console::console().print(tenz_console::Stream::out, fresh->backend.device_line());
    fresh->idx = id;
    // A description whose first load failed was never visible to anyone and can go.
    if (!fresh->load_file(path, warm_size))
        return nullptr;
    ModelDesc* desc = fresh.release();
    slots[id].store(reinterpret_cast<std::uintptr_t>(desc), std::memory_order_release);
    ++loaded_count;
    return desc;
}

bool ModelRegistry::free(uint16_t id) {
    ModelDesc* desc = get(id, true);
    if (!desc)
        return false;
    const std::string path = desc->modelPath;
    desc->unload();
    slots[id].store(absent, std::memory_order_release);
    freed.emplace_back(desc);
    tenz_console::console().printf(tenz_console::Stream::post, "TenzBackend: freed model %d (%s)\n", id, path.c_str());
    return true;
}

int ModelRegistry::free_all() {
    int count = 0;
    for (uint32_t id = 0; id < id_count; ++id)
        if (desc_at(static_cast<uint16_t>(id)) && free(static_cast<uint16_t>(id)))
            ++count;
    return count;
}

// Non-real-time thread. One turn through the id space at most: a full table must not hang the
// server's non-real-time thread.
int32_t ModelRegistry::next_free_id() {
    uint32_t candidate = loaded_count % id_space;
    for (uint32_t tried = 0; tried < id_space; ++tried) {
        std::atomic<std::uintptr_t>& slot = slots[candidate];
        std::uintptr_t value = slot.load(std::memory_order_relaxed);
        if (value == absent)
            slot.store(reserved, std::memory_order_relaxed);
        if (value == absent || value == reserved)
            return static_cast<int32_t>(candidate);
        candidate = (candidate + 1) % id_space;
    }
    tenz_console::console().printf(tenz_console::Stream::post, "TenzBackend: no free model id\n");
    return -1;
}

// Filling a description from its backend, and the lookups and setting access that units and
// commands make through it.
#include "registry/model_desc.hpp"

#include "loader/checked_load.hpp"
#include "plugin/interface_table.hpp"

const ModelDesc::Snapshot ModelDesc::no_snapshot;

// Non-real-time thread; waits on the backend's mutex. Everything the description shows is
// gathered first and published only when the whole enumeration succeeded, so a failure leaves the
// previous contents (or, for a first load, a description that never enters the table).
bool ModelDesc::load_file(const std::string& path) {
    Print("TenzBackend: loading %s\n", path.c_str());
    std::vector<std::string> warnings;
    if (!load_checked(backend, path, warnings)) {
        Print("ERROR: TenzBackend can't load model %s\n", path.c_str());
        return false;
    }
    for (const std::string& warning : warnings)
        Print("%s\n", warning.c_str());
    Print("TenzBackend: loaded %s\n", path.c_str());

    auto fresh = std::make_unique<Snapshot>();
    int32_t size = 1;
    try {
        for (const std::string& name : backend.list_methods()) {
            std::vector<int> params = backend.method_params(name);
            // A method without its four numbers cannot be shaped; later methods move up.
            if (params.size() < 4)
                continue;
            fresh->methods.push_back(MethodDesc { name, params[0], params[1], params[2], params[3] });
        }
        size = backend.largest_ratio();
        fresh->settings = backend.list_attributes();
        published.reserve(published.size() + 1);
    } catch (...) {
        // The backend already runs the new module; the description keeps showing the old one.
        Print("ERROR: TenzBackend can't load model %s\n", path.c_str());
        return false;
    }

    modelPath = path;
    published.push_back(std::move(fresh));
    minBufferSize.store(size);
    snapshot.store(published.back().get(), std::memory_order_release);
    return true;
}

const std::vector<MethodDesc>& ModelDesc::methods() const {
    return snapshot.load(std::memory_order_acquire)->methods;
}

const std::vector<std::string>& ModelDesc::settings() const {
    return snapshot.load(std::memory_order_acquire)->settings;
}

size_t ModelDesc::method_count() const { return methods().size(); }

size_t ModelDesc::setting_count() const { return settings().size(); }

// Any thread, lock-free: the entry belongs to an immutable snapshot that is never freed.
const MethodDesc* ModelDesc::get_method(uint16_t index, bool warn) const {
    const std::vector<MethodDesc>& list = methods();
    if (index < list.size())
        return &list[index];
    if (warn)
        Print("TenzBackend: method %d not found\n", index);
    return nullptr;
}

// Any thread, lock-free; the copy allocates when the name is longer than the string's own buffer.
std::string ModelDesc::setting_name(uint16_t index, bool warn) const {
    const std::vector<std::string>& list = settings();
    if (index < list.size())
        return list[index];
    if (warn)
        Print("TenzBackend: setting %d not found\n", index);
    return std::string();
}

// Non-real-time and audio thread; waits on the backend's mutex while the model's getter runs.
float ModelDesc::get_setting(uint16_t index, bool warn) {
    std::string name = setting_name(index, warn);
    if (name.empty())
        return 0.0f;
    std::vector<AttributeValue> values;
    try {
        values = backend.read_attribute(name);
    } catch (...) {
        values.clear();
    }
    // A getter that returns an empty list has no value to show: the same as one that fails.
    if (values.empty()) {
        if (warn)
            Print("TenzBackend: can't get attribute %s\n", name.c_str());
        return 0.0f;
    }
    const AttributeValue& value = values.front();
    switch (value.kind) {
    case AttributeValue::Kind::Integer:
        return static_cast<float>(value.integer);
    case AttributeValue::Kind::Boolean:
        return value.boolean ? 1.0f : 0.0f;
    case AttributeValue::Kind::Double:
        return static_cast<float>(value.real);
    case AttributeValue::Kind::Other:
        break;
    }
    if (warn)
        Print("TenzBackend: attribute '%s' has unsupported type.\n", name.c_str());
    return 0.0f;
}

// Non-real-time and audio thread; waits on the backend's mutex while the model's setter runs.
bool ModelDesc::set_setting(uint16_t index, const std::string& value, bool warn) {
    std::string name = setting_name(index, warn);
    if (name.empty())
        return false;
    try {
        // One text, never split: the setter's parameter types decide how it is read.
        backend.set_attribute(name, { value });
    } catch (...) {
        if (warn)
            Print("TenzBackend: can't set attribute %s\n", name.c_str());
        return false;
    }
    return true;
}

// Filling a description from its backend, and the lookups and setting access that units and
// commands make through it.
#include "registry/model_desc.hpp"

#include "backend/exception_text.hpp"
#include "backend/failure_log.hpp"
#include "plugin/interface_table.hpp"

#include <stdexcept>

#include <sys/stat.h>

const ModelDesc::Snapshot ModelDesc::no_snapshot;

// Non-real-time thread; waits on the backend's mutex. Everything the description shows is
// gathered first and published only when the whole enumeration succeeded, so a failure leaves the
// previous contents (or, for a first load, a description that never enters the table).
bool ModelDesc::load_file(const std::string& path) {
    Print("TenzBackend: loading %s\n", path.c_str());
    if (backend.load_module(path) != 0) {
        Print("ERROR: TenzBackend can't load model %s\n", path.c_str());
        return false;
    }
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

    // What is still counted belongs to the old module; the new one's failures are news.
    backend.failure_log->forget(&backend);
    modelPath = path;
    loaded_stamp = file_stamp(path);
    published.push_back(std::move(fresh));
    minBufferSize.store(size);
    snapshot.store(published.back().get(), std::memory_order_release);
    return true;
}

// Non-real-time thread. Size and modification time, which a save changes; a file that cannot be
// examined has no stamp and never looks unchanged.
ModelDesc::FileStamp ModelDesc::file_stamp(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return FileStamp {};
    return FileStamp { true, static_cast<int64_t>(info.st_size), static_cast<int64_t>(info.st_mtim.tv_sec),
                       static_cast<int64_t>(info.st_mtim.tv_nsec) };
}

bool ModelDesc::file_unchanged(const std::string& path) const {
    const FileStamp now = file_stamp(path);
    return now.valid && loaded_stamp.valid && now.size == loaded_stamp.size && now.seconds == loaded_stamp.seconds
        && now.nanoseconds == loaded_stamp.nanoseconds;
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

// Non-real-time and audio thread (on supernova, any DSP thread); waits on the backend's mutex
// while the model's getter runs.
float ModelDesc::get_setting(uint16_t index, bool warn) {
    std::string name = setting_name(index, warn);
    if (name.empty())
        return 0.0f;
    std::vector<AttributeValue> values;
    std::string reason = "the getter returned no value";
    try {
        values = backend.read_attribute(name);
    } catch (...) {
        values.clear();
        reason = exception_text(std::current_exception());
    }
    // A getter that returns an empty list has no value to show: the same as one that fails.
    if (values.empty()) {
        if (warn)
            report_setting_failure("TenzBackend: can't get attribute " + name, reason);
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
        backend.failure_log->report(&backend, "TenzBackend: can't get attribute " + name,
                                    "TenzBackend: attribute '" + name + "' has unsupported type.");
    return 0.0f;
}

// Non-real-time and audio thread (on supernova, any DSP thread); waits on the backend's mutex
// while the model's setter runs.
bool ModelDesc::set_setting(uint16_t index, const std::string& value, bool warn) {
    std::string name = setting_name(index, warn);
    if (name.empty())
        return false;
    try {
        // One text, never split: the setter's parameter types decide how it is read.
        backend.set_attribute(name, { value });
    } catch (const std::invalid_argument&) {
        // The standard library's own texts name only its function ("stoi").
        if (warn)
            report_setting_failure("TenzBackend: can't set attribute " + name, "\"" + value + "\" is not a number");
        return false;
    } catch (const std::out_of_range&) {
        if (warn)
            report_setting_failure("TenzBackend: can't set attribute " + name, value + " is out of range");
        return false;
    } catch (...) {
        if (warn)
            report_setting_failure("TenzBackend: can't set attribute " + name,
                                   exception_text(std::current_exception()));
        return false;
    }
    return true;
}

// Any thread. Setting units call the setter and getter at every control block, so their failures
// go through the failure log: one line with the reason, then counts, printed off the audio thread.
void ModelDesc::report_setting_failure(const std::string& what, const std::string& reason) {
    backend.failure_log->report(&backend, what, what + ": " + reason);
}

// Filling a description from its backend, and the lookups and setting access that units and
// commands make through it.
#include "registry/model_desc.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "backend/exception_text.hpp"
#include "console/failure_log.hpp"
#include "loader/checked_load.hpp"
#include "server_table/interface_table.hpp"
#include "registry/value_text.hpp"
#include "console/console.hpp"

#include <sys/stat.h>

namespace {

// The text a setter gets for a number written by TenzSet: the shortest that reads back to the
// same float, the same offline and in real time.
std::string number_text(float number) {
    char text[value_text_size];
    return std::string(text, write_number_text(number, text, sizeof text));
}

// Why a TenzSet's number is no value for any setter, or "" when it is one: NaN and infinities
// never reach a model, whatever its parameter types.
std::string unit_number_fault(float number) {
    if (std::isfinite(number))
        return std::string();
    return "TenzSet's value " + number_text(number) + " is not a finite number";
}

// Why the backend refused a write, in one line. The standard library's own conversion texts name
// only its function ("stoi"), so those say which value was not a number.
std::string setter_reason(const std::exception_ptr& error, const std::vector<std::string>& values) {
    const std::string shown = values.size() == 1 ? "\"" + values[0] + "\"" : "a value";
    try {
        std::rethrow_exception(error);
    } catch (const std::invalid_argument&) {
        return shown + " is not a number";
    } catch (const std::out_of_range&) {
        return shown + " is out of range for its parameter";
    } catch (...) {
    }
    return exception_text(error);
}
} // namespace

const ModelDesc::Snapshot ModelDesc::no_snapshot;

// Non-real-time thread; waits on the backend's mutex. Everything the description shows is
// gathered first and published only when the whole enumeration succeeded, so a failure leaves the
// previous contents (or, for a first load, a description that never enters the table).
bool ModelDesc::load_file(const std::string& path, int warm_size) {
    tenz_console::Console& console = tenz_console::console();
    console.printf(tenz_console::Stream::post, "TenzBackend: loading %s\n", path.c_str());
    backend.warm_size.store(warm_size, std::memory_order_relaxed);
    std::vector<std::string> warnings;
    std::string reason;
    if (!load_checked(backend, path, warnings, reason)) {
        // Why, on the standard error stream, then the line scripts wait for.
        if (!reason.empty())
            console.print(tenz_console::Stream::err, reason);
        console.printf(tenz_console::Stream::post, "ERROR: TenzBackend can't load model %s\n", path.c_str());
        return false;
    }
    if (backend.use_cuda)
        console.print(tenz_console::Stream::out, "sending model to gpu\n");
    for (const std::string& warning : warnings)
        console.printf(tenz_console::Stream::post, "%s\n", warning.c_str());
    console.printf(tenz_console::Stream::post, "TenzBackend: loaded %s\n", path.c_str());

    auto fresh = std::make_unique<Snapshot>();
    int32_t size = 1;
    try {
        for (const std::string& name : backend.list_methods()) {
            std::vector<int> params = backend.method_params(name);
            // Left out, as the load's warnings say: a listed method that is not defined, and one
            // without four usable numbers, which cannot be shaped. Later methods move up.
            if (params.size() < 4 || *std::min_element(params.begin(), params.end()) < 0 || params[1] < 1
                || params[3] < 1 || !backend.defines_method(name))
                continue;
            fresh->methods.push_back(MethodDesc { name, params[0], params[1], params[2], params[3] });
        }
        size = backend.largest_ratio();
        fresh->settings = backend.list_attributes();
        fresh->slots.reset(new SettingSlot[fresh->settings.size()]);
        for (size_t i = 0; i < fresh->settings.size(); ++i) {
            fresh->slots[i].name = &fresh->settings[i];
            fresh->slots[i].model_id = idx;
        }
        published.reserve(published.size() + 1);
    } catch (...) {
        // The backend already runs the new module; the description keeps showing the old one.
        tenz_console::console().printf(tenz_console::Stream::post, "ERROR: TenzBackend can't load model %s\n",
                                       path.c_str());
        return false;
    }

    // A reload whose lists equal those in place (the file saved again with the same methods and
    // settings, or another file of the same model) keeps the published snapshot: units stay
    // bound to its entries, and a live-coding session that reloads every few seconds does not
    // keep one more copy of the same lists for every reload.
    const Snapshot* current = snapshot.load(std::memory_order_acquire);
    const bool same_lists
        = current != &no_snapshot && current->methods == fresh->methods && current->settings == fresh->settings;
    const Snapshot& in_place = same_lists ? *current : *fresh;

    // What is still counted belongs to the old module; the new one's failures are news.
    backend.failure_log->forget(&backend);
    // The values TenzGet shows from its first block; failures are printed once a TenzGet reads
    // the setting, not at every load. Kept slots then start as a new load's would: the setter's
    // failures are news too, and every TenzSet writes its value again (a new table makes it do
    // so), so that the new module gets it.
    {
        std::lock_guard<std::mutex> lock(apply_mutex);
        for (size_t i = 0; i < in_place.settings.size(); ++i) {
            SettingSlot& slot = in_place.slots[i];
            refresh_slot(in_place.settings[i], slot, false);
            if (same_lists) {
                slot.setter_failure_printed = false;
                slot.mark_command();
            }
        }
    }

    modelPath = path;
    loaded_stamp = file_stamp(path);
    minBufferSize.store(size);
    if (!same_lists) {
        published.push_back(std::move(fresh));
        snapshot.store(published.back().get(), std::memory_order_release);
    }
    return true;
}

void ModelDesc::unload() {
    backend.unload();
    backend.failure_log->forget(&backend);
    modelPath.clear();
    loaded_stamp = FileStamp {};
    minBufferSize.store(1);
    // The lists units hold stay published; new lookups find nothing.
    snapshot.store(&no_snapshot, std::memory_order_release);
}

// Non-real-time thread. Size and modification time, which a save changes; a file that cannot be
// examined has no stamp and never looks unchanged.
ModelDesc::FileStamp ModelDesc::file_stamp(const std::string& path) {
    struct stat info { };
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

const std::vector<MethodDesc>& ModelDesc::methods() const { return snapshot.load(std::memory_order_acquire)->methods; }

const std::vector<std::string>& ModelDesc::settings() const {
    return snapshot.load(std::memory_order_acquire)->settings;
}

// Any thread, lock-free: the entry belongs to an immutable snapshot that is never freed.
const MethodDesc* ModelDesc::get_method(uint16_t index, bool warn) const {
    const std::vector<MethodDesc>& list = methods();
    if (index < list.size())
        return &list[index];
    if (warn)
        tenz_console::console().say(tenz_console::Stream::post, "TenzBackend: method %d not found\n", index);
    return nullptr;
}

// Any thread, lock-free; the copy allocates when the name is longer than the string's own buffer.
std::string ModelDesc::setting_name(uint16_t index, bool warn) const {
    const std::vector<std::string>& list = settings();
    if (index < list.size())
        return list[index];
    if (warn)
        tenz_console::console().say(tenz_console::Stream::post, "TenzBackend: setting %d not found\n", index);
    return std::string();
}

// Any thread; waits on the backend's mutex while the model's getter runs.
bool ModelDesc::read_setting(const std::string& name, float& value, std::string& failure, MethodRunner* voice) {
    std::vector<AttributeValue> values;
    std::string reason = "the getter returned no value";
    try {
        values = voice ? voice->read_attribute(name) : backend.read_attribute(name);
    } catch (...) {
        values.clear();
        reason = exception_text(std::current_exception());
    }
    value = 0.0f;
    // A getter that returns an empty list has no value to show: the same as one that fails.
    if (values.empty()) {
        failure = "TenzBackend: can't get attribute " + name + ": " + reason;
        return false;
    }
    const AttributeValue& first = values.front();
    switch (first.kind) {
    case AttributeValue::Kind::Integer:
        value = static_cast<float>(first.integer);
        return true;
    case AttributeValue::Kind::Boolean:
        value = first.boolean ? 1.0f : 0.0f;
        return true;
    case AttributeValue::Kind::Double:
        value = static_cast<float>(first.real);
        return true;
    case AttributeValue::Kind::Other:
        break;
    }
    failure = "TenzBackend: attribute '" + name + "' has unsupported type.";
    return false;
}

// Non-real-time thread, or the audio thread of an offline render; waits on the backend's mutex.
// A TenzGet of an offline render reads at every block, so failures go through the failure log.
float ModelDesc::get_setting(uint16_t index, bool warn) {
    std::string name = setting_name(index, warn);
    if (name.empty())
        return 0.0f;
    float value = 0.0f;
    std::string failure;
    if (!read_setting(name, value, failure) && warn)
        backend.failure_log->report(&backend, "TenzBackend: can't get attribute " + name, failure);
    return value;
}

// Any thread; waits on the backend's mutex while the model's setter runs.
bool ModelDesc::write_setting(const std::string& name, const std::vector<std::string>& values, std::string& reason) {
    try {
        // Each text whole, never split: the setter's parameter types decide how it is read.
        backend.set_attribute(name, values);
    } catch (...) {
        reason = setter_reason(std::current_exception(), values);
        return false;
    }
    return true;
}

// Non-real-time thread, or the audio thread of an offline render; waits on the backend's mutex.
// An offline TenzSet writes at every block, so its failures go through the failure log: one line
// with the reason, then counts.
bool ModelDesc::set_setting(uint16_t index, const std::vector<std::string>& values, bool warn) {
    std::string name = setting_name(index, warn);
    if (name.empty())
        return false;
    std::string reason;
    if (write_setting(name, values, reason))
        return true;
    if (warn) {
        const std::string what = "TenzBackend: can't set attribute " + name;
        backend.failure_log->report(&backend, what, what + ": " + reason);
    }
    return false;
}

bool ModelDesc::set_setting(uint16_t index, const std::string& value, bool warn) {
    return set_setting(index, std::vector<std::string> { value }, warn);
}

// The audio thread of an offline render.
bool ModelDesc::set_setting_from_unit(uint16_t index, float number, bool warn) {
    const std::string fault = unit_number_fault(number);
    if (fault.empty())
        return set_setting(index, number_text(number), warn);
    const std::string name = setting_name(index, warn);
    if (!name.empty() && warn) {
        const std::string what = "TenzBackend: can't set attribute " + name;
        backend.failure_log->report(&backend, what, what + ": " + fault);
    }
    return false;
}

// Non-real-time thread. A command is one deliberate write: each failing one prints its line.
bool ModelDesc::set_setting_by_command(uint16_t index, const std::vector<std::string>& values) {
    std::lock_guard<std::mutex> lock(apply_mutex);
    const std::string name = setting_name(index, true);
    if (name.empty())
        return false;
    std::string reason;
    const bool accepted = write_setting(name, values, reason);
    if (!accepted)
        tenz_console::console().printf(tenz_console::Stream::post, "TenzBackend: can't set attribute %s: %s\n",
                                       name.c_str(), reason.c_str());
    // Loads run on this thread too, so the table cannot change under the command.
    const Snapshot* current = snapshot.load(std::memory_order_acquire);
    if (index < current->settings.size()) {
        SettingSlot& slot = current->slots[index];
        refresh_slot(current->settings[index], slot, slot.readers.load() > 0);
        slot.mark_command();
    }
    return accepted;
}

SettingTable ModelDesc::setting_table() const {
    const Snapshot* current = snapshot.load(std::memory_order_acquire);
    return SettingTable { &current->settings, current->slots.get() };
}

void ModelDesc::refresh_slot(const std::string& name, SettingSlot& slot, bool print_failure, MethodRunner* voice) {
    float value = 0.0f;
    std::string failure;
    if (read_setting(name, value, failure, voice)) {
        slot.getter_failed = false;
        slot.getter_failure_printed = false;
    } else {
        slot.getter_failed = true;
        if (print_failure && !slot.getter_failure_printed) {
            slot.getter_failure_printed = true;
            tenz_console::console().printf(tenz_console::Stream::post, "%s\n", failure.c_str());
        }
    }
    slot.store_value(value);
}

void ModelDesc::apply_writes(bool read_back, MethodRunner* voice) {
    const Snapshot* current = snapshot.load(std::memory_order_acquire);
    for (size_t i = 0; i < current->settings.size(); ++i) {
        SettingSlot& slot = current->slots[i];
        const std::string& name = current->settings[i];
        float number = 0.0f;
        bool changed = false;
        if (slot.take(number)) {
            changed = true;
            std::string reason = unit_number_fault(number);
            if (reason.empty() && write_setting(name, { number_text(number) }, reason)) {
                slot.setter_failure_printed = false;
            } else if (!slot.setter_failure_printed) {
                // A TenzSet writes whenever its value changes: a setter that keeps refusing is
                // printed once, and again only after it has accepted a value.
                slot.setter_failure_printed = true;
                tenz_console::console().printf(tenz_console::Stream::post, "TenzBackend: can't set attribute %s: %s\n",
                                               name.c_str(), reason.c_str());
            }
        }
        const bool read = slot.readers.load(std::memory_order_acquire) > 0;
        if (changed || (read_back && read))
            refresh_slot(name, slot, read, voice);
    }
}

// Never throws: an inference must not be lost over a setting, and the count must stay right.
void ModelDesc::settings_before_inference() {
    inferences_running.fetch_add(1);
    try {
        std::lock_guard<std::mutex> lock(apply_mutex);
        apply_writes(false);
    } catch (...) {
        // Out of memory for a value's text: the inference goes on, and a write this pass had
        // taken is lost (its slot no longer says it waits) until its TenzSet writes a new value.
    }
}

void ModelDesc::settings_after_inference(MethodRunner* voice) {
    // Counted down before the pass: a request that then finds no inference running does a pass
    // of its own, and one that still finds this one running was posted for a write this pass
    // sees, since it takes the mutex after the count.
    inferences_running.fetch_sub(1);
    try {
        std::lock_guard<std::mutex> lock(apply_mutex);
        // Writes that came during the buffer reach this voice before it is read: what TenzGet
        // shows is what the next buffer will play with.
        if (voice)
            voice->sync_settings();
        apply_writes(true, voice);
    } catch (...) {
    }
}

void ModelDesc::settings_apply_request() {
    release_settings_request();
    if (inferences_running.load() > 0)
        return;
    try {
        std::lock_guard<std::mutex> lock(apply_mutex);
        apply_writes(true);
    } catch (...) {
    }
}

bool ModelDesc::claim_settings_request() { return !request_outstanding.exchange(true); }

void ModelDesc::release_settings_request() { request_outstanding.store(false); }

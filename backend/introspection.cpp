// The model's own description of itself: method parameters, the settings list and the getters.
#include <torch/script.h>

#include "backend/backend.hpp"
#include "backend/voice.hpp"
#include "backend/method_params.hpp"

#include <algorithm>

// Any thread; waits on `mutex`, only to look the numbers up: the load read them (a new voice
// asks for them in the few hundred microseconds before its first buffer, and reading the tensor's
// four items there took tens of microseconds under the mutex, which every other note of the model
// started at the same moment waited for).
std::vector<int> Backend::method_params(std::string name) {
    try {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = std::find(method_names.begin(), method_names.end(), name);
        if (found == method_names.end())
            return {};
        return method_numbers[static_cast<size_t>(found - method_names.begin())];
    } catch (...) {
        return {};
    }
}

// Any thread; waits on `mutex`.
bool Backend::defines_method(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    return has_method(*module, name);
}

// Any thread; waits on `mutex`.
int Backend::largest_ratio() {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(mutex);
        names = method_names;
    }
    int ratio = 1;
    for (const std::string& name : names) {
        std::vector<int> params = method_params(name);
        if (!params.empty())
            ratio = std::max(ratio, std::max(params[1], params[3]));
    }
    return ratio;
}

// Any thread; waits on `mutex`. Only the presence of "<attribute>_params" counts in the fallback.
std::vector<std::string> Backend::list_attributes() {
    std::vector<std::string> names;
    if (call_name_list("get_attributes", names))
        return names;
    std::lock_guard<std::mutex> lock(mutex);
    for (const torch::jit::NameValue& attribute : module->named_attributes(true)) {
        try {
            module->attr(attribute.name + "_params");
            names.push_back(attribute.name);
        } catch (...) {
        }
    }
    return names;
}

namespace {

// Converts one getter value to the kinds the registry can show as a number.
AttributeValue attribute_value(const c10::IValue& value) {
    AttributeValue result;
    if (value.isInt()) {
        result.kind = AttributeValue::Kind::Integer;
        result.integer = value.toInt();
    } else if (value.isBool()) {
        result.kind = AttributeValue::Kind::Boolean;
        result.boolean = value.toBool();
    } else if (value.isDouble()) {
        result.kind = AttributeValue::Kind::Double;
        result.real = value.toDouble();
    }
    return result;
}

std::vector<AttributeValue> attribute_values(const std::vector<c10::IValue>& values) {
    std::vector<AttributeValue> result;
    result.reserve(values.size());
    for (const c10::IValue& value : values)
        result.push_back(attribute_value(value));
    return result;
}

} // namespace

bool has_method(const torch::jit::Module& module, const std::string& name) {
    try {
        return module.find_method(name).has_value();
    } catch (...) {
        // A backend that never loaded holds a module without an object.
        return false;
    }
}

// Any thread but a real-time audio thread; the caller keeps others out of `module`. The getter is
// called once: it may count its calls or change the model's state.
std::vector<AttributeValue> read_getter(torch::jit::Module& module, const std::string& name) {
    const std::string getter = "get_" + name;
    if (!has_method(module, getter))
        throw std::string("getter for attribute " + name + " not found in model");
    // In inference mode, as the model was read and as every other call into it runs.
    c10::InferenceMode inference_mode(true);
    const c10::IValue result = module.get_method(getter)({}, {});
    if (result.isList())
        return attribute_values(result.toList().vec());
    if (result.isTuple())
        return attribute_values(result.toTuple()->elements().vec());
    return { attribute_value(result) };
}

// Non-real-time thread, workers, and the rendering thread of an offline render; waits on `mutex`.
std::vector<AttributeValue> Backend::read_attribute(std::string name) {
    std::lock_guard<std::mutex> lock(mutex);
    return read_getter(*module, name);
}

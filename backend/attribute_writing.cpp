// Changing a model setting through the model's own setter, from argument texts.
#include <torch/script.h>

#include "backend/backend.hpp"
#include "backend/voice.hpp"

#include <algorithm>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

// Any thread; waits on nothing. A text that is a number as a whole ("0.5", " 2", "1e-3") is
// read as that number, so that a control value's "%f" text keeps its meaning; anything else is
// one of the words.
bool parse_bool(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    const double number = std::strtod(start, &end);
    if (end != start) {
        // Measured against the whole text, so that a NUL inside it does not end the number.
        size_t at = static_cast<size_t>(end - start);
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
            ++at;
        if (at == text.size())
            return number > 0.0;
    }
    std::string lowered = text;
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::istringstream stream(lowered);
    bool value = false;
    stream >> std::boolalpha >> value;
    return !stream.fail() && value;
}

namespace {

// The setter's parameter type ids, as the model's "<name>_params" tensor lists them.
enum ParamType : int64_t { BooleanParam = 0, IntegerParam = 1, FloatParam = 2, TextParam = 3 };

// Whether only blanks follow `end` in `text` (measured against the whole text, so that a NUL
// inside it does not end it early).
bool only_blanks_after(const std::string& text, const char* end) {
    for (size_t at = static_cast<size_t>(end - text.c_str()); at < text.size(); ++at) {
        if (!std::isspace(static_cast<unsigned char>(text[at])))
            return false;
    }
    return true;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The text as a whole as a finite double; throws the reason, naming the text, for anything else:
// a number setter must get the number the user wrote, not its first digits or an infinity.
double finite_number(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double number = std::strtod(start, &end);
    if (end == start || !only_blanks_after(text, end))
        throw quoted(text) + " is not a number";
    // strtod gives infinity with ERANGE for "1e999"; an underflow towards 0 is still that number.
    if (!std::isfinite(number))
        throw quoted(text) + " is not a finite number";
    return number;
}

// Whole numbers as written ("-17", " 3", and "3.000000", a float's text): anything with a
// fraction is refused rather than cut, since 7.9 meant as 7 is rarely what was meant.
int64_t whole_number(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long integer = std::strtoll(start, &end, 10);
    if (end != start && only_blanks_after(text, end)) {
        if (errno == ERANGE)
            throw quoted(text) + " is out of range for a whole number";
        return static_cast<int64_t>(integer);
    }
    const double number = finite_number(text);
    if (number != std::trunc(number))
        throw quoted(text) + " is not a whole number";
    // 2^63 itself does not fit; -2^63 does.
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0))
        throw quoted(text) + " is out of range for a whole number";
    return static_cast<int64_t>(number);
}

// Converts one argument text; throws the reason, naming the text, when it is none of the type.
c10::IValue convert_argument(int64_t type_id, const std::string& text, int64_t index) {
    switch (type_id) {
    case BooleanParam: {
        // A number that is not one (NaN) or has no size (infinity) is no truth value either.
        const char* start = text.c_str();
        char* end = nullptr;
        const double number = std::strtod(start, &end);
        if (end != start && only_blanks_after(text, end) && !std::isfinite(number))
            throw quoted(text) + " is not a finite number";
        return c10::IValue(parse_bool(text));
    }
    case IntegerParam:
        return c10::IValue(whole_number(text));
    case FloatParam:
        // A TorchScript float is a double: the text is read at that precision.
        return c10::IValue(finite_number(text));
    case TextParam:
        return c10::IValue(text);
    default:
        throw std::string("bad type id : " + std::to_string(type_id) + "at index " + std::to_string(index));
    }
}

std::string argument_count_text(const std::string& name, int64_t wanted, size_t given) {
    return "setter for attribute " + name + " takes " + std::to_string(wanted)
        + (wanted == 1 ? " argument, got " : " arguments, got ") + std::to_string(given);
}

} // namespace

// Any thread but a real-time audio thread; the caller keeps others out of `module`.
void call_setter(torch::jit::Module& module, const std::string& name, const std::vector<std::string>& args) {
    const std::string setter = "set_" + name;
    if (!has_method(module, setter))
        throw std::string("setter for attribute " + name + " not found in model");

    std::vector<int64_t> type_ids;
    {
        at::Tensor param_types;
        try {
            param_types = module.attr(name + "_params").toTensor();
        } catch (...) {
            throw std::string("parameters to set attribute " + name + " not found in model");
        }
        // A tensor without a first dimension, or with entries that are not single numbers, fails
        // here with the tensor library's own error.
        for (int64_t i = 0; i < param_types.size(0); ++i)
            type_ids.push_back(param_types[i].item().toInt());
    }

    // One text per parameter: a missing one would be read past the end of args, and one too many
    // would be dropped without a word.
    if (args.size() != type_ids.size() && !type_ids.empty())
        throw argument_count_text(name, static_cast<int64_t>(type_ids.size()), args.size());
    std::vector<c10::IValue> arguments;
    for (size_t i = 0; i < type_ids.size(); ++i)
        arguments.push_back(convert_argument(type_ids[i], args[i], static_cast<int64_t>(i)));

    // A setter signals success with 0 (compared at full width, so that 2^32 cannot pass for it)
    // or with True; anything else is a refusal whose result is named in the message. An error the
    // setter raises leaves as the tensor library's exception, whose text names the model's reason.
    // In inference mode, as the model was read: a setter may update a weight in place.
    c10::InferenceMode inference_mode(true);
    const c10::IValue result = module.get_method(setter)(std::move(arguments), {});
    if (result.isInt() && result.toInt() == 0)
        return;
    if (result.isBool() && result.toBool())
        return;
    std::ostringstream shown;
    shown << result;
    throw std::string(setter + " returned " + shown.str() + ", not 0 or True");
}

// Non-real-time thread and workers (the audio thread of an offline render); waits on `mutex`. The
// write is numbered in the same hold of the mutex as the setter's call, so a voice made meanwhile
// either starts from the module with it or replays it.
void Backend::set_attribute(std::string name, std::vector<std::string> args) {
    std::lock_guard<std::mutex> lock(mutex);
    call_setter(*module, name, args);
    const uint64_t number = last_setting_write.load(std::memory_order_relaxed) + 1;
    auto same = std::find_if(setting_writes.begin(), setting_writes.end(),
                             [&](const SettingWrite& write) { return write.name == name; });
    if (same == setting_writes.end())
        setting_writes.push_back(SettingWrite { number, std::move(name), std::move(args) });
    else
        *same = SettingWrite { number, std::move(name), std::move(args) };
    last_setting_write.store(number, std::memory_order_release);
}

// Setting texts into parse_bool and into Backend::set_attribute on a model with one setter per
// parameter type (tests/models/fuzz.py's Settings), each checked against what the conversion is
// defined to be: std::stoi / std::stof semantics, and for booleans a text that is a number as a
// whole (as strtod reads one, blanks around it allowed) above 0, or the word true in any case.
//
// Input: first byte picks the setting, the rest is the text (or, for the two-parameter setter,
// up to three texts separated by NUL bytes).
#include <ATen/Parallel.h>
#include <torch/script.h>

#include "backend/backend.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

Backend* backend = nullptr;
std::ostringstream swallowed;

[[noreturn]] void fail(const std::string& what, const std::string& text) {
    std::fprintf(stderr, "fuzz_setting_text: %s (text of %zu bytes: \"%s\")\n", what.c_str(), text.size(),
                 text.c_str());
    std::abort();
}

// The boolean conversion by its definition, written independently of the backend's.
bool expected_bool(const std::string& text) {
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    if (text.find('\0') == std::string::npos && end != text.c_str()) {
        size_t rest = static_cast<size_t>(end - text.c_str());
        while (rest < text.size() && std::isspace(static_cast<unsigned char>(text[rest])))
            ++rest;
        if (rest == text.size())
            return number > 0.0;
    }
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    auto word_at = [&](const char* word) {
        const size_t len = std::strlen(word);
        if (text.size() - at < len)
            return false;
        for (size_t k = 0; k < len; ++k)
            if (std::tolower(static_cast<unsigned char>(text[at + k])) != word[k])
                return false;
        return true;
    };
    return word_at("true");
}

// What a getter of the Settings model reads back: its first value.
AttributeValue read_back(const std::string& name) {
    std::vector<AttributeValue> values = backend->read_attribute(name);
    if (values.size() != 1)
        fail("getter of " + name + " returned " + std::to_string(values.size()) + " values", "");
    return values[0];
}

enum class Outcome { Ok, InvalidArgument, OutOfRange, Text, Other };

Outcome set(const std::string& name, const std::vector<std::string>& args, std::string* message = nullptr) {
    try {
        backend->set_attribute(name, args);
        return Outcome::Ok;
    } catch (const std::invalid_argument&) {
        return Outcome::InvalidArgument;
    } catch (const std::out_of_range&) {
        return Outcome::OutOfRange;
    } catch (const std::string& text) {
        if (message)
            *message = text;
        return Outcome::Text;
    } catch (...) {
        return Outcome::Other;
    }
}

template <class Convert> Outcome expected_outcome(Convert convert) {
    try {
        convert();
        return Outcome::Ok;
    } catch (const std::invalid_argument&) {
        return Outcome::InvalidArgument;
    } catch (const std::out_of_range&) {
        return Outcome::OutOfRange;
    }
}

void check_bool(const std::string& text) {
    const bool value = parse_bool(text);
    if (value != expected_bool(text))
        fail(std::string("parse_bool gave ") + (value ? "true" : "false"), text);
    if (set("flag", { text }) != Outcome::Ok)
        fail("boolean setter refused a text", text);
    const AttributeValue got = read_back("flag");
    if (got.kind != AttributeValue::Kind::Boolean || got.boolean != value)
        fail("boolean setter received another value than parse_bool's", text);
}

void check_int(const std::string& text) {
    int expected = 0;
    const Outcome want = expected_outcome([&] { expected = std::stoi(text); });
    const Outcome got = set("count", { text });
    if (got != want)
        fail("integer setter outcome " + std::to_string(int(got)) + ", expected " + std::to_string(int(want)), text);
    if (got == Outcome::Ok) {
        const AttributeValue value = read_back("count");
        if (value.kind != AttributeValue::Kind::Integer || value.integer != expected)
            fail("integer setter received " + std::to_string(value.integer), text);
    }
}

void check_float(const std::string& text) {
    float expected = 0.0f;
    const Outcome want = expected_outcome([&] { expected = std::stof(text); });
    const Outcome got = set("gain", { text });
    if (got != want)
        fail("float setter outcome " + std::to_string(int(got)) + ", expected " + std::to_string(int(want)), text);
    if (got == Outcome::Ok) {
        const AttributeValue value = read_back("gain");
        const double wanted = static_cast<double>(expected);
        const bool same = (std::isnan(wanted) && std::isnan(value.real)) || value.real == wanted;
        if (value.kind != AttributeValue::Kind::Double || !same)
            fail("float setter received " + std::to_string(value.real), text);
    }
}

void check_text(const std::string& text) {
    if (set("label", { text }) != Outcome::Ok)
        fail("text setter refused a text", text);
    const AttributeValue length = read_back("label_len");
    if (length.kind != AttributeValue::Kind::Integer || length.integer != static_cast<int64_t>(text.size()))
        fail("text setter received " + std::to_string(length.integer) + " bytes", text);
}

// Settings whose setter or parameter list is wrong: only a clean refusal is acceptable.
void check_refusals(uint8_t choice, const std::string& text) {
    std::string message;
    switch (choice % 3) {
    case 0:
        if (set("bad_type", { text }, &message) != Outcome::Text || message != "bad type id : 7at index 0")
            fail("bad type id not refused with the backend's own text: " + message, text);
        break;
    case 1: {
        int value = 0;
        const Outcome want = expected_outcome([&] { value = std::stoi(text); });
        const Outcome got = set("refuse", { text }, &message);
        const bool refused = want != Outcome::Ok || value != 0;
        if (refused != (got != Outcome::Ok))
            fail("refusing setter outcome " + std::to_string(int(got)), text);
        if (want == Outcome::Ok && value != 0 && message != "set_refuse returned 1, not 0 or True")
            fail("refusing setter message: " + message, text);
        break;
    }
    default:
        if (set("matrix", { text }) == Outcome::Ok)
            fail("a two-dimensional parameter list was accepted", text);
        break;
    }
}

// The two-parameter setter with however many texts the input holds.
void check_pair(const std::string& joined) {
    std::vector<std::string> args;
    std::string current;
    for (char c : joined) {
        if (c == '\0' && args.size() < 2) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    args.push_back(current);
    const Outcome got = set("pair", args);
    if (args.size() < 2 && got == Outcome::Ok)
        fail("two-parameter setter ran with " + std::to_string(args.size()) + " text", joined);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::cerr.rdbuf(swallowed.rdbuf());
    std::cout.rdbuf(swallowed.rdbuf());
    at::set_num_threads(1);
    const char* dir = std::getenv("TENZ_FUZZ_FIXTURES");
    const std::string path = std::string(dir ? dir : TENZ_FUZZ_FIXTURE_DIR) + "/settings.ts";
    backend = new Backend();
    if (backend->load_module(path) != 0) {
        std::fprintf(stderr, "fuzz_setting_text: cannot load %s\n", path.c_str());
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 6) {
    case 0:
        check_bool(text);
        break;
    case 1:
        check_int(text);
        break;
    case 2:
        check_float(text);
        break;
    case 3:
        check_text(text);
        break;
    case 4:
        check_pair(text);
        break;
    default:
        check_refusals(data[0] / 6, text);
        break;
    }
    swallowed.str({});
    return 0;
}

// Setting texts into parse_bool and into Backend::set_attribute on a model with one setter per
// parameter type (tests/models/fuzz.py's Settings), each checked against what the conversion is
// defined to be: a float is the text's number as a whole (strtod's reading, then only blanks to
// the end), finite, at double precision; an int is a whole number as a whole (digits, or a finite
// number without a fraction) within 64 bits; a boolean refuses a NaN or infinite number and is
// otherwise a number above 0, or the word true in any case; anything else is refused with a text.
//
// Input: first byte picks the setting, the rest is the text (or, for the two-parameter setter,
// up to three texts separated by NUL bytes).
#include <ATen/Parallel.h>
#include <torch/script.h>

#include "backend/backend.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// Whether only blanks follow position `from` to the end of the whole text (a NUL inside the text
// ends strtod's reading, not the text).
bool blanks_from(const std::string& text, size_t from) {
    for (size_t k = from; k < text.size(); ++k) {
        if (!std::isspace(static_cast<unsigned char>(text[k])))
            return false;
    }
    return true;
}

// The text as a number as a whole, finite or not.
bool whole_number(const std::string& text, double& number) {
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    return end != text.c_str() && blanks_from(text, static_cast<size_t>(end - text.c_str()));
}

// The integer conversion by its definition: false when it must be refused.
bool expected_int(const std::string& text, int64_t& value) {
    char* end = nullptr;
    errno = 0;
    const long long digits = std::strtoll(text.c_str(), &end, 10);
    if (end != text.c_str() && blanks_from(text, static_cast<size_t>(end - text.c_str()))) {
        value = digits;
        return errno != ERANGE;
    }
    double number = 0.0;
    if (!whole_number(text, number) || !std::isfinite(number) || number != std::floor(number)
        || number < -9223372036854775808.0 || number >= 9223372036854775808.0)
        return false;
    value = static_cast<int64_t>(number);
    return true;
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

void check_bool(const std::string& text) {
    const bool value = parse_bool(text);
    if (value != expected_bool(text))
        fail(std::string("parse_bool gave ") + (value ? "true" : "false"), text);
    double number = 0.0;
    const bool refused = whole_number(text, number) && !std::isfinite(number);
    if (set("flag", { text }) != (refused ? Outcome::Text : Outcome::Ok))
        fail(refused ? "boolean setter took a number that is not finite" : "boolean setter refused a text", text);
    if (refused)
        return;
    const AttributeValue got = read_back("flag");
    if (got.kind != AttributeValue::Kind::Boolean || got.boolean != value)
        fail("boolean setter received another value than parse_bool's", text);
}

void check_int(const std::string& text) {
    int64_t expected = 0;
    const Outcome want = expected_int(text, expected) ? Outcome::Ok : Outcome::Text;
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
    double expected = 0.0;
    const Outcome want = whole_number(text, expected) && std::isfinite(expected) ? Outcome::Ok : Outcome::Text;
    const Outcome got = set("gain", { text });
    if (got != want)
        fail("float setter outcome " + std::to_string(int(got)) + ", expected " + std::to_string(int(want)), text);
    if (got == Outcome::Ok) {
        const AttributeValue value = read_back("gain");
        if (value.kind != AttributeValue::Kind::Double || value.real != expected)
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
        int64_t value = 0;
        const bool converts = expected_int(text, value);
        const Outcome got = set("refuse", { text }, &message);
        const bool refused = !converts || value != 0;
        if (refused != (got != Outcome::Ok))
            fail("refusing setter outcome " + std::to_string(int(got)), text);
        if (converts && value != 0 && message != "set_refuse returned 1, not 0 or True")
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
    if (args.size() != 2 && got == Outcome::Ok)
        fail("two-parameter setter ran with " + std::to_string(args.size()) + " texts", joined);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::cerr.rdbuf(swallowed.rdbuf());
    std::cout.rdbuf(swallowed.rdbuf());
    at::set_num_threads(1);
    const char* dir = std::getenv("TENZ_FUZZ_FIXTURES");
    const std::string path = std::string(dir ? dir : TENZ_FUZZ_FIXTURE_DIR) + "/settings.ts";
    backend = new Backend();
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    const std::string bytes = content.str();
    if (backend->load_bytes(bytes.data(), bytes.size(), path) != 0) {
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

#pragma once
// Names for value-parameterised GoogleTest cases, so that a case reads as what it tests
// ("3_flag_2p5") instead of as its bytes ("48-byte object <14-62 ...>"). The case's index comes
// first, which keeps names unique where two cases differ only in characters a name cannot hold.
// No server headers: any test may include it.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>

namespace tenz_test {

// Letters and digits kept, '-' as "m", '.' as "p", anything else '_'; "none" for no text.
inline std::string name_part(const char* text) {
    if (!text)
        return "none";
    std::string part;
    for (const char* c = text; *c; ++c) {
        if ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9'))
            part += *c;
        else if (*c == '-')
            part += 'm';
        else if (*c == '.')
            part += 'p';
        else
            part += '_';
    }
    return part.empty() ? "empty" : part;
}
inline std::string name_part(const std::string& text) { return name_part(text.c_str()); }
inline std::string name_part(bool value) { return value ? "true" : "false"; }
inline std::string name_part(double number) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", number);
    return name_part(static_cast<const char*>(text));
}
inline std::string name_part(float number) { return name_part(static_cast<double>(number)); }
inline std::string name_part(int number) { return std::to_string(number); }
inline std::string name_part(long number) { return std::to_string(number); }
inline std::string name_part(unsigned number) { return std::to_string(number); }
inline std::string name_part(unsigned long number) { return std::to_string(number); }
inline std::string name_part(unsigned short number) { return std::to_string(number); }

// "<index>_<part>_<part>...".
template <typename... Parts> std::string param_name(size_t index, const Parts&... parts) {
    std::string name = std::to_string(index);
    ((name += "_" + name_part(parts)), ...);
    return name;
}

} // namespace tenz_test

// The YAML-shaped report of loaded models, to a stream or a file. Non-real-time thread only; the
// setting listing waits on the model's backend mutex.
//
// Each model is one entry of a YAML list: "- idx: N", then indented by two spaces its modelPath,
// minBufferSize and "methods:" with one nested entry per method (name, inDim, inRatio, outDim,
// outRatio), then "settings:" with one "- name" line per setting when it has any. Every line but
// the entry's last ends where the next begins ("\n" leads each line), so one line end closes the
// entry and entries of several models follow each other directly.
#include "registry/model_desc.hpp"
#include "registry/model_registry.hpp"

#include "server_table/interface_table.hpp"
#include "console/console.hpp"

#include <fstream>
#include <ostream>

namespace {

// The end of a model's entry: its settings, when there are any, and the line end that closes it.
void print_settings(std::ostream& out, const std::vector<std::string>& names) {
    if (!names.empty()) {
        out << "\n  settings:";
        for (const std::string& name : names)
            out << "\n    - " << name;
    }
    out << "\n";
}

// Whether YAML would read `text` as something else than this plain string, or not at all: a
// text that starts with an indicator or a blank, holds ": " or " #", ends in a blank or ':',
// holds a control character, or reads as null, a Boolean or a number.
bool needs_quotes(const std::string& text) {
    if (text.empty())
        return true;
    static const std::string indicators = "-?:,[]{}#&*!|>'\"%@`";
    const char first = text.front(), last = text.back();
    if (indicators.find(first) != std::string::npos || first == ' ' || last == ' ' || last == ':')
        return true;
    if (text.find(": ") != std::string::npos || text.find(" #") != std::string::npos)
        return true;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    }
    static const char* const words[]
        = { "~",   "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
            "yes", "Yes",  "YES",  "no",   "No",   "NO",   "on",   "On",    "ON",    "off",
            "Off", "OFF",  ".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN" };
    for (const char* word : words) {
        if (text == word)
            return true;
    }
    // Digits, signs, points and exponents only: it might read as a number.
    return text.find_first_not_of("0123456789+-.eExXoOabcdefABCDEF_") == std::string::npos
        && text.find_first_of("0123456789") != std::string::npos;
}

// `text` as a YAML scalar: as it is when YAML reads it back so, else double-quoted with escapes.
void put_scalar(std::ostream& out, const std::string& text) {
    if (!needs_quotes(text)) {
        out << text;
        return;
    }
    static const char hex[] = "0123456789abcdef";
    out << '"';
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            out << '\\' << c;
        else if (c == '\n')
            out << "\\n";
        else if (c == '\t')
            out << "\\t";
        else if (byte < 0x20 || byte == 0x7f)
            out << "\\x" << hex[byte >> 4] << hex[byte & 15];
        else
            out << c;
    }
    out << '"';
}

// Opens `path` (truncating), writes `report` into it, and says what went wrong if anything did.
template <class Report> bool write_report_file(const std::string& path, Report report) {
    std::ofstream file(path);
    if (!file.is_open()) {
        tenz_console::console().printf(tenz_console::Stream::post, "ERROR: TenzBackend couldn't open file %s\n",
                                       path.c_str());
        return false;
    }
    try {
        report(file);
        file.close();
        return true;
    } catch (...) {
        tenz_console::console().printf(tenz_console::Stream::post, "ERROR: TenzBackend couldn't dump info to file %s\n",
                                       path.c_str());
        file.close();
        return false;
    }
}

} // namespace

// The start of a model's entry: id, path, minimum buffer size and methods, without a final line
// end. Names are written as they are (TorchScript names need no quotes); the path too, unless
// YAML would misread it, so that ordinary reports stay plain.
void ModelDesc::print_head(std::ostream& out) const {
    out << "- idx: " << static_cast<unsigned>(idx) << "\n  modelPath: ";
    put_scalar(out, modelPath);
    out << "\n  minBufferSize: " << minBufferSize.load() << "\n  methods:";
    for (const MethodDesc& method : methods()) {
        out << "\n    - name: " << method.name << "\n      inDim: " << method.inDim
            << "\n      inRatio: " << method.inRatio << "\n      outDim: " << method.outDim
            << "\n      outRatio: " << method.outRatio;
    }
}

void ModelDesc::dump_info(std::ostream& out) {
    print_head(out);
    // Asked afresh: a model may change its settings list after it was loaded.
    print_settings(out, backend.list_attributes());
}

void ModelDesc::print_info(std::ostream& out) {
    print_head(out);
    std::vector<std::string> names;
    try {
        names = backend.list_attributes();
    } catch (...) {
        // The rest of the report is still worth having; the entry stays well-formed without them.
        tenz_console::console().printf(tenz_console::Stream::post, "TenzBackend: can't list settings of id %d\n", idx);
    }
    print_settings(out, names);
}

bool ModelDesc::write_info(const std::string& path) {
    return write_report_file(path, [this](std::ostream& out) { dump_info(out); });
}

void ModelRegistry::print_all_info(std::ostream& out) {
    for (uint32_t id = 0; id < id_count; ++id) {
        if (ModelDesc* desc = desc_at(static_cast<uint16_t>(id)))
            desc->print_info(out);
    }
}

void ModelRegistry::dump_all_info(std::ostream& out) {
    for (uint32_t id = 0; id < id_count; ++id) {
        if (ModelDesc* desc = desc_at(static_cast<uint16_t>(id)))
            desc->dump_info(out);
    }
}

bool ModelRegistry::write_all_info(const std::string& path) {
    return write_report_file(path, [this](std::ostream& out) { dump_all_info(out); });
}

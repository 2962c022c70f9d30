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

// Opens `path` (truncating), writes `report` into it, and says what went wrong if anything did.
template <class Report> bool write_report_file(const std::string& path, Report report) {
    std::ofstream file(path);
    if (!file.is_open()) {
        Print("ERROR: TenzBackend couldn't open file %s\n", path.c_str());
        return false;
    }
    try {
        report(file);
        file.close();
        return true;
    } catch (...) {
        Print("ERROR: TenzBackend couldn't dump info to file %s\n", path.c_str());
        file.close();
        return false;
    }
}

} // namespace

// The start of a model's entry: id, path, minimum buffer size and methods, without a final line
// end. Names and paths are written as they are, unquoted.
void ModelDesc::print_head(std::ostream& out) const {
    out << "- idx: " << static_cast<unsigned>(idx) << "\n  modelPath: " << modelPath
        << "\n  minBufferSize: " << minBufferSize.load() << "\n  methods:";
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
        Print("TenzBackend: can't list settings of id %d\n", idx);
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

#pragma once
// The description of one loaded model: its file, methods, settings and minimum buffer size, and
// the Backend that runs it. Created by the registry and never destroyed; a reload refills it in
// place, so any thread may keep a pointer to it for the life of the process.
//
// Threads: load_file, print_info and write_info run on the non-real-time thread; get_method,
// setting_name, get_setting and set_setting also on the audio thread, while a reload may be
// refilling the description on the non-real-time thread.
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "backend/backend.hpp"
#include "registry/method_desc.hpp"

class ModelDesc {
public:
    ModelDesc() = default;
    ModelDesc(const ModelDesc&) = delete;
    ModelDesc& operator=(const ModelDesc&) = delete;

    // Loads the file into the backend and, when that succeeds, refills the description from it.
    bool load_file(const std::string& path);

    // The method at `index`, or null (printing "TenzBackend: method %d not found\n" when warn).
    const MethodDesc* get_method(uint16_t index, bool warn) const;
    // A copy of the setting's name, or "" (printing "TenzBackend: setting %d not found\n").
    std::string setting_name(uint16_t index, bool warn) const;
    // The setting's value as a float; 0 on every failure.
    float get_setting(uint16_t index, bool warn);
    // Hands the text to the model's setter; true when the setter accepted it.
    bool set_setting(uint16_t index, const std::string& value, bool warn);
    // Number of methods and settings of the current load.
    size_t method_count() const;
    size_t setting_count() const;

    // The YAML-shaped report of this model.
    void print_info(std::ostream& out);
    bool write_info(const std::string& path);

    std::string modelPath;
    uint16_t idx = 0;
    std::atomic<int32_t> minBufferSize { 1 };
    Backend backend;

    // methods and settings: immutable snapshots published by load_file; see model_desc.cpp.
};

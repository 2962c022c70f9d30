#pragma once
// The description of one loaded model: its file, methods, settings and minimum buffer size, and
// the Backend that runs it. Created by the registry and never destroyed; a reload refills it in
// place, so any thread may keep a pointer to it for the life of the process.
//
// Threads: load_file, print_info and write_info run on the non-real-time thread; get_method,
// setting_name, get_setting and set_setting also on the audio thread (on supernova, any of its DSP
// threads, several at once), while a reload may be refilling the description on the non-real-time
// thread.
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "registry/method_desc.hpp"

class ModelDesc {
public:
    ModelDesc() = default;
    ModelDesc(const ModelDesc&) = delete;
    ModelDesc& operator=(const ModelDesc&) = delete;

    // Loads the file into the backend and, when that succeeds, refills the description from it.
    bool load_file(const std::string& path);
    // True when `path` has the size and modification time it had when it was loaded (a file
    // saved again since then differs). Non-real-time thread.
    bool file_unchanged(const std::string& path) const;

    // The method at `index`, or null (printing "TenzBackend: method %d not found\n" when warn).
    const MethodDesc* get_method(uint16_t index, bool warn) const;
    // A copy of the setting's name, or "" (printing "TenzBackend: setting %d not found\n").
    std::string setting_name(uint16_t index, bool warn) const;
    // The setting's value as a float; 0 on every failure ("TenzBackend: can't get attribute
    // NAME: <reason>" through the failure log when warn).
    float get_setting(uint16_t index, bool warn);
    // Hands the text to the model's setter; true when the setter accepted it ("TenzBackend:
    // can't set attribute NAME: <reason>" through the failure log when warn).
    bool set_setting(uint16_t index, const std::string& value, bool warn);
    // Number of methods and settings of the current load.
    size_t method_count() const;
    size_t setting_count() const;
    // The methods and settings of the current load. Any thread, lock-free; the lists stay valid
    // and unchanged for the life of the process, also after a reload has replaced them.
    const std::vector<MethodDesc>& methods() const;
    const std::vector<std::string>& settings() const;

    // The YAML-shaped report of this model. print_info never throws: when the model cannot list
    // its settings the report goes out without them and the console says so.
    void print_info(std::ostream& out);
    bool write_info(const std::string& path);

    // Non-real-time thread only (loads and reports), so a plain string suffices.
    std::string modelPath;
    uint16_t idx = 0;
    std::atomic<int32_t> minBufferSize { 1 };
    Backend backend;

private:
    friend class ModelRegistry;

    // The lists of one load. Never changed once published, and never freed while the
    // description lives: units keep pointers to its MethodDesc entries across reloads.
    struct Snapshot {
        std::vector<MethodDesc> methods;
        std::vector<std::string> settings;
    };

    struct FileStamp {
        bool valid = false;
        int64_t size = 0;
        int64_t seconds = 0;
        int64_t nanoseconds = 0;
    };
    static FileStamp file_stamp(const std::string& path);
    void report_setting_failure(const std::string& what, const std::string& reason);

    // The report; lets an exception of the setting listing out (the file variants report it).
    void dump_info(std::ostream& out);
    void print_head(std::ostream& out) const;

    static const Snapshot no_snapshot;
    // The current load's lists, swapped by load_file and read by any thread.
    std::atomic<const Snapshot*> snapshot { &no_snapshot };
    // Every snapshot published so far (a reload retires the previous one here rather than freeing
    // it: reloads are rare, so this bounded growth is the price of lock-free readers).
    // Non-real-time thread only.
    std::vector<std::unique_ptr<const Snapshot>> published;
    // The file as it was when modelPath was loaded. Non-real-time thread only.
    FileStamp loaded_stamp;
};

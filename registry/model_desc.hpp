#pragma once
// The description of one loaded model: its file, methods, settings and minimum buffer size, and
// the Backend that runs it. Created by the registry and never destroyed; a reload refills it in
// place, so any thread may keep a pointer to it for the life of the process.
//
// Threads: load_file, print_info and write_info run on the non-real-time thread; get_method,
// setting_name, get_setting and set_setting also on the audio thread of an offline render (on
// supernova, any of its DSP threads, several at once), while a reload may be refilling the
// description on the non-real-time thread. On a real-time server the setting units only touch the
// setting table's slots (setting_slots.hpp); the writes they leave there are applied, and the
// values they read refreshed, by the settings_* functions below.
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "registry/method_desc.hpp"
#include "registry/setting_slots.hpp"
#include "realtime/nonblocking.hpp"

// The settings of one load as the setting units bind them: names and slots side by side, both
// valid for the life of the process. A reload publishes a new table; the old one stays readable.
struct SettingTable {
    const std::vector<std::string>* names;
    SettingSlot* slots;
};

class ModelDesc {
public:
    ModelDesc() = default;
    ModelDesc(const ModelDesc&) = delete;
    ModelDesc& operator=(const ModelDesc&) = delete;

    // Loads the file into the backend and, when that succeeds, refills the description from it.
    // warm_size above 0 (a real-time server) has the new model's methods called on silence of
    // that size before it is put in place (Backend::warm_size).
    bool load_file(const std::string& path, int warm_size = 0);
    // Lets go of the model: no methods or settings any more, the backend's module released (see
    // Backend::unload). Units that hold the description go silent. Non-real-time thread.
    void unload();
    // True when `path` has the size and modification time it had when it was loaded (a file
    // saved again since then differs). Non-real-time thread.
    bool file_unchanged(const std::string& path) const;

    // The method at `index`, or null (printing "TenzBackend: method %d not found\n" when warn).
    const MethodDesc* get_method(uint16_t index, bool warn) const TENZ_NONBLOCKING;
    // A copy of the setting's name, or "" (printing "TenzBackend: setting %d not found\n").
    std::string setting_name(uint16_t index, bool warn) const;
    // The setting's value as a float; 0 on every failure ("TenzBackend: can't get attribute
    // NAME: <reason>" through the failure log when warn).
    float get_setting(uint16_t index, bool warn);
    // Hands the texts to the model's setter, one per parameter; true when the setter accepted
    // them. A refusal reports "TenzBackend: can't set attribute NAME: REASON" through the failure
    // log when warn. Non-real-time thread, or the audio thread of an offline render; waits on the
    // backend.
    bool set_setting(uint16_t index, const std::vector<std::string>& values, bool warn);
    bool set_setting(uint16_t index, const std::string& value, bool warn);
    // set_setting for an offline TenzSet's number, as its shortest text; NaN and infinities are
    // refused with the same line, without calling the setter.
    bool set_setting_from_unit(uint16_t index, float number, bool warn);
    // set_setting for "/tenz_set": also reads the value back into the setting's slot and makes
    // every playing TenzSet of the setting write its own value again at its next block.
    // Non-real-time thread; waits on the apply mutex and the backend.
    bool set_setting_by_command(uint16_t index, const std::vector<std::string>& values);

    // The current load's setting table. Any thread, lock-free.
    SettingTable setting_table() const TENZ_NONBLOCKING;
    // Around every inference of the model, on the worker that runs it: before, the writes left by
    // TenzSet are applied, so the inference sees them; after, writes that came during it are
    // applied and every setting a real-time TenzGet reads is read back, from `voice` (the voice
    // that just ran, brought up to date with the writes first) when given, else from the model.
    // Wait on the apply mutex and the backend.
    void settings_before_inference();
    void settings_after_inference(MethodRunner* voice = nullptr);
    // The same for a request posted from the audio thread (claim_settings_request), on the
    // non-real-time thread: nothing when an inference is running, whose after-pass does it.
    void settings_apply_request();
    // Audio thread, lock-free: true when the caller may post a request, because none is
    // outstanding for this model; the request's handler (or a caller whose post failed) gives it
    // back with release_settings_request. At most one request per model is in flight.
    bool claim_settings_request() TENZ_NONBLOCKING;
    void release_settings_request() TENZ_NONBLOCKING;
    // The methods and settings of the current load. Any thread, lock-free; the lists stay valid
    // and unchanged for the life of the process, also after a reload has replaced them.
    const std::vector<MethodDesc>& methods() const TENZ_NONBLOCKING;
    const std::vector<std::string>& settings() const;

    // The YAML-shaped report of this model. print_info never throws: when the model cannot list
    // its settings the report goes out without them and the console says so.
    void print_info(std::ostream& out);
    bool write_info(const std::string& path);

    // Non-real-time thread only (loads and reports), so a plain string suffices.
    std::string modelPath;
    uint16_t idx = 0;
    // The model under idx came from a load with an automatic id (-1); the next automatic load of
    // the same path goes back to it. Non-real-time thread only.
    bool automatic = false;
    std::atomic<int32_t> minBufferSize { 1 };
    Backend backend;

private:
    friend class ModelRegistry;

    // The lists of one load. Never changed once published, and never freed while the
    // description lives: units keep pointers to its MethodDesc entries across reloads.
    struct Snapshot {
        std::vector<MethodDesc> methods;
        std::vector<std::string> settings;
        // One per setting, same order. Mutable atomics in an otherwise immutable snapshot.
        std::unique_ptr<SettingSlot[]> slots;
    };

    struct FileStamp {
        bool valid = false;
        int64_t size = 0;
        int64_t seconds = 0;
        int64_t nanoseconds = 0;
    };
    static FileStamp file_stamp(const std::string& path);
    // Calls the setter; false with the reason in one line when it refused. Waits on the backend.
    bool write_setting(const std::string& name, const std::vector<std::string>& values, std::string& reason);

    // The report; lets an exception of the setting listing out (the file variants report it).
    void dump_info(std::ostream& out);
    void print_head(std::ostream& out) const;
    // The setting's value as a float; false with `failure` set to the message line when it
    // cannot be read. Waits on the backend.
    // From `voice` when given, else from the model.
    bool read_setting(const std::string& name, float& value, std::string& failure, MethodRunner* voice = nullptr);
    // Under apply_mutex: applies every waiting write of the current table, then reads back the
    // settings that TenzGets read (when read_back), from `voice` when given.
    void apply_writes(bool read_back, MethodRunner* voice = nullptr);
    // Under apply_mutex: reads one setting back into its slot, printing a failure once when
    // print_failure.
    void refresh_slot(const std::string& name, SettingSlot& slot, bool print_failure, MethodRunner* voice = nullptr);

    static const Snapshot no_snapshot;
    // The current load's lists, swapped by load_file and read by any thread.
    std::atomic<const Snapshot*> snapshot { &no_snapshot };
    // Every snapshot published so far (a reload retires the previous one here rather than freeing
    // it: reloads are rare, so this bounded growth is the price of lock-free readers).
    // Non-real-time thread only.
    std::vector<std::unique_ptr<const Snapshot>> published;
    // The file as it was when modelPath was loaded. Non-real-time thread only.
    FileStamp loaded_stamp;

    // Orders the threads that apply writes and read values back (workers, the non-real-time
    // thread), so that a later write is never overtaken by an earlier one. Never taken on an
    // audio thread, inline units included (their worker calls the model).
    std::mutex apply_mutex;
    std::atomic<bool> request_outstanding { false };
    std::atomic<int32_t> inferences_running { 0 };
};

#pragma once
// TenzSet writes one model setting every control block, TenzGet reads one onto its output.
// Inputs: model id and setting index (read once, at construction), and for TenzSet the value.
// A unit is bound to its setting by name: after a reload it follows the setting to its new index,
// goes quiet with one line while the new model lacks it, and plays again once a reload brings it
// back.
//
// Threads: constructor, next and destructor run where the server runs unit functions (the audio
// thread, any DSP thread on supernova, the rendering thread offline). On a real-time server they
// never call the model: TenzSet leaves its value in the setting's slot and, unless a request is
// outstanding, posts one to the non-real-time thread (fSendMsgFromRT, the queue the servers keep
// for real-time code: a copy of a small record; on both servers it neither allocates nor locks a
// mutex, which the real-time contract tests check), and TenzGet reads the
// value last read back; a unit's worker or the non-real-time thread calls the setter and the
// getter (ModelDesc::settings_*). Offline they call the model directly,
// every block, so that a render sees every value at the block it was written.
#include <SC_PlugIn.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "realtime/nonblocking.hpp"

class ModelDesc;
struct SettingSlot;

// The shared part: finds the model, checks the setting index and follows reloads. A unit that
// fails in its constructor is done and clears its outputs every block without touching a model.
class SettingUnit : public SCUnit {
public:
    ModelDesc* model;
    // The setting's name, in the table of the load the unit was built on (never freed).
    const std::string* name;
    // The setting table the unit last looked at, the setting's index in it and its slot there
    // (null while that load lacks the setting).
    const std::vector<std::string>* seen;
    uint16_t setting_index;
    SettingSlot* slot;
    bool real_time;

protected:
    // The shared constructor part: true when the unit is ready. num_inputs and num_outputs are
    // the counts the unit reads and writes.
    bool start(int32_t num_inputs, int32_t num_outputs) TENZ_NONBLOCKING;
    // Every block: when the model was reloaded, finds the setting again by name (no allocation).
    // Returns whether the current load has it; the unit that loses it says so once, through
    // `gone` (a function for the non-real-time thread, taking the old slot).
    bool follow_reload(void (*gone)(struct FifoMsg*)) TENZ_NONBLOCKING;
    // Audio thread: asks the non-real-time thread to apply the model's waiting writes and read
    // its values back, unless a request is outstanding already.
    void request_settings() TENZ_NONBLOCKING;
    // Says that the setting is gone, on the thread that may print.
    void report_gone(SettingSlot* old_slot, void (*gone)(struct FifoMsg*)) TENZ_NONBLOCKING;
};

class TenzSet : public SettingUnit {
public:
    TenzSet() TENZ_NONBLOCKING;
    ~TenzSet() TENZ_NONBLOCKING;
    // Writes the value input to the setting: in real time into its slot, offline as "%f" text
    // to the model's setter.
    static void next(Unit* unit, int n) TENZ_NONBLOCKING;
    // Non-real-time thread: the line for a setting that a reload removed.
    static void report_setting_gone(struct FifoMsg* msg);

    // Tells this unit's writes from other writers' in the slot.
    uint32_t writer_tag;
};

class TenzGet : public SettingUnit {
public:
    TenzGet() TENZ_NONBLOCKING;
    ~TenzGet() TENZ_NONBLOCKING;
    // Puts the setting's value (0 when it cannot be read) on output 0.
    static void next(Unit* unit, int n) TENZ_NONBLOCKING;
    static void report_setting_gone(struct FifoMsg* msg);

private:
    void bind_reader(SettingSlot* old_slot) TENZ_NONBLOCKING;
};

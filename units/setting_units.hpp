#pragma once
// TenzSet writes one model setting every control block, TenzGet reads one onto its output.
// Inputs: model id and setting index (read once, at construction), and for TenzSet the value.
//
// Threads: everything runs on the audio thread (on supernova, whichever DSP thread runs the unit,
// so two units may call into one model at once). Every block of a ready unit calls into the model
// there, by design: the registry passes the call to the backend, which takes the model's mutex
// (so a block waits while the same model runs an inference or a command) and allocates on the
// heap. Neither unit owns anything, so neither has a destructor.
#include <SC_PlugIn.hpp>

#include <cstdint>

class ModelDesc;

// The shared part: finds the model and checks the setting index. A unit that fails here is done
// and clears its outputs every block without touching a model.
class SettingUnit : public SCUnit {
public:
    ModelDesc* model;
    uint16_t setting_index;

protected:
    // The shared constructor part: true when the unit is ready. num_inputs and num_outputs are
    // the counts the unit reads and writes.
    bool start(int32_t num_inputs, int32_t num_outputs);
};

class TenzSet : public SettingUnit {
public:
    TenzSet();
    // Hands the value input, as "%f" text, to the model's setter.
    static void next(Unit* unit, int n);
};

class TenzGet : public SettingUnit {
public:
    TenzGet();
    // Puts the setting's value (0 when it cannot be read) on output 0.
    static void next(Unit* unit, int n);
};

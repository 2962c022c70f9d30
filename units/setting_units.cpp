#include "units/setting_units.hpp"

#include <cfloat>
#include <cstdio>
#include <string>

#include "plugin/interface_table.hpp"
#include "registry/model_registry.hpp"
#include "units/cancel_guard.hpp"
#include "units/unit_inputs.hpp"

namespace {
// "%f" of a float widened to double: sign, every integer digit of the largest float, the point,
// six decimals and the terminator. NaN and infinity are shorter.
constexpr size_t value_text_size = 1 + (FLT_MAX_10_EXP + 1) + 1 + 6 + 1;
} // namespace

bool SettingUnit::start(int32_t num_inputs, int32_t num_outputs) {
    model = nullptr;
    setting_index = 0;
    if (static_cast<int32_t>(mNumInputs) < num_inputs || static_cast<int32_t>(mNumOutputs) < num_outputs) {
        // Only a hand-made synth definition gets here; the inputs to read do not exist.
        ft->fPrint("TenzBackend: the unit needs %d inputs and %d outputs, it has %d and %d; disabling\n", num_inputs,
                   num_outputs, static_cast<int>(mNumInputs), static_cast<int>(mNumOutputs));
    } else {
        const int32_t id = input_to_int(in0(0));
        model = model_registry.get(static_cast<uint16_t>(id), true);
        if (!model)
            ft->fPrint("TenzBackend: model %d not found\n", id);
        setting_index = static_cast<uint16_t>(input_to_int(in0(1)));
        if (model && !model->setting_name(setting_index, true).empty())
            return true;
    }
    mDone = 1;
    mCalcFunc = ft->fClearUnitOutputs;
    // The units after this one read its first output sample in their constructors.
    ft->fClearUnitOutputs(this, 1);
    return false;
}

// The server has filled the unit base; the base is left alone (an SCUnit() initialiser would
// zero it).
TenzSet::TenzSet() {
    if (!start(3, 0))
        return;
    mCalcFunc = &TenzSet::next;
    next(this, 1);
}

void TenzSet::next(Unit* base, int) {
    auto* unit = static_cast<TenzSet*>(base);
    if (unit->mDone)
        return;
    const int cancel_state = hold_cancellation();
    char text[value_text_size];
    const int length = std::snprintf(text, sizeof text, "%f", static_cast<double>(unit->in0(2)));
    if (length >= 0 && static_cast<size_t>(length) < sizeof text)
        unit->model->set_setting(unit->setting_index, std::string(text, static_cast<size_t>(length)), true);
    release_cancellation(cancel_state);
}

// The server has filled the unit base; the base is left alone (an SCUnit() initialiser would
// zero it).
TenzGet::TenzGet() {
    if (!start(2, 1))
        return;
    mCalcFunc = &TenzGet::next;
    next(this, 1);
}

void TenzGet::next(Unit* base, int) {
    auto* unit = static_cast<TenzGet*>(base);
    if (unit->mDone)
        return;
    const int cancel_state = hold_cancellation();
    unit->out0(0) = unit->model->get_setting(unit->setting_index, true);
    release_cancellation(cancel_state);
}

#include "units/setting_units.hpp"

#include <SC_FifoMsg.h>

#include <string>

#include "server_table/interface_table.hpp"
#include "registry/model_registry.hpp"
#include "units/cancel_guard.hpp"
#include "units/rt_scope.hpp"
#include "units/unit_inputs.hpp"
#include "console/console.hpp"
#include "server_table/server_mode.hpp"

namespace {
// An id or index input: a whole number from 0 to 65535 after truncation toward zero. NaN, and
// values a 16-bit index would wrap (negative ones, 65536 and beyond), are none.
bool read_index(float value, uint16_t& index) {
    if (!(value > -1.0f && value < 65536.0f))
        return false;
    index = static_cast<uint16_t>(input_to_int(value));
    return true;
}

// Non-real-time thread: the request a setting unit posted for its model.
void perform_settings_request(FifoMsg* msg) { static_cast<ModelDesc*>(msg->mData)->settings_apply_request(); }

void print_gone(const SettingSlot* slot, const char* unit, const char* then) {
    tenz_console::console().say(
        tenz_console::Stream::post,
        "TenzBackend: %s: model %d has no setting %s since its reload; %s until a reload brings it back\n", unit,
        static_cast<int>(slot->model_id), slot->name->c_str(), then);
}
} // namespace

bool SettingUnit::start(int32_t num_inputs, int32_t num_outputs) {
    note_server_mode(mWorld);
    model = nullptr;
    name = nullptr;
    seen = nullptr;
    setting_index = 0;
    slot = nullptr;
    real_time = mWorld->mRealTime != 0;
    uint16_t id = 0;
    if (static_cast<int32_t>(mNumInputs) < num_inputs || static_cast<int32_t>(mNumOutputs) < num_outputs) {
        // Only a hand-made synth definition gets here; the inputs to read do not exist.
        tenz_console::console().say(
            tenz_console::Stream::post,
            "TenzBackend: the unit needs %d inputs and %d outputs, it has %d and %d; disabling\n", num_inputs,
            num_outputs, static_cast<int>(mNumInputs), static_cast<int>(mNumOutputs));
    } else if (!read_index(in0(0), id)) {
        // Wrapped into 16 bits, NaN and -1e10 would both address model 0.
        tenz_console::console().say(tenz_console::Stream::post,
                                    "TenzBackend: model id %g is not an id from 0 to 65535; disabling\n",
                                    static_cast<double>(in0(0)));
    } else if (!(model = model_registry.get(id, true))) {
        tenz_console::console().say(tenz_console::Stream::post, "TenzBackend: model %d not found\n",
                                    static_cast<int>(id));
    } else if (!read_index(in0(1), setting_index)) {
        tenz_console::console().say(tenz_console::Stream::post,
                                    "TenzBackend: setting index %g is not an index from 0 to 65535; disabling\n",
                                    static_cast<double>(in0(1)));
    } else {
        const SettingTable table = model->setting_table();
        if (setting_index < table.names->size()) {
            seen = table.names;
            name = &(*seen)[setting_index];
            slot = &table.slots[setting_index];
            return true;
        }
        tenz_console::console().say(tenz_console::Stream::post, "TenzBackend: setting %d not found\n",
                                    static_cast<int>(setting_index));
    }
    model = nullptr;
    mDone = 1;
    mCalcFunc = ft->fClearUnitOutputs;
    // The units after this one read its first output sample in their constructors.
    TENZ_SERVER_RT(fClearUnitOutputs)(this, 1);
    return false;
}

bool SettingUnit::follow_reload(void (*gone)(FifoMsg*)) {
    const SettingTable table = model->setting_table();
    if (table.names == seen)
        return slot != nullptr;
    seen = table.names;
    SettingSlot* old_slot = slot;
    slot = nullptr;
    for (size_t i = 0; i < table.names->size(); ++i) {
        if ((*table.names)[i] == *name) {
            setting_index = static_cast<uint16_t>(i);
            slot = &table.slots[i];
            return true;
        }
    }
    // Said once when the setting goes, not at every reload that still lacks it.
    if (old_slot)
        report_gone(old_slot, gone);
    return false;
}

void SettingUnit::report_gone(SettingSlot* old_slot, void (*gone)(FifoMsg*)) {
    FifoMsg msg;
    msg.Set(mWorld, gone, nullptr, old_slot);
    // Offline the rendering thread is the non-real-time one and may print itself.
    if (!real_time)
        TENZ_RT_SAFE(msg.Perform());
    else
        TENZ_SERVER_RT(fSendMsgFromRT)(mWorld, msg);
}

void SettingUnit::request_settings() {
    if (!model->claim_settings_request())
        return;
    FifoMsg msg;
    msg.Set(mWorld, perform_settings_request, nullptr, model);
    // A full queue: the next block asks again.
    if (!TENZ_SERVER_RT(fSendMsgFromRT)(mWorld, msg))
        model->release_settings_request();
}

// The server has filled the unit base; the base is left alone (an SCUnit() initialiser would
// zero it).
TenzSet::TenzSet() {
    RtScope scope;
    writer_tag = 0;
    if (!start(3, 0))
        return;
    writer_tag = next_setting_writer_tag();
    mCalcFunc = &TenzSet::next;
    next(this, 1);
}

// A write still waiting when the synth ends is applied all the same.
TenzSet::~TenzSet() TENZ_NONBLOCKING {
    RtScope scope;
    if (real_time && model && slot && slot->pending())
        request_settings();
}

void TenzSet::next(Unit* base, int) {
    RtScope scope;
    auto* unit = static_cast<TenzSet*>(base);
    if (unit->mDone || !unit->follow_reload(&TenzSet::report_setting_gone))
        return;
    if (unit->real_time) {
        // Written only when the slot does not hold this unit's value already: a value that stays
        // the same costs no setter call, while one that another writer replaced is written again.
        if (unit->slot->write(SettingSlot::word(unit->writer_tag, unit->in0(2))))
            unit->request_settings();
        return;
    }
    // Offline only: a render has no deadline, and its thread calls the model's setter itself.
    const int cancel_state = hold_cancellation();
    TENZ_RT_CALL_BEGIN
    unit->model->set_setting_from_unit(unit->setting_index, unit->in0(2), true);
    TENZ_RT_CALL_END
    release_cancellation(cancel_state);
}

void TenzSet::report_setting_gone(FifoMsg* msg) {
    print_gone(static_cast<const SettingSlot*>(msg->mData), "TenzSet", "quiet");
}

// The server has filled the unit base; the base is left alone (an SCUnit() initialiser would
// zero it).
TenzGet::TenzGet() {
    RtScope scope;
    if (!start(2, 1))
        return;
    if (real_time)
        bind_reader(nullptr);
    mCalcFunc = &TenzGet::next;
    next(this, 1);
}

TenzGet::~TenzGet() TENZ_NONBLOCKING {
    RtScope scope;
    if (real_time && model && slot)
        slot->readers.fetch_sub(1);
}

// Counted as a reader, the setting is read back after every inference from now on; the request
// reads it at once, and prints the getter's failure if it has one.
void TenzGet::bind_reader(SettingSlot* old_slot) {
    if (old_slot)
        old_slot->readers.fetch_sub(1);
    if (!slot)
        return;
    slot->readers.fetch_add(1);
    request_settings();
}

void TenzGet::next(Unit* base, int) {
    RtScope scope;
    auto* unit = static_cast<TenzGet*>(base);
    if (unit->mDone)
        return;
    SettingSlot* before = unit->slot;
    const bool has = unit->follow_reload(&TenzGet::report_setting_gone);
    if (unit->real_time) {
        if (unit->slot != before)
            unit->bind_reader(before);
        unit->out0(0) = has ? unit->slot->read_value() : 0.0f;
        return;
    }
    if (!has) {
        unit->out0(0) = 0.0f;
        return;
    }
    const int cancel_state = hold_cancellation();
    // Offline only, as for TenzSet.
    unit->out0(0) = TENZ_RT_SAFE(unit->model->get_setting(unit->setting_index, true));
    release_cancellation(cancel_state);
}

void TenzGet::report_setting_gone(FifoMsg* msg) {
    print_gone(static_cast<const SettingSlot*>(msg->mData), "TenzGet", "outputs 0");
}

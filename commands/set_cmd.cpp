// "/tenz_set" id setting_index value: hands the value text to the model's setter for the setting
// at that index. The value is a string even for numeric settings; the backend converts it.
#include <cstring>
#include <string>

#include "commands/cmd_data.hpp"
#include "commands/commands.hpp"
#include "plugin/interface_table.hpp"
#include "registry/model_registry.hpp"

// Command thread.
void SetCmd(World* world, void*, sc_msg_iter* args, void* reply_addr) {
    int32_t id = read_int(*args);
    int32_t setting_index = read_int(*args);
    const char* value = args->gets();
    if (id < 0 || setting_index < 0) {
        ft->fPrint("Error: SetCmd needs a model and a setting indices\n");
        return;
    }
    if (!value) {
        ft->fPrint("Error: SetCmd needs a value as a string\n");
        return;
    }

    size_t size = sizeof(SetCmdData) + std::strlen(value) + 1;
    auto* data = static_cast<SetCmdData*>(ft->fNRTAlloc(size));
    if (!data) {
        ft->fPrint("SetCmdData: alloc failed.\n");
        return;
    }
    data->id = id;
    data->setting_index = setting_index;
    data->value = reinterpret_cast<char*>(data + 1);
    store_text(data->value, value);
    run_async(world, reply_addr, data, SetCmdStage2);
}

// Non-real-time thread.
bool SetCmdStage2(World*, void* record) {
    auto* data = static_cast<SetCmdData*>(record);
    ModelDesc* desc = model_registry.get(static_cast<uint16_t>(data->id), true);
    if (desc)
        desc->set_setting(static_cast<uint16_t>(data->setting_index), data->value, true);
    return true;
}

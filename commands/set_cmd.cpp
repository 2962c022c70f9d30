// "/tenz_set" id setting_index value: hands the value text to the model's setter for the setting
// at that index. The value is a string even for numeric settings; the backend converts it.
#include <string>

#include "commands/cmd_data.hpp"
#include "commands/commands.hpp"
#include "plugin/interface_table.hpp"
#include "registry/model_registry.hpp"

// Real-time thread.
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

    const char* texts[] = { value };
    char* copies[1];
    auto* data = new_cmd_record<SetCmdData>(texts, copies, "SetCmdData: alloc failed.\n");
    if (!data)
        return;
    data->id = id;
    data->setting_index = setting_index;
    data->value = copies[0];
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

// "/tenz_set" id setting_index value...: hands the values to the model's setter for the setting
// at that index, one value per setter parameter. Each value is one OSC argument: a string is
// passed as it is, an integer as its decimal text, a float (or double) as "%f" text, as TenzSet
// passes its control value, so "1", 1 and 1.0 mean the same to a setter. The backend converts the
// texts to the setter's parameter types.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/cmd_data.hpp"
#include "commands/commands.hpp"
#include "plugin/interface_table.hpp"
#include "registry/model_registry.hpp"

namespace {

// "%f" of the largest double: sign, 309 integer digits, point, six decimals, terminator.
constexpr size_t number_text_size = 1 + 309 + 1 + 6 + 1;

// The next argument as a value text in `text` (strings point into the message); false, with the
// argument still unread, for a type no setter parameter can take.
bool next_value(sc_msg_iter& args, const char*& value, char (&text)[number_text_size]) {
    int length = -1;
    switch (args.nextTag('s')) {
    case 's':
        value = args.gets();
        return value != nullptr;
    case 'i':
        length = std::snprintf(text, sizeof text, "%d", static_cast<int>(args.geti()));
        break;
    case 'f':
        length = std::snprintf(text, sizeof text, "%f", static_cast<double>(args.getf()));
        break;
    case 'd':
        length = std::snprintf(text, sizeof text, "%f", args.getd());
        break;
    default:
        return false;
    }
    value = text;
    return length >= 0 && static_cast<size_t>(length) < sizeof text;
}

// Whether an argument follows. Counted by type tags, since some types ("T", "F", "N") carry no data.
bool more_arguments(sc_msg_iter& args) { return args.tags ? args.tags[args.count] != '\0' : args.remain() > 0; }

} // namespace

// Command thread: only reads and copies, the setter runs in stage two.
void SetCmd(World* world, void*, sc_msg_iter* args, void* reply_addr) {
    int32_t id = read_int(*args);
    int32_t setting_index = read_int(*args);
    if (id < 0 || setting_index < 0) {
        ft->fPrint("Error: SetCmd needs a model and a setting indices\n");
        return;
    }
    // Two passes over the values: one to check them and count their bytes, one to copy them.
    const sc_msg_iter start = *args;
    char text[number_text_size];
    size_t bytes = 0;
    int32_t count = 0;
    while (more_arguments(*args)) {
        const char* value = nullptr;
        if (!next_value(*args, value, text)) {
            ft->fPrint("Error: SetCmd value %d is not a string, an integer or a float\n", static_cast<int>(count + 1));
            return;
        }
        bytes += std::strlen(value) + 1;
        ++count;
    }
    if (count == 0) {
        ft->fPrint("Error: SetCmd needs a value as a string, an integer or a float\n");
        return;
    }

    auto* data = static_cast<SetCmdData*>(ft->fNRTAlloc(sizeof(SetCmdData) + bytes));
    if (!data) {
        ft->fPrint("SetCmdData: alloc failed.\n");
        return;
    }
    data->id = id;
    data->setting_index = setting_index;
    data->value_count = count;
    data->values = reinterpret_cast<char*>(data + 1);
    *args = start;
    char* dest = data->values;
    for (int32_t i = 0; i < count; ++i) {
        const char* value = nullptr;
        next_value(*args, value, text);
        dest = store_text(dest, value);
    }
    run_async(world, reply_addr, data, SetCmdStage2);
}

// Non-real-time thread.
bool SetCmdStage2(World*, void* record) {
    auto* data = static_cast<SetCmdData*>(record);
    ModelDesc* desc = model_registry.get(static_cast<uint16_t>(data->id), true);
    if (!desc)
        return true;
    std::vector<std::string> values;
    const char* value = data->values;
    for (int32_t i = 0; i < data->value_count; ++i) {
        values.emplace_back(value);
        value += values.back().size() + 1;
    }
    desc->set_setting_by_command(static_cast<uint16_t>(data->setting_index), values);
    return true;
}

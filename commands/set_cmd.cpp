// "/tenz_set" id setting_index value...: hands the values to the model's setter for the setting
// at that index, one value per setter parameter. Each value is one OSC argument: a string is
// passed as it is, an integer as its decimal text, a float (or double) as the shortest text that
// reads back to the same float (or double), as TenzSet passes its control value, so "1", 1 and
// 1.0 mean the same to a setter. The backend converts the texts to the setter's parameter types.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/cmd_data.hpp"
#include "commands/commands.hpp"
#include "server_table/interface_table.hpp"
#include "registry/model_registry.hpp"
#include "registry/value_text.hpp"
#include "console/console.hpp"
#include "server_table/server_mode.hpp"

namespace {

// Room for the text of any number argument.
constexpr size_t number_text_size = value_text_size;
// Values one "/tenz_set" may carry.
constexpr int32_t max_values = 16;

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
        length = static_cast<int>(write_number_text(args.getf(), text, sizeof text));
        break;
    case 'd':
        length = static_cast<int>(write_number_text(args.getd(), text, sizeof text));
        break;
    default:
        return false;
    }
    value = text;
    return length > 0 && static_cast<size_t>(length) < sizeof text;
}

// Whether an argument follows. Counted by type tags, since some types ("T", "F", "N") carry no data.
bool more_arguments(sc_msg_iter& args) { return args.tags ? args.tags[args.count] != '\0' : args.remain() > 0; }

} // namespace

// Real-time thread: only reads and copies; the setter runs in stage two.
void SetCmd(World* world, void*, sc_msg_iter* args, void* reply_addr) {
    note_server_mode(world);
    int32_t id = 0;
    int32_t setting_index = 0;
    char shown_id[id_text_size];
    char shown_index[id_text_size];
    const IdRead id_read = read_id(*args, 0, id, shown_id);
    const IdRead index_read = read_id(*args, 0, setting_index, shown_index);
    if (id_read == IdRead::missing || index_read == IdRead::missing) {
        tenz_console::console().say(tenz_console::Stream::post, "Error: SetCmd needs a model and a setting indices\n");
        return;
    }
    if (id_read == IdRead::invalid) {
        tenz_console::console().say(tenz_console::Stream::post,
                                    "TenzBackend: tenz_set: model id %s is not an id from 0 to 65535\n", shown_id);
        return;
    }
    if (index_read == IdRead::invalid) {
        tenz_console::console().say(tenz_console::Stream::post,
                                    "TenzBackend: tenz_set: setting index %s is not an index from 0 to 65535\n",
                                    shown_index);
        return;
    }
    // The values as texts, numbers written out in buffers of their own, then one record through
    // the commands' shared factory. A setter takes a handful of parameters; more values than
    // max_values cannot be meant for one.
    const char* texts[max_values];
    char numbers[max_values][number_text_size];
    int32_t count = 0;
    while (more_arguments(*args)) {
        if (count == max_values) {
            tenz_console::console().say(tenz_console::Stream::post, "Error: SetCmd takes at most %d values\n",
                                        static_cast<int>(max_values));
            return;
        }
        if (!next_value(*args, texts[count], numbers[count])) {
            tenz_console::console().say(tenz_console::Stream::post,
                                        "Error: SetCmd value %d is not a string, an integer or a float\n",
                                        static_cast<int>(count + 1));
            return;
        }
        ++count;
    }
    if (count == 0) {
        tenz_console::console().say(tenz_console::Stream::post,
                                    "Error: SetCmd needs a value as a string, an integer or a float\n");
        return;
    }

    char* copies[max_values];
    auto* data = static_cast<SetCmdData*>(new_cmd_record(world, sizeof(SetCmdData), texts, copies,
                                                         static_cast<size_t>(count), "SetCmdData: alloc failed.\n"));
    if (!data)
        return;
    data->id = id;
    data->setting_index = setting_index;
    data->value_count = count;
    // The factory stores the texts one after the other, so the first copy starts them all.
    data->values = copies[0];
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

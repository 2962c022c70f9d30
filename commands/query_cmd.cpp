// "/tenz_query" [id] [info_path]: the info report of one model (id 0 to 65535) or of all models
// (-1, the default), on the standard output stream or into a file.
#include <sstream>
#include <string>

#include "commands/cmd_data.hpp"
#include "commands/commands.hpp"
#include "console/console.hpp"
#include "server_table/interface_table.hpp"
#include "registry/model_registry.hpp"
#include "server_table/server_mode.hpp"

// Real-time thread.
void QueryCmd(World* world, void*, sc_msg_iter* args, void* reply_addr) {
    note_server_mode(world);
    int32_t id = -1;
    char shown[id_text_size];
    // Only an invalid id ends the command; a missing one, which SetCmd refuses, goes on here as
    // -1, all models.
    if (read_id(*args, -1, id, shown) == IdRead::invalid) {
        tenz_console::console().say(
            tenz_console::Stream::post,
            "TenzBackend: tenz_query: model id %s is not an id from 0 to 65535, nor -1 for all models\n", shown);
        return;
    }
    // A next argument that is not a string gives null, which becomes the empty path, as stage two
    // reads the first character unchecked.
    const char* info_path = args->gets("");
    if (!info_path)
        info_path = "";

    // The path points into the message, so stage two gets the record's own copy.
    const char* texts[] = { info_path };
    char* copies[1];
    auto* data = new_cmd_record<QueryCmdData>(world, texts, copies, "QueryCmdData: alloc failed.\n");
    if (!data)
        return;
    data->id = id;
    data->info_path = copies[0];
    run_async(world, reply_addr, data, QueryCmdStage2);
}

// Non-real-time thread.
bool QueryCmdStage2(World*, void* record) {
    auto* data = static_cast<QueryCmdData*>(record);
    bool to_file = data->info_path[0] != '\0';
    // Only -1 or 0 to 65535 gets this far, so the cast below keeps the id; -1 would turn into
    // 65535 there.
    if (data->id >= 0) {
        ModelDesc* desc = model_registry.get(static_cast<uint16_t>(data->id), true);
        if (!desc)
            return true;
        if (to_file) {
            desc->write_info(data->info_path);
        } else {
            // Gathered whole and handed over in one print, which holds the console's lock
            // throughout and first drains the queued lines, so other threads' lines cannot split
            // the report.
            std::ostringstream report;
            desc->print_info(report);
            report << '\n';
            tenz_console::console().print(tenz_console::Stream::out, report.str());
        }
    } else if (to_file) {
        model_registry.write_all_info(data->info_path);
    } else {
        std::ostringstream report;
        model_registry.print_all_info(report);
        report << '\n';
        tenz_console::console().print(tenz_console::Stream::out, report.str());
    }
    return true;
}

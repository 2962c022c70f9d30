// "/tenz_free" id: unloads the model under an id (-1: every model), so that its memory goes back
// and a later load may take the id. Synths still playing it go silent, each saying so once.
#include <malloc.h>

#include "commands/cmd_data.hpp"
#include "commands/commands.hpp"
#include "server_table/interface_table.hpp"
#include "registry/model_registry.hpp"
#include "console/console.hpp"
#include "server_table/server_mode.hpp"

// Real-time thread.
void FreeCmd(World* world, void*, sc_msg_iter* args, void* reply_addr) {
    note_server_mode(world);
    int32_t id = -1;
    char shown[id_text_size];
    const IdRead read = read_id(*args, -1, id, shown);
    if (read != IdRead::valid) {
        tenz_console::console().say(
            tenz_console::Stream::post,
            "TenzBackend: tenz_free: model id %s is not an id from 0 to 65535, nor -1 for all models\n",
            read == IdRead::missing ? "(none)" : shown);
        return;
    }
    const char* texts[] = { "" };
    char* copies[1];
    auto* data = new_cmd_record<UnloadCmdData>(world, texts, copies, "tenz_free: msg data alloc failed.\n");
    if (!data)
        return;
    data->id = id;
    run_async(world, reply_addr, data, FreeCmdStage2);
}

// Non-real-time thread.
bool FreeCmdStage2(World*, void* record) {
    auto* data = static_cast<UnloadCmdData*>(record);
    if (data->id < 0)
        model_registry.free_all();
    else
        model_registry.free(static_cast<uint16_t>(data->id));
    // The heap keeps freed memory at its peak for inference; a freed model's gives it back now.
    malloc_trim(0);
    return true;
}

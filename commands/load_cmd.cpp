// "/tenz_load" id path [info_path]: loads a TorchScript file under a model id (-1: the first free
// id) and, when asked, writes the model's info report to a file.
#include <string>

#include "commands/cmd_data.hpp"
#include "commands/commands.hpp"
#include "engine/engine.hpp"
#include "plugin/interface_table.hpp"
#include "registry/model_registry.hpp"

// Real-time thread.
void LoadCmd(World* world, void*, sc_msg_iter* args, void* reply_addr) {
    int32_t id = read_int(*args);
    const char* path = args->gets();
    const char* info_path = args->gets("");
    if (!info_path)
        info_path = "";
    if (!path) {
        ft->fPrint("Error: tenz_load needs a path to a .ts file\n");
        return;
    }

    const char* texts[] = { path, info_path };
    char* copies[2];
    auto* data = new_cmd_record<LoadCmdData>(world, texts, copies, "tenz_load: msg data alloc failed.\n");
    if (!data)
        return;
    data->id = id;
    data->path = copies[0];
    data->info_path = copies[1];
    run_async(world, reply_addr, data, LoadCmdStage2);
}

// Non-real-time thread.
bool LoadCmdStage2(World* world, void* record) {
    auto* data = static_cast<LoadCmdData*>(record);
    uint16_t id;
    if (data->id == -1) {
        int32_t free_id = model_registry.next_free_id();
        if (free_id < 0)
            return true; // every id holds a model; next_free_id has said so
        id = static_cast<uint16_t>(free_id);
    } else {
        id = static_cast<uint16_t>(data->id);
    }
    // The first load is where the server's mode is known: an offline render gets its intra-op threads.
    tenz_engine::engine().settle_intra_op_threads(world->mRealTime);
    ModelDesc* desc = model_registry.load(id, data->path, world->mRealTime ? ModelRegistry::real_time_warm_size : 0);
    if (desc && data->info_path[0] != '\0')
        desc->write_info(data->info_path);
    return true;
}

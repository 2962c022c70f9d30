// "/tenz_free" id: unloads the model under an id (-1: every model), so that its memory goes back
// and a later load may take the id. Synths still playing it go silent, each saying so once.
#include <malloc.h>

#include <vector>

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

// The longest a free waits for the voices still playing the model: they let go at their next
// buffer, which at the largest sizes comes a few hundred milliseconds later. A synth that is
// paused meanwhile keeps its voice, and its share of the memory, until it runs again.
constexpr int voices_wait_ms = 1000;

// Non-real-time thread; in real time it waits for the freed models' playing voices.
bool FreeCmdStage2(World* world, void* record) {
    auto* data = static_cast<UnloadCmdData*>(record);
    // The descriptions stay where they are once freed; their backends tell when the voices are gone.
    std::vector<ModelDesc*> freed;
    const uint32_t first = data->id < 0 ? 0 : static_cast<uint32_t>(data->id);
    const uint32_t last = data->id < 0 ? 65535 : first;
    for (uint32_t id = first; id <= last; ++id)
        if (ModelDesc* desc = model_registry.get(static_cast<uint16_t>(id), false))
            freed.push_back(desc);
    if (data->id < 0)
        model_registry.free_all();
    else
        model_registry.free(static_cast<uint16_t>(data->id));
    // The heap keeps freed memory at its peak for inference; a freed model's gives it back, once
    // the voices that held its weights and state have let go of them. Offline their next buffers
    // wait for this thread, and none is playing now.
    if (world->mRealTime)
        for (ModelDesc* desc : freed)
            desc->backend.wait_for_voices(voices_wait_ms);
    malloc_trim(0);
    return true;
}

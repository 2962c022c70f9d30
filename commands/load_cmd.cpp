// "/tenz_load" id path [info_path]: loads a TorchScript file under a model id (-1: the first free
// id, or the id that path was loaded under automatically before) and, when asked, writes the
// model's info report to a file.
#include <string>
#include <vector>

#include "commands/cmd_data.hpp"
#include "commands/commands.hpp"
#include "engine/engine.hpp"
#include "server_table/interface_table.hpp"
#include "registry/model_registry.hpp"
#include "console/console.hpp"
#include "server_table/server_mode.hpp"

namespace {
// The largest buffer size every idle worker is warmed at; one of them is warmed at every size.
// What a size needs once per process (LibTorch's compiled plans, the math library's kernels for
// its shapes) is shared by all threads, so one worker's calls make it for all. What each thread
// keeps for itself grows with the largest size it ran and stays with the thread after the model
// is freed (about 1.7 MB per worker for the large test model at 8192), so every worker warmed at
// every size held some 20 MB after a free and added a few hundred KiB each load and free. Up to
// this size, where a buffer lasts 21 ms or less, a worker's own first call is still warmed; above
// it, the large model's first call on a worker warmed only this far took no longer than its later
// ones (2048 to 8192).
constexpr int every_worker_largest = 1024;

struct WarmRequest {
    ModelDesc* desc;
    std::vector<int> every_size;
    std::vector<int> small_sizes;
};

// Each idle worker: the one of rank 0 takes every size. It is the same worker from load to load
// while it stays idle, so the free space the large calls leave in its heap serves them again at
// the next load; given to whichever worker started first, they made one heap after another grow
// to hold them (1.2-1.5 MB more in all with 13 workers under reloads every 0.3 s).
void warm_voice_here(void* request, int rank) {
    auto* warm = static_cast<WarmRequest*>(request);
    warm->desc->backend.warm_voice(rank == 0 ? warm->every_size : warm->small_sizes);
}

// Non-real-time thread: a real-time server's model is called at every buffer size units commonly
// ask for (Backend::warm_sizes) on a worker no unit plays on, and at the smaller of those sizes on
// every other such worker, before the load is answered, so that no note's first buffer pays for
// a first call. Workers that units play on are left alone: the calls would hold up their units'
// buffers.
void warm_workers(ModelDesc& desc, int block) {
    WarmRequest request;
    request.desc = &desc;
    request.every_size = desc.backend.warm_sizes(block);
    for (int size : request.every_size)
        if (size <= every_worker_largest || request.small_sizes.empty())
            request.small_sizes.push_back(size);
    tenz_engine::engine().run_on_idle_workers(&warm_voice_here, &request);
}
} // namespace

// Real-time thread.
void LoadCmd(World* world, void*, sc_msg_iter* args, void* reply_addr) {
    note_server_mode(world);
    int32_t id = -1;
    char shown[id_text_size];
    const IdRead read = read_id(*args, -1, id, shown);
    const char* path = args->gets();
    const char* info_path = args->gets("");
    if (!info_path)
        info_path = "";
    if (!path) {
        tenz_console::console().say(tenz_console::Stream::post, "Error: tenz_load needs a path to a .ts file\n");
        return;
    }
    if (read != IdRead::valid) {
        tenz_console::console().say(
            tenz_console::Stream::post,
            "TenzBackend: tenz_load: model id %s is not an id from 0 to 65535, nor -1 for a free one; nothing "
            "loaded\n",
            read == IdRead::missing ? "(none)" : shown);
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
    // The first load is where the server's mode is known: an offline render gets its intra-op threads.
    tenz_engine::engine().settle_intra_op_threads(world->mRealTime);
    const int warm_size = world->mRealTime ? ModelRegistry::real_time_warm_size : 0;
    ModelDesc* desc = data->id == -1 ? model_registry.load_automatic(data->path, warm_size)
                                     : model_registry.load(static_cast<uint16_t>(data->id), data->path, warm_size);
    if (desc && world->mRealTime)
        warm_workers(*desc, world->mBufLength);
    if (desc && data->info_path[0] != '\0')
        desc->write_info(data->info_path);
    return true;
}

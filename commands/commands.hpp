#pragma once
// The plug-in commands "/tenz_load", "/tenz_query" and "/tenz_set".
//
// Each command function runs on the thread on which the server performs plug-in commands: it only
// reads its arguments and packs them into one record from the non-real-time pool, the record's
// texts stored in the same block right after it. The server then runs the stage-two function on
// its non-real-time thread, where all registry and model work happens, and frees the record with
// FreeCmdData. No command sends a reply of its own.
#include <SC_PlugIn.h>

#include <cstdint>

struct LoadCmdData {
    int32_t id; // -1 asks for an automatic id
    char* path;
    char* info_path; // "" when no info file is wanted
};

struct QueryCmdData {
    int32_t id; // negative: all models
    char* info_path; // "": the standard output stream
};

struct SetCmdData {
    int32_t id;
    int32_t setting_index;
    int32_t value_count; // at least 1
    char* values; // value_count texts, each with its NUL, one after the other
};

// Command functions, registered with the server; command thread.
void LoadCmd(World* world, void* user_data, sc_msg_iter* args, void* reply_addr);
void QueryCmd(World* world, void* user_data, sc_msg_iter* args, void* reply_addr);
void SetCmd(World* world, void* user_data, sc_msg_iter* args, void* reply_addr);

// Second stages; non-real-time thread. Always true.
bool LoadCmdStage2(World* world, void* data);
bool QueryCmdStage2(World* world, void* data);
bool SetCmdStage2(World* world, void* data);

// Returns any of the three records to the non-real-time pool; non-real-time thread (the server
// calls it once, when the command has finished).
void FreeCmdData(World* world, void* data);

#pragma once
// The plug-in commands "/tenz_load", "/tenz_query", "/tenz_set", "/tenz_free" and "/tenz_process".
//
// Both servers call a command function on their real-time thread; it only reads its arguments and
// packs them into one record from the real-time pool, the record's texts stored in the same
// block right after it (new_cmd_record). The server then runs the stage-two function on its
// non-real-time thread, where all registry and model work happens, and when the command has
// finished hands the record back to FreeCmdData on the real-time thread. No command sends a reply
// of its own.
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

struct UnloadCmdData {
    int32_t id; // -1: every model
};

// Command functions, registered with the server; real-time thread.
void LoadCmd(World* world, void* user_data, sc_msg_iter* args, void* reply_addr);
void QueryCmd(World* world, void* user_data, sc_msg_iter* args, void* reply_addr);
void SetCmd(World* world, void* user_data, sc_msg_iter* args, void* reply_addr);
void FreeCmd(World* world, void* user_data, sc_msg_iter* args, void* reply_addr);
// Runs chunk by chunk through asynchronous stages of its own (process_cmd.cpp).
void ProcessCmd(World* world, void* user_data, sc_msg_iter* args, void* reply_addr);
// The buffer generator "tenz_process" that the run's "/b_gen" calls to put its result in place;
// non-real-time thread.
void ProcessBufGen(World* world, SndBuf* buf, sc_msg_iter* args);

// Second stages; non-real-time thread. Always true.
bool LoadCmdStage2(World* world, void* data);
bool QueryCmdStage2(World* world, void* data);
bool SetCmdStage2(World* world, void* data);
bool FreeCmdStage2(World* world, void* data);

// Returns any of the commands' records to the real-time pool; real-time thread (the server calls
// it once, after the last stage, in both servers).
void FreeCmdData(World* world, void* data);

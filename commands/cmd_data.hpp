#pragma once
// Helpers the three commands share for building their records; command thread.
#include <SC_PlugIn.h>

#include <cstddef>
#include <cstdint>

// The next argument as an integer, read with geti: a float is truncated toward zero, and a
// missing or non-numeric argument gives -1. An argument that geti counts without stepping over
// it (64-bit numbers, symbols, characters, colours, MIDI words) or counts twice (blobs) also gives -1 but is stepped
// over here, so that the arguments after it are still read from where they are. So does a float
// that no 32-bit integer holds (NaN, infinity, beyond the int range).
int32_t read_int(sc_msg_iter& args);

// Copies `text` and its NUL to `dest`; returns the byte after the NUL.
char* store_text(char* dest, const char* text);

// Hands a filled record to the server's asynchronous machinery, with no completion message.
void run_async(World* world, void* reply_addr, void* record, AsyncStageFn stage2);

#pragma once
// The server's interface table, kept by `load` and read by every part that calls the server.
// Written once before anything else runs, then only read (command, non-real-time, audio and
// worker threads), so it needs no synchronisation.
#include <SC_PlugIn.h>

extern InterfaceTable* ft;

#pragma once
#include <SC_PlugIn.h>

// Keeps the table and registers the plug-in's commands and units with the server, in their fixed
// order. Called once by the server through `load`, before any command or unit can run.
void register_plugin(InterfaceTable* table);

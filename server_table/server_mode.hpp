#pragma once
// Tells the console whether the server renders offline, as the units and commands find it in their
// world: the console then prints the lines of the server's own threads at once (offline) or queues
// them (real time). Any thread; one relaxed store.
#include "console/console.hpp"
#include "server_table/interface_table.hpp"

inline void note_server_mode(const World* world) TENZ_NONBLOCKING {
    tenz_console::console().set_offline(!world->mRealTime);
}

#pragma once
// The server's interface table: the one way every server-facing room (commands, units, registry)
// calls the server. It sits on the ground floor so that those rooms need nothing from the entry
// above them; only the entry (plugin/registration.cpp) writes it, once, in `load`, before any
// command or unit can run. Afterwards it is only read (command, non-real-time, audio and worker
// threads), so it needs no synchronisation.
#include <SC_PlugIn.h>

extern InterfaceTable* ft;

#include "realtime/nonblocking.hpp"

// A call through the table from a function marked for the audio thread. The table's pointers carry
// no effects the compiler could check, and these are the server's own real-time interface, used
// by its own units the same way: fClearUnitOutputs writes zeros, fRTAlloc and fRTFree take from and
// return to the world's real-time pool, fSendMsgFromRT and fDoAsynchronousCommand copy a small
// record into the server's lock-free queue, and fPrint is how a unit that cannot work says so once,
// from its constructor (a real-time scsynth writes that line at once: the run-time check sees it).
#define TENZ_SERVER_RT(function) TENZ_RT_SAFE(ft->function)

// The plug-in's three exported entry points: api_version, server_type (0 for scsynth, 1 for
// supernova, fixed by SUPERNOVA at build time) and load.
#include <SC_PlugIn.h>

#include "plugin/registration.hpp"

PluginLoad(TenzUGens) { register_plugin(inTable); }

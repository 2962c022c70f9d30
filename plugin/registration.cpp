#include "plugin/registration.hpp"

#include "commands/commands.hpp"
#include "plugin/interface_table.hpp"

void register_plugin(InterfaceTable* table) {
    ft = table;
    // The results are not examined: a server that refuses a name has already said so itself.
    ft->fDefinePlugInCmd("/tenz_load", LoadCmd, nullptr);
    ft->fDefinePlugInCmd("/tenz_query", QueryCmd, nullptr);
    ft->fDefinePlugInCmd("/tenz_set", SetCmd, nullptr);
}

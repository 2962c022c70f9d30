#include "plugin/registration.hpp"

#include "backend/math_library.hpp"

#include "commands/commands.hpp"
#include "plugin/interface_table.hpp"
#include "units/setting_units.hpp"
#include "units/tenz_ugen.hpp"

void register_plugin(InterfaceTable* table) {
    ft = table;
    // The results are not examined: a server that refuses a name has already said so itself.
    ft->fDefinePlugInCmd("/tenz_load", LoadCmd, nullptr);
    ft->fDefinePlugInCmd("/tenz_query", QueryCmd, nullptr);
    ft->fDefinePlugInCmd("/tenz_set", SetCmd, nullptr);
    // Units: sizeof the class, placement-new constructor, a destructor entry only where one is
    // needed (TenzUGen joins its worker and returns its buffers; TenzSet hands on a waiting write,
    // TenzGet stops reading), flags 0.
    registerUnit<TenzUGen>(table, "TenzUGen");
    registerUnit<TenzSet>(table, "TenzSet");
    registerUnit<TenzGet>(table, "TenzGet");
    print_math_library_once();
}

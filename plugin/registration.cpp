#include "plugin/registration.hpp"

#include "commands/commands.hpp"
#include "loader/checked_load.hpp"
#include "plugin/interface_table.hpp"
#include "units/setting_units.hpp"
#include "units/tenz_ugen.hpp"

void register_plugin(InterfaceTable* table) {
    ft = table;
    // The checker's LibTorch start-up runs while the server boots, not in the first load.
    configure_model_checks(check_settings_from_environment());
    // The results are not examined: a server that refuses a name has already said so itself.
    ft->fDefinePlugInCmd("/tenz_load", LoadCmd, nullptr);
    ft->fDefinePlugInCmd("/tenz_query", QueryCmd, nullptr);
    ft->fDefinePlugInCmd("/tenz_set", SetCmd, nullptr);
    // Units: sizeof the class, placement-new constructor, a destructor entry only where one is
    // needed (TenzUGen joins its worker and returns its buffers), flags 0.
    registerUnit<TenzUGen>(table, "TenzUGen");
    registerUnit<TenzSet>(table, "TenzSet");
    registerUnit<TenzGet>(table, "TenzGet");
}

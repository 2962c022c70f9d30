/*
 * Gives the shared server table pointer its one definition.
 */
#include "plugin/interface_table.hpp"

// Null until register_plugin stores the server's table.
InterfaceTable* ft = nullptr;

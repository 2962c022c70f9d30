/*
 * Defines the shared pointer, null until set; TENZ_SERVER_RT dereferences it unchecked.
 */
#include "server_table/interface_table.hpp"

InterfaceTable* ft = nullptr;

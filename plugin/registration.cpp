#include "plugin/registration.hpp"

#include "plugin/interface_table.hpp"

void register_plugin(InterfaceTable* table) {
    ft = table;
    // The results are not examined: a server that refuses a name has already said so itself.
}

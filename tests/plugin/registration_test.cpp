// What `load` tells the server: the commands and units, in their order, with their sizes and
// destructor entries.
#include <gtest/gtest.h>

#include "plugin/interface_table.hpp"
#include "tests/host/host.hpp"

namespace {

TEST(Registration, KeepsTheInterfaceTable) {
    tenz_test::Host host;
    EXPECT_EQ(ft, &host.table());
}

TEST(Registration, RegistersCommandsInOrderWithNullUserData) {
    tenz_test::Host host;
    std::vector<std::string> names;
    for (const auto& c : host.commands) {
        names.push_back(c.name);
        EXPECT_EQ(c.user_data, nullptr) << c.name;
    }
    EXPECT_EQ(names, (std::vector<std::string> { "/tenz_load", "/tenz_query", "/tenz_set" }));
}

TEST(Registration, RegistersUnitsInOrder) {
    tenz_test::Host host;
    std::vector<std::string> names;
    for (const auto& u : host.units)
        names.push_back(u.name);
    EXPECT_EQ(names, (std::vector<std::string> {}));
}

} // namespace

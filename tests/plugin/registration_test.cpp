// What `load` tells the server: the commands and units, in their order, with their sizes and
// destructor entries.
#include <gtest/gtest.h>

#include "server_table/interface_table.hpp"
#include "tests/host/host.hpp"
#include "units/setting_units.hpp"
#include "units/tenz_ugen.hpp"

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
    EXPECT_EQ(names,
              (std::vector<std::string> { "/tenz_load", "/tenz_query", "/tenz_set", "/tenz_free", "/tenz_process" }));
}

TEST(Registration, RegistersUnitsInOrder) {
    tenz_test::Host host;
    std::vector<std::string> names;
    for (const auto& u : host.units)
        names.push_back(u.name);
    EXPECT_EQ(names, (std::vector<std::string> { "TenzUGen", "TenzSet", "TenzGet" }));
}

// TenzSet hands on a write still waiting when it ends, TenzGet stops counting as a reader.
TEST(Registration, UnitsGetTheirClassSizeAndADestructorOnlyWhenTheyOwnSomething) {
    tenz_test::Host host;
    struct Expected {
        const char* name;
        size_t size;
        bool has_dtor;
    };
    for (const Expected& e :
         { Expected { "TenzUGen", sizeof(TenzUGen), true }, Expected { "TenzSet", sizeof(TenzSet), true },
           Expected { "TenzGet", sizeof(TenzGet), true } }) {
        const tenz_test::UnitDef* def = host.unit_def(e.name);
        ASSERT_NE(def, nullptr) << e.name;
        EXPECT_EQ(def->alloc_size, e.size) << e.name;
        EXPECT_NE(def->ctor, nullptr) << e.name;
        EXPECT_EQ(def->dtor != nullptr, e.has_dtor) << e.name;
        EXPECT_EQ(def->flags, 0u) << e.name;
    }
}

} // namespace

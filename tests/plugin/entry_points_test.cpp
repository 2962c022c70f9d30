// The built plug-ins, loaded as the servers load them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// One built plug-in file and the number its server_type entry must return.
struct PluginCase {
    const char* path;
    int server_type;
};

class EntryPoints : public ::testing::TestWithParam<PluginCase> { };

TEST_P(EntryPoints, ReportInterfaceVersionAndServerKind) {
    // RTLD_NOW makes an unresolved symbol fail here, where dlerror can explain it, instead of at a
    // later call. RTLD_LOCAL keeps the library's symbols from resolving references in libraries
    // loaded afterwards.
    void* lib = dlopen(GetParam().path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto api_version = reinterpret_cast<int (*)()>(dlsym(lib, "api_version"));
    auto server_type = reinterpret_cast<int (*)()>(dlsym(lib, "server_type"));
    // ASSERT ends the test on a missing entry, before the null pointer would be called below.
    ASSERT_NE(api_version, nullptr);
    ASSERT_NE(server_type, nullptr);
    ASSERT_NE(dlsym(lib, "load"), nullptr);
    EXPECT_EQ(api_version(), 3);
    EXPECT_EQ(server_type(), GetParam().server_type);
    dlclose(lib);
}

INSTANTIATE_TEST_SUITE_P(BothServers, EntryPoints,
                         ::testing::Values(PluginCase { TENZ_SCSYNTH_PLUGIN, 0 },
                                           PluginCase { TENZ_SUPERNOVA_PLUGIN, 1 }),
                         [](const auto& param_info) {
                             return param_info.param.server_type == 0 ? "scsynth" : "supernova";
                         });

} // namespace

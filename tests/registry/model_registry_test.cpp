// The table of models: lookups and their messages, automatic ids, first loads, reloads.
#include "tests/registry/registry_fixture.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

using tenz_test::fixture_model;
using tenz_test::new_registry;
using tenz_test::RegistryTest;

namespace {

std::string load_messages(const std::string& path) {
    return "TenzBackend: loading " + path + "\nTenzBackend: loaded " + path + "\n";
}

std::string failed_load_messages(const std::string& path) {
    return "TenzBackend: loading " + path + "\nERROR: TenzBackend can't load model " + path + "\n";
}

} // namespace

TEST_F(RegistryTest, LookupOfAbsentIdPrintsReducedIdOnlyWhenWarned) {
    struct Case {
        int32_t id;
        const char* message;
    };
    const Case cases[] = {
        { 70000, "TenzBackend: id 4464 not found\n" },
        { -1, "TenzBackend: id 65535 not found\n" },
        { -2, "TenzBackend: id 65534 not found\n" },
        { 65536, "TenzBackend: id 0 not found\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(registry.get(static_cast<uint16_t>(c.id), false), nullptr);
        EXPECT_EQ(host.take_printed(), "");
        EXPECT_EQ(registry.get(static_cast<uint16_t>(c.id), true), nullptr);
        EXPECT_EQ(host.take_printed(), c.message);
    }
}

struct IdCase {
    const char* name;
    std::vector<uint16_t> explicit_ids;
    int32_t next;
};

void PrintTo(const IdCase& c, std::ostream* out) { *out << c.name; }

class AutomaticIds : public RegistryTest, public ::testing::WithParamInterface<IdCase> { };

TEST_P(AutomaticIds, StartAtLoadedCountAndSkipOccupiedIds) {
    const std::string path = fixture_model("example.ts");
    for (uint16_t id : GetParam().explicit_ids)
        ASSERT_NE(registry.load(id, path), nullptr);
    EXPECT_EQ(registry.loaded_count, GetParam().explicit_ids.size());
    const int32_t id = registry.next_free_id();
    EXPECT_EQ(id, GetParam().next);
    // The reservation is not a description: asking again gives the same id.
    EXPECT_EQ(registry.next_free_id(), id);
    ASSERT_NE(registry.load(static_cast<uint16_t>(id), path), nullptr);
    EXPECT_NE(registry.next_free_id(), id);
}

INSTANTIATE_TEST_SUITE_P(Registry, AutomaticIds,
                         ::testing::Values(IdCase { "Empty", {}, 0 }, IdCase { "AfterZeroAndOne", { 0, 1 }, 2 },
                                           IdCase { "AfterTwoAndThree", { 2, 3 }, 4 },
                                           IdCase { "AfterFiveAlone", { 5 }, 1 }),
                         [](const ::testing::TestParamInfo<IdCase>& param) { return std::string(param.param.name); });

TEST_F(RegistryTest, TwoAutomaticLoadsTakeConsecutiveIds) {
    const std::string path = fixture_model("example.ts");
    const int32_t first = registry.next_free_id();
    ASSERT_NE(registry.load(static_cast<uint16_t>(first), path), nullptr);
    const int32_t second = registry.next_free_id();
    ASSERT_NE(registry.load(static_cast<uint16_t>(second), fixture_model("other.ts")), nullptr);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(registry.get(1, true)->modelPath, fixture_model("other.ts"));
}

TEST_F(RegistryTest, FailedAutomaticLoadLeavesItsIdReservedAndSilent) {
    const std::string bad = fixture_model("not_a_model.ts");
    ASSERT_EQ(registry.next_free_id(), 0);
    host.take_printed();
    EXPECT_EQ(registry.load(0, bad), nullptr);
    EXPECT_EQ(host.take_printed(), failed_load_messages(bad));
    EXPECT_EQ(registry.loaded_count, 0);

    // Reserved but empty: no description and no message, and the next search stops there again.
    EXPECT_EQ(registry.get(0, true), nullptr);
    EXPECT_EQ(host.take_printed(), "");
    ASSERT_EQ(registry.next_free_id(), 0);
    const std::string good = fixture_model("example.ts");
    ModelDesc* desc = registry.load(0, good);
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(host.take_printed(), load_messages(good));
    EXPECT_EQ(registry.get(0, true), desc);
    EXPECT_EQ(desc->idx, 0);
    EXPECT_EQ(registry.loaded_count, 1);
}

TEST_F(RegistryTest, FailedExplicitLoadEntersNothing) {
    EXPECT_EQ(registry.load(7, fixture_model("not_a_model.ts")), nullptr);
    EXPECT_EQ(registry.load(8, "/no/such/model.ts"), nullptr);
    host.take_printed();
    EXPECT_EQ(registry.get(7, true), nullptr);
    EXPECT_EQ(registry.get(8, true), nullptr);
    EXPECT_EQ(host.take_printed(), "TenzBackend: id 7 not found\nTenzBackend: id 8 not found\n");
    EXPECT_EQ(registry.loaded_count, 0);
    // Nothing was reserved either: the automatic search starts at 0 and finds it free.
    EXPECT_EQ(registry.next_free_id(), 0);
}

TEST_F(RegistryTest, SamePathUnderSameIdIsLoadedOnce) {
    const std::string path = fixture_model("example.ts");
    const uint16_t id = static_cast<uint16_t>(-2);
    ModelDesc* desc = registry.load(id, path);
    ASSERT_NE(desc, nullptr);
    host.take_printed();
    EXPECT_EQ(registry.load(id, path), desc);
    EXPECT_EQ(host.take_printed(), "TenzBackend: model 65534 already loaded " + path + "\n");
    EXPECT_EQ(registry.loaded_count, 1);
    EXPECT_EQ(desc->idx, 65534);
}

// A user iterating on a model saves it again under the same name: a changed size or modification
// time loads it again, in place; an unchanged file is still not reloaded.
TEST_F(RegistryTest, SamePathSavedAgainIsReloadedInPlace) {
    const std::string folder = testing::TempDir() + "tenz-registry-iterated-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/iterated.ts";
    std::filesystem::copy_file(fixture_model("example.ts"), path, std::filesystem::copy_options::overwrite_existing);
    ModelDesc* desc = registry.load(3, path);
    ASSERT_NE(desc, nullptr);
    ASSERT_EQ(desc->methods().size(), 2u);

    std::filesystem::copy_file(fixture_model("other.ts"), path, std::filesystem::copy_options::overwrite_existing);
    // A save within the same clock tick as the first would leave the time alone; the size differs
    // anyway for these two files, and the time is moved on to be sure.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(1));
    host.take_printed();
    EXPECT_EQ(registry.load(3, path), desc);
    EXPECT_EQ(host.take_printed(), "TenzBackend: loading " + path + "\nTenzBackend: loaded " + path + "\n");
    EXPECT_EQ(desc->methods().size(), 1u);

    EXPECT_EQ(registry.load(3, path), desc);
    EXPECT_EQ(host.take_printed(), "TenzBackend: model 3 already loaded " + path + "\n");
    std::filesystem::remove_all(folder);
}

// A setup block run again loads its path with the automatic id again: it gets the id it got
// before, the model reloaded there only when the file was saved again; a model under an id the
// user chose is not one an automatic load goes back to.
TEST_F(RegistryTest, AutomaticLoadOfAPathLoadedAutomaticallyGoesBackToItsId) {
    const std::string path = scratch + "/block.ts";
    std::filesystem::copy_file(fixture_model("example.ts"), path);
    const std::string other = fixture_model("other.ts");
    ModelDesc* desc = registry.load_automatic(path);
    ASSERT_NE(desc, nullptr);
    ASSERT_NE(registry.load_automatic(other), nullptr);
    ASSERT_NE(registry.load(9, other), nullptr);
    host.take_printed();

    // A reload under its own id (TenzModel:reload sends the id) keeps it automatic.
    EXPECT_EQ(registry.load(0, path), desc);
    host.take_printed();
    for (int again = 0; again < 3; ++again)
        EXPECT_EQ(registry.load_automatic(path), desc);
    EXPECT_EQ(host.take_printed(),
              "TenzBackend: model 0 already loaded " + path + "\nTenzBackend: model 0 already loaded " + path
                  + "\nTenzBackend: model 0 already loaded " + path + "\n");
    EXPECT_EQ(registry.load_automatic(other)->idx, 1);
    host.take_printed();

    std::filesystem::copy_file(other, path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(1));
    EXPECT_EQ(registry.load_automatic(path), desc);
    EXPECT_EQ(host.take_printed(), "TenzBackend: loading " + path + "\nTenzBackend: loaded " + path + "\n");
    EXPECT_EQ(desc->methods().size(), 1u);

    // Id 9 was chosen: a new automatic load of an explicitly loaded path takes the next free id.
    const std::string chosen = scratch + "/chosen.ts";
    std::filesystem::copy_file(fixture_model("example.ts"), chosen);
    ASSERT_NE(registry.load(4, chosen), nullptr);
    ModelDesc* fresh = registry.load_automatic(chosen);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh->idx, 4);
    EXPECT_EQ(registry.load_automatic(chosen), fresh);
}

TEST_F(RegistryTest, ReloadRefillsTheSameDescriptionAndKeepsOldMethodsValid) {
    const std::string first = fixture_model("example.ts");
    const std::string second = fixture_model("other.ts");
    ModelDesc* desc = registry.load(2, first);
    ASSERT_NE(desc, nullptr);
    const MethodDesc* encode = desc->get_method(1, true);
    ASSERT_NE(encode, nullptr);
    host.take_printed();

    EXPECT_EQ(registry.load(2, second), desc);
    EXPECT_EQ(host.take_printed(), load_messages(second));
    EXPECT_EQ(registry.get(2, true), desc);
    EXPECT_EQ(desc->idx, 2);
    EXPECT_EQ(registry.loaded_count, 1);
    EXPECT_EQ(desc->modelPath, second);
    ASSERT_EQ(desc->methods().size(), 1u);
    EXPECT_EQ(desc->get_method(0, true)->name, "decode");
    EXPECT_EQ(desc->get_method(0, true)->inDim, 4);
    EXPECT_EQ(desc->settings(), std::vector<std::string> { "pitch" });
    EXPECT_EQ(desc->minBufferSize.load(), 256);
    // A unit built before the reload still reads the method it was given.
    EXPECT_EQ(encode->name, "encode");
    EXPECT_EQ(encode->inRatio, 512);
    EXPECT_EQ(encode->outDim, 4);

    // A failed reload keeps what the last good load described.
    const std::string bad = fixture_model("not_a_model.ts");
    EXPECT_EQ(registry.load(2, bad), nullptr);
    EXPECT_EQ(host.take_printed(), failed_load_messages(bad));
    EXPECT_EQ(registry.get(2, true), desc);
    EXPECT_EQ(host.take_printed(), "");
    EXPECT_EQ(desc->modelPath, second);
    EXPECT_EQ(desc->get_method(0, false)->name, "decode");
    EXPECT_EQ(desc->settings(), std::vector<std::string> { "pitch" });
    EXPECT_EQ(desc->minBufferSize.load(), 256);
    EXPECT_EQ(registry.loaded_count, 1);
}

TEST_F(RegistryTest, AutomaticIdWrapsAfterTheLastId) {
    ASSERT_NE(registry.load(65535, fixture_model("example.ts")), nullptr);
    registry.loaded_count = 65535;
    EXPECT_EQ(registry.next_free_id(), 0);
}

TEST_F(RegistryTest, FullIdSpaceGivesNoFreeIdInsteadOfSearchingForever) {
    ModelRegistry& small = new_registry(3);
    const std::string path = fixture_model("example.ts");
    ASSERT_NE(small.load(1, path), nullptr);
    ASSERT_NE(small.load(2, path), nullptr);
    // From loaded_count 2 the search passes the end of the space and finds 0.
    EXPECT_EQ(small.next_free_id(), 0);
    ASSERT_NE(small.load(0, path), nullptr);
    host.take_printed();
    EXPECT_EQ(small.next_free_id(), -1);
    EXPECT_EQ(host.take_printed(), "TenzBackend: no free model id\n");
}

// The YAML-shaped report of one model and of every model, to a stream and to a file.
#include "tests/registry/registry_fixture.hpp"

#include <fstream>
#include <sstream>

using tenz_test::fixture_model;
using tenz_test::read_file;
using tenz_test::RegistryTest;

namespace {

std::string head(unsigned id, const std::string& path, int size) {
    return "- idx: " + std::to_string(id) + "\n  modelPath: " + path + "\n  minBufferSize: " + std::to_string(size)
        + "\n  methods:\n";
}

// fixture_models.py's Example: the two methods and two settings of the worked example.
std::string example_report(unsigned id, const std::string& path) {
    return head(id, path, 512) + R"(    - name: forward
      inDim: 1
      inRatio: 1
      outDim: 1
      outRatio: 1
    - name: encode
      inDim: 1
      inRatio: 512
      outDim: 4
      outRatio: 512
  settings:
    - gain
    - mode
)";
}

std::string report_of(ModelDesc& desc) {
    std::ostringstream out;
    desc.print_info(out);
    return out.str();
}

std::string all_reports(ModelRegistry& registry) {
    std::ostringstream out;
    registry.print_all_info(out);
    return out.str();
}

} // namespace

TEST_F(RegistryTest, ReportOfOneModelListsMethodsThenSettings) {
    const std::string path = fixture_model("example.ts");
    ModelDesc* desc = registry.load(0, path);
    ASSERT_NE(desc, nullptr);
    host.take_printed();
    EXPECT_EQ(report_of(*desc), example_report(0, path));

    // The file holds exactly the report, with no line end added; an old file is replaced.
    const std::string file = scratch + "/info.yaml";
    std::ofstream(file) << std::string(2000, 'x');
    EXPECT_TRUE(desc->write_info(file));
    EXPECT_EQ(read_file(file), example_report(0, path));
    EXPECT_EQ(host.take_printed(), "");
}

TEST_F(RegistryTest, ReportOfModelWithoutMethodsOrSettingsIsOnlyItsHead) {
    const std::string path = fixture_model("bare.ts");
    ModelDesc* desc = registry.load(5, path);
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(report_of(*desc), head(5, path, 1));
}

TEST_F(RegistryTest, ReportAsksTheModelForItsSettingsAfresh) {
    const std::string path = fixture_model("renames.ts");
    ModelDesc* desc = registry.load(0, path);
    ASSERT_NE(desc, nullptr);
    ASSERT_TRUE(desc->set_setting(0, "names,extra", true));
    EXPECT_EQ(report_of(*desc), head(0, path, 1) + "  settings:\n    - names\n    - extra\n");
    // The indices stay those of the load.
    EXPECT_EQ(desc->settings().size(), 1u);
}

TEST_F(RegistryTest, ReportOfAllModelsIsInAscendingUnsignedIdOrder) {
    const std::string odd = fixture_model("odd: name.ts");
    const std::string example = fixture_model("example.ts");
    const std::string bare = fixture_model("bare.ts");
    ASSERT_NE(registry.load(static_cast<uint16_t>(-2), bare), nullptr);
    ASSERT_NE(registry.load(3, odd), nullptr);
    ASSERT_NE(registry.load(1, example), nullptr);
    // A reserved id has no description and no report.
    ASSERT_EQ(registry.next_free_id(), 4);
    host.take_printed();

    // A path YAML would misread is quoted; the others stay as they are.
    const std::string expected
        = example_report(1, example) + example_report(3, "\"" + odd + "\"") + head(65534, bare, 1);
    EXPECT_EQ(all_reports(registry), expected);
    const std::string file = scratch + "/all.yaml";
    EXPECT_TRUE(registry.write_all_info(file));
    EXPECT_EQ(read_file(file), expected);
    EXPECT_EQ(host.take_printed(), "");
}

TEST_F(RegistryTest, EmptyRegistryGivesAnEmptyReportAndAnEmptyFile) {
    EXPECT_EQ(all_reports(registry), "");
    const std::string file = scratch + "/all.yaml";
    std::ofstream(file) << "stale";
    EXPECT_TRUE(registry.write_all_info(file));
    EXPECT_TRUE(std::ifstream(file).good());
    EXPECT_EQ(read_file(file), "");
    EXPECT_EQ(host.take_printed(), "");
}

TEST_F(RegistryTest, FileInMissingDirectoryIsReportedAndTheModelStaysLoaded) {
    ModelDesc* desc = registry.load(0, fixture_model("example.ts"));
    ASSERT_NE(desc, nullptr);
    host.take_printed();
    const std::string file = scratch + "/missing/info.yaml";
    EXPECT_FALSE(desc->write_info(file));
    EXPECT_EQ(host.take_printed(), "ERROR: TenzBackend couldn't open file " + file + "\n");
    EXPECT_FALSE(registry.write_all_info(file));
    EXPECT_EQ(host.take_printed(), "ERROR: TenzBackend couldn't open file " + file + "\n");
    EXPECT_FALSE(std::ifstream(file).good());
    EXPECT_EQ(registry.get(0, true), desc);
    EXPECT_EQ(host.take_printed(), "");
}

// The path line of a model loaded from a file of each name: plain when YAML reads it back as
// that text, double-quoted with escapes when it would misread it (a ": " made the report invalid).
TEST_F(RegistryTest, ReportQuotesAPathOnlyWhenYamlNeedsIt) {
    const std::string bare = fixture_model("bare.ts");
    struct PathCase {
        std::string name;
        std::string shown; // after the scratch folder
        bool quoted;
    };
    const std::vector<PathCase> cases = {
        { "plain name.ts", "/plain name.ts", false },
        { "a:b#c.ts", "/a:b#c.ts", false },
        { "a: b.ts", "/a: b.ts", true },
        { "a #b.ts", "/a #b.ts", true },
        { "say \"hi\\there\".ts", "/say \"hi\\there\".ts", false },
        { "say: \"hi\\there\".ts", "/say: \\\"hi\\\\there\\\".ts", true },
        { "tab\there.ts", "/tab\\there.ts", true },
        { "ends with a colon:", "/ends with a colon:", true },
    };
    uint16_t id = 10;
    for (const PathCase& c : cases) {
        const std::string path = scratch + "/" + c.name;
        {
            std::ifstream from(bare, std::ios::binary);
            std::ofstream to(path, std::ios::binary);
            to << from.rdbuf();
        }
        ModelDesc* desc = registry.load(id, path);
        ASSERT_NE(desc, nullptr) << c.name;
        const std::string shown = c.quoted ? "\"" + scratch + c.shown + "\"" : scratch + c.shown;
        EXPECT_EQ(report_of(*desc), head(id, shown, 1)) << c.name;
        ++id;
    }
    host.take_printed();
}

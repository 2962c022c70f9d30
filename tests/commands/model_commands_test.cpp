// The commands' second stages against real fixture models: where a load lands, what a query
// writes and where, and what a set changes. The registry lives as long as the process, so each
// test uses model ids of its own.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/backend/captured_log.hpp"
#include "registry/model_registry.hpp"
#include "tests/commands/fixture_models.hpp"
#include "tests/host/host.hpp"

namespace {

using tenz_test::OscArgs;

// Every command's record is freed exactly once, however the command ended.
class ModelCommands : public ::testing::Test {
protected:
    // Runs after each test body, even one cut short by an ASSERT. An empty pool alone would not
    // show a record freed twice, so the number of frees is also held against the number of async
    // calls the host recorded.
    void TearDown() override {
        EXPECT_EQ(host.rt_pool.live(), 0u);
        EXPECT_EQ(host.rt_pool.bad_frees(), 0u);
        EXPECT_EQ(host.rt_pool.total_frees(), host.async_calls.size());
    }

    // Sends a command and returns what it wrote to the standard output stream.
    std::string send_capturing_stdout(const std::string& name, const std::vector<char>& args) {
        std::ostringstream captured;
        // The stream buffer of std::cout is swapped only around the command. It has to be put back
        // before `captured` goes out of scope, or std::cout would be left pointing at a destroyed
        // buffer.
        std::streambuf* previous = std::cout.rdbuf(captured.rdbuf());
        host.send_command(name, args);
        std::cout.rdbuf(previous);
        return captured.str();
    }

    // Throws away the load's own messages, so that a later take_printed() holds only what the
    // command under test printed. Success is not checked here; a test that goes on to use the
    // model asks the registry for it.
    void load(int32_t id, const std::string& path) {
        host.send_command("/tenz_load", OscArgs().i(id).s(path).bytes());
        host.take_printed();
    }

    // Fresh for each test, since GoogleTest builds a new fixture object every time, so the printed
    // text and the pool counts start over while the loaded models stay.
    tenz_test::Host host;
};

// `sent` is a float for both kinds of argument and is cast back for the integer cases. That loses
// nothing here, because a float holds whole numbers exactly up to 16777216, far above 65545.
struct IdCase {
    const char* name;
    bool sent_as_float;
    float sent;
    int32_t model_id; // -1: refused
};

// Test listings show the case by its name rather than its bytes.
void PrintTo(const IdCase& c, std::ostream* out) { *out << c.name; }

// Deriving from ModelCommands as well puts each id case, refused ones included, through the record
// checks of TearDown.
class LoadedUnder : public ModelCommands, public ::testing::WithParamInterface<IdCase> { };

// Ids from 0 to 65535 as sent (a float cut toward zero, as a unit reads its id input); anything
// else is refused in one line and loads nothing, where it used to wrap into some other id.
TEST_P(LoadedUnder, TheIdSentOrNone) {
    const IdCase& c = GetParam();
    const std::string path = tenz_test::fixture_model("gain");
    OscArgs args;
    if (c.sent_as_float)
        args.f(c.sent);
    else
        args.i(static_cast<int32_t>(c.sent));
    host.send_command("/tenz_load", args.s(path).bytes());
    const std::string printed = host.take_printed();
    if (c.model_id < 0) {
        EXPECT_EQ(printed.rfind("TenzBackend: tenz_load: model id ", 0), 0u) << printed;
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
        // The ids that the refused ones would become if cut to 16 bits: -5 gives 65531, -2.7f cut
        // to -2 gives 65534, and 65545 gives 9. No other test in this program may load under these
        // three.
        for (uint16_t wrapped : { 65531, 65534, 9 })
            EXPECT_EQ(model_registry.get(wrapped, false), nullptr);
        return;
    }
    EXPECT_EQ(printed, "TenzBackend: loading " + path + "\nTenzBackend: loaded " + path + "\n");
    ModelDesc* desc = model_registry.get(static_cast<uint16_t>(c.model_id), false);
    // An ASSERT rather than an EXPECT, because the lines below read through the pointer.
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->idx, c.model_id);
    EXPECT_EQ(desc->modelPath, path);
}

// The negative cases keep clear of -1, which tenz_load takes as a request for an automatic id.
// That is why the float is -2.7f, cut to -2: a value such as -1.5f would be cut to -1 and would
// load a model.
INSTANTIATE_TEST_SUITE_P(Ids, LoadedUnder,
                         ::testing::Values(IdCase { "Integer", false, 7, 7 },
                                           IdCase { "FloatTruncated", true, 2.7f, 2 },
                                           IdCase { "LastId", false, 65535, 65535 },
                                           IdCase { "Negative", false, -5, -1 },
                                           IdCase { "NegativeFloatBelowMinusOne", true, -2.7f, -1 },
                                           IdCase { "BeyondSixteenBits", false, 65536 + 9, -1 }),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ModelCommands, LoadWritesTheInfoFileAndRewritesItWhenTheSamePathIsLoadedAgain) {
    const std::string path = tenz_test::fixture_model("gain");
    const std::string info = tenz_test::scratch_path("load_20.yaml");
    host.send_command("/tenz_load", OscArgs().i(20).s(path).s(info).bytes());
    host.take_printed();
    EXPECT_EQ(tenz_test::read_file(info), tenz_test::gain_report(20, path));

    // With the first file gone, the read at the end can succeed only if the second load wrote the
    // file again.
    std::remove(info.c_str());
    ModelDesc* first = model_registry.get(20, false);
    host.send_command("/tenz_load", OscArgs().i(20).s(path).s(info).bytes());
    EXPECT_EQ(host.take_printed(), "TenzBackend: model 20 already loaded " + path + "\n");
    // The same pointer as before shows that the registry kept its model and did not put a new one
    // in its place.
    EXPECT_EQ(model_registry.get(20, false), first);
    EXPECT_EQ(tenz_test::read_file(info), tenz_test::gain_report(20, path));
}

TEST_F(ModelCommands, LoadWithoutInfoPathWritesNoFile) {
    const std::string info = tenz_test::scratch_path("load_26.yaml");
    load(26, tenz_test::fixture_model("gain"));
    host.send_command("/tenz_load", OscArgs().i(26).s(tenz_test::fixture_model("gain")).s("").bytes());
    EXPECT_EQ(tenz_test::read_file(info), "<missing>");
    // Going without an info file must not cost the model itself.
    EXPECT_NE(model_registry.get(26, false), nullptr);
}

TEST_F(ModelCommands, AMissingFileLoadsNothingAndWritesNoInfoFile) {
    // scratch_path() only builds a name, so nothing exists there. The "loading" line is still
    // expected, as it is printed before the attempt fails.
    const std::string path = tenz_test::scratch_path("no_such_model.ts");
    const std::string info = tenz_test::scratch_path("load_21.yaml");
    host.send_command("/tenz_load", OscArgs().i(21).s(path).s(info).bytes());
    EXPECT_EQ(host.take_printed(),
              "TenzBackend: loading " + path + "\nERROR: TenzBackend can't load model " + path + "\n");
    EXPECT_EQ(model_registry.get(21, false), nullptr);
    EXPECT_EQ(tenz_test::read_file(info), "<missing>");
}

TEST_F(ModelCommands, QueryPrintsTheReportWithOneMoreLineEndOrWritesItAloneToAFile) {
    const std::string path = tenz_test::fixture_model("encoder");
    load(22, path);
    // The report already ends its last line, so the added line end shows up as an empty line after
    // it on the standard output. The file below gets the report without it.
    EXPECT_EQ(send_capturing_stdout("/tenz_query", OscArgs().i(22).bytes()),
              tenz_test::encoder_report(22, path) + "\n");

    const std::string info = tenz_test::scratch_path("query_22.yaml");
    EXPECT_EQ(send_capturing_stdout("/tenz_query", OscArgs().i(22).s(info).bytes()), "");
    EXPECT_EQ(tenz_test::read_file(info), tenz_test::encoder_report(22, path));
    // Reports bypass the host's print function in both forms, so nothing may turn up there.
    EXPECT_EQ(host.take_printed(), "");
}

TEST_F(ModelCommands, QueryOfAnIdNotLoadedPrintsOnlyTheLookupMessage) {
    const std::string info = tenz_test::scratch_path("query_23.yaml");
    EXPECT_EQ(send_capturing_stdout("/tenz_query", OscArgs().i(23).bytes()), "");
    EXPECT_EQ(send_capturing_stdout("/tenz_query", OscArgs().i(23).s(info).bytes()), "");
    // One message for each of the two queries, the one with an info path included, and that path
    // must not leave an empty file behind.
    EXPECT_EQ(host.take_printed(), "TenzBackend: id 23 not found\nTenzBackend: id 23 not found\n");
    EXPECT_EQ(tenz_test::read_file(info), "<missing>");
}

TEST_F(ModelCommands, QueryIntoAFolderThatDoesNotExistSaysSo) {
    // The model has to be loaded first, or the query would end at the failed lookup, as for id 23
    // above, and would not get as far as opening the file.
    load(27, tenz_test::fixture_model("gain"));
    const std::string info = tenz_test::scratch_path("no_such_folder/query_27.yaml");
    host.send_command("/tenz_query", OscArgs().i(27).s(info).bytes());
    EXPECT_EQ(host.take_printed(), "ERROR: TenzBackend couldn't open file " + info + "\n");
}

TEST_F(ModelCommands, SetChangesTheSettingAtTheIndexThroughTheModelsSetter) {
    load(24, tenz_test::fixture_model("gain"));
    ModelDesc* desc = model_registry.get(24, false);
    ASSERT_NE(desc, nullptr);

    // Index 0 is gain and index 1 is mode, in the order gain_report() lists them. Values travel as
    // text; 0.25 has an exact binary form, so comparing floats for equality is sound here.
    host.send_command("/tenz_set", OscArgs().i(24).i(0).s("0.25").bytes());
    host.send_command("/tenz_set", OscArgs().i(24).i(1).s("3").bytes());
    EXPECT_EQ(host.take_printed(), "");
    EXPECT_EQ(desc->get_setting(0, true), 0.25f);
    EXPECT_EQ(desc->get_setting(1, true), 3.0f);

    // An index sent as a float is cut toward zero like an id: 1.5 selects setting 1, so mode
    // becomes 5.
    host.send_command("/tenz_set", OscArgs().i(24).f(1.5f).s("5").bytes());
    EXPECT_EQ(desc->get_setting(1, true), 5.0f);
    // Never another model's setting through a wrapped id.
    host.send_command("/tenz_set", OscArgs().i(65536 + 24).i(1).s("6").bytes());
    EXPECT_EQ(host.take_printed(), "TenzBackend: tenz_set: model id 65560 is not an id from 0 to 65535\n");
    // 65560 cut to 16 bits is 24, this very model, so a wrapped id would show here as a mode of 6.
    EXPECT_EQ(desc->get_setting(1, true), 5.0f);
}

TEST_F(ModelCommands, SetThatCannotBeCarriedOutSaysWhyAndChangesNothing) {
    load(25, tenz_test::fixture_model("gain"));
    ModelDesc* desc = model_registry.get(25, false);
    ASSERT_NE(desc, nullptr);
    // Gives mode a known value that each refused set below must leave alone; gain stays at the 1.0
    // it has after loading.
    host.send_command("/tenz_set", OscArgs().i(25).i(1).s("2").bytes());
    host.take_printed();
    // Captures the backend's failure log, which does not go through the host's print function. It
    // starts after the setup above, so it holds only what the cases cause.
    CapturedLog failures(desc->backend);

    struct Case {
        std::vector<char> args;
        std::string printed;
    };
    // Each case fails at a later step than the one before: no model under id 28, no setting at
    // index 2 of a model that has only 0 and 1, and last a value the model itself turns down.
    const Case cases[] = {
        { OscArgs().i(28).i(0).s("0.5").bytes(), "TenzBackend: id 28 not found\n" },
        { OscArgs().i(25).i(2).s("0.5").bytes(), "TenzBackend: setting 2 not found\n" },
        // The model's setter refuses negative modes.
        { OscArgs().i(25).i(1).s("-1").bytes(),
          "TenzBackend: can't set attribute mode: set_mode returned 1, not 0 or True\n" },
    };
    for (const Case& c : cases) {
        host.send_command("/tenz_set", c.args);
        // Both sources are emptied for every case, so no message spills into the next one. Joining
        // them lets one expected text cover either source, and an extra line in the other would
        // break the match.
        EXPECT_EQ(host.take_printed() + failures.take_first_lines(), c.printed);
        // Both settings are checked each time, so a value that landed at the wrong index or in the
        // wrong model would be noticed too.
        EXPECT_EQ(desc->get_setting(0, true), 1.0f);
        EXPECT_EQ(desc->get_setting(1, true), 2.0f);
    }
}

} // namespace

// How the three commands read their arguments into one record each, and what they refuse,
// before anything reaches the second stage. The stand-in records the asynchronous command
// without running it, so the record can be inspected and then freed by the command's own
// clean-up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "tests/host/host.hpp"

namespace {

using tenz_test::OscArgs;

// The exact lines, newline included, expected when arguments are missing or when the first value
// is absent. The table repeats them, so a change of wording in a command is matched here once.
const char* const needs_path = "Error: tenz_load needs a path to a .ts file\n";
const char* const needs_indices = "Error: SetCmd needs a model and a setting indices\n";
const char* const needs_value = "Error: SetCmd needs a value as a string, an integer or a float\n";

// A 64-bit argument (tag 'd' or 'h') followed by a string: the stand-in's encoder has neither.
std::vector<char> wide_then_text(char tag, uint64_t bits, const std::string& text) {
    // Comma, two tags and one NUL make exactly four bytes, so the type tags need no further
    // padding.
    std::vector<char> out = { ',', tag, 's', '\0' };
    // OSC numbers are big-endian, so the top byte goes first: 12 becomes seven zero bytes and then
    // 0x0c.
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((bits >> shift) & 0xff));
    out.insert(out.end(), text.begin(), text.end());
    // An OSC string ends in at least one NUL and fills a multiple of four bytes. The seven
    // characters of "/m/a.ts" get one NUL, and a text of four characters would get four, never
    // none.
    out.insert(out.end(), 4 - text.size() % 4, '\0');
    return out;
}

// Copies the bit pattern rather than converting the number, so fractions, NaN and values beyond
// the int range reach the command exactly as given.
std::vector<char> double_then_text(double value, const std::string& text) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    return wide_then_text('d', bits, text);
}

// The cast to unsigned keeps the two's complement bits and makes the shifts in wide_then_text well
// defined for negative values too.
std::vector<char> int64_then_text(int64_t value, const std::string& text) {
    return wide_then_text('h', static_cast<uint64_t>(value), text);
}

// id 0, index 1, a string, then an OSC "true" (a tag without data), which no setter parameter
// takes.
std::vector<char> set_with_a_true_after(const std::string& text) {
    // The tags ",iisT" take five bytes and three NULs pad them to eight. The two big-endian
    // integers 0 and 1 follow, then the string. T adds no bytes of its own, so the message ends
    // with the string's padding.
    std::vector<char> out = { ',', 'i', 'i', 's', 'T', '\0', '\0', '\0', 0, 0, 0, 0, 0, 0, 0, 1 };
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), 4 - text.size() % 4, '\0');
    return out;
}

// One message and what must come of it: either a printed refusal or a record with these fields.
// The helpers below fill it by position, so the order of the members matters to them.
struct ArgumentCase {
    const char* name;
    const char* command;
    std::vector<char> args;
    const char* printed;
    // Compared whole with what the command prints; empty for the accepted cases, which must print
    // nothing.
    bool handed_over;
    int32_t id = 0;
    const char* text = ""; // the path (load), the output path (query), the value (set)
    const char* info_path = ""; // load only
    int32_t setting_index = 0; // set only
    std::vector<std::string> values = {}; // set only
};

// Leaves the record's fields at their defaults, because the test returns before it reads them when
// nothing is handed over.
ArgumentCase refused(const char* name, const char* command, std::vector<char> args, const char* printed) {
    return { name, command, std::move(args), printed, false };
}

ArgumentCase load(const char* name, std::vector<char> args, int32_t id, const char* path, const char* info_path) {
    return { name, "/tenz_load", std::move(args), "", true, id, path, info_path };
}

// The output path goes into text, not into the info_path member: the query branch of the test
// compares the record's info_path with text.
ArgumentCase query(const char* name, std::vector<char> args, int32_t id, const char* info_path) {
    return { name, "/tenz_query", std::move(args), "", true, id, info_path };
}

// The two empty strings only fill the places of text and info_path, so that the index and the
// values land in their own members.
ArgumentCase set(const char* name, std::vector<char> args, int32_t id, int32_t setting_index,
                 std::vector<std::string> values) {
    return { name, "/tenz_set", std::move(args), "", true, id, "", "", setting_index, std::move(values) };
}

// Some cases also fix the order of the checks: SetWithANegativeIdAndNoValue lacks a value as well,
// yet expects the line about the id, so the id is judged first. Others separate what is refused
// from what is ignored: a number in place of the path stops a load, while a number in place of the
// info path leaves that path empty and the load goes on.
const std::vector<ArgumentCase> argument_cases = {
    refused("LoadWithoutArguments", "/tenz_load", OscArgs().bytes(), needs_path),
    refused("LoadWithOnlyAnId", "/tenz_load", OscArgs().i(3).bytes(), needs_path),
    refused("LoadWithAPathInPlaceOfTheId", "/tenz_load", OscArgs().s("/m/a.ts").bytes(), needs_path),
    refused("LoadWithANumberAsPath", "/tenz_load", OscArgs().i(3).i(4).bytes(), needs_path),
    load("LoadWithIdAndPath", OscArgs().i(3).s("/m/a.ts").bytes(), 3, "/m/a.ts", ""),
    load("LoadTruncatesAFloatId", OscArgs().f(2.7f).s("/m/a.ts").bytes(), 2, "/m/a.ts", ""),
    load("LoadTakesMinusOneAsTheAutomaticId", OscArgs().i(-1).s("/m/a.ts").bytes(), -1, "/m/a.ts", ""),
    load("LoadTakesTheLastId", OscArgs().i(65535).s("/m/a.ts").bytes(), 65535, "/m/a.ts", ""),
    // Nothing wraps and nothing falls back to a free id: the line names the id as it came.
    refused("LoadRefusesANegativeFloatIdBelowMinusOne", "/tenz_load", OscArgs().f(-2.7f).s("/m/a.ts").bytes(),
            "TenzBackend: tenz_load: model id -2.70000005 is not an id from 0 to 65535, nor -1 for a free one; "
            "nothing loaded\n"),
    refused("LoadRefusesANegativeId", "/tenz_load", OscArgs().i(-5).s("/m/a.ts").bytes(),
            "TenzBackend: tenz_load: model id -5 is not an id from 0 to 65535, nor -1 for a free one; nothing "
            "loaded\n"),
    refused("LoadRefusesAnIdBeyondSixteenBits", "/tenz_load", OscArgs().i(70000).s("/m/a.ts").bytes(),
            "TenzBackend: tenz_load: model id 70000 is not an id from 0 to 65535, nor -1 for a free one; nothing "
            "loaded\n"),
    refused("LoadRefusesAStringId", "/tenz_load", OscArgs().s("7").s("/m/a.ts").bytes(),
            "TenzBackend: tenz_load: model id \"7\" is not an id from 0 to 65535, nor -1 for a free one; nothing "
            "loaded\n"),
    load("LoadTruncatesADoubleIdAndStillFindsThePath", double_then_text(7.9, "/m/a.ts"), 7, "/m/a.ts", ""),
    load("LoadTakesAMinusOneDoubleAsTheAutomaticId", double_then_text(-1.0, "/m/a.ts"), -1, "/m/a.ts", ""),
    refused("LoadRefusesADoubleBeyondTheIntRange", "/tenz_load", double_then_text(3.0e9, "/m/a.ts"),
            "TenzBackend: tenz_load: model id 3e+09 is not an id from 0 to 65535, nor -1 for a free one; nothing "
            "loaded\n"),
    refused("LoadRefusesANaNDouble", "/tenz_load", double_then_text(std::nan(""), "/m/a.ts"),
            "TenzBackend: tenz_load: model id nan is not an id from 0 to 65535, nor -1 for a free one; nothing "
            "loaded\n"),
    load("LoadTakesA64BitIntegerIdAsItsValue", int64_then_text(12, "/m/a.ts"), 12, "/m/a.ts", ""),
    refused("LoadRefusesA64BitIntegerBeyondTheIntRange", "/tenz_load", int64_then_text(int64_t(1) << 40, "/m/a.ts"),
            "TenzBackend: tenz_load: model id 1099511627776 is not an id from 0 to 65535, nor -1 for a free one; "
            "nothing loaded\n"),
    load("LoadPassesAnEmptyPathOn", OscArgs().i(3).s("").bytes(), 3, "", ""),
    load("LoadWithInfoPath", OscArgs().i(3).s("/m/a.ts").s("/i/a.yaml").bytes(), 3, "/m/a.ts", "/i/a.yaml"),
    load("LoadIgnoresANumberAsInfoPath", OscArgs().i(3).s("/m/a.ts").i(9).bytes(), 3, "/m/a.ts", ""),
    load("LoadIgnoresArgumentsAfterTheThird", OscArgs().i(3).s("/m/a.ts").s("/i/a.yaml").s("x").i(1).bytes(), 3,
         "/m/a.ts", "/i/a.yaml"),

    query("QueryWithoutArgumentsMeansAllModels", OscArgs().bytes(), -1, ""),
    query("QueryWithAnId", OscArgs().i(4).bytes(), 4, ""),
    query("QueryTruncatesAFloatId", OscArgs().f(4.9f).bytes(), 4, ""),
    query("QueryOfMinusOneMeansAllModels", OscArgs().i(-1).bytes(), -1, ""),
    refused("QueryRefusesAStringId", "/tenz_query", OscArgs().s("4").bytes(),
            "TenzBackend: tenz_query: model id \"4\" is not an id from 0 to 65535, nor -1 for all models\n"),
    refused("QueryRefusesANegativeIdBelowMinusOne", "/tenz_query", OscArgs().i(-2).bytes(),
            "TenzBackend: tenz_query: model id -2 is not an id from 0 to 65535, nor -1 for all models\n"),
    query("QueryWithAnIdAndAFile", OscArgs().i(4).s("/i/q.yaml").bytes(), 4, "/i/q.yaml"),
    query("QueryIgnoresANumberAsFile", OscArgs().i(4).f(1.0f).bytes(), 4, ""),
    query("QueryReadsADoubleIdAndTheFileAfterIt", double_then_text(4.0, "/i/q.yaml"), 4, "/i/q.yaml"),

    refused("SetWithoutArguments", "/tenz_set", OscArgs().bytes(), needs_indices),
    refused("SetWithOnlyAnId", "/tenz_set", OscArgs().i(0).bytes(), needs_indices),
    refused("SetWithANegativeId", "/tenz_set", OscArgs().i(-1).i(0).s("0.5").bytes(),
            "TenzBackend: tenz_set: model id -1 is not an id from 0 to 65535\n"),
    refused("SetWithANegativeIndex", "/tenz_set", OscArgs().i(0).i(-2).s("0.5").bytes(),
            "TenzBackend: tenz_set: setting index -2 is not an index from 0 to 65535\n"),
    refused("SetWithAStringId", "/tenz_set", OscArgs().s("0").i(0).s("0.5").bytes(),
            "TenzBackend: tenz_set: model id \"0\" is not an id from 0 to 65535\n"),
    refused("SetWithANegativeIdAndNoValue", "/tenz_set", OscArgs().i(-1).i(0).bytes(),
            "TenzBackend: tenz_set: model id -1 is not an id from 0 to 65535\n"),
    refused("SetWithoutAValue", "/tenz_set", OscArgs().i(0).i(1).bytes(), needs_value),
    refused("SetWithAValueOfAnotherType", "/tenz_set", set_with_a_true_after("x"),
            "Error: SetCmd value 2 is not a string, an integer or a float\n"),
    set("SetWithIdIndexAndValue", OscArgs().i(0).i(1).s("0.5").bytes(), 0, 1, { "0.5" }),
    set("SetTruncatesFloatIndicesAndKeepsTheValueWhole", OscArgs().f(1.9f).f(2.5f).s("0.5 0.7").bytes(), 1, 2,
        { "0.5 0.7" }),
    refused("SetRefusesIdsBeyondSixteenBits", "/tenz_set", OscArgs().i(65536).i(0).s("1").bytes(),
            "TenzBackend: tenz_set: model id 65536 is not an id from 0 to 65535\n"),
    refused("SetRefusesIndicesBeyondSixteenBits", "/tenz_set", OscArgs().i(0).i(70000).s("1").bytes(),
            "TenzBackend: tenz_set: setting index 70000 is not an index from 0 to 65535\n"),
    set("SetPassesAnEmptyValueOn", OscArgs().i(0).i(0).s("").bytes(), 0, 0, { "" }),
    // Numbers become the texts TenzSet's value would: integers in decimal, floats and doubles as
    // the shortest text that reads back to the same number, every digit of it kept.
    set("SetWithAFloatValue", OscArgs().i(0).i(1).f(0.5f).bytes(), 0, 1, { "0.5" }),
    set("SetWithATinyFloatValue", OscArgs().i(0).i(1).f(1e-7f).bytes(), 0, 1, { "1e-07" }),
    set("SetWithAnIntegerValue", OscArgs().i(0).i(1).i(-3).bytes(), 0, 1, { "-3" }),
    set("SetWithADoubleValue", OscArgs().i(0).i(1).d(0.25).bytes(), 0, 1, { "0.25" }),
    set("SetWithADoubleValueKeepsItsPrecision", OscArgs().i(0).i(1).d(0.123456789).bytes(), 0, 1, { "0.123456789" }),
    set("SetWithSeveralValuesKeepsTheirOrder", OscArgs().i(2).i(0).s("a b").i(7).f(-1.5f).s("").bytes(), 2, 0,
        { "a b", "7", "-1.5", "" }),
};

// Test listings show the case by its name rather than its bytes.
void PrintTo(const ArgumentCase& c, std::ostream* out) { *out << c.name; }

// Holds no state; it only carries the parameter, and every case builds a host of its own.
class CommandArguments : public ::testing::TestWithParam<ArgumentCase> { };

// Sends one case's message and follows it as far as the hand-over. A refusal must leave no call
// and no allocation; an accepted message must leave one call whose record, laid out in a single
// block, holds the expected values and is given back whole by its clean-up.
TEST_P(CommandArguments, AreReadIntoOneRecordOrRefusedBeforeAllocating) {
    const ArgumentCase& c = GetParam();
    tenz_test::Host host;
    // Set before the command is sent, so that the record is still there for the checks below and
    // is freed once, by the explicit clean-up at the end.
    host.run_async = false;
    host.send_command(c.command, c.args);
    EXPECT_EQ(host.take_printed(), c.printed);
    // The count of allocations shows that a refusal comes before the record is allocated, not that
    // a record was made and then freed.
    if (!c.handed_over) {
        EXPECT_TRUE(host.async_calls.empty());
        EXPECT_EQ(host.rt_pool.total_allocs(), 0u);
        return;
    }

    // An assertion that ends the test, because the next line indexes the list.
    ASSERT_EQ(host.async_calls.size(), 1u);
    const tenz_test::AsyncCall& call = host.async_calls[0];
    EXPECT_EQ(call.cmd_name, "");
    // Without third and fourth stages a command does all its work in the second, and only the
    // clean-up comes after it.
    EXPECT_EQ(call.stage3, nullptr);
    EXPECT_EQ(call.stage4, nullptr);
    // The three commands share one clean-up function, which fits since each record is a single
    // block with nothing else to free.
    EXPECT_EQ(call.cleanup, &FreeCmdData);
    EXPECT_EQ(call.completion_size, 0);
    EXPECT_EQ(call.completion_data, nullptr);
    // From the real-time pool: the command runs on the real-time thread, where malloc may block.
    EXPECT_EQ(host.rt_pool.total_allocs(), 1u);
    // Nothing may come from the other pool, since the clean-up gives the record back to the
    // real-time one.
    EXPECT_EQ(host.nrt_pool.total_allocs(), 0u);

    // The texts follow the record in the same block, each with its NUL.
    std::string command = c.command;
    // The command's name decides which type the untyped record is cast to, and each branch checks
    // the matching second stage as well.
    if (command == "/tenz_load") {
        auto* data = static_cast<LoadCmdData*>(call.cmd_data);
        EXPECT_EQ(call.stage2, &LoadCmdStage2);
        EXPECT_EQ(data->id, c.id);
        // data + 1 is the first byte after the record, where the texts begin.
        EXPECT_EQ(data->path, reinterpret_cast<char*>(data + 1));
        // The info path starts just past the path's NUL: with "/m/a.ts", seven characters long, it
        // lies eight bytes after the path. If none was sent it is an empty string there, not a
        // null pointer.
        EXPECT_EQ(data->info_path, data->path + std::strlen(c.text) + 1);
        EXPECT_STREQ(data->path, c.text);
        EXPECT_STREQ(data->info_path, c.info_path);
    } else if (command == "/tenz_query") {
        auto* data = static_cast<QueryCmdData*>(call.cmd_data);
        EXPECT_EQ(call.stage2, &QueryCmdStage2);
        EXPECT_EQ(data->id, c.id);
        EXPECT_EQ(data->info_path, reinterpret_cast<char*>(data + 1));
        // Empty when the message named no file.
        EXPECT_STREQ(data->info_path, c.text);
    } else {
        auto* data = static_cast<SetCmdData*>(call.cmd_data);
        EXPECT_EQ(call.stage2, &SetCmdStage2);
        EXPECT_EQ(data->id, c.id);
        EXPECT_EQ(data->setting_index, c.setting_index);
        // Ends the test on a wrong count, since the loop below would otherwise read past the
        // values the record holds.
        ASSERT_EQ(data->value_count, static_cast<int32_t>(c.values.size()));
        // The values lie back to back in the order they were sent. For "a b", "7", "-1.5" and ""
        // they start at bytes 0, 4, 6 and 11 after the record.
        const char* value = reinterpret_cast<char*>(data + 1);
        EXPECT_EQ(data->values, value);
        for (const std::string& expected : c.values) {
            EXPECT_STREQ(value, expected.c_str());
            // Steps over the text and its NUL, so an empty value still takes one byte.
            value += std::strlen(value) + 1;
        }
    }

    // Runs the clean-up the command itself registered. With one allocation made, no live block
    // afterwards means that this one call released the record together with its texts.
    call.cleanup(host.world(), call.cmd_data);
    EXPECT_EQ(host.rt_pool.live(), 0u);
    EXPECT_EQ(host.rt_pool.bad_frees(), 0u);
}

// Names each test after its case instead of its position in the table. GoogleTest requires these
// names to be unique and made of letters, digits and underscores, so a new case's name must keep
// to that.
INSTANTIATE_TEST_SUITE_P(AllCommands, CommandArguments, ::testing::ValuesIn(argument_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The arguments are all acceptable here, so the pool is the only thing that can stop a command.
// Each must print its own line and queue nothing, as a queued call would have no record to work
// on.
TEST(CommandRecords, AFailedAllocationIsReportedAndNothingIsHandedOver) {
    struct Case {
        const char* command;
        std::vector<char> args;
        const char* printed;
    };
    const Case cases[] = {
        { "/tenz_load", OscArgs().i(0).s("/m/a.ts").s("/i/a.yaml").bytes(), "tenz_load: msg data alloc failed.\n" },
        { "/tenz_query", OscArgs().i(0).bytes(), "QueryCmdData: alloc failed.\n" },
        { "/tenz_set", OscArgs().i(0).i(0).s("0.5").bytes(), "SetCmdData: alloc failed.\n" },
    };
    // A new host for each command keeps the printed text, the calls and the pool counts of one
    // from showing up in the next.
    for (const Case& c : cases) {
        tenz_test::Host host;
        // Zero allocations may succeed, so the single one that a command makes for its record
        // already fails.
        host.rt_pool.fail_after(0);
        host.send_command(c.command, c.args);
        // The command's name is added to each message because the loop runs all three within one
        // test.
        EXPECT_EQ(host.take_printed(), c.printed) << c.command;
        EXPECT_TRUE(host.async_calls.empty()) << c.command;
        EXPECT_EQ(host.rt_pool.live(), 0u) << c.command;
    }
}

} // namespace

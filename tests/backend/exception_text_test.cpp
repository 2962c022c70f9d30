// The one line a musician sees for an exception, and the whole text behind the verbose switch.
#include <torch/csrc/jit/frontend/error_report.h>
#include <torch/script.h>

#include "backend/exception_text.hpp"
#include "tests/backend/backend_models.hpp"

#include <gtest/gtest.h>

namespace {

template <class Code> std::exception_ptr caught(Code code) {
    try {
        code();
    } catch (...) {
        return std::current_exception();
    }
    ADD_FAILURE() << "nothing was thrown";
    return nullptr;
}

// A module whose forward raises (`assert bool(x.sum() < 0), 'gain must be positive'` for zeros),
// so that the error carries the interpreter's traceback and source.
std::exception_ptr raised_by_a_model() {
    torch::jit::Module module = torch::jit::load(backend_model("raising_forward"));
    return caught([&] { module.forward({ torch::zeros({ 1 }) }); });
}

// A compilation error. Its what() renders the source range the error points at, which throws
// (inside a noexcept function, ending the process) for ranges some damaged archives carry; the
// text comes from the message alone, so neither the range nor what() shows in it.
std::exception_ptr report_with_a_broken_range() {
    torch::jit::SourceRange range(std::make_shared<torch::jit::Source>("x"), 100, 200);
    return std::make_exception_ptr(torch::jit::ErrorReport(range) << "Unknown builtin op: aten::nothing.\nmore");
}

TEST(ExceptionText, IsOneLineOfTheReason) {
    const struct {
        const char* label;
        std::exception_ptr error;
        std::string expected;
    } cases[] = {
        { "c10 error with C++ frames", caught([] { TORCH_CHECK(false, "tensor too short"); }), "tensor too short" },
        { "TorchScript traceback", raised_by_a_model(), "RuntimeError: AssertionError: gain must be positive" },
        { "our own text", std::make_exception_ptr(std::string("setter returned 2, not 0")),
          "setter returned 2, not 0" },
        { "standard exception, several lines", std::make_exception_ptr(std::runtime_error("first\nsecond")), "first" },
        { "compilation error whose what() would throw", report_with_a_broken_range(),
          "Unknown builtin op: aten::nothing." },
        { "no text at all", std::make_exception_ptr(42), "unknown error" },
        { "empty text", std::make_exception_ptr(std::runtime_error("\n\n")), "unknown error" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(exception_text(c.error, false), c.expected) << c.label;
}

TEST(ExceptionText, VerboseGivesTheWholeTextWithoutTheFinalLineEnd) {
    const std::exception_ptr c10_error = caught([] { TORCH_CHECK(false, "tensor too short"); });
    const std::string whole = exception_text(c10_error, true);
    EXPECT_EQ(whole.rfind("tensor too short\nException raised from ", 0), 0u) << whole;
    EXPECT_NE(whole.back(), '\n');

    const std::string traceback = exception_text(raised_by_a_model(), true);
    EXPECT_NE(traceback.find("Traceback of TorchScript"), std::string::npos) << traceback;
    EXPECT_NE(traceback.find("assert bool(x.sum() < 0)"), std::string::npos) << traceback;

    EXPECT_EQ(exception_text(report_with_a_broken_range(), true), "Unknown builtin op: aten::nothing.\nmore");
}

} // namespace

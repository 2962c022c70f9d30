// Linked into every GoogleTest program: the stand-in host loads models in process, as CTest asks
// with TENZ_TRUST_MODELS=1, so that a program run by hand behaves as it does under CTest instead of
// looking for the checker beside itself. A value already set is left alone. (The checker has tests
// of its own, which name it directly.)
#include <cstdlib>

namespace {
const bool models_trusted = setenv("TENZ_TRUST_MODELS", "1", 0) == 0;
} // namespace

#if defined(__SANITIZE_THREAD__)
namespace {
// Under ThreadSanitizer every test program keeps LibTorch at one intra-op thread in both modes:
// OpenMP's runtime is not instrumented, so its teams' barriers are invisible to the sanitizer and
// every team LibTorch runs (an offline server's) would read as races inside LibTorch.
const bool one_intra_op_thread = setenv("TENZ_THREAD_POLICY", "intra_op=1", 0) == 0;
} // namespace
#endif

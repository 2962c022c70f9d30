// TenzRtViolation: a unit whose calculation function is marked for the audio thread and yet
// allocates from the heap every block. Built only into the RealtimeSanitizer build, loaded only by
// the test that proves the sanitizer stage reports such a unit.
#include <SC_PlugIn.h>

#include <cstdlib>

#include "realtime/nonblocking.hpp"

static InterfaceTable* ft;

struct TenzRtViolation : public Unit { };

// Audio thread: the fault on purpose. The compiler would refuse it (-Wfunction-effects under
// -Werror), so its check is silenced here: what is tested is the run-time report.
static void TenzRtViolation_next(TenzRtViolation* unit, int n) TENZ_NONBLOCKING {
    TENZ_RT_CALL_BEGIN
    void* volatile block = std::malloc(64);
    std::free(block);
    TENZ_RT_CALL_END
    float* out = OUT(0);
    for (int k = 0; k < n; ++k)
        out[k] = 0.0f;
}

static void TenzRtViolation_Ctor(TenzRtViolation* unit) {
    SETCALC(TenzRtViolation_next);
    TenzRtViolation_next(unit, 1);
}

PluginLoad(TenzRtViolation) {
    ft = inTable;
    DefineSimpleUnit(TenzRtViolation);
}

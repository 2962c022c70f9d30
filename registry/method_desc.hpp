#pragma once
#include <cstdint>
#include <string>

// One processing method of a loaded model, as its "<name>_params" attribute describes it.
// Once published a MethodDesc is never changed, moved or freed (a unit keeps a pointer to it
// across reloads of its model), so any thread may read it without a lock.
struct MethodDesc {
    std::string name;
    int32_t inDim = 0;
    int32_t inRatio = 0;
    int32_t outDim = 0;
    int32_t outRatio = 0;

    bool operator==(const MethodDesc& other) const {
        return name == other.name && inDim == other.inDim && inRatio == other.inRatio && outDim == other.outDim
            && outRatio == other.outRatio;
    }
};

#include "registry/setting_slots.hpp"

namespace {
std::atomic<uint32_t> last_writer_tag { 0 };
} // namespace

// Tags wrap after two thousand million units; two TenzSets that share one by then would only
// fail to rewrite each other's value at once, which is all the tag is for.
uint32_t next_setting_writer_tag() {
    for (;;) {
        const uint32_t tag = (last_writer_tag.fetch_add(1, std::memory_order_relaxed) + 1) & SettingSlot::tag_mask;
        if (tag != 0)
            return tag;
    }
}

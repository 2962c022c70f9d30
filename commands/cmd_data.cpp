#include "commands/cmd_data.hpp"

#include <cstring>

#include "commands/commands.hpp"
#include "plugin/interface_table.hpp"

namespace {

// Bytes of an argument that geti counts but leaves unread; 0 when geti steps over it itself.
size_t unread_size(sc_msg_iter& args) {
    switch (args.tags[args.count]) {
    case 'd':
    case 'h':
    case 't':
        return 8;
    case 'c':
    case 'r':
    case 'm':
        return 4;
    case 'S':
        return OSCstrlen(args.rdpos);
    case 'b': {
        // geti would step over a blob with skipb, which counts it, and then count it again.
        if (args.remain() < 4)
            return args.remain();
        const int32_t length = OSCint(args.rdpos);
        if (length < 0 || static_cast<size_t>(length) > args.remain() - 4)
            return args.remain();
        return 4 + ((static_cast<size_t>(length) + 3) & ~static_cast<size_t>(3));
    }
    default:
        return 0;
    }
}

// A float that no 32-bit integer holds (NaN, infinity, beyond about 2.1e9): converting it would
// be undefined, and no id or index means it anyway.
bool float_out_of_range(sc_msg_iter& args) {
    if (args.tags[args.count] != 'f' || args.remain() < 4)
        return false;
    const float value = OSCfloat(args.rdpos);
    return !(value >= -2147483648.0f && value < 2147483648.0f);
}

} // namespace

int32_t read_int(sc_msg_iter& args) {
    if (args.tags && args.remain() > 0) {
        if (float_out_of_range(args)) {
            args.rdpos += 4;
            ++args.count;
            return -1;
        }
        size_t size = unread_size(args);
        if (size > 0) {
            args.rdpos = size <= args.remain() ? args.rdpos + size : args.endpos;
            ++args.count;
            return -1;
        }
    }
    return args.geti(-1);
}

char* store_text(char* dest, const char* text) {
    size_t size = std::strlen(text) + 1;
    std::memcpy(dest, text, size);
    return dest + size;
}

void run_async(World* world, void* reply_addr, void* record, AsyncStageFn stage2) {
    ft->fDoAsynchronousCommand(world, reply_addr, "", record, stage2, nullptr, nullptr, FreeCmdData, 0, nullptr);
}

void FreeCmdData(World*, void* data) { ft->fNRTFree(data); }

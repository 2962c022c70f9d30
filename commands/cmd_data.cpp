/*
 * Reads the arguments of plug-in commands from an OSC message and builds the records those
 * commands pass on. Reading depends on two positions in the iterator, the byte pointer rdpos and
 * the tag index count, which have to advance together or later arguments are misread. read_int
 * keeps them in step for the types geti does not handle, and read_id uses it to step over what it
 * has already inspected. A record and its texts share one real-time block, which run_async hands
 * to the server together with the function that frees it.
 */
#include "commands/cmd_data.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "commands/commands.hpp"
#include "server_table/interface_table.hpp"
#include "console/console.hpp"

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
        // The check above guarantees remain() is at least 4, so the subtraction cannot wrap. A
        // length that is negative or runs past the message uses up all that is left.
        if (length < 0 || static_cast<size_t>(length) > args.remain() - 4)
            return args.remain();
        // The length word plus the data padded to a multiple of 4: a 5-byte blob takes 4 + 8 = 12
        // bytes.
        return 4 + ((static_cast<size_t>(length) + 3) & ~static_cast<size_t>(3));
    }
    default:
        return 0;
    }
}

// A number truncated toward zero, or -1 when no 32-bit integer holds it (NaN included): converting
// it would be undefined, and no id or index means it anyway.
int32_t truncated(double value) {
    // The bounds are exclusive so that -2147483648.5, which truncates to the lowest int, still
    // passes. Written as a negated range because NaN fails both comparisons.
    if (!(value > -2147483649.0 && value < 2147483648.0))
        return -1;
    return static_cast<int32_t>(value);
}

int32_t in_range(int64_t value) { return value >= INT32_MIN && value <= INT32_MAX ? static_cast<int32_t>(value) : -1; }

} // namespace

int32_t read_int(sc_msg_iter& args) {
    if (!args.tags || args.remain() <= 0)
        return args.geti(-1);
    const char tag = args.tags[args.count];
    // unread_size gives 0 for a float, since geti steps over it; it is sized here so that
    // truncated() checks its range before converting.
    const size_t size = tag == 'f' ? 4 : unread_size(args);
    if (size == 0)
        return args.geti(-1); // an int, a string or a tag past the list: geti reads these right
    int32_t value = -1;
    if (size <= args.remain()) {
        if (tag == 'f')
            value = truncated(OSCfloat(args.rdpos));
        else if (tag == 'd')
            value = truncated(OSCdouble(args.rdpos));
        else if (tag == 'h')
            value = in_range(OSCtime(args.rdpos));
    }
    // A number cut short by the end of the message leaves value at -1 and moves to the end, so
    // later reads find nothing left.
    args.rdpos = size <= args.remain() ? args.rdpos + size : args.endpos;
    ++args.count;
    return value;
}

IdRead read_id(sc_msg_iter& args, int32_t lowest, int32_t& value, char (&shown)[id_text_size]) {
    shown[0] = '\0';
    if (args.remain() <= 0 || (args.tags && args.tags[args.count] == '\0'))
        return IdRead::missing;
    // A message without type tags is read as plain ints.
    const char tag = args.tags ? args.tags[args.count] : 'i';
    double number = 0.0;
    bool is_number = true;
    switch (tag) {
    case 'i':
        number = static_cast<double>(args.geti());
        std::snprintf(shown, sizeof shown, "%.0f", number);
        break;
    case 'f':
    case 'd':
        if ((tag == 'f' ? 4u : 8u) > args.remain()) {
            is_number = false;
            std::snprintf(shown, sizeof shown, "(a cut-off number)");
            read_int(args);
            break;
        }
        // The argument is decoded and printed first; read_int is then called only to step over it,
        // as it moves rdpos.
        number = tag == 'f' ? static_cast<double>(OSCfloat(args.rdpos)) : OSCdouble(args.rdpos);
        std::snprintf(shown, sizeof shown, "%.9g", number);
        read_int(args);
        break;
    case 'h':
        if (8u > args.remain()) {
            is_number = false;
            std::snprintf(shown, sizeof shown, "(a cut-off number)");
            read_int(args);
            break;
        }
        // The double may round a large 64-bit value, but such a value is far outside the id range;
        // the text is printed from the integer and stays exact.
        number = static_cast<double>(OSCtime(args.rdpos));
        std::snprintf(shown, sizeof shown, "%lld", static_cast<long long>(OSCtime(args.rdpos)));
        read_int(args);
        break;
    case 's':
    case 'S':
        // At most 40 characters, two quotes and the NUL make 43 bytes, within id_text_size.
        is_number = false;
        // Cut to the room there is: the line names it, it need not be whole.
        std::snprintf(shown, sizeof shown, "\"%.*s\"", static_cast<int>(args.remain() < 40 ? args.remain() : 40),
                      args.rdpos);
        read_int(args);
        break;
    default:
        is_number = false;
        std::snprintf(shown, sizeof shown, "(an OSC '%c' argument)", tag);
        read_int(args);
        break;
    }
    // Cutting comes before the range test: 65535.9 becomes 65535 and is valid, and -0.5 becomes 0,
    // while NaN fails the comparisons. value is written only when the result is valid.
    const double whole = std::trunc(number);
    if (!is_number || !(whole >= lowest && whole <= 65535.0))
        return IdRead::invalid;
    value = static_cast<int32_t>(whole);
    return IdRead::valid;
}

void* new_cmd_record(World* world, size_t record_size, const char* const* texts, char** copies, size_t count,
                     const char* alloc_failed) {
    size_t size = record_size;
    for (size_t i = 0; i < count; ++i)
        size += std::strlen(texts[i]) + 1;
    char* record = static_cast<char*>(ft->fRTAlloc(world, size));
    if (!record) {
        tenz_console::console().say(tenz_console::Stream::post, "%s", alloc_failed);
        return nullptr;
    }
    // Chars need no alignment, so the texts start right at the record's end. With a 32-byte
    // record, "ab" and "c" go to offsets 32 and 35, 37 bytes in all.
    char* dest = record + record_size;
    for (size_t i = 0; i < count; ++i) {
        const size_t length = std::strlen(texts[i]) + 1;
        std::memcpy(dest, texts[i], length);
        copies[i] = dest;
        dest += length;
    }
    return record;
}

void run_async(World* world, void* reply_addr, void* record, AsyncStageFn stage2) {
    // Only stage 2 does work; stages 3 and 4 are null. FreeCmdData goes along as the cleanup, so
    // the caller must not free the record itself.
    ft->fDoAsynchronousCommand(world, reply_addr, "", record, stage2, nullptr, nullptr, FreeCmdData, 0, nullptr);
}

void FreeCmdData(World* world, void* data) { ft->fRTFree(world, data); }

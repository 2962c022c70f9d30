#pragma once
// Helpers the three commands share for reading their arguments and building their records; each
// runs on the real-time thread, where the server calls plug-in command functions.
#include <SC_PlugIn.h>

#include <cstddef>
#include <cstdint>

// The next argument as an integer. An int is taken as it is; a float or a double is truncated
// toward zero and a 64-bit integer taken as its value, as long as a 32-bit integer holds the
// result; anything else (NaN, infinity, a number beyond the int range, a string, a blob, a missing
// argument) gives -1. Every argument is stepped over whole, including those that the server's own
// geti would leave unread (64-bit numbers, symbols, characters, colours, MIDI words) or count twice
// (blobs), so that the arguments after it are still read from where they are.
int32_t read_int(sc_msg_iter& args);

// The rule every id and index follows, in the commands as in the units and the language: a
// number that, cut toward zero, lies from `lowest` to 65535 (lowest -1 for a model id where -1
// means "any free id" or "all models", 0 otherwise). Nothing wraps: -5 or 70000 would otherwise
// address some other model, and a text ("3") is no number, so it is refused rather than read as
// the default.
enum class IdRead { missing, valid, invalid };
constexpr size_t id_text_size = 48;
// Reads the next argument under that rule, stepping over it whole as read_int does. valid: `value`
// holds it; invalid: `shown` holds the argument as the user sent it (digits, or a text in quotes),
// for the line that refuses it; missing: no argument is left.
IdRead read_id(sc_msg_iter& args, int32_t lowest, int32_t& value, char (&shown)[id_text_size]);

// Allocates one command record of `record_size` bytes from the world's real-time pool (the
// command runs on the real-time thread, where malloc may block) with the `count` texts copied
// right after it, in order and each with its NUL; `copies[i]` is set to where text i went. The one
// block is freed whole by FreeCmdData, also on the real-time thread. When the pool has no room,
// prints `alloc_failed` and returns null.
void* new_cmd_record(World* world, size_t record_size, const char* const* texts, char** copies, size_t count,
                     const char* alloc_failed);

template <class Record, size_t N>
Record* new_cmd_record(World* world, const char* const (&texts)[N], char* (&copies)[N], const char* alloc_failed) {
    return static_cast<Record*>(new_cmd_record(world, sizeof(Record), texts, copies, N, alloc_failed));
}

// Hands a filled record to the server's asynchronous machinery, with no completion message.
void run_async(World* world, void* reply_addr, void* record, AsyncStageFn stage2);

// dumps: Python objects to UTF-8 JSON bytes.
#pragma once

#include <Python.h>

#include <cstdint>

#include "datetime.h"
#include "out.h"
#include "types.h"
#include "write_context.h"

namespace marlune {

PyObject* dumps(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The text of one dict key as the compact layout writes it ('"', the key, '"', ':'),
// remembered by the identity of the key object; holds no reference. A slot is valid only
// under the epoch that filled it: a call takes a new epoch when it first needs the table
// and after any point where Python code may have run, since only Python code can free a
// key and put another string at its address while a call is running.
struct KeySlot {
    static constexpr size_t TEXT = 24;  // keys of up to TEXT - 3 bytes
    uintptr_t key;  // the address of the key object, only ever compared
    uint64_t epoch;
    char text[TEXT];  // copied whole; bytes past size are zeros
    size_t size;
};

// One per thread, shared by the calls (and interpreters) that run on it.
struct KeyTextTable {
    static constexpr uint32_t SLOTS = 256;
    KeySlot slots[SLOTS];
    uint64_t epoch;  // the last one handed out
};

// What a call looks in before it meets a key it has to read: matches no key.
extern const KeySlot NO_KEY_SLOT;

struct Reason;

// The state of one dumps call. Every writer returns false with a Python exception set on
// failure; the output is then abandoned as a whole.
struct Encoder {
    DatetimeTypes datetime_types = {0, nullptr, nullptr, nullptr, nullptr};
    Out out;
    PyObject* default_;  // borrowed; null when absent
    TypeCache& types;    // the module state's cache
    uint32_t options;
    uint32_t depth = 0;          // open containers
    uint32_t default_depth = 0;  // default() results being written inside each other
    bool may_run_python = true;  // Python code can run during the call: protect elements
    bool numpy_probed = false;
    // This thread's key table, taken when the first key is read; until then the slots are
    // the single NO_KEY_SLOT (key_mask 0).
    KeyTextTable* keys = nullptr;
    const KeySlot* key_slots = &NO_KEY_SLOT;
    size_t key_mask = 0;
    uint64_t key_epoch = 0;
    static constexpr uintptr_t STACK_STEP = 4096;
    uintptr_t stack_mark;  // stack_room checks again below this address

    static constexpr uint32_t MAX_DEPTH = 254;

    Encoder(TypeCache& cache, PyObject* default_fn, uint32_t opts)
        : default_(default_fn), types(cache), options(opts), stack_mark(stack_here() - STACK_STEP) {}

    // What the date/time and numpy writers get.
    WriteContext context() { return {out, types, options, depth}; }

    // Forgets the remembered keys: called once Python code may have run.
    void new_key_epoch() {
        if (keys) key_epoch = ++keys->epoch;
    }

    // Any object, dispatching on its exact type.
    bool serialize(PyObject* obj);
    // Opens one container level; fails at the nesting limit, and where the C stack is
    // nearly used up (stack_room).
    bool enter();

    // False with RecursionError set when the thread's C stack is nearly used up. The
    // writers recurse, and Python code run among them (default, a nested dumps) checks the
    // stack only where it starts: 254 levels could pass its limit unseen on a small stack.
    // Checked again only STACK_STEP bytes below the last check, well within the margin
    // CPython keeps below its limit: a check at every level made nests of small containers
    // up to 15% slower.
    bool stack_room() {
        if (stack_here() >= stack_mark) [[likely]]
            return true;
        return check_stack();
    }

    // Writers of the core types; str, int_, dict and list also take subclasses.
    bool str(PyObject* obj);
    bool int_(PyObject* obj);
    bool float_(PyObject* obj);
    bool list(PyObject* obj);
    bool tuple(PyObject* obj);
    bool dict(PyObject* obj);

   private:
    // The machine's stack pointer: with AddressSanitizer's fake stacks, locals may not be
    // on the stack at all.
    [[gnu::always_inline]] static uintptr_t stack_here() {
#if __has_builtin(__builtin_stack_address)
        return reinterpret_cast<uintptr_t>(__builtin_stack_address());
#else
        return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
    }
    [[gnu::noinline, gnu::cold]] bool check_stack();
};

// The quoted, escaped form of n valid UTF-8 bytes; fails only when memory runs out.
bool write_escaped(Out& out, const char* s, size_t n);

// Objects that are not of an exact core type: subclasses, dates, numpy, default, refusal.
bool serialize_other(Encoder& enc, PyObject* obj, PyTypeObject* type);

// A value the numpy writer declined: written through default when there is one, else
// refused with the reason's message; a refusal carries the reason's note either way.
bool write_declined(Encoder& enc, PyObject* obj, const Reason& reason);

}  // namespace marlune

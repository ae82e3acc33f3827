// loads: input acceptance, the per-thread scratch, the walk from parser entries to Python
// objects with the key cache, and the decode errors.
#include "decode.h"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__) && !defined(MARLUNE_PORTABLE)
#include <emmintrin.h>
#endif
#include "cpu.h"
#include "decode_text.h"
#include "module.h"
#include "parser/parser.h"
#include "strfast.h"
#include "swar.h"

namespace marlune {
namespace {

using parser::Entry;
using parser::EntryKind;
using parser::ParseErrorKind;

// ---- scratch: one per thread, shared by every interpreter that runs on it -------------

struct Scratch {
    int borrow = 0;  // -1 while a run holds it
    parser::Buffer<uint8_t> copy;  // a document whose memory others may write meanwhile
    parser::Buffers buffers;
};

enum class CellState : uint8_t { Absent, Alive, Destroyed };

// Trivially destructible, so they stay readable while the thread is being torn down.
thread_local Scratch* thread_scratch = nullptr;
thread_local CellState thread_scratch_state = CellState::Absent;

struct ScratchReaper {
    bool armed = false;
    ~ScratchReaper() {
        delete thread_scratch;
        thread_scratch = nullptr;
        thread_scratch_state = CellState::Destroyed;
    }
};
thread_local ScratchReaper scratch_reaper;

// This thread's scratch, taken; or a temporary one (owned by `temporary`) when it is
// already taken by an outer call or the thread is past its teardown. Throws bad_alloc.
Scratch* take_scratch(Scratch*& temporary) {
    if (thread_scratch_state == CellState::Absent) {
        thread_scratch = new Scratch;
        thread_scratch_state = CellState::Alive;
        scratch_reaper.armed = true;  // first use registers the thread-exit destructor
    }
    Scratch* s = thread_scratch;
    if (!s || s->borrow != 0) s = temporary = new Scratch;
    s->borrow = -1;
    return s;
}

// Scratch a thread keeps between calls. A large document's scratch (up to about 12 bytes
// per document byte) is given back after its call, so that one big request does not pin
// hundreds of MiB in every thread that ever parsed one.
constexpr size_t SCRATCH_KEEP = size_t{32} << 20;

size_t held_bytes(const Scratch& s) {
    const parser::Buffers& b = s.buffers;
    return s.copy.capacity() + b.strings.capacity() + b.index.capacity() * sizeof(uint32_t) +
           b.spaced.capacity() + b.nesting.capacity() * sizeof(uint64_t) + b.entries.capacity() * sizeof(Entry);
}

// What the last call on this thread held at its end; read by the benchmark.
constinit thread_local size_t last_scratch_bytes = 0;

// Gives a taken scratch back; the thread's own one is dropped when it has grown too large,
// and the next call makes a new one.
void give_back(Scratch* s, Scratch* temporary) {
    s->borrow = 0;
    last_scratch_bytes = held_bytes(*s);
    if (temporary) {
        delete temporary;
    } else if (last_scratch_bytes > SCRATCH_KEEP) {
        delete thread_scratch;
        thread_scratch = nullptr;
        thread_scratch_state = CellState::Absent;
    }
}

// ---- errors ------------------------------------------------------------------------------

struct Message {
    const char* text;
    size_t len;
};

template <size_t N>
constexpr Message msg(const char (&text)[N]) {
    return {text, N - 1};
}

constexpr Message NOT_INPUT = msg("Input must be bytes, bytearray, memoryview, or str");
constexpr Message SURROGATES = msg("str is not valid UTF-8: surrogates not allowed");
constexpr Message EMPTY = msg("Input is a zero-length, empty document");

Message message_of(ParseErrorKind kind) {
    switch (kind) {
    case ParseErrorKind::TooLarge: return msg("input is too large (marlune parser, limit: 4 GiB)");
    case ParseErrorKind::BadUtf8: return msg("input is not valid UTF-8");
    case ParseErrorKind::StrayCharacter: return msg("unexpected character");
    case ParseErrorKind::ValueExpected: return msg("unexpected character, expected a JSON value");
    case ParseErrorKind::NoValueStart: return msg("invalid JSON (InternalError(TapeError))");
    case ParseErrorKind::ColonExpected: return msg("expected ':' after object key");
    case ParseErrorKind::KeyExpected: return msg("object key must be a string");
    case ParseErrorKind::TrailingContent: return msg("unexpected content after document");
    case ParseErrorKind::BadEscape: return msg("invalid escape sequence in string");
    case ParseErrorKind::BadCodePoint:
        return msg("invalid unicode code point (lone surrogate?) in string");
    case ParseErrorKind::BadNumber: return msg("invalid number");
    case ParseErrorKind::TooDeep: return msg("depth limit exceeded");
    case ParseErrorKind::None: break;
    }
    return msg("invalid JSON (unknown)");
}

// Characters that begin before byte p: the bytes that are not UTF-8 continuation bytes.
size_t characters_before(const uint8_t* data, size_t p) {
    auto continuations = [](const uint8_t* q) {
        return static_cast<size_t>(swar::count_continuations(swar::load(reinterpret_cast<const char*>(q))));
    };
    size_t i = 0, cont = 0;
    for (; i + 32 <= p; i += 32)
        cont += continuations(data + i) + continuations(data + i + 8) +
                continuations(data + i + 16) + continuations(data + i + 24);
    for (; i + 8 <= p; i += 8) cont += continuations(data + i);
    for (; i < p; ++i) cont += (data[i] & 0xC0) == 0x80;
    return p - cont;
}

void raise_decode_error(PyObject* module, Message message, const uint8_t* data, size_t len,
                        PyObject* doc, size_t offset) {
    const size_t p = offset < len ? offset : len;
    const size_t position = characters_before(data, p);
    PyObject* document;
    if (doc) {
        document = Py_NewRef(doc);
    } else {
        document = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data),
                                        static_cast<Py_ssize_t>(len), "replace");
        if (!document) return;
    }
    PyObject* text = PyUnicode_FromStringAndSize(message.text, static_cast<Py_ssize_t>(message.len));
    PyObject* pos = PyLong_FromSize_t(position);
    if (text && pos) {
        PyObject* cls = state_of(module)->decode_error;
        PyObject* args[] = {text, document, pos};
        PyObject* error = PyObject_Vectorcall(cls, args, 3, nullptr);
        if (error) {
            PyErr_SetObject(cls, error);
            Py_DECREF(error);
        }
    }
    Py_XDECREF(text);
    Py_XDECREF(pos);
    Py_DECREF(document);
}

// ---- the walk ----------------------------------------------------------------------------

constexpr size_t MAX_CACHED_KEY = 64;

// Copies n bytes; up to 64 by overlapping words instead of a call.
inline void copy_bytes(char* dst, const char* src, size_t n) {
#if defined(__SSE2__) && !defined(MARLUNE_PORTABLE)
    if (n > 16 && n <= 64) {
        auto copy16 = [](char* d, const char* s) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
        };
        copy16(dst, src);
        copy16(dst + n - 16, src + n - 16);
        if (n > 32) {
            copy16(dst + 16, src + 16);
            copy16(dst + n - 32, src + n - 32);
        }
        return;
    }
#endif
    if (n >= 8 && n <= 16) {
        uint64_t a, b;
        std::memcpy(&a, src, 8);
        std::memcpy(&b, src + n - 8, 8);
        std::memcpy(dst, &a, 8);
        std::memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t a, b;
        std::memcpy(&a, src, 4);
        std::memcpy(&b, src + n - 4, 4);
        std::memcpy(dst, &a, 4);
        std::memcpy(dst + n - 4, &b, 4);
    } else if (n < 4) {
        for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    } else {
        std::memcpy(dst, src, n);
    }
}

// The characters of a str made by PyUnicode_New with maximum character 127: a compact
// ASCII str keeps them right after its header, so no look at its state is needed.
inline char* ascii_data(PyObject* s) {
    return reinterpret_cast<char*>(reinterpret_cast<PyASCIIObject*>(s) + 1);
}

inline PyObject* ascii_str(const char* p, size_t n) {
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (s) copy_bytes(ascii_data(s), p, n);
    return s;
}

// ---- non-ASCII text ----------------------------------------------------------------------
// The parser has validated the whole document as UTF-8, so a text needs no checks here:
// one pass finds its length in characters and its widest character, the str is made at
// its final size and kind, and a second pass decodes into it.

constexpr uint64_t HIGH_BITS = 0x8080808080808080u;
constexpr uint64_t LOW_BITS = 0x7F7F7F7F7F7F7F7Fu;

// The high bytes of the word w: continuation bytes (10xxxxxx) counted, and leads from C4
// up (a character above U+00FF) or from F0 up (above U+FFFF) noted.
struct ShapeCounter {
    size_t continuations = 0;
    uint64_t any = 0, above_ff = 0, above_ffff = 0;
    void add(uint64_t w) {
        const uint64_t high = w & HIGH_BITS;
        if (!high) return;
        any |= high;
        continuations += swar::count_continuations(w);
        const uint64_t low = w & LOW_BITS;  // adding below cannot carry across bytes
        above_ff |= (low + 0x3C3C3C3C3C3C3C3Cu) & high;
        above_ffff |= (low + 0x1010101010101010u) & high;
    }
};

TextShape shape_of(const uint8_t* p, size_t n) {
    ShapeCounter c;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) c.add(swar::load(reinterpret_cast<const char*>(p) + i));
    if (i < n) {
        uint64_t w = 0;
        std::memcpy(&w, p + i, n - i);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        c.add(w);
    }
    const Py_UCS4 widest = c.above_ffff ? 0x10FFFF : c.above_ff ? 0xFFFF : c.any ? 0xFF : 0x7F;
    return {n - c.continuations, widest};
}

// Decodes n bytes of valid UTF-8 into out, whose code units are wide enough for every
// character (the shape pass chose them); runs of eight ASCII bytes are widened in one go.
// Every sequence length is handled whatever the unit, so the writes follow the characters.
template <class Unit>
void decode_utf8(const uint8_t* p, size_t n, Unit* out) {
    const uint8_t* const end = p + n;
    while (p < end) {
        if (end - p >= 8) {
            const uint64_t w = swar::load(reinterpret_cast<const char*>(p));
            if (!(w & HIGH_BITS)) {
                for (int k = 0; k < 8; ++k) out[k] = static_cast<Unit>((w >> (8 * k)) & 0xFF);
                p += 8;
                out += 8;
                continue;
            }
        }
        const uint32_t b = p[0];
        if (b < 0x80) {
            *out++ = static_cast<Unit>(b);
            p += 1;
        } else if (b < 0xE0) {
            *out++ = static_cast<Unit>(((b & 0x1F) << 6) | (p[1] & 0x3Fu));
            p += 2;
        } else if (b < 0xF0) {
            *out++ = static_cast<Unit>(((b & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu));
            p += 3;
        } else {
            *out++ = static_cast<Unit>(((b & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
                                       (p[3] & 0x3Fu));
            p += 4;
        }
    }
}

// The same two passes with AVX-512 are in decode_avx512.cpp; MARLUNE_ISA may rule them out.
#ifdef MARLUNE_AVX512_TEXT
bool has_avx512_text() {
    const cpu::Features& f = cpu::features();
    return f.avx512f && f.avx512bw && f.avx512vl && f.avx512vbmi2 && f.bmi2 && f.popcnt;
}
#else
bool has_avx512_text() { return false; }
#endif

// Relaxed: only tests change it, and both values give the same strs.
std::atomic<bool> avx512_text_on{has_avx512_text() && cpu::allows(cpu::Level::Avx512)};

// A str of the n bytes of valid UTF-8 at text.
PyObject* utf8_str(const char* text, size_t n) {
    const auto* p = reinterpret_cast<const uint8_t*>(text);
#ifdef MARLUNE_AVX512_TEXT
    const bool avx512 = avx512_text_on.load(std::memory_order_relaxed);
    const TextShape shape = avx512 ? shape_avx512(p, n) : shape_of(p, n);
#else
    const TextShape shape = shape_of(p, n);
#endif
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(shape.characters), shape.widest);
    if (!s) return nullptr;
    void* data = PyUnicode_DATA(s);
    if (shape.widest == 0x10FFFF) {
        decode_utf8(p, n, static_cast<Py_UCS4*>(data));
        return s;
    }
#ifdef MARLUNE_AVX512_TEXT
    if (avx512) {
        if (shape.widest <= 0xFF)
            decode_avx512(p, n, static_cast<uint8_t*>(data));
        else
            decode_avx512(p, n, static_cast<uint16_t*>(data));
        return s;
    }
#endif
    if (shape.widest <= 0xFF)
        decode_utf8(p, n, static_cast<Py_UCS1*>(data));
    else
        decode_utf8(p, n, static_cast<Py_UCS2*>(data));
    return s;
}

inline PyObject* make_str(const Entry& x) {
    if (x.ascii) return ascii_str(x.text, x.count);
    return utf8_str(x.text, x.count);
}

inline PyObject* make_key(parser::Entry const& x, KeyStrCache* cache) {
    const size_t n = x.count;
    if (!cache || n > MAX_CACHED_KEY || !x.ascii) return make_str(x);
    const uint64_t h = key_hash(x.text, n);
    KeyStrEntry& slot = cache->entries[h & (KeyStrCache::SIZE - 1)];
    PyObject* cached = slot.object;
    if (slot.hash == h && cached && static_cast<size_t>(PyUnicode_GET_LENGTH(cached)) == n &&
        swar::same_bytes(ascii_data(cached), x.text, n))
        return Py_NewRef(cached);
    PyObject* key = ascii_str(x.text, n);
    if (!key) return nullptr;
    PyObject_Hash(key);  // str hashing cannot fail; the str keeps it for every dict
    PyObject* old = slot.object;
    slot.hash = h;
    slot.object = Py_NewRef(key);
    Py_XDECREF(old);
    return key;
}

struct Open {
    PyObject* container;
    size_t filled;
    size_t count;
    PyObject* key;  // dicts: the key of the member being built
    bool is_list;
};

class OpenStack {
   public:
    ~OpenStack() {
        for (size_t i = 0; i < depth; ++i) {
            Py_XDECREF(records[i].key);
            Py_DECREF(records[i].container);
        }
        std::free(records);
    }
    bool push(PyObject* container, size_t count, bool is_list) {
        if (depth == capacity) {
            const size_t want = capacity ? capacity * 2 : 4;
            void* p = std::realloc(records, want * sizeof(Open));
            if (!p) return false;
            records = static_cast<Open*>(p);
            capacity = want;
        }
        records[depth++] = {container, 0, count, nullptr, is_list};
        return true;
    }
    Open* records = nullptr;
    size_t depth = 0;
    size_t capacity = 0;
};

// The value of an entry that has no entries under it: a scalar or an empty container.
inline PyObject* make_scalar(const Entry& x) {
    switch (x.kind) {
    case EntryKind::Object: return PyDict_New();
    case EntryKind::Array: return PyList_New(0);
    case EntryKind::Text: return make_str(x);
    case EntryKind::Int64: return PyLong_FromLongLong(x.i);
    case EntryKind::Uint64: return PyLong_FromUnsignedLongLong(x.u);
    case EntryKind::Float64: return PyFloat_FromDouble(x.d);
    case EntryKind::True: return Py_NewRef(Py_True);
    case EntryKind::False: return Py_NewRef(Py_False);
    case EntryKind::Null: return Py_NewRef(Py_None);
    default: break;
    }
    PyErr_SetString(PyExc_SystemError, "marlune: impossible parser entry");
    return nullptr;
}

// Containers whose members are all single entries (their subtree is just the members) are
// filled in one go, without an Open record: the same calls in the same order.
bool fill_leaf_list(PyObject* list, const Entry* e, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        PyObject* v = make_scalar(e[i]);
        if (!v) return false;
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
    }
    return true;
}

bool fill_leaf_dict(PyObject* dict, const Entry* e, size_t count, KeyStrCache* cache) {
    for (size_t i = 0; i < count; ++i, e += 2) {
        PyObject* key = make_key(e[0], cache);
        if (!key) return false;
        PyObject* v = make_scalar(e[1]);
        if (!v) {
            Py_DECREF(key);
            return false;
        }
        const int r = PyDict_SetItem(dict, key, v);
        Py_DECREF(v);
        Py_DECREF(key);
        if (r < 0) return false;
    }
    return true;
}

// The cyclic garbage collector, paused while a document's objects are built: every
// container made counts towards a collection, and a large document would set off many that
// scan objects which cannot be garbage yet. No Python code runs meanwhile, so nothing sees
// the pause; the caller's setting comes back on every path (a disabled collector stays
// disabled), and the collection owed falls to the next allocations after the call.
class GcPause {
   public:
    GcPause() : was_enabled_(PyGC_Disable()) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

   private:
    int was_enabled_;
};

// Builds the Python value of the entries. Returns null with an exception set on failure,
// having released everything it made.
PyObject* walk(const Entry* e, KeyStrCache* cache) {
    OpenStack stack;
    PyObject* v;
    for (;;) {
        if (stack.depth) {
            Open& top = stack.records[stack.depth - 1];
            if (!top.is_list && !top.key) {
                top.key = make_key(*e, cache);
                if (!top.key) return nullptr;
                ++e;
            }
        }
        const Entry& x = *e++;
        if (x.kind == EntryKind::Object) {
            v = PyDict_New();
            if (!v) return nullptr;
            if (x.count != 0) {
                if (x.subtree == 2 * uint64_t{x.count}) {
                    if (!fill_leaf_dict(v, e, x.count, cache)) {
                        Py_DECREF(v);
                        return nullptr;
                    }
                    e += x.subtree;
                } else {
                    if (!stack.push(v, x.count, false)) {
                        Py_DECREF(v);
                        PyErr_NoMemory();
                        return nullptr;
                    }
                    continue;
                }
            }
        } else if (x.kind == EntryKind::Array) {
            v = PyList_New(static_cast<Py_ssize_t>(x.count));
            if (!v) return nullptr;
            if (x.count != 0) {
                if (x.subtree == x.count) {
                    if (!fill_leaf_list(v, e, x.count)) {
                        Py_DECREF(v);
                        return nullptr;
                    }
                    e += x.subtree;
                } else {
                    if (!stack.push(v, x.count, true)) {
                        Py_DECREF(v);
                        PyErr_NoMemory();
                        return nullptr;
                    }
                    continue;
                }
            }
        } else {
            v = make_scalar(x);
            if (!v) return nullptr;
        }
        // Deliver v, and every container that it completes.
        for (;;) {
            if (stack.depth == 0) return v;
            Open& top = stack.records[stack.depth - 1];
            if (top.is_list) {
                PyList_SET_ITEM(top.container, static_cast<Py_ssize_t>(top.filled), v);
            } else {
                const int r = PyDict_SetItem(top.container, top.key, v);
                Py_DECREF(v);
                Py_DECREF(top.key);
                top.key = nullptr;
                if (r < 0) return nullptr;
            }
            if (++top.filled < top.count) break;
            v = top.container;
            --stack.depth;
        }
    }
}

// ---- run -------------------------------------------------------------------------------

bool is_blank(const uint8_t* data, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        const uint8_t c = data[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

// Whether other code may write the document's memory while loads reads it.
enum class Memory : bool { Fixed, Shared };

PyObject* parse_and_build(PyObject* module, KeyStrCache* cache, Scratch& s, const uint8_t* data,
                          size_t len, PyObject* doc, Memory memory) {
    parser::ParseError err;
    // The parser reads a document in place, and relies in later passes on what it found in
    // earlier ones. The buffer of a bytearray or memoryview may be written meanwhile (a
    // thread filling it without the GIL, another process sharing it), so such a document
    // is parsed from a private copy, and an error describes the copy's bytes.
    const uint8_t* text = data;
    try {
        if (memory == Memory::Shared) {
            s.copy.reserve(len);
            std::memcpy(s.copy.data(), data, len);
            text = s.copy.data();
        }
        err = parser::parse_document(text, len, s.buffers);
    } catch (const std::bad_alloc&) {
        s.buffers.entries.clear();
        PyErr_NoMemory();
        return nullptr;
    }
    if (err.kind != ParseErrorKind::None) {
        s.buffers.entries.clear();
        raise_decode_error(module, message_of(err.kind), text, len, doc, err.offset);
        return nullptr;
    }
    PyObject* result;
    {
        GcPause pause;
        result = walk(s.buffers.entries.data(), cache);
    }
    s.buffers.entries.clear();
    return result;
}

PyObject* run(PyObject* module, const uint8_t* data, size_t len, PyObject* doc, Memory memory) {
    if (len == 0 || is_blank(data, len)) {
        raise_decode_error(module, EMPTY, data, len, doc, 0);
        return nullptr;
    }
    KeyStrCache* cache = state_of(module)->key_cache;
    Scratch* temporary = nullptr;
    Scratch* s;
    try {
        s = take_scratch(temporary);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
    PyObject* result = parse_and_build(module, cache, *s, data, len, doc, memory);
    give_back(s, temporary);
    return result;
}

}  // namespace

const char* utf8_text_impl() { return avx512_text_on.load(std::memory_order_relaxed) ? "avx512" : "default"; }

bool set_utf8_text_impl(std::string_view name) {
    const bool avx512 = name == "avx512";
    if (avx512 ? !has_avx512_text() : name != "default") return false;
    avx512_text_on.store(avx512, std::memory_order_relaxed);
    return true;
}

PyObject* scratch_bytes(PyObject*, PyObject*) { return PyLong_FromSize_t(last_scratch_bytes); }

PyObject* loads(PyObject* module, PyObject* arg) {
    PyTypeObject* type = Py_TYPE(arg);
    if (PyType_FastSubclass(type, Py_TPFLAGS_BYTES_SUBCLASS)) {
        return run(module, reinterpret_cast<const uint8_t*>(PyBytes_AsString(arg)),
                   static_cast<size_t>(PyBytes_Size(arg)), nullptr, Memory::Fixed);
    }
    if (PyType_FastSubclass(type, Py_TPFLAGS_UNICODE_SUBCLASS)) {
        Py_ssize_t size;
        const char* text = PyUnicode_AsUTF8AndSize(arg, &size);
        if (!text) {
            if (strfast::take_surrogate_error())
                raise_decode_error(module, SURROGATES, reinterpret_cast<const uint8_t*>(""), 0, arg, 0);
            return nullptr;
        }
        return run(module, reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(size), arg, Memory::Fixed);
    }
    if (PyType_IsSubtype(type, &PyByteArray_Type)) {
        return run(module, reinterpret_cast<const uint8_t*>(PyByteArray_AsString(arg)),
                   static_cast<size_t>(PyByteArray_Size(arg)), nullptr, Memory::Shared);
    }
    if (type == &PyMemoryView_Type) {
        Py_buffer view;
        if (PyObject_GetBuffer(arg, &view, PyBUF_C_CONTIGUOUS) < 0) return nullptr;
        PyObject* result = run(module, static_cast<const uint8_t*>(view.buf),
                               static_cast<size_t>(view.len), nullptr, Memory::Shared);
        PyBuffer_Release(&view);
        return result;
    }
    raise_decode_error(module, NOT_INPUT, reinterpret_cast<const uint8_t*>(""), 0, nullptr, 0);
    return nullptr;
}

}  // namespace marlune

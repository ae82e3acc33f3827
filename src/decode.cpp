// loads: input acceptance, the per-thread scratch, the builder of Python objects that the
// grammar hands its values to, with the key cache, and the decode errors.
#include "decode.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <string_view>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__) && !defined(MARLUNE_PORTABLE)
#include <emmintrin.h>
#endif
#include "cpu.h"
#include "cpython_layout.h"
#include "decode_text.h"
#include "module.h"
#include "parser/grammar.h"
#include "strfast.h"
#include "swar.h"

namespace marlune {
namespace {

using parser::Entry;
using parser::EntryKind;
using parser::ParseErrorKind;

// ---- scratch: one per thread, shared by every interpreter that runs on it -------------

// The slots of the key cache that a call replaced, with what they held before: kept until
// the document is known to be valid, and put back when it is not, so that a failing
// document leaves the cache as it found it (as when no object was made before the whole
// document had been parsed). Each slot is recorded once, so there are at most SIZE records.
// A key that only the cache holds goes at once, as it did before there were records, and
// only its text is kept: nothing else can tell a new equal str from it, and its memory is
// reused by the keys made next rather than held until the call ends.
class KeyJournal {
   public:
    // Takes the current object of slot i out, for the caller to overwrite the slot: released
    // or kept for a rollback. False when no record can be made: the slot must stay as it is.
    bool take(KeyStrCache* cache, size_t i) {
        KeyStrEntry& slot = cache->entries[i];
        PyObject* old = slot.object;
        uint64_t& word = marked_[i / 64];
        const uint64_t bit = uint64_t{1} << (i % 64);
        if (word & bit) {
            Py_XDECREF(old);
            return true;
        }
        const bool alone = old && Py_REFCNT(old) == 1;
        const size_t n = alone ? static_cast<size_t>(PyUnicode_GET_LENGTH(old)) : 0;
        try {
            saved_.reserve(saved_.size() + 1, KeyStrCache::SIZE);
            texts_.reserve(texts_.size() + n);
        } catch (const std::bad_alloc&) {
            return false;
        }
        Saved& rec = saved_[saved_.size()];
        saved_.set_size(saved_.size() + 1);
        rec.slot = static_cast<uint32_t>(i);
        rec.hash = slot.hash;
        if (alone) {
            rec.object = nullptr;
            rec.text = static_cast<uint32_t>(texts_.size());
            rec.length = static_cast<uint32_t>(n);
            std::memcpy(texts_.data() + texts_.size(), PyUnicode_DATA(old), n);
            texts_.set_size(texts_.size() + n);
            Py_DECREF(old);
        } else {
            rec.object = old;  // the record's reference now
            rec.length = NO_TEXT;
        }
        word |= bit;
        return true;
    }

    // The document is valid: the replaced objects go.
    void commit() {
        for (size_t k = 0; k < saved_.size(); ++k) {
            Py_XDECREF(saved_[k].object);
            unmark(saved_[k].slot);
        }
        saved_.clear();
        texts_.clear();
    }

    // The document is not: every recorded slot gets its old content back (a key that only
    // the cache held, as an equal str; the slot stays empty if that cannot be made).
    void rollback(KeyStrCache* cache) {
        for (size_t k = 0; k < saved_.size(); ++k) {
            const Saved& was = saved_[k];
            KeyStrEntry& slot = cache->entries[was.slot];
            PyObject* now = slot.object;
            PyObject* back = was.object;
            if (was.length != NO_TEXT) {
                back = PyUnicode_New(was.length, 127);
                if (back) {
                    std::memcpy(PyUnicode_DATA(back), texts_.data() + was.text, was.length);
                    PyObject_Hash(back);
                } else {
                    PyErr_Clear();
                }
            }
            slot.hash = was.hash;
            slot.object = back;
            Py_XDECREF(now);
            unmark(was.slot);
        }
        saved_.clear();
        texts_.clear();
    }

    size_t bytes() const { return saved_.capacity() * sizeof(Saved) + texts_.capacity(); }

   private:
    static constexpr uint32_t NO_TEXT = 0xFFFFFFFFu;
    struct Saved {
        uint64_t hash;
        PyObject* object;  // the slot's object, or null (then its text, unless NO_TEXT)
        uint32_t slot;
        uint32_t text;     // where its text starts in texts_
        uint32_t length;
    };
    void unmark(size_t i) { marked_[i / 64] &= ~(uint64_t{1} << (i % 64)); }

    parser::Buffer<Saved> saved_;
    parser::Buffer<char> texts_;
    uint64_t marked_[KeyStrCache::SIZE / 64] = {};
};

// An open container, as the builder keeps it. Its values (an object's keys and values in
// turn) wait on the pending stack until it closes.
struct Frame {
    PyObject* key;   // the key this container is the value of, in an enclosing object
    PyObject* made;  // its list or dict, once its values had to leave the pending stack
    size_t base;     // where its values start on the pending stack
    bool array;
};

struct Scratch {
    int borrow = 0;  // -1 while a run holds it
    parser::Buffer<uint8_t> copy;  // a document whose memory others may write meanwhile
    parser::Buffers buffers;
    parser::Buffer<PyObject*> pending;  // the values of open arrays
    parser::Buffer<Frame> frames;
    KeyJournal journal;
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
// Inline, as give_back is: the caller then looks up this thread's variables once.
[[gnu::always_inline]] inline Scratch* take_scratch(Scratch*& temporary) {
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

// Scratch a thread keeps between calls. A large document's scratch (up to about twice its
// size) is given back after its call, so that one big request does not pin hundreds of MiB
// in every thread that ever parsed one.
constexpr size_t SCRATCH_KEEP = size_t{32} << 20;

size_t held_bytes(const Scratch& s) {
    const parser::Buffers& b = s.buffers;
    return s.copy.capacity() + b.strings.capacity() + b.index.capacity() * sizeof(uint32_t) +
           b.spaced.capacity() + b.nesting.capacity() * sizeof(uint64_t) + b.entries.capacity() * sizeof(Entry) +
           b.open.capacity() * sizeof(uint32_t) + s.pending.capacity() * sizeof(PyObject*) +
           s.frames.capacity() * sizeof(Frame) + s.journal.bytes();
}

// What the last call on this thread held at its end; read by the benchmark.
constinit thread_local size_t last_scratch_bytes = 0;

// Gives a taken scratch back; the thread's own one is dropped when it has grown too large,
// and the next call makes a new one.
[[gnu::always_inline]] inline void give_back(Scratch* s, Scratch* temporary) {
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

void raise_decode_error(const ModuleState& state, Message message, const uint8_t* data, size_t len,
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
        PyObject* cls = state.decode_error;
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

// Eight ASCII bytes at p into eight code units.
template <class Unit>
inline void widen_ascii8(const uint8_t* p, Unit* out) {
    if constexpr (sizeof(Unit) == 1) {
        std::memcpy(out, p, 8);
    } else {
#if defined(__SSE2__) && !defined(MARLUNE_PORTABLE)
        const __m128i zero = _mm_setzero_si128();
        const __m128i units = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
        if constexpr (sizeof(Unit) == 2) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), units);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(units, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(units, zero));
        }
#else
        for (int k = 0; k < 8; ++k) out[k] = p[k];
#endif
    }
}

// Texts from this length on take the run checks of decode_utf8.
constexpr size_t SHORT_TEXT = 16;

// Decodes n bytes of valid UTF-8 into out, whose code units are wide enough for every
// character (the shape pass chose them) and end at out_end; ASCII is widened eight bytes at
// a time. Every sequence length is handled whatever the unit, so the writes follow the
// characters.
template <class Unit>
void decode_utf8(const uint8_t* p, size_t n, Unit* out, const Unit* out_end) {
    const uint8_t* const end = p + n;
    // a short text (a name, a word) goes a character at a time: the checks below would
    // cost it more than the mispredicts they save
    while (n >= SHORT_TEXT && end - p >= 8) {
        const uint64_t w = swar::load(reinterpret_cast<const char*>(p));
        const uint64_t high = w & HIGH_BITS;
        if (!high) {
            widen_ascii8(p, out);
            p += 8;
            out += 8;
            continue;
        }
        // ASCII before a character that is not: widened eight at once, where the text has
        // room for eight more units, and the rest written over next
        if (!(w & 0x80) && out_end - out >= 8) {
            const auto k = static_cast<unsigned>(std::countr_zero(high)) / 8;
            widen_ascii8(p, out);
            p += k;
            out += k;
            continue;
        }
        // Runs of one script come two three-byte characters or four two-byte ones at a time.
        if ((w & 0xC0C0F0C0C0F0u) == 0x8080E08080E0u) {
            const auto one = [](uint64_t v) {
                return static_cast<Unit>(((v & 0x0F) << 12) | ((v >> 2) & 0xFC0) | ((v >> 16) & 0x3F));
            };
            out[0] = one(w);
            out[1] = one(w >> 24);
            out += 2;
            p += 6;
            continue;
        }
        if ((w & 0xC0E0C0E0C0E0C0E0u) == 0x80C080C080C080C0u) {
            for (int k = 0; k < 4; ++k) {
                const uint64_t v = w >> (16 * k);
                out[k] = static_cast<Unit>(((v & 0x1F) << 6) | ((v >> 8) & 0x3F));
            }
            out += 4;
            p += 8;
            continue;
        }
        // One character of any length with no branch on it: mixed scripts would mispredict
        // one. Its bits are gathered as if it had four bytes, and the bytes beyond it
        // shifted out.
        const auto b0 = static_cast<uint32_t>(w & 0xFF);
        const uint32_t len = 1 + (b0 >= 0xC0) + (b0 >= 0xE0) + (b0 >= 0xF0);
        const uint32_t lead = b0 & (0xFFu >> len);  // the bit below the marker is 0 anyway
        const uint32_t c = (lead << 18) | ((static_cast<uint32_t>(w >> 8) & 0x3Fu) << 12) |
                           ((static_cast<uint32_t>(w >> 16) & 0x3Fu) << 6) | (static_cast<uint32_t>(w >> 24) & 0x3Fu);
        *out++ = static_cast<Unit>(c >> (6 * (4 - len)));
        p += len;
    }
    while (p < end) {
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

// The decoders of non-ASCII text: decode_utf8 above, and the same two passes with AVX2 and
// with AVX-512 (decode_avx2.cpp, decode_avx512.cpp), which MARLUNE_ISA may rule out.
enum class TextImpl : uint8_t { Default, Avx2, Avx512 };
// A name is found by its place in UTF8_TEXT_NAMES: a list reordered must not rename a decoder.
static_assert(UTF8_TEXT_NAMES[static_cast<size_t>(TextImpl::Default)] == "default" &&
              UTF8_TEXT_NAMES[static_cast<size_t>(TextImpl::Avx2)] == "avx2" &&
              UTF8_TEXT_NAMES[static_cast<size_t>(TextImpl::Avx512)] == "avx512" && std::size(UTF8_TEXT_NAMES) == 3);

bool text_impl_supported(TextImpl impl) {
#ifdef MARLUNE_X86_TEXT
    const cpu::Features& f = cpu::features();
    switch (impl) {
    case TextImpl::Default: return true;
    case TextImpl::Avx2: return f.avx2 && f.popcnt;
    case TextImpl::Avx512: return f.avx512f && f.avx512bw && f.avx512vl && f.avx512vbmi2 && f.bmi2 && f.popcnt;
    }
#endif
    return impl == TextImpl::Default;
}

TextImpl best_text_impl() {
    if (text_impl_supported(TextImpl::Avx512) && cpu::allows(cpu::Level::Avx512)) return TextImpl::Avx512;
    if (text_impl_supported(TextImpl::Avx2) && cpu::allows(cpu::Level::Avx2)) return TextImpl::Avx2;
    return TextImpl::Default;
}

// Relaxed: only tests change it, and every decoder gives the same strs.
std::atomic<TextImpl> text_impl{best_text_impl()};

TextShape shape_with(TextImpl impl, const uint8_t* p, size_t n) {
#ifdef MARLUNE_X86_TEXT
    if (impl == TextImpl::Avx512) return shape_avx512(p, n);
    if (impl == TextImpl::Avx2) return shape_avx2(p, n);
#endif
    (void)impl;
    return shape_of(p, n);
}

template <class Unit>
void decode_with(TextImpl impl, const uint8_t* p, size_t n, Unit* out, size_t count) {
#ifdef MARLUNE_X86_TEXT
    if (impl == TextImpl::Avx512) return decode_avx512(p, n, out);
    if (impl == TextImpl::Avx2) {
        const TextDone done = decode_avx2(p, n, out, count);
        p += done.bytes;
        n -= done.bytes;
        out += done.units;
        count -= done.units;
    }
#endif
    (void)impl;
    decode_utf8(p, n, out, out + count);
}

// A str of the n bytes of valid UTF-8 at text.
PyObject* utf8_str(const char* text, size_t n) {
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    const TextImpl impl = text_impl.load(std::memory_order_relaxed);
    const TextShape shape = shape_with(impl, p, n);
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(shape.characters), shape.widest);
    if (!s) return nullptr;
    void* data = PyUnicode_DATA(s);
    if (shape.widest <= 0xFF)
        decode_with(impl, p, n, static_cast<Py_UCS1*>(data), shape.characters);
    else if (shape.widest <= 0xFFFF)
        decode_with(impl, p, n, static_cast<Py_UCS2*>(data), shape.characters);
    else
        decode_with(impl, p, n, static_cast<Py_UCS4*>(data), shape.characters);
    return s;
}

inline PyObject* make_str(const Entry& x) {
    if (x.ascii) return ascii_str(x.text, x.count);
    return utf8_str(x.text, x.count);
}

// The cache slot of a key's hash: its top bits. The hash ends in a multiplication, and the
// low bits of a product depend only on the low bits of what was multiplied, here the first
// one or two bytes of the key's last group: "item1" to "item9", or "line1" and "line2" after
// a common "address_", would all share one slot and evict each other at every use.
inline size_t key_slot(uint64_t h) {
    static_assert(KeyStrCache::SIZE == size_t{1} << 11);
    return static_cast<size_t>(h >> (64 - 11));
}

// A key the cache does not hold: made, and put in its slot.
[[gnu::noinline]] PyObject* new_key(parser::Entry const& x, KeyStrCache* cache, KeyJournal& journal, uint64_t h) {
    const size_t n = x.count;
    const size_t i = key_slot(h);
    KeyStrEntry& slot = cache->entries[i];
    PyObject* key = ascii_str(x.text, n);
    if (!key) return nullptr;
    PyObject_Hash(key);  // str hashing cannot fail; the str keeps it for every dict
    if (!journal.take(cache, i)) return key;
    slot.hash = h;
    slot.object = Py_NewRef(key);
    return key;
}

// Inlined where the builder makes keys: most are found in the cache, with no call.
[[gnu::always_inline]] inline PyObject* make_key(parser::Entry const& x, KeyStrCache* cache, KeyJournal& journal) {
    const size_t n = x.count;
    if (!cache || n > MAX_CACHED_KEY || !x.ascii) [[unlikely]]
        return make_str(x);
    const uint64_t h = key_hash(x.text, n);
    const KeyStrEntry& slot = cache->entries[key_slot(h)];
    PyObject* cached = slot.object;
    if (slot.hash == h && cached && static_cast<size_t>(PyUnicode_GET_LENGTH(cached)) == n &&
        swar::same_bytes(ascii_data(cached), x.text, n)) [[likely]]
        return Py_NewRef(cached);
    return new_key(x, cache, journal, h);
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

static_assert(EntryKind::Int64 > EntryKind::Array && EntryKind::Null > EntryKind::Int64 &&
                  EntryKind::Uint64 > EntryKind::Int64 && EntryKind::Float64 > EntryKind::Int64 &&
                  EntryKind::True > EntryKind::Int64 && EntryKind::False > EntryKind::Int64,
              "the builder tells numbers and literals by kind >= Int64");

// The value of a number or a literal.
inline PyObject* make_scalar(const Entry& x) {
    switch (x.kind) {
    case EntryKind::Int64: return PyLong_FromLongLong(x.i);
    case EntryKind::Uint64: return PyLong_FromUnsignedLongLong(x.u);
    case EntryKind::Float64: return PyFloat_FromDouble(x.d);
    case EntryKind::True:  // one case, so that flags in no order are not mispredicted
    case EntryKind::False: return Py_NewRef(x.kind == EntryKind::True ? Py_True : Py_False);
    case EntryKind::Null: return Py_NewRef(Py_None);
    default: break;
    }
    PyErr_SetString(PyExc_SystemError, "marlune: impossible parser entry");
    return nullptr;
}

// ---- the builder ---------------------------------------------------------------------------

// The pending stack holds this many values whatever the document's size (less for a small
// document); beyond, it and the strings buffer together stay within the document's size
// (half of it when the document is parsed from a private copy, which takes the other
// half), and it holds at most PENDING_MAX: the values of the open containers move into
// their lists and dicts when it would grow past that. A list that outgrows the stack is
// made at the first move and its block reallocated at each later one, which costs far more
// than a list made once at its size (the allocator maps fresh memory for the grown block,
// and each call faults it in again): a long array should fit.
constexpr size_t PENDING_MIN = 4096;
constexpr size_t PENDING_MAX = size_t{1} << 17;

// Entries the grammar writes before the builder makes their objects: two tight loops over
// a batch that stays in cache run faster than one loop doing both (measured: the grammar
// calling into the builder for each value was 4 to 8% slower on object-heavy documents).
constexpr size_t BATCH = 2048;

// Text room kept whatever the document's size, so that a batch of short texts with escapes
// rarely has to be built early.
constexpr size_t TEXT_ROOM_MIN = size_t{16} << 10;

// A small document gets less of each of those, a share of its size, so that its scratch too
// stays within twice its size (beside a few KiB).
constexpr size_t least(size_t most, size_t len, size_t share) { return std::min(most, len / share + 64); }

// The grammar's sink in loads. The grammar writes entries into a small batch, as it writes
// parse_document's sequence, but with no subtree sizes: a container's entry comes at its
// open and again at its close (`ascii` set). When the batch is full, the builder makes its
// objects: the values of a container (an object's keys and values in turn) wait on the
// pending stack, and its list or dict is made at its close at its exact size (or at the
// first flush of the stack, and then extended); a container of scalars whose close is in
// the same batch is made at once. After a failure to make an object it releases
// everything and makes nothing more, so that the grammar can go on to decide between the
// document's own fault and the MemoryError.
class Builder {
   public:
    // copied: the document is parsed from a private copy, which counts towards the scratch.
    Builder(KeyStrCache* cache, Scratch& s, size_t len, bool copied)
        : cache_(cache),
          journal_(s.journal),
          strings_(s.buffers.strings),
          batch_(s.buffers.entries),
          pending_(s.pending),
          frames_(s.frames),
          len_(len),
          batch_size_(least(BATCH, len, 64)),
          pending_min_(least(PENDING_MIN, len, 64)),
          text_min_(least(TEXT_ROOM_MIN, len, 8)),
          budget_(std::max(copied ? len / 2 : len, pending_min_ * sizeof(PyObject*) + text_min_)) {}
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    // The fixed part of the scratch; may throw bad_alloc.
    void prepare(uint32_t nesting_limit) {
        frames_.reserve(std::min<size_t>(nesting_limit, 32) + 1);  // grows with the depth
        pending_.reserve(pending_min_);
        items_ = pending_.data();
        room_ = pending_.capacity();
        batch_.reserve(batch_size_);
        start_ = batch_.data();
        end_ = start_ + batch_size_;
        strings_.clear();
        strings_.reserve(text_min_ + 32);
    }

    // ---- the sink
    Entry* begin(Entry*& end) {
        end = end_;
        return start_;
    }
    Entry* full(Entry* e, Entry*& end) {
        build(start_, e);
        start_ = batch_.data();
        strings_.clear();
        end = end_;
        return start_;
    }
    parser::Buffer<uint8_t>& strings() { return strings_; }
    // The batch's texts with escapes fill the strings buffer: what comes before e is built
    // and the buffer starts over, with room for at least n bytes. The entry at e, being
    // parsed, stays where it is, and the batch goes on from it.
    void string_room(size_t n, Entry* e) {
        if (strings_.size() + n <= strings_.capacity()) return;
        build(start_, e);
        start_ = e;
        strings_.clear();
        if (n > strings_.capacity()) grow_strings(n);
    }
    Entry* open_object(Entry* e) { return mark(e, EntryKind::Object, 0); }
    Entry* open_array(Entry* e) { return mark(e, EntryKind::Array, 0); }
    Entry* close_object(Entry* e, uint32_t) { return mark(e, EntryKind::Object, 1); }
    Entry* close_array(Entry* e, uint32_t) { return mark(e, EntryKind::Array, 1); }
    void end(Entry* e) { build(start_, e); }

    // The document's value; null with the exception set when making it failed.
    PyObject* result() {
        if (!ok_) return nullptr;
        n_ = 0;
        return items_[0];
    }
    // Releases everything made, after a fault in the document.
    void release() {
        for (size_t i = 0; i < n_; ++i) Py_XDECREF(items_[i]);
        n_ = 0;
        for (size_t i = 0; i < depth_; ++i) {
            Py_XDECREF(frames_[i].made);
            Py_XDECREF(frames_[i].key);
        }
        depth_ = 0;
        in_object_ = false;
        Py_XDECREF(key_);
        key_ = nullptr;
    }

   private:
    static Entry* mark(Entry* e, EntryKind kind, uint8_t close) {
        e->kind = kind;
        e->ascii = close;
        return e + 1;
    }

    // Kinds are told apart by tests, texts first, rather than by one switch: the jump of a
    // switch is mispredicted far more often.
    void build(const Entry* x, const Entry* end) {
        if (!ok_) return;
        x = push_numbers(x, end);  // an array may go on from the last batch
        if (!x) return fail();
        for (; x < end; ++x) {
            PyObject* v;
            const EntryKind kind = x->kind;
            if (kind == EntryKind::Text) {
                if (in_object_ && !key_) {
                    key_ = make_key(*x, cache_, journal_);
                    if (!key_) return fail();
                    continue;
                }
                v = make_str(*x);
            } else if (kind >= EntryKind::Int64) {
                v = make_scalar(*x);
            } else if (x->ascii) {  // a close
                v = close_container();
            } else {
                // A container of scalars whose close is in this batch is made at once.
                const Entry* close = x + 1;
                while (close < end && is_scalar(close->kind)) ++close;
                if (close < end && close->kind == kind && close->ascii) {
                    v = kind == EntryKind::Object ? leaf_dict(x + 1, close) : leaf_list(x + 1, close);
                    x = close;
                } else {
                    if (!push_frame({key_, nullptr, n_, kind == EntryKind::Array})) return fail();
                    key_ = nullptr;
                    in_object_ = kind == EntryKind::Object;
                    const Entry* next = push_numbers(x + 1, end);
                    if (!next) return fail();
                    x = next - 1;
                    continue;
                }
            }
            if (!v) return fail();
            if (!deliver(v)) return fail();
        }
    }

    // In an array too long to be made at once (at its start, or at a batch's), the run of
    // numbers and literals from x onto the pending stack in a loop of its own: numeric
    // arrays are long. The entry after the run (x when there is none), or null on failure.
    const Entry* push_numbers(const Entry* x, const Entry* end) {
        if (in_object_) return x;
        while (x < end && x->kind >= EntryKind::Int64) {
            if (n_ == room_ && !make_room()) [[unlikely]]
                return nullptr;
            if (x->kind == EntryKind::Float64) {
                x = push_run<EntryKind::Float64>(x, end);
                if (!x) return nullptr;
                continue;
            }
            if (x->kind == EntryKind::Int64) {
                x = push_run<EntryKind::Int64>(x, end);
                if (!x) return nullptr;
                continue;
            }
            PyObject* v = make_scalar(*x++);
            if (!v) return nullptr;
            items_[n_++] = v;
        }
        return x;
    }

    // A run of floats or of integers from x (at least one), the common numeric columns,
    // while the stack has room: no dispatch per value, and the stack's top in locals (the
    // calls could write the builder, for all the compiler knows). Out of line, so that it
    // leaves the code of the builder's main loop as it was. The entry after the run, or null
    // on failure.
    template <EntryKind kind>
    [[gnu::noinline]] const Entry* push_run(const Entry* x, const Entry* end) {
        PyObject** const items = items_;
        size_t n = n_;
        const size_t room = room_;
        do {
            PyObject* v = kind == EntryKind::Float64 ? PyFloat_FromDouble(x->d) : PyLong_FromLongLong(x->i);
            if (!v) {
                n_ = n;
                return nullptr;
            }
            items[n++] = v;
        } while (++x < end && x->kind == kind && n < room);
        n_ = n;
        return x;
    }

    // The frames grow with the depth: a document rarely goes deep, and a small one cannot.
    bool push_frame(const Frame& f) {
        if (depth_ == frames_.capacity()) [[unlikely]] {
            try {
                frames_.reserve(depth_ + 1);
            } catch (const std::bad_alloc&) {
                PyErr_NoMemory();
                return false;
            }
        }
        frames_[depth_++] = f;
        return true;
    }

    static bool is_scalar(EntryKind kind) { return kind == EntryKind::Text || kind >= EntryKind::Int64; }

    static PyObject* make_value(const Entry& x) {
        return x.kind == EntryKind::Text ? make_str(x) : make_scalar(x);
    }

    // An array of scalars.
    static PyObject* leaf_list(const Entry* x, const Entry* end) {
        PyObject* list = PyList_New(end - x);
        if (!list) return nullptr;
        PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;  // not reloaded per item
        for (; x < end; ++x, ++items) {
            PyObject* v = make_value(*x);
            if (!v) {
                Py_DECREF(list);  // it holds those made
                return nullptr;
            }
            *items = v;
        }
        return list;
    }

    // An object of scalars. A large one has its members made on top of the pending stack
    // (where there is room for them) and its dict made from them at its size.
    PyObject* leaf_dict(const Entry* x, const Entry* end) {
        const size_t k = static_cast<size_t>(end - x);  // keys and values
        if (k > 2 * SMALL_DICT && room_ - n_ >= k) {
            PyObject** top = items_ + n_;
            for (size_t made = 0; made < k; made += 2) {
                top[made] = make_key(x[made], cache_, journal_);
                top[made + 1] = top[made] ? make_value(x[made + 1]) : nullptr;
                if (!top[made + 1]) {
                    for (size_t i = 0; i < made + 2; ++i) Py_XDECREF(top[i]);
                    return nullptr;
                }
            }
            return dict_of(top, k / 2);
        }
        PyObject* dict = PyDict_New();
        if (!dict) return nullptr;
        for (; x < end; x += 2) {
            PyObject* key = make_key(x[0], cache_, journal_);
            PyObject* v = key ? make_value(x[1]) : nullptr;
            if (!v) {
                Py_XDECREF(key);
                Py_DECREF(dict);
                return nullptr;
            }
            if (_PyDict_SetItem_Take2(reinterpret_cast<PyDictObject*>(dict), key, v) < 0) {
                Py_DECREF(dict);
                return nullptr;
            }
        }
        return dict;
    }

    // Members a dict's first table holds: a dict of up to this many gains nothing from
    // being made at its size.
    static constexpr size_t SMALL_DICT = 5;

    // Puts the n key-value pairs at pairs into dict, taking their references: all are
    // released when one cannot go in.
    static bool take_pairs(PyObject* dict, PyObject* const* pairs, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (_PyDict_SetItem_Take2(reinterpret_cast<PyDictObject*>(dict), pairs[2 * i], pairs[2 * i + 1]) < 0) {
                for (size_t j = 2 * i + 2; j < 2 * n; ++j) Py_DECREF(pairs[j]);
                return false;
            }
        }
        return true;
    }

    // A dict of the n key-value pairs at pairs, taking their references.
    static PyObject* dict_of(PyObject* const* pairs, size_t n) {
        if (n <= SMALL_DICT) {
            PyObject* dict = PyDict_New();
            if (!dict) {
                for (size_t j = 0; j < 2 * n; ++j) Py_DECREF(pairs[j]);
                return nullptr;
            }
            if (!take_pairs(dict, pairs, n)) {
                Py_DECREF(dict);
                return nullptr;
            }
            return dict;
        }
        PyObject* dict = _PyDict_FromItems(pairs, 2, pairs + 1, 2, static_cast<Py_ssize_t>(n));
        for (size_t j = 0; j < 2 * n; ++j) Py_DECREF(pairs[j]);
        return dict;
    }

    // The list or dict of the innermost container, which closes; null on failure.
    PyObject* close_container() {
        const Frame f = frames_[--depth_];
        key_ = f.key;
        in_object_ = depth_ && !frames_[depth_ - 1].array;
        PyObject* made = f.made;
        if (!f.array) {
            const size_t pairs = (n_ - f.base) / 2;
            n_ = f.base;
            if (!made) return dict_of(items_ + f.base, pairs);
            if (!take_pairs(made, items_ + f.base, pairs)) {
                Py_DECREF(made);
                return nullptr;
            }
            return made;
        }
        if (!made) {
            made = PyList_New(static_cast<Py_ssize_t>(n_ - f.base));
            if (made) move_out(made, f.base);
            return made;
        }
        if (n_ > f.base && !extend(made, f.base)) {
            Py_DECREF(made);
            return nullptr;
        }
        trim(made);
        return made;
    }

    void fail() {
        release();
        ok_ = false;
    }

    // Hands v to the innermost open container (with its key, in an object); false on
    // failure, with v released.
    bool deliver(PyObject* v) {
        if (room_ - n_ < 2) [[unlikely]] {
            if (!make_room()) {
                Py_DECREF(v);
                return false;
            }
        }
        if (in_object_) {
            items_[n_++] = key_;
            key_ = nullptr;
        }
        items_[n_++] = v;
        return true;
    }

    // Moves the values from base on into the fresh list of their number.
    void move_out(PyObject* list, size_t base) {
        const size_t k = n_ - base;
        PyObject** to = reinterpret_cast<PyListObject*>(list)->ob_item;
        if (k <= 8) {  // most arrays are short: no call
            for (size_t i = 0; i < k; ++i) to[i] = items_[base + i];
        } else {
            std::memcpy(to, items_ + base, k * sizeof(PyObject*));
        }
        n_ = base;
    }

    // Appends the values from base on to a list made at an earlier flush. Its block grows
    // by doubling and is cut to the exact size when the array closes, with the allocator of
    // CPython's own resizing (PyMem_Realloc). Nothing moves on failure.
    bool extend(PyObject* list, size_t base) {
        auto* l = reinterpret_cast<PyListObject*>(list);
        const size_t have = static_cast<size_t>(Py_SIZE(list));
        const size_t need = have + (n_ - base);
        if (need > static_cast<size_t>(l->allocated)) {
            const size_t room = std::max(need, 2 * static_cast<size_t>(l->allocated));
            void* block = PyMem_Realloc(l->ob_item, room * sizeof(PyObject*));
            if (!block) {
                PyErr_NoMemory();
                return false;
            }
            l->ob_item = static_cast<PyObject**>(block);
            l->allocated = static_cast<Py_ssize_t>(room);
        }
        std::memcpy(l->ob_item + have, items_ + base, (need - have) * sizeof(PyObject*));
        Py_SET_SIZE(l, static_cast<Py_ssize_t>(need));
        n_ = base;
        return true;
    }

    // A list made at a flush, complete: its block cut to its size, as PyList_New would make it.
    static void trim(PyObject* list) {
        auto* l = reinterpret_cast<PyListObject*>(list);
        if (l->allocated == Py_SIZE(list)) return;
        void* block = PyMem_Realloc(l->ob_item, static_cast<size_t>(Py_SIZE(list)) * sizeof(PyObject*));
        if (!block) return;  // a smaller block cannot be had: the list keeps the larger one
        l->ob_item = static_cast<PyObject**>(block);
        l->allocated = Py_SIZE(list);
    }

    // The pending stack is full: it grows within the budget, or its values move to their
    // containers.
    bool make_room() {
        const size_t want = room_ * 2;
        if (want <= PENDING_MAX && want * sizeof(PyObject*) + strings_.capacity() <= budget_) {
            try {
                pending_.reserve(want);
                items_ = pending_.data();
                room_ = pending_.capacity();
                return true;
            } catch (const std::bad_alloc&) {
            }
        }
        return flush();
    }

    // Every open container's pending values into its list or dict, from the outermost on.
    // On failure, the places of the values that have moved or been released are empty.
    bool flush() {
        const size_t top = n_;
        for (size_t i = 0; i < depth_; ++i) {
            Frame& f = frames_[i];
            const size_t end = i + 1 < depth_ ? frames_[i + 1].base : top;
            if (end == f.base) continue;
            n_ = end;  // this container's values are the top of the stack for now (for a list)
            bool moved;
            if (!f.array) {
                const size_t pairs = (end - f.base) / 2;
                if (!f.made) {
                    f.made = dict_of(items_ + f.base, pairs);
                    moved = f.made != nullptr;
                } else {
                    moved = take_pairs(f.made, items_ + f.base, pairs);
                }
            } else {
                // empty, with its block from extend: a fresh list's would be zeroed first
                if (!f.made) f.made = PyList_New(0);
                moved = f.made && extend(f.made, f.base);
            }
            n_ = top;
            if (!moved) {
                // For release, the places of the values that moved are emptied, and a dict's,
                // which are gone; a list that could not be had leaves its values in place.
                for (size_t j = 0; j < i + !f.array; ++j) {
                    const size_t to = j + 1 < depth_ ? frames_[j + 1].base : top;
                    std::memset(static_cast<void*>(items_ + frames_[j].base), 0,
                                (to - frames_[j].base) * sizeof(PyObject*));
                }
                return false;
            }
        }
        for (size_t i = 0; i < depth_; ++i) frames_[i].base = 0;
        n_ = 0;
        return true;
    }

    // Room for a longer text than so far: within the budget together with the pending
    // stack, which is flushed and given back down to its minimum when they would exceed it.
    void grow_strings(size_t n) {
        const size_t most = len_ + 32;  // a text is no longer than the document
        const size_t want = std::max(n, std::min(strings_.capacity() * 2, most));
        if (room_ > pending_min_ && room_ * sizeof(PyObject*) + want > budget_) {
            if (ok_ && !flush()) fail();
            pending_.shrink(pending_min_);
            items_ = pending_.data();
            room_ = pending_.capacity();
        }
        strings_.reserve(n, most);
    }

    KeyStrCache* const cache_;
    KeyJournal& journal_;
    parser::Buffer<uint8_t>& strings_;
    parser::Buffer<Entry>& batch_;
    parser::Buffer<PyObject*>& pending_;
    parser::Buffer<Frame>& frames_;
    const size_t len_;
    const size_t batch_size_;
    const size_t pending_min_;
    const size_t text_min_;
    const size_t budget_;
    Entry* start_ = nullptr;  // the first entry not built yet
    Entry* end_ = nullptr;
    PyObject** items_ = nullptr;
    size_t room_ = 0;
    size_t n_ = 0;       // values on the pending stack
    size_t depth_ = 0;   // open containers
    PyObject* key_ = nullptr;  // in an object: its key waiting for a value
    bool in_object_ = false;   // the innermost open container is an object
    bool ok_ = true;
};

// The bytes of stage 1 at a time in loads; 0 for the whole document at once.
std::atomic<size_t> window_bytes{size_t{32} << 10};

// A window of stage 1 holds up to 4 bytes of index per byte of text, so a small document
// gets a window of an eighth of its size (but not below 2 KiB), keeping its index within
// half its size.
constexpr size_t WINDOW_MIN = 2048;
size_t window_for(size_t len) {
    const size_t window = window_bytes.load(std::memory_order_relaxed);
    if (window == 0) return 0;
    return std::min(window, std::max(WINDOW_MIN, (len / 8) & ~size_t{63}));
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

// Up to this size a document is parsed from a padded copy, whatever its memory.
constexpr size_t SMALL_DOCUMENT = 512;

PyObject* parse_and_build(const ModuleState& state, Scratch& s, const uint8_t* data, size_t len,
                          PyObject* doc, Memory memory) {
    parser::ParseError err;
    // The parser reads a document in place, and relies in later passes on what it found in
    // earlier ones. The buffer of a bytearray or memoryview may be written meanwhile (a
    // thread filling it without the GIL, another process sharing it), so such a document
    // is parsed from a private copy, and an error describes the copy's bytes. The copy is
    // padded, so that its end needs no copy of its own.
    //
    // A small document is copied too: the copy costs less than finding which of its
    // tokens lie near its end, and stage 1 then reads its last block in place.
    const uint8_t* text = data;
    const bool copied = memory == Memory::Shared || len <= SMALL_DOCUMENT;
    KeyStrCache* cache = state.key_cache;
    Builder builder(cache, s, len, copied);
    {
        GcPause pause;
        try {
            if (copied) {
                s.copy.reserve(len + 64);
                std::memcpy(s.copy.data(), data, len);
                std::memset(s.copy.data() + len, ' ', 64);
                text = s.copy.data();
            }
            builder.prepare(s.buffers.nesting_limit);
            err = parser::parse_into(text, len, window_for(len), copied, s.buffers, builder);
        } catch (const std::bad_alloc&) {
            builder.release();
            s.journal.rollback(cache);
            PyErr_NoMemory();
            return nullptr;
        }
    }
    if (err.kind != ParseErrorKind::None) {
        // the document's fault wins over a failure to make its objects
        builder.release();
        s.journal.rollback(cache);
        PyErr_Clear();
        raise_decode_error(state, message_of(err.kind), text, len, doc, err.offset);
        return nullptr;
    }
    s.journal.commit();
    return builder.result();
}

PyObject* run(const ModuleState& state, const uint8_t* data, size_t len, PyObject* doc, Memory memory) {
    if (len == 0 || is_blank(data, len)) {
        raise_decode_error(state, EMPTY, data, len, doc, 0);
        return nullptr;
    }
    Scratch* temporary = nullptr;
    Scratch* s;
    try {
        s = take_scratch(temporary);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
    PyObject* result = parse_and_build(state, *s, data, len, doc, memory);
    give_back(s, temporary);
    return result;
}

}  // namespace

const char* utf8_text_impl() {
    return UTF8_TEXT_NAMES[static_cast<size_t>(text_impl.load(std::memory_order_relaxed))].data();
}

bool set_utf8_text_impl(std::string_view name) {
    for (size_t i = 0; i < std::size(UTF8_TEXT_NAMES); ++i) {
        const auto impl = static_cast<TextImpl>(i);
        if (name != UTF8_TEXT_NAMES[i]) continue;
        if (!text_impl_supported(impl)) return false;
        text_impl.store(impl, std::memory_order_relaxed);
        return true;
    }
    return false;
}

PyObject* scratch_bytes(PyObject*, PyObject*) { return PyLong_FromSize_t(last_scratch_bytes); }

namespace {

// Nanoseconds that `number` runs of fn take.
template <class Fn>
long long timed(Py_ssize_t number, Fn fn) {
    const auto start = std::chrono::steady_clock::now();
    for (Py_ssize_t i = 0; i < number; ++i)
        if (!fn()) return -1;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

PyObject* breakdown(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "_breakdown expected 3 arguments, got %zd", nargs);
        return nullptr;
    }
    if (!PyUnicode_Check(args[0]) || PyUnicode_CompareWithASCIIString(args[0], "loads") != 0) {
        PyErr_SetString(PyExc_ValueError, "_breakdown measures loads only");
        return nullptr;
    }
    if (!PyBytes_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "_breakdown: the document must be bytes");
        return nullptr;
    }
    if (!ready_state(module)) return nullptr;
    const Py_ssize_t number = PyLong_AsSsize_t(args[2]);
    if (number < 1) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "_breakdown: number must be at least 1");
        return nullptr;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(args[1]));
    const auto len = static_cast<size_t>(PyBytes_GET_SIZE(args[1]));
    long long scan_ns, check_ns;
    {
        Scratch* temporary = nullptr;
        Scratch* s;
        try {
            s = take_scratch(temporary);
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
        bool valid = true;
        try {
            parser::Buffers& b = s->buffers;
            // Stage 1 alone, over the whole document; then stage 1 and the grammar as loads
            // runs them, window by window, with the values dropped.
            scan_ns = timed(number, [&] {
                b.index.clear();
                return parser::scan(data, len, b.index) == parser::ScanError::None;
            });
            check_ns = timed(number, [&] {
                return parser::check_document(data, len, b, window_for(len)).kind == ParseErrorKind::None;
            });
            valid = scan_ns >= 0 && check_ns >= 0;
        } catch (const std::bad_alloc&) {
            give_back(s, temporary);
            return PyErr_NoMemory();
        }
        give_back(s, temporary);
        if (!valid) {
            PyErr_SetString(PyExc_ValueError, "_breakdown: the document is not valid JSON");
            return nullptr;
        }
    }
    const long long total_ns = timed(number, [&] {
        PyObject* value = loads(module, args[1]);
        Py_XDECREF(value);
        return value != nullptr;
    });
    if (total_ns < 0) return nullptr;
    return Py_BuildValue("{sLsLsL}", "stage1", scan_ns, "stage2", check_ns - scan_ns, "build", total_ns - check_ns);
}

size_t loads_window() { return window_bytes.load(std::memory_order_relaxed); }

void set_loads_window(size_t bytes) { window_bytes.store(bytes, std::memory_order_relaxed); }

PyObject* loads(PyObject* module, PyObject* arg) {
    const ModuleState* state = ready_state(module);
    if (!state) [[unlikely]]
        return nullptr;
    PyTypeObject* type = Py_TYPE(arg);
    if (PyType_FastSubclass(type, Py_TPFLAGS_BYTES_SUBCLASS)) {
        return run(*state, reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(arg)),
                   static_cast<size_t>(PyBytes_GET_SIZE(arg)), nullptr, Memory::Fixed);
    }
    if (PyType_FastSubclass(type, Py_TPFLAGS_UNICODE_SUBCLASS)) {
        Py_ssize_t size;
        const char* text = PyUnicode_AsUTF8AndSize(arg, &size);
        if (!text) {
            if (strfast::take_surrogate_error())
                raise_decode_error(*state, SURROGATES, reinterpret_cast<const uint8_t*>(""), 0, arg, 0);
            return nullptr;
        }
        return run(*state, reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(size), arg, Memory::Fixed);
    }
    if (PyType_IsSubtype(type, &PyByteArray_Type)) {
        return run(*state, reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(arg)),
                   static_cast<size_t>(PyByteArray_GET_SIZE(arg)), nullptr, Memory::Shared);
    }
    if (type == &PyMemoryView_Type) {
        Py_buffer view;
        if (PyObject_GetBuffer(arg, &view, PyBUF_C_CONTIGUOUS) < 0) return nullptr;
        PyObject* result = run(*state, static_cast<const uint8_t*>(view.buf),
                               static_cast<size_t>(view.len), nullptr, Memory::Shared);
        PyBuffer_Release(&view);
        return result;
    }
    raise_decode_error(*state, NOT_INPUT, reinterpret_cast<const uint8_t*>(""), 0, nullptr, 0);
    return nullptr;
}

}  // namespace marlune

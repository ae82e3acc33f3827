/*
 * Builds a str from each probe text and reads its UTF-8 bytes twice, through the C API and
 * straight from the object's memory, to see whether both agree. The outcome is only returned:
 * probe does not set the flag itself.
 */
#include "strfast.h"

namespace marlune::strfast {

std::atomic<bool> enabled{false};

namespace {

struct ProbeText {
    const char* text;
    size_t bytes;
};

// Empty, short and long ASCII, and the 1-, 2- and 4-byte internal kinds, alone and mixed.
constexpr ProbeText TEXTS[] = {
    {"", 0},
    {"a", 1},
    {"hello, marlune: a longer ascii probe string", 43},
    {"\xc3\xa9", 2},
    {"\xe6\x97\xa5\xe6\x9c\xac", 6},
    {"\xf0\x9f\x94\xa5x", 5},
    {"mixed \xc3\xa9 text", 13},
};

bool is_ascii(const ProbeText& t) {
    for (size_t i = 0; i < t.bytes; ++i)
        if (static_cast<unsigned char>(t.text[i]) >= 0x80) return false;
    return true;
}

}  // namespace

int probe() {
    bool result = true;
    for (const ProbeText& t : TEXTS) {
        PyObject* s = PyUnicode_FromString(t.text);
        if (!s) return -1;
        Py_ssize_t z = 0;
        // Must run before the fields are read: for a non-ASCII str this call fills the UTF-8 cache
        // that the direct reading looks at.
        const char* p = PyUnicode_AsUTF8AndSize(s, &z);
        if (!p) PyErr_Clear();  // counts as a mismatch; nothing may stay pending

        const char* base = reinterpret_cast<const char*>(s);
        uint32_t state;
        std::memcpy(&state, base + layout::STATE, sizeof state);
        const bool compact = state & layout::COMPACT;
        const bool ascii = state & layout::ASCII;
        const char* view = nullptr;
        Py_ssize_t view_len = 0;
        if (compact && ascii) {
            view = base + layout::ASCII_DATA;
            std::memcpy(&view_len, base + layout::LENGTH, sizeof view_len);
        } else if (compact) {
            std::memcpy(&view, base + layout::UTF8, sizeof view);
            std::memcpy(&view_len, base + layout::UTF8_LENGTH, sizeof view_len);
        }

        // Addresses are compared as well as bytes, so an equal copy elsewhere does not pass. The
        // null and length tests come before memcmp, which relies on them.
        const bool pass = view != nullptr && static_cast<size_t>(view_len) == t.bytes && view == p &&
                          view_len == z && std::memcmp(view, t.text, t.bytes) == 0 &&
                          (compact && ascii) == is_ascii(t);
        // Released only now, as p and view point to memory that s owns.
        Py_DECREF(s);
        if (!pass) result = false;
    }
    return result ? 1 : 0;
}

}  // namespace marlune::strfast

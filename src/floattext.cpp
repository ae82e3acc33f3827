// Float text: the public entry points, and the choice of rows.
#include "floattext.h"

#include <atomic>

#include "cpu.h"
#include "floattext_core.h"

namespace marlune {

char* write_float_text(char* p, double value) { return text_of(p, digits_of(value)); }

char* write_float_pair(char* p, double x, double y) {
    DoubleDigits a = digits_of(x);
    DoubleDigits b = digits_of(y);
    p = text_of(p, a);
    *p++ = ',';
    return text_of(p, b);
}

namespace {

using RowFn = char* (*)(char*, const char*, std::ptrdiff_t, std::size_t);

char* row_default(char* p, const char* src, std::ptrdiff_t stride, std::size_t count) {
    // Three at a time, the digits of all before the text of any (more do not gain): the
    // processor overlaps their long computations, as in write_float_pair.
    std::size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        prefetch_output(p);
        double x = value_at(src, stride, i), y = value_at(src, stride, i + 1), z = value_at(src, stride, i + 2);
        uint64_t bx = bits_of(x), by = bits_of(y), bz = bits_of(z);
        // zeros and subnormals, rare in data, go with the values that are not finite
        if (!(special(bx) | special(by) | special(bz))) [[likely]] {
            DoubleDigits a = normal_digits_of(bx);
            DoubleDigits b = normal_digits_of(by);
            DoubleDigits c = normal_digits_of(bz);
            p = text_of(p, a);
            *p++ = ',';
            p = text_of(p, b);
            *p++ = ',';
            p = text_of(p, c);
            *p++ = ',';
        } else {
            p = row_entry(row_entry(row_entry(p, x), y), z);
        }
    }
    for (; i < count; ++i) p = row_entry(p, value_at(src, stride, i));
    return p;
}

// No NEON rows on aarch64: the default ones already split digits with NEON, and rows that
// make two values' characters in one register's lanes (four or two values at a time)
// executed 355 and 348 instructions per value to the default's 350.
#ifdef MARLUNE_AVX2_ROWS
bool has_avx2() {
    const cpu::Features& f = cpu::features();
    return f.avx2 && f.bmi1 && f.bmi2;
}

RowFn best_row() { return has_avx2() && cpu::allows(cpu::Level::Avx2) ? float_row_avx2 : row_default; }
#else
RowFn best_row() { return row_default; }
#endif

// Relaxed: only tests change it, and every value it takes gives the same texts.
std::atomic<RowFn> row_fn{best_row()};

}  // namespace

char* write_float_row(char* p, const char* src, std::ptrdiff_t stride, std::size_t count) {
    return row_fn.load(std::memory_order_relaxed)(p, src, stride, count);
}

const char* float_rows_impl() {
#ifdef MARLUNE_AVX2_ROWS
    if (row_fn.load(std::memory_order_relaxed) == float_row_avx2) return "avx2";
#endif
    return "default";
}

bool set_float_rows_impl(std::string_view name) {
    RowFn fn = nullptr;
    if (name == "default") fn = row_default;
#ifdef MARLUNE_AVX2_ROWS
    if (name == "avx2" && has_avx2()) fn = float_row_avx2;
#endif
    if (fn) row_fn.store(fn, std::memory_order_relaxed);
    return fn != nullptr;
}

char* write_float_text(char* p, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    uint64_t fraction = bits & ((uint32_t{1} << 23) - 1);
    int biased = static_cast<int>((bits >> 23) & 0xFF);
    bool zero = (bits << 1) == 0;
    Padded d = zero ? Padded{0, 0} : float_padded(fraction, biased);
    return write<-6, 12, 9>(p, bits >> 31, zero, d);
}

}  // namespace marlune

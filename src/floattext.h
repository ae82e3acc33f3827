// The shortest round-trip text of finite floating-point numbers in this library's layout: "0.0", fixed notation with a fraction
// ("100.0", "0.00001") or scientific ("1e+16", "1.5e-7").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "numtext.h"

namespace marlune {

// The caller provides 24 writable bytes at p; the end of the text is returned. Only finite
// values are accepted.
char* write_float_text(char* p, double value);
char* write_float_text(char* p, float value);

// "x,y" for two finite doubles, in 49 bytes of room. The digits of both are worked out
// before either is written, which lets the processor overlap the two.
char* write_float_pair(char* p, double x, double y);

// The count doubles at src, src + stride, ..., each as its text ("null" when it is not
// finite) followed by a comma; 25 bytes of room per value.
char* write_float_row(char* p, const char* src, std::ptrdiff_t stride, std::size_t count);

// For tests: the implementation of write_float_row in use, "avx2" (where the CPU has it)
// or "default"; both give the same texts. Switching is false for an unknown name or one
// this CPU lacks.
const char* float_rows_impl();
bool set_float_rows_impl(std::string_view name);

}  // namespace marlune

// Shortest round-trip text of finite floating-point numbers, in this library's layout:
// "0.0", fixed notation with a fraction ("100.0", "0.00001") or scientific ("1e+16",
// "1.5e-7"). The caller provides 24 writable bytes; the end of the text is returned.
#pragma once

namespace marlune {

char* write_float_text(char* p, double value);
char* write_float_text(char* p, float value);

}  // namespace marlune

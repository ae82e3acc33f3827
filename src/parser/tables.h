// Byte classes shared by the parser's units.
#pragma once

#include <cstdint>

namespace marlune::parser {

struct ByteClass {
    bool value[256];
    constexpr explicit ByteClass(const char* members) : value{} {
        for (const char* p = members; *p; ++p) value[static_cast<uint8_t>(*p)] = true;
    }
    constexpr bool operator[](uint8_t c) const { return value[c]; }
};

// What may follow a number or a literal: white space or a structural character.
inline constexpr ByteClass TERMINATOR{" \t\n\r,:[]{}"};

}  // namespace marlune::parser

// The option bits of dumps, published as the module's OPT_* constants.
#pragma once

#include <cstdint>

namespace marlune::opt {

// Each nonzero option is a distinct power of two, so options combine with | and are tested with &:
// 1 | 32 gives 33.
inline constexpr uint32_t INDENT_2 = 1;
inline constexpr uint32_t NAIVE_UTC = 2;
inline constexpr uint32_t NON_STR_KEYS = 4;
inline constexpr uint32_t OMIT_MICROSECONDS = 8;
inline constexpr uint32_t SERIALIZE_NUMPY = 16;
inline constexpr uint32_t SORT_KEYS = 32;
inline constexpr uint32_t STRICT_INTEGER = 64;
inline constexpr uint32_t UTC_Z = 128;
inline constexpr uint32_t PASSTHROUGH_SUBCLASS = 256;
inline constexpr uint32_t PASSTHROUGH_DATETIME = 512;
inline constexpr uint32_t APPEND_NEWLINE = 1024;
inline constexpr uint32_t PASSTHROUGH_DATACLASS = 2048;
// Zero sets no bit: or-ing it in changes nothing, and an & test never finds it.
inline constexpr uint32_t SERIALIZE_DATACLASS = 0;
inline constexpr uint32_t SERIALIZE_UUID = 0;
// The twelve bits 1 to 2048 together; a new bit must widen it.
inline constexpr uint32_t MASK = 4095;

}  // namespace marlune::opt

// The failures of the assembler, from reading the source to resolving its jumps.
#pragma once

#include "global/status.h"

namespace tarlen {

inline constexpr Status kLasmFileError{0x30001};       // the file, a character, or no token at all
inline constexpr Status kLasmNumberExpected{0x30002};  // a number prefix or sign with no digits
inline constexpr Status kLasmSyntaxError{0x30003};  // a comma, an attribute name, a cut statement
inline constexpr Status kLasmWrongKind{0x30004};    // an operand of the wrong kind, a bad word
inline constexpr Status kLasmGprRange{0x30005};
inline constexpr Status kLasmMaskRange{0x30006};
inline constexpr Status kLasmValueRange{0x30007};
inline constexpr Status kLasmLabelTwice{0x30008};
inline constexpr Status kLasmJumpUnresolved{0x30009};  // also a GOTO_CON type other than 0 and 1

}  // namespace tarlen

// The status code that every operation returns. Codes other than the general ones below are
// module * 0x10000 + sub-code * 0x100 + number, and are named beside the code that returns them:
//
//   constexpr Status kShapeError{0x40031};
#pragma once

#include <cstdint>

namespace tarlen {

enum class [[nodiscard]] Status : int32_t{};

inline constexpr Status kOk{0};
inline constexpr Status kFailure{1};
inline constexpr Status kAllocationFailure{2};
inline constexpr Status kOutOfRange{3};
inline constexpr Status kInvalidParameter{5};

// The number that a message prints.
constexpr int32_t Code(Status status) { return static_cast<int32_t>(status); }

}  // namespace tarlen

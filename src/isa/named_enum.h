// Hardware enumerations whose one list gives the type, the unqualified names and the printed names.
#pragma once

#include <cstdint>
#include <string_view>

// An enumerator may carry a literal value ("NAME = 0x80"); the others count on from the one before.
#define TARLEN_NAMED_ENUM(Type, ...)                                       \
  enum class Type : uint32_t { __VA_ARGS__ };                              \
  constexpr std::string_view EnumeratorList(Type) { return #__VA_ARGS__; } \
  using enum Type

namespace tarlen {

std::string_view FindEnumeratorName(std::string_view enumerator_list, uint32_t value);

// The name of `value`, or an empty text for a number that the enumeration does not have.
template <typename Enum>
std::string_view EnumName(Enum value) {
  return FindEnumeratorName(EnumeratorList(value), static_cast<uint32_t>(value));
}

}  // namespace tarlen

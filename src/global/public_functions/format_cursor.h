// What formatted output and formatted input share: a position in a format and in its arguments.
#pragma once

#include <cstdarg>
#include <string_view>

namespace tarlen {

// The size letters of a conversion. kLong is "l", and kLongest stands for "ll", "L" and their kin.
enum class ArgumentSize { kDefault, kChar, kShort, kLong, kLongest, kWide };

class FormatCursor {
 public:
  FormatCursor(const char* format, va_list arguments) : m_rest(format) {
    va_copy(m_arguments, arguments);
  }
  ~FormatCursor() { va_end(m_arguments); }
  FormatCursor(const FormatCursor&) = delete;
  FormatCursor& operator=(const FormatCursor&) = delete;

  // At the end of the format, both give 0.
  char Peek(size_t ahead = 0) const { return ahead < m_rest.size() ? m_rest[ahead] : 0; }
  char Take();

  // Each steps over what it is asked for, if that comes next.
  bool Accept(std::string_view text);
  bool AcceptOneOf(std::string_view letters);
  bool AcceptSize(ArgumentSize& size);

  // Appends the digits that come next to `number`. False when it grows too large.
  bool ReadDigits(int& number);

  template <typename T>
  T TakeArgument() {
    return va_arg(m_arguments, T);
  }

 private:
  std::string_view m_rest;
  va_list m_arguments;
};

constexpr bool IsOneOf(char letter, std::string_view letters) {
  return letters.find(letter) != std::string_view::npos;
}

constexpr bool Is64Bit(ArgumentSize size) {
  return size == ArgumentSize::kLong || size == ArgumentSize::kLongest;
}

// Whether a character or string conversion is one of wchar_t.
constexpr bool IsWide(char conversion, ArgumentSize size) {
  if (size == ArgumentSize::kShort || size == ArgumentSize::kChar) return false;
  return size == ArgumentSize::kLong || size == ArgumentSize::kWide || IsOneOf(conversion, "CS");
}

}  // namespace tarlen

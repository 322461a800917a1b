#include "global/public_functions/bounded_print.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <span>
#include <string>

#include "global/public_functions/format_cursor.h"

namespace tarlen {
namespace {

constexpr int kFailed = -1;
constexpr int kCut = -2;

constexpr int kNoPrecision = -1;
constexpr int kMaxStarArgument = 214748360;
constexpr int kMaxIntegerPrecision = 512;
constexpr int kMaxDoublePrecision = 214748011;
constexpr int kMaxLongDoublePrecision = 214743388;

struct Conversion {
  bool left = false;
  bool plus = false;
  bool blank = false;
  bool alternate = false;
  bool zero_pad = false;
  int width = 0;
  int precision = kNoPrecision;
  ArgumentSize size = ArgumentSize::kDefault;
  char letter = 0;
};

class Printer {
 public:
  Printer(std::span<char> room, const char* format, va_list arguments)
      : m_room(room), m_format(format, arguments) {}

  // Gives the length, kFailed or kCut, and leaves a terminated text in each case.
  int Run();

 private:
  bool PrintConversion();
  bool ReadFlagsAndWidth(Conversion& conversion);
  bool ReadPrecision(Conversion& conversion);

  uint64_t TakeInteger(ArgumentSize size, bool is_signed);
  void PrintInteger(Conversion conversion);
  void PrintPointer(const Conversion& conversion);
  bool PrintCharacter(const Conversion& conversion);
  bool PrintString(const Conversion& conversion);
  bool PrintWide(const Conversion& conversion, std::wstring_view text);
  template <typename Real>
  void PrintReal(const Conversion& conversion, const char* size_letter, int max_precision);

  void WriteField(const Conversion& conversion, std::string_view text, std::string_view prefix = "",
                  size_t zeros = 0);
  void Write(std::string_view text) { m_length += text.copy(Rest().data(), Rest().size()); }
  void Fill(char value, size_t count);
  std::span<char> Rest() const { return m_room.subspan(m_length); }

  std::span<char> m_room;
  size_t m_length = 0;
  FormatCursor m_format;
};

int Printer::Run() {
  bool sound = true;
  while (sound && m_format.Peek() && !Rest().empty()) {
    const char letter = m_format.Take();
    if (letter != '%' || m_format.Accept("%")) {
      Fill(letter, 1);
    } else {
      sound = PrintConversion();
    }
  }
  if (Rest().empty()) {
    m_room.back() = 0;
    return kCut;
  }
  m_room[sound ? m_length : 0] = 0;
  return sound ? static_cast<int>(m_length) : kFailed;
}

bool Printer::PrintConversion() {
  Conversion conversion;
  if (!ReadFlagsAndWidth(conversion) || !ReadPrecision(conversion)) return false;
  while (true) {
    if (m_format.AcceptSize(conversion.size)) continue;
    if (!IsOneOf(m_format.Peek(), "IZ")) break;
    // An "I" that is no size stands for itself.
    if (m_format.Take() == 'I' && !IsOneOf(m_format.Peek(), "diouxX")) {
      Write("I");
      return true;
    }
    conversion.size = ArgumentSize::kLongest;
  }

  const char letter = conversion.letter = m_format.Take();
  if (IsOneOf(letter, "cC")) return PrintCharacter(conversion);
  if (IsOneOf(letter, "sS")) return PrintString(conversion);
  if (IsOneOf(letter, "diouxX")) {
    PrintInteger(conversion);
  } else if (letter == 'p') {
    PrintPointer(conversion);
  } else if (!IsOneOf(letter, "eEfFgG")) {
    return false;
  } else if (conversion.size == ArgumentSize::kLongest) {
    PrintReal<long double>(conversion, "L", kMaxLongDoublePrecision);
  } else {
    PrintReal<double>(conversion, "", kMaxDoublePrecision);
  }
  return true;
}

// Unlike in printf, flags may also follow the width.
bool Printer::ReadFlagsAndWidth(Conversion& conversion) {
  while (true) {
    if (m_format.Accept("-")) {
      conversion.left = true;
    } else if (m_format.Accept("+")) {
      conversion.plus = true;
    } else if (m_format.Accept(" ")) {
      conversion.blank = true;
    } else if (m_format.Accept("#")) {
      conversion.alternate = true;
    } else if (m_format.Accept("0")) {
      conversion.zero_pad = true;
    } else if (IsOneOf(m_format.Peek(), "*123456789")) {
      if (m_format.Accept("*")) {
        const int width = m_format.TakeArgument<int>();
        if (width < -kMaxStarArgument) return false;
        conversion.left |= width < 0;
        conversion.width = std::abs(width);
      }
      if (!m_format.ReadDigits(conversion.width) || m_format.Peek() == '*') return false;
    } else {
      return true;
    }
  }
}

bool Printer::ReadPrecision(Conversion& conversion) {
  if (!m_format.Accept(".")) return true;
  conversion.precision = m_format.Accept("*") ? m_format.TakeArgument<int>() : 0;
  if (conversion.precision < 0) {
    conversion.precision = kNoPrecision;
    return true;
  }
  return conversion.precision <= kMaxStarArgument && m_format.ReadDigits(conversion.precision);
}

// Gives the argument extended to 64 bits.
uint64_t Printer::TakeInteger(ArgumentSize size, bool is_signed) {
  if (Is64Bit(size)) return m_format.TakeArgument<uint64_t>();
  const int bits = size == ArgumentSize::kChar ? 8 : size == ArgumentSize::kShort ? 16 : 32;
  const int unused = 64 - bits;
  const uint64_t at_top = uint64_t{m_format.TakeArgument<unsigned>()} << unused;
  return is_signed ? static_cast<int64_t>(at_top) >> unused : at_top >> unused;
}

void Printer::PrintInteger(Conversion conversion) {
  const bool is_signed = IsOneOf(conversion.letter, "di");
  const uint64_t value = TakeInteger(conversion.size, is_signed);
  const bool negative = is_signed && static_cast<int64_t>(value) < 0;
  const int base = IsOneOf(conversion.letter, "xX") ? 16 : conversion.letter == 'o' ? 8 : 10;

  // Zero has no digits of its own; the precision supplies them.
  char digits[24];
  char* const end =
      value ? std::to_chars(digits, std::end(digits), negative ? -value : value, base).ptr : digits;
  if (conversion.letter == 'X') std::transform(digits, end, digits, ::toupper);

  int min_digits = 1;
  if (conversion.precision != kNoPrecision) {
    min_digits = std::min(conversion.precision, kMaxIntegerPrecision);
    conversion.zero_pad = false;
  }
  const int min_zeros = conversion.alternate && base == 8 ? 1 : 0;
  const int zeros = std::max<int>(min_digits - (end - digits), min_zeros);

  const char* prefix = "";
  if (is_signed) prefix = negative ? "-" : conversion.plus ? "+" : conversion.blank ? " " : "";
  if (conversion.alternate && base == 16 && value) prefix = conversion.letter == 'X' ? "0X" : "0x";
  WriteField(conversion, {digits, end}, prefix, zeros);
}

void Printer::PrintPointer(const Conversion& conversion) {
  const auto address = reinterpret_cast<uintptr_t>(m_format.TakeArgument<void*>());
  if (!address) return WriteField(conversion, "(nil)");
  char digits[16];
  WriteField(conversion, {digits, std::to_chars(digits, std::end(digits), address, 16).ptr}, "0x");
}

bool Printer::PrintCharacter(const Conversion& conversion) {
  const wchar_t wide = m_format.TakeArgument<int>();
  if (IsWide(conversion.letter, conversion.size)) return PrintWide(conversion, {&wide, 1});
  const char narrow = static_cast<char>(wide);
  WriteField(conversion, {&narrow, 1});
  return true;
}

bool Printer::PrintString(const Conversion& conversion) {
  const size_t limit = conversion.precision == kNoPrecision ? INT_MAX : conversion.precision;
  if (IsWide(conversion.letter, conversion.size)) {
    const auto* text = m_format.TakeArgument<const wchar_t*>();
    if (!text) text = L"(null)";
    return PrintWide(conversion, {text, wcsnlen(text, limit)});
  }
  const char* text = m_format.TakeArgument<const char*>();
  if (!text) text = "(null)";
  WriteField(conversion, {text, strnlen(text, limit)});
  return true;
}

bool Printer::PrintWide(const Conversion& conversion, std::wstring_view text) {
  std::string bytes;
  std::mbstate_t state{};
  for (const wchar_t character : text) {
    char sequence[MB_LEN_MAX];
    const size_t length = std::wcrtomb(sequence, character, &state);
    if (length > sizeof sequence) return false;
    bytes.append(sequence, length);
  }
  WriteField(conversion, bytes);
  return true;
}

// The C library does the work. What it cannot print is left out, and the output goes on.
template <typename Real>
void Printer::PrintReal(const Conversion& conversion, const char* size_letter, int max_precision) {
  const Real value = m_format.TakeArgument<Real>();
  if (conversion.precision > max_precision) return;
  std::string format = "%";
  if (conversion.left) format += '-';
  if (conversion.plus) format += '+';
  if (conversion.blank) format += ' ';
  if (conversion.alternate) format += '#';
  if (conversion.zero_pad) format += '0';
  format.append("*.*").append(size_letter) += conversion.letter;
  const int length = std::snprintf(Rest().data(), Rest().size(), format.c_str(), conversion.width,
                                   conversion.precision, value);
  if (length > 0) m_length += std::min<size_t>(length, Rest().size());
}

void Printer::WriteField(const Conversion& conversion, std::string_view text,
                         std::string_view prefix, size_t zeros) {
  const size_t length = prefix.size() + zeros + text.size();
  const size_t padding = std::max<size_t>(conversion.width, length) - length;
  if (!conversion.left && !conversion.zero_pad) Fill(' ', padding);
  Write(prefix);
  if (!conversion.left && conversion.zero_pad) Fill('0', padding);
  Fill('0', zeros);
  Write(text);
  if (conversion.left) Fill(' ', padding);
}

void Printer::Fill(char value, size_t count) {
  count = std::min(count, Rest().size());
  std::fill_n(Rest().data(), count, value);
  m_length += count;
}

bool IsValidDestination(const char* dest, size_t dest_size) {
  return dest && dest_size >= 1 && dest_size <= INT_MAX;
}

int Print(char* dest, size_t dest_size, const char* format, va_list arguments) {
  if (!IsValidDestination(dest, dest_size)) return kFailed;
  if (format) return Printer({dest, dest_size}, format, arguments).Run();
  dest[0] = 0;
  return kFailed;
}

}  // namespace

int vsprintf_s(char* dest, size_t dest_size, const char* format, va_list arguments) {
  const int length = Print(dest, dest_size, format, arguments);
  if (length == kCut) dest[0] = 0;
  return std::max(length, kFailed);
}

int vsnprintf_s(char* dest, size_t dest_size, size_t max_count, const char* format,
                va_list arguments) {
  if (!IsValidDestination(dest, dest_size)) return kFailed;
  if (max_count >= INT_MAX) {
    dest[0] = 0;
    return kFailed;
  }
  if (max_count >= dest_size) return vsprintf_s(dest, dest_size, format, arguments);
  return std::max(Print(dest, max_count + 1, format, arguments), kFailed);
}

int vsnprintf_truncated_s(char* dest, size_t dest_size, const char* format, va_list arguments) {
  const int length = Print(dest, dest_size, format, arguments);
  return length == kCut ? static_cast<int>(dest_size - 1) : length;
}

int snprintf_s(char* dest, size_t dest_size, size_t max_count, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int length = vsnprintf_s(dest, dest_size, max_count, format, arguments);
  va_end(arguments);
  return length;
}

int snprintf_truncated_s(char* dest, size_t dest_size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int length = vsnprintf_truncated_s(dest, dest_size, format, arguments);
  va_end(arguments);
  return length;
}

}  // namespace tarlen

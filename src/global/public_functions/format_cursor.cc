/*
 * Walks a format by shortening the view of what is left, so a failed Accept leaves the position as
 * it was. Size letters and digits are read through the same small steps.
 */
#include "global/public_functions/format_cursor.h"

#include <cctype>

namespace tarlen {

char FormatCursor::Take() {
  const char letter = Peek();
  if (letter) m_rest.remove_prefix(1);
  return letter;
}

bool FormatCursor::Accept(std::string_view text) {
  if (!m_rest.starts_with(text)) return false;
  m_rest.remove_prefix(text.size());
  return true;
}

bool FormatCursor::AcceptOneOf(std::string_view letters) {
  return IsOneOf(Peek(), letters) && Take();
}

bool FormatCursor::AcceptSize(ArgumentSize& size) {
  using enum ArgumentSize;
  // "ll" has to be tried before "l", which would leave the second letter behind.
  if (Accept("ll") || Accept("I64") || AcceptOneOf("Ljqtz")) {
    size = kLongest;
  } else if (Accept("l")) {
    size = kLong;
  } else if (Accept("h")) {
    // "hh" takes two calls: the first gives kShort, the second turns that into kChar.
    size = size == kShort ? kChar : kShort;
  } else if (Accept("w")) {
    size = kWide;
  } else if (Accept("I32")) {
    size = kDefault;
  } else {
    return Accept("N");
  }
  return true;
}

bool FormatCursor::ReadDigits(int& number) {
  // The largest number that may take another digit: 21474836 can grow to 214748369, which still
  // fits an int.
  constexpr int kMaxBeforeLastDigit = 21474836;
  while (std::isdigit(static_cast<unsigned char>(Peek()))) {
    if (number > kMaxBeforeLastDigit) return false;
    number = number * 10 + (Take() - '0');
  }
  return true;
}

}  // namespace tarlen

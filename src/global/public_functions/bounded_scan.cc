#include "global/public_functions/bounded_scan.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string>

#include "global/public_functions/format_cursor.h"
#include "global/public_functions/text.h"

namespace tarlen {
namespace {

constexpr int kFailed = -1;
constexpr size_t kMaxRealLength = 214748360;

enum class Outcome { kGoOn, kStop, kFail };

using CharacterSet = std::bitset<UCHAR_MAX + 1>;

struct Conversion {
  bool suppressed = false;
  ArgumentSize size = ArgumentSize::kDefault;
  char letter = 0;  // in lower case
  bool wide = false;
};

struct Integer {
  uint64_t magnitude = 0;
  bool negative = false;
  bool overflowed = false;
};

// A narrower destination takes the low bits of the result.
uint64_t ToBits(const Integer& number, const Conversion& conversion) {
  uint64_t magnitude = number.overflowed ? UINT64_MAX : number.magnitude;
  if (IsOneOf(conversion.letter, "di")) {
    magnitude = std::min(magnitude, uint64_t{INT64_MAX} + number.negative);
  } else {
    const bool is_int = conversion.size == ArgumentSize::kDefault;
    if (number.overflowed || (is_int && number.negative && magnitude > uint64_t{1} << 32))
      return UINT64_MAX;
  }
  return number.negative ? -magnitude : magnitude;
}

// Gives more than any base for what is no digit.
int DigitValue(int character) {
  if (std::isdigit(character)) return character - '0';
  return std::isxdigit(character) ? std::tolower(character) - 'a' + 10 : INT_MAX;
}

class Scanner {
 public:
  Scanner(FILE* stream, const char* format, va_list arguments)
      : m_stream(stream), m_format(format, arguments) {}

  int Run();

 private:
  Outcome ScanDirective();
  std::optional<Conversion> ReadConversion();
  std::optional<CharacterSet> ReadSet(char letter);

  Outcome ScanInteger(const Conversion& conversion);
  Outcome ScanReal(const Conversion& conversion);
  Outcome ScanText(const Conversion& conversion);
  template <typename Character>
  Outcome ScanCharacters(const Conversion& conversion, Character (Scanner::*take)());
  Outcome Complete(const Conversion& conversion);
  void StoreInteger(const Conversion& conversion, uint64_t bits);
  template <typename T>
  void Store(const Conversion& conversion, T value) {
    if (!conversion.suppressed) *m_format.TakeArgument<T*>() = value;
  }

  // The input, which ends for the current field when its width is used up.
  int Peek();
  char Take();
  wchar_t TakeWide();
  bool Accept(std::string_view characters);
  void SkipSpace();

  FILE* m_stream;
  FormatCursor m_format;
  int m_width_left = INT_MAX;
  uint64_t m_consumed = 0;
  bool m_converted = false;
  int m_assigned = 0;
};

int Scanner::Run() {
  Outcome outcome = Outcome::kGoOn;
  while (outcome == Outcome::kGoOn && m_format.Peek()) outcome = ScanDirective();
  const bool starved = outcome == Outcome::kStop && !m_converted && std::feof(m_stream);
  return outcome == Outcome::kFail || starved ? kFailed : m_assigned;
}

Outcome Scanner::ScanDirective() {
  m_width_left = INT_MAX;
  const char directive = m_format.Take();
  if (std::isspace(static_cast<unsigned char>(directive))) {
    SkipSpace();
    return Outcome::kGoOn;
  }
  if (directive != '%') return Accept({&directive, 1}) ? Outcome::kGoOn : Outcome::kStop;

  const std::optional<Conversion> conversion = ReadConversion();
  if (!conversion) return Outcome::kFail;
  if (m_width_left == 0) return Outcome::kStop;
  const char letter = conversion->letter;
  if (letter == 'n') {
    StoreInteger(*conversion, m_consumed);
    return Outcome::kGoOn;
  }
  if (!IsOneOf(letter, "c[")) SkipSpace();
  if (Peek() == EOF) return Outcome::kStop;
  if (IsOneOf(letter, "diouxp")) return ScanInteger(*conversion);
  if (IsOneOf(letter, "efg")) return ScanReal(*conversion);
  if (IsOneOf(letter, "cs[")) return ScanText(*conversion);
  return Accept({&letter, 1}) ? Outcome::kGoOn : Outcome::kFail;
}

// Also sets the width of the field.
std::optional<Conversion> Scanner::ReadConversion() {
  Conversion conversion{.suppressed = m_format.Accept("*")};
  const bool has_width = IsOneOf(m_format.Peek(), "0123456789");
  int width = 0;
  if (!m_format.ReadDigits(width)) return std::nullopt;
  while (m_format.AcceptSize(conversion.size) || m_format.Accept("F")) {
  }
  if (IsOneOf(m_format.Peek(1), "dioxX") && m_format.Accept("I"))
    conversion.size = ArgumentSize::kLongest;

  const char letter = m_format.Take();
  conversion.letter = IsOneOf(letter, "CDEGIOPSUX") ? std::tolower(letter) : letter;
  conversion.wide = IsWide(letter, conversion.size);
  if (conversion.letter == 'p') conversion.size = ArgumentSize::kLongest;
  m_width_left = has_width ? width : conversion.letter == 'c' ? 1 : INT_MAX;
  return conversion;
}

// The characters that %c, %s or %[ takes; nothing for a set that is never closed.
std::optional<CharacterSet> Scanner::ReadSet(char letter) {
  CharacterSet set;
  if (letter == 'c') return ~set;
  if (letter == 's') {
    for (const char space : std::string_view(" \t\n\v\f\r")) set.set(space);
    return ~set;
  }
  const bool inverted = m_format.Accept("^");
  do {
    const unsigned char first = m_format.Take();
    if (!first) return std::nullopt;
    const unsigned char last = m_format.Peek(1);
    const bool is_range = last != ']' && last >= first && m_format.Accept("-") && m_format.Take();
    for (int member = first; member <= (is_range ? last : first); ++member) set.set(member);
  } while (!m_format.Accept("]"));
  return inverted ? ~set : set;
}

Outcome Scanner::ScanInteger(const Conversion& conversion) {
  const char letter = conversion.letter;
  Integer number{.negative = Peek() == '-'};
  Accept("+-");
  int base = IsOneOf(letter, "xp") ? 16 : letter == 'o' ? 8 : 10;
  bool has_digits = false;
  if (IsOneOf(letter, "ix") && Accept("0")) {
    has_digits = !Accept("xX");
    if (letter == 'i') base = has_digits ? 8 : 16;
  }
  for (; DigitValue(Peek()) < base; has_digits = true) {
    number.overflowed |= __builtin_mul_overflow(number.magnitude, base, &number.magnitude);
    number.overflowed |=
        __builtin_add_overflow(number.magnitude, DigitValue(Take()), &number.magnitude);
  }
  if (!has_digits) return Outcome::kStop;
  StoreInteger(conversion, ToBits(number, conversion));
  return Complete(conversion);
}

Outcome Scanner::ScanReal(const Conversion& conversion) {
  std::string text;
  const auto collect = [&](std::string_view characters) {
    const int character = Peek();
    if (text.size() > kMaxRealLength || !Accept(characters)) return false;
    text += static_cast<char>(character);
    return true;
  };
  const auto collect_digits = [&] {
    bool any = false;
    while (collect("0123456789")) any = true;
    return any;
  };
  collect("+-");
  bool has_digits = collect_digits();
  if (collect(".")) has_digits |= collect_digits();
  if (has_digits && collect("eE")) {
    collect("+-");
    collect_digits();
  }
  if (!has_digits || text.size() > kMaxRealLength) return Outcome::kStop;

  if (conversion.size == ArgumentSize::kLongest) {
    Store(conversion, strtold_l(text.c_str(), nullptr, CLocale()));
  } else if (conversion.size == ArgumentSize::kLong) {
    Store(conversion, strtod_l(text.c_str(), nullptr, CLocale()));
  } else {
    Store<float>(conversion, strtod_l(text.c_str(), nullptr, CLocale()));
  }
  return Complete(conversion);
}

Outcome Scanner::ScanText(const Conversion& conversion) {
  return conversion.wide ? ScanCharacters(conversion, &Scanner::TakeWide)
                         : ScanCharacters(conversion, &Scanner::Take);
}

template <typename Character>
Outcome Scanner::ScanCharacters(const Conversion& conversion, Character (Scanner::*take)()) {
  const bool terminated = conversion.letter != 'c';
  Character* dest = nullptr;
  size_t room = SIZE_MAX;
  if (!conversion.suppressed) {
    dest = m_format.TakeArgument<Character*>();
    if (!dest) return Outcome::kFail;
    const auto dest_size = m_format.TakeArgument<unsigned>();
    if (dest_size == 0 || dest_size > INT_MAX / sizeof(Character)) return Outcome::kStop;
    room = dest_size - terminated;
  }
  const std::optional<CharacterSet> set = ReadSet(conversion.letter);
  if (!set) return Outcome::kStop;

  size_t length = 0;
  for (; Peek() != EOF && set->test(Peek()); ++length) {
    if (length == room) {
      dest[0] = 0;
      return Outcome::kStop;
    }
    const Character character = (this->*take)();
    if (dest) dest[length] = character;
  }
  if (terminated ? length == 0 : m_width_left > 0) return Outcome::kStop;
  if (dest && terminated) dest[length] = 0;
  return Complete(conversion);
}

Outcome Scanner::Complete(const Conversion& conversion) {
  m_converted = true;
  if (!conversion.suppressed) ++m_assigned;
  return Outcome::kGoOn;
}

void Scanner::StoreInteger(const Conversion& conversion, uint64_t bits) {
  if (Is64Bit(conversion.size)) return Store(conversion, bits);
  if (conversion.size == ArgumentSize::kChar) return Store<uint8_t>(conversion, bits);
  if (conversion.size == ArgumentSize::kShort) return Store<uint16_t>(conversion, bits);
  Store<uint32_t>(conversion, bits);
}

int Scanner::Peek() { return m_width_left > 0 ? std::ungetc(std::getc(m_stream), m_stream) : EOF; }

char Scanner::Take() {
  --m_width_left;
  ++m_consumed;
  return static_cast<char>(std::getc(m_stream));
}

// A multibyte sequence counts as one character of the width.
wchar_t Scanner::TakeWide() {
  constexpr size_t kIncomplete = -2;
  constexpr size_t kInvalid = -1;
  const int width_after = m_width_left - 1;
  std::mbstate_t state{};
  wchar_t character = 0;
  size_t result = kIncomplete;
  for (m_width_left = MB_CUR_MAX; result == kIncomplete && Peek() != EOF;) {
    const char byte = Take();
    result = std::mbrtowc(&character, &byte, 1, &state);
  }
  m_width_left = width_after;
  return result == kIncomplete || result == kInvalid ? L'?' : character;
}

bool Scanner::Accept(std::string_view characters) {
  const int next = Peek();
  if (next == EOF || !IsOneOf(static_cast<char>(next), characters)) return false;
  Take();
  return true;
}

// White space is no part of a field.
void Scanner::SkipSpace() {
  for (; std::isspace(Peek()); ++m_width_left) Take();
}

// False for a stream that has no position, such as a pipe.
bool SkipByteOrderMark(FILE* stream) {
  const long position = std::ftell(stream);
  if (position != 0) return position > 0;
  char start[3];
  const std::string_view text(start, std::fread(start, 1, sizeof start, stream));
  return text == "\xEF\xBB\xBF" || std::fseek(stream, 0, SEEK_SET) == 0;
}

}  // namespace

int vfscanf_s(FILE* stream, const char* format, va_list arguments) {
  if (!stream || !format || (stream != stdin && !SkipByteOrderMark(stream))) return kFailed;
  return Scanner(stream, format, arguments).Run();
}

int vscanf_s(const char* format, va_list arguments) { return vfscanf_s(stdin, format, arguments); }

int fscanf_s(FILE* stream, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int assigned = vfscanf_s(stream, format, arguments);
  va_end(arguments);
  return assigned;
}

}  // namespace tarlen

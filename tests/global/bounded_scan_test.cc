/*
 * Scans text through a real file and checks the count returned, the values stored and the
 * characters left unread. Scan does the file work for every test here: it writes the input,
 * rewinds, calls fscanf_s and then reads the rest. Text conversions take the size of their
 * destination as an extra argument after the pointer.
 */
#include "global/public_functions/bounded_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/decimal_comma.h"

namespace tarlen {
namespace {

// The result of the scan, and what it left unread.
using Scanned = std::pair<int, std::string>;

template <typename... Args>
Scanned Scan(const char* input, const char* format, Args... arguments) {
  FILE* file = std::tmpfile();
  std::fputs(input, file);
  std::rewind(file);
  const int result = fscanf_s(file, format, arguments...);
  char rest[64];
  // Reading on from the same stream shows just where the scan stopped.
  const size_t length = std::fread(rest, 1, sizeof rest, file);
  std::fclose(file);
  return {result, {rest, length}};
}

TEST(BoundedScan, CountsFieldsAndStopsBehindTheLastCharacterUsed) {
  int a = 0, b = 0, consumed = 0;
  EXPECT_EQ(Scan("\xEF\xBB\xBF"
                 "1,\n 2 % 3 4",
                 "%d,%*d %%%d%n", &a, &b, &consumed),
            Scanned(2, " 4"));
  // The starred field and %n do not add to the result of 2. The 9 characters run from the 1 to the
  // 3, so the byte order mark is not counted.
  EXPECT_EQ(std::tuple(a, b, consumed), std::tuple(1, 3, 9));
  EXPECT_EQ(Scan("1;2", "%d,%d", &a, &b), Scanned(1, ";2"));
  EXPECT_EQ(Scan("1", "%d %d", &a, &b), Scanned(1, ""));
  EXPECT_EQ(Scan("x", "%d", &a), Scanned(0, "x"));
  EXPECT_EQ(Scan("1", "%0d", &a), Scanned(0, "1"));
  EXPECT_EQ(Scan(" ", "%d", &a), Scanned(-1, ""));
  EXPECT_EQ(Scan("1 z", "%d%y", &a), Scanned(-1, "z"));
}

TEST(BoundedScan, IntegersAreCutOrClamped) {
  // Values are first clamped to 64 bits and then cut to their size: 2^63 becomes INT64_MAX, whose
  // low 32 bits are 0xFFFFFFFF. For %u, -4294967298 gives 0xFFFFFFFF and not its low bits,
  // 0xFFFFFFFE.
  const struct {
    const char *input, *format;
    uint64_t bits;
  } cases[] = {
      {" -129", "%3d", 0xFFFFFFF4},
      {"0x1F", "%i", 31},
      {"0178", "%i", 15},
      {"0XfF", "%X", 255},
      {"123456789a", "%p", 0x123456789A},
      {"-1", "%hhu", 0xFF},
      {"65537", "%hd", 1},
      {"4294967297", "%d", 1},
      {"4294967297", "%lld", 4294967297},
      {"-4294967298", "%u", 0xFFFFFFFF},
      {"9223372036854775808", "%d", 0xFFFFFFFF},
      {"-9223372036854775809", "%d", 0},
      {"18446744073709551616", "%I64d", INT64_MAX},
      {"-18446744073709551616", "%ld", uint64_t{1} << 63},
      {"-18446744073709551616", "%zu", UINT64_MAX},
  };
  for (const auto& c : cases) {
    // Clearing all 64 bits makes a store wider than the conversion asks for visible.
    uint64_t bits = 0;
    EXPECT_EQ(Scan(c.input, c.format, &bits).first, 1) << c.input;
    EXPECT_EQ(bits, c.bits) << c.input;
  }
}

TEST(BoundedScan, ReadsRealsOfEachSize) {
  float single = 0;
  double twice = 0;
  long double longest = 0;
  EXPECT_EQ(Scan("1.5e3 -.1 +2.E-1x", "%f%lg%LE", &single, &twice, &longest), Scanned(3, "x"));
  EXPECT_EQ(std::tuple(single, twice, longest), std::tuple(1500.f, -0.1, 0.2L));
  // A point without digits is no number, though digits may be missing on one side of it.
  EXPECT_EQ(Scan("1 . 2", "%f%f", &single, &single).first, 1);
}

// Anchor files are read so: their numbers have a decimal point whatever locale the host has set.
TEST(BoundedScan, ReadsAPointInAnyLocale) {
  const DecimalCommaLocale locale;
  SKIP_WITHOUT_DECIMAL_COMMA(locale);
  float single = 0;
  double twice = 0;
  long double longest = 0;
  EXPECT_EQ(Scan("1.5 -.25 2.5e1", "%f%lf%Lf", &single, &twice, &longest), Scanned(3, ""));
  EXPECT_EQ(std::tuple(single, twice, longest), std::tuple(1.5f, -0.25, 25.0L));
}

TEST(BoundedScan, TextNeverOverrunsItsDestination) {
  const struct {
    const char *input, *format;
    int result;
    const char* text;
  } cases[] = {
      {" abc d", "%s", 1, "abc"}, {"abcd ", "%s", 0, ""},      {"abcd", "%2s", 1, "ab"},
      {" abc", "%2c", 1, " a##"}, {"abcdef", "%5c", 0, ""},    {"]b-x", "%[]a-c-]", 1, "]b-"},
      {"c-b", "%[c-a]", 1, "c-"}, {"a b,", "%[^,]", 1, "a b"}, {"a", "%[a", 0, "####"},
  };
  for (const auto& c : cases) {
    // The array has five bytes and the scan is told of four, so the last zero still ends the text
    // after %2c, which adds none.
    char text[] = "####";
    EXPECT_EQ(Scan(c.input, c.format, text, 4u).first, c.result) << c.format;
    EXPECT_STREQ(text, c.text);
  }
  wchar_t wide[4];
  // The size counts wide characters, not bytes: two and their end fit in 4.
  EXPECT_EQ(Scan("ab c", "%S", wide, 4u), Scanned(1, " c"));
  EXPECT_STREQ(wide, L"ab");
  EXPECT_EQ(Scan("ab", "%s", nullptr, 4u).first, -1);
}

}  // namespace
}  // namespace tarlen

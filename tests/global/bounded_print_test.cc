/*
 * Checks the bounded printers in two ways. Where they should behave like the C library, every mix
 * of flags, width, precision and conversion is printed by both and compared. Where they have rules
 * of their own, the expected text is written out, along with what is left in the buffer after a
 * failure or a cut.
 */
#include "global/public_functions/bounded_print.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

namespace tarlen {
namespace {

template <typename... Args>
std::string Print(const std::string& format, Args... arguments) {
  // The first text shows what a failed call did to the buffer: a result of just failed means that
  // it was emptied.
  char text[1024] = "untouched";
  const int length = snprintf_s(text, sizeof text, sizeof text - 1, format.c_str(), arguments...);
  return length < 0 ? std::string("failed") + text : std::string(text, length);
}

template <typename T>
void ExpectLikePrintf(std::initializer_list<const char*> flag_sets,
                      std::initializer_list<const char*> conversions,
                      std::initializer_list<T> values) {
  for (const std::string flags : flag_sets) {
    for (const char* field : {"", "9", ".0", ".3", "24.12"}) {
      for (const char* conversion : conversions) {
        // The angle brackets make padding at either end visible in a mismatch.
        const std::string format = "%%<%" + flags + field + conversion + ">";
        for (const T value : values) {
          char expected[1024];
          std::snprintf(expected, sizeof expected, format.c_str(), value);
          EXPECT_EQ(Print(format, value), expected) << format;
        }
      }
    }
  }
}

TEST(BoundedPrint, AgreesWithTheCLibrary) {
  const auto flags = {"", "-", "+", " ", "#", "0", "-0", "+ #0"};
  ExpectLikePrintf(flags, {"d", "i", "u", "o", "x", "X", "hd", "hu", "hhd", "hhx"},
                   {0, 7, -200, 40000, INT_MIN});
  ExpectLikePrintf(flags, {"ld", "lld", "zu", "jx", "to"}, {0L, -1L, LONG_MAX, LONG_MIN});
  ExpectLikePrintf(flags, {"f", "lf", "e", "G"}, {0.0, -1.5, 1e300});
  ExpectLikePrintf(flags, {"Lf"}, {2.5L});
  ExpectLikePrintf({"", "-"}, {"s"}, {"", "some text"});
  ExpectLikePrintf({"", "-"}, {"ls", "S"}, {L"wide text"});
  ExpectLikePrintf({"", "-"}, {"c", "lc"}, {int{'x'}});
}

TEST(BoundedPrint, HasItsOwnRules) {
  // A minus is also taken after the width, a negative star width means left-justified, and a
  // negative star precision counts as none.
  EXPECT_EQ(Print("%3-d|%*d|%.*d", 1, -3, 2, -1, 3), "1  |2  |3");
  EXPECT_EQ(Print("%.600d", 1).size(), 512u);
  EXPECT_EQ(Print("%04s %.3s", "a", nullptr), "000a (nu");
  EXPECT_EQ(Print("%p %06.9p", nullptr, reinterpret_cast<void*>(0xAB)), "(nil) 0x00ab");
  EXPECT_EQ(Print("%I64x %Ix %I32x %Iy", 1L << 32, 1L << 36, 5), "100000000 1000000000 5 Iy");
  // A real with a huge precision prints nothing, yet the call succeeds and the text goes on.
  EXPECT_EQ(Print("a%.*fb", 214748012, 1.0), "ab");
  for (const char* format :
       {"a%", "a%n", "a%y", "a%a", "%5%", "%5*d", "%.-d", "%l5d", "%214748370d"})
    EXPECT_EQ(Print(format, 0, 0), "failed") << format;
  EXPECT_EQ(Print("a%ls", L"\xD800"), "failed");
}

TEST(BoundedPrint, KeepsACutTextOnlyWhenAskedTo) {
  // The whole text, abc1.5, needs 7 bytes with its end. A cut text stays if max_count is below
  // dest_size, as with 5 in 8; otherwise the buffer is emptied, as with 10 in 6.
  const struct {
    size_t dest_size, max_count;
    int result;
    const char* text;
  } cases[] = {{8, 3, -1, "abc"},    {8, 5, -1, "abc1."},  {8, 6, 6, "abc1.5"}, {6, 10, -1, ""},
               {7, 10, 6, "abc1.5"}, {8, INT_MAX, -1, ""}, {0, 3, -1, "before"}};
  for (const auto& c : cases) {
    char text[8] = "before";
    EXPECT_EQ(snprintf_s(text, c.dest_size, c.max_count, "%s%g", "abc", 1.5), c.result);
    EXPECT_STREQ(text, c.text);
  }
  char text[4];
  // Unlike above, a cut returns the 3 characters stored, not -1.
  EXPECT_EQ(snprintf_truncated_s(text, sizeof text, "a%200000000d", 1), 3);
  EXPECT_STREQ(text, "a  ");
}

}  // namespace
}  // namespace tarlen

/*
 * Captures what HexDump prints and checks the layout of its rows and their number.
 */
#include "global/public_functions/hex_dump.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <vector>

namespace tarlen {
namespace {

TEST(HexDump, PadsAShortLastRow) {
  // The closing zero of the literal is the 17th byte and makes the second row. Its 48 spaces bring
  // the text column under that of the full row, 50 characters in.
  const uint8_t bytes[] = "0123456789abcde\n";
  testing::internal::CaptureStdout();
  HexDump("title", bytes, "Caller", 7);
  EXPECT_THAT(
      testing::internal::GetCapturedStdout(),
      testing::MatchesRegex("\\[Caller]\\[7]\\[title]\n"
                            "0x[0-9a-f]+: (3. ){8} 38 39 (6. ){5}0a  \\|0123456789abcde\\.\\|\n"
                            "0x[0-9a-f]+: 00 {48}\\|\\.\\|\n"));
}

// One row for every 16 bytes or part of them, and none for no bytes.
TEST(HexDump, GivesARowForEachSixteenBytes) {
  const std::pair<size_t, size_t> cases[] = {{0, 0}, {1, 1}, {16, 1}, {17, 2}, {32, 2}, {33, 3}};
  const std::vector<uint8_t> bytes(40, '~');
  for (const auto& [size, rows] : cases) {
    testing::internal::CaptureStdout();
    HexDump("title", std::span(bytes).first(size), "Caller", 7);
    const std::string text = testing::internal::GetCapturedStdout();
    // The title line adds the 1. The byte shows as ~ in the text column alone, so counting that
    // sign counts the bytes printed.
    EXPECT_EQ(std::ranges::count(text, '\n'), 1 + rows) << size << " bytes:\n" << text;
    EXPECT_EQ(std::ranges::count(text, '~'), size) << size << " bytes";
  }
}

}  // namespace
}  // namespace tarlen

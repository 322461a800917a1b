#include "global/public_functions/hex_dump.h"

#include <gmock/gmock.h>

namespace tarlen {
namespace {

TEST(HexDump, PadsAShortLastRow) {
  const uint8_t bytes[] = "0123456789abcde\n";
  testing::internal::CaptureStdout();
  HexDump("title", bytes, "Caller", 7);
  EXPECT_THAT(
      testing::internal::GetCapturedStdout(),
      testing::MatchesRegex("\\[Caller]\\[7]\\[title]\n"
                            "0x[0-9a-f]+: (3. ){8} 38 39 (6. ){5}0a  \\|0123456789abcde\\.\\|\n"
                            "0x[0-9a-f]+: 00 {48}\\|\\.\\|\n"));
}

}  // namespace
}  // namespace tarlen

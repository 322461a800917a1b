/*
 * Checks rounding to multiples on exact, inexact, zero and negative values, and the logged result
 * for a zero divisor.
 */
#include "global/public_functions/ceil.h"

#include <gmock/gmock.h>

#include "support/workspace.h"

namespace tarlen {
namespace {

TEST(Ceil, RoundsToMultiples) {
  struct Case {
    int32_t x, y, div, up, down, last;
  };
  // A multiple has a full last block, so 8 by 4 gives 4 and not 0. For -1 by 2, up gives 0 and
  // down gives -2.
  for (const Case& c :
       {Case{10, 4, 3, 12, 8, 2}, {8, 4, 2, 8, 8, 4}, {0, 4, 0, 0, 0, 4}, {-1, 2, 0, 0, -2, 1}}) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(CeilDiv(c.x, c.y), c.div);
    EXPECT_EQ(CeilAlign(c.x, c.y), c.up);
    EXPECT_EQ(FloorAlign(c.x, c.y), c.down);
    EXPECT_EQ(GetLastBlock(c.x, c.y), c.last);
  }
}

TEST(Ceil, ZeroDivisorIsLoggedAndGivesTheLargestInteger) {
  const Workspace workspace;
  EXPECT_EQ(CeilDiv(5, 0), 0x7FFFFFFF);
  EXPECT_THAT(workspace.Errors(), testing::HasSubstr("func: CeilDiv"));
  EXPECT_THAT(workspace.Errors(), testing::HasSubstr("y should not be 0"));
}

}  // namespace
}  // namespace tarlen

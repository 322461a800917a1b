/*
 * Takes registers from a fresh manager in each test and checks what is left after grants, frees
 * and refusals. Requests are filled from the lowest free register up, out of the 29 from
 * REG_FLX_00 to REG_FLX_28.
 */
#include "instblocknode/framework/gpr_manager.h"

#include <gmock/gmock.h>

#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

TEST(GprManager, HandsOutTheLowestFreeRegisterUntilNoneIsLeft) {
  Workspace workspace;
  GPRManager gprs;
  std::vector<GprId> taken;
  ASSERT_EQ(gprs.GetGpr(taken, 29), kOk);
  EXPECT_EQ(taken, gprs.GetAllUsedGpr());
  EXPECT_EQ(gprs.GetSearchStart(), 29u);
  GprId gpr = kNoGpr;
  EXPECT_EQ(gprs.GetGpr(gpr), kNoFreeGpr);

  // REG_FLX_03 is freed twice but counts once, so three registers remain and the request for four
  // fails.
  for (GprId freed : {REG_FLX_07, REG_FLX_03, REG_FLX_28, REG_FLX_03})
    ASSERT_EQ(gprs.FreeGpr(freed), kOk);
  taken = {REG_FLX_20};
  EXPECT_EQ(gprs.GetGpr(taken, 4), kNoFreeGpr);
  EXPECT_THAT(workspace.Errors(), HasSubstr("Request number: 4, remaining number: 3."));
  // Grants are appended, and the refused request added nothing after REG_FLX_20.
  ASSERT_EQ(gprs.GetGpr(taken, 2), kOk);
  EXPECT_THAT(taken, ElementsAre(REG_FLX_20, REG_FLX_03, REG_FLX_07));
  ASSERT_EQ(gprs.GetGpr(gpr), kOk);
  EXPECT_EQ(gpr, REG_FLX_28);
}

TEST(GprManager, RefusesTheReservedRegistersAndOverlongLists) {
  Workspace workspace;
  GPRManager gprs;
  bool is_free = false;
  EXPECT_EQ(gprs.QueryGpr(REG_FLX_LOOP_COUNT, is_free), kGprOutOfRange);

  std::vector<GprId> list = {REG_FLX_PIC_CNT};
  ASSERT_EQ(gprs.GetGpr(list, 29), kOk);
  // All 30 entries are refused together: REG_FLX_28, the last, stays in use.
  EXPECT_EQ(gprs.FreeGpr(list), kBadGprList);
  list.pop_back();
  // The reserved register stays in the list, while the 28 valid ones after it are still freed.
  EXPECT_EQ(gprs.FreeGpr(list), kGprOutOfRange);
  EXPECT_THAT(list, ElementsAre(REG_FLX_PIC_CNT));
  EXPECT_THAT(gprs.GetAllUsedGpr(), ElementsAre(REG_FLX_28));
  ASSERT_EQ(gprs.QueryGpr(REG_FLX_27, is_free), kOk);
  EXPECT_TRUE(is_free);
}

}  // namespace
}  // namespace tarlen

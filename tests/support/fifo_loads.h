// What a consumer that takes its input straight from the output FIFO emits into its producer's
// stream: the channel loads of one hand-over, side by side in the lanes of the input buffer's
// words.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>

#include "global/public_functions/ceil.h"
#include "instblocknode/framework/op_block_node.h"
#include "isa/visit.h"
#include "support/block_walk.h"

namespace tarlen {

// Has the consumer, which must have accepted its input from the FIFO, emit `count` channel loads
// and walks them: each takes a whole plane of `plane_bytes` into `lane_bytes` lanes, the next lanes
// of the word after the load before, and a full word moves the RAM cursor on by a line. Only the
// last load reports. The loop over full words counts down before it moves the cursor on.
inline void ExpectFifoLoads(OpBlockNode& consumer, uint32_t count, uint32_t lane_bytes,
                            uint32_t plane_bytes) {
  constexpr uint32_t kLanesOfWord = 16, kLineStep = 32;
  constexpr uint32_t kRamStart = 1;  // in the pong half
  SCOPED_TRACE(testing::Message() << count << " loads of " << lane_bytes << " lanes");
  const uint32_t per_word = kLanesOfWord / lane_bytes;
  const LoadRegs regs{REG_FLX_00, REG_FLX_01, REG_FLX_02, REG_FLX_03, REG_FLX_04};
  ASSERT_EQ(consumer.M2MDataLoad(regs, count, /*last=*/true), kOk);
  const Walk walk =
      WalkBlock(static_cast<InstEmitter&>(consumer), {.gprs = {{regs.ram_addr, kRamStart}}});

  const std::vector<Step> loads = walk.StepsOf<DataLoadInst>();
  ASSERT_EQ(loads.size(), count);
  for (uint32_t i = 0; i < count; ++i) {
    const auto& load = *loads[i].inst->As<DataLoadInst>();
    EXPECT_EQ(loads[i].gprs[load.des_ram_addr], kRamStart + i / per_word * kLineStep) << i;
    EXPECT_EQ(load.mask_start.to_ulong(), i % per_word * lane_bytes) << i;
    EXPECT_EQ(load.mask.to_ulong(), lane_bytes);
    EXPECT_EQ(loads[i].gprs[load.data_len], plane_bytes);
    EXPECT_EQ(loads[i].gprs[load.ddr_addr_offset], 0u);
    EXPECT_EQ(load.in_mode, IN_M2M_FIFO_MODE);
    EXPECT_EQ(load.quant_mode, IN_NO_QUANT);
    EXPECT_EQ(load.report_flag, i + 1 == count) << i;
  }
  EXPECT_EQ(walk.gprs[regs.ram_addr], kRamStart + CeilDiv(count, per_word) * kLineStep);

  // Unlike a convolution's, the loop counts down before it moves on to the next word.
  const auto& insts = consumer.GetInstList();
  const auto loop_end = std::ranges::find_if(
      insts, [](const auto& inst) { return inst->template As<GotoConInst>() != nullptr; });
  ASSERT_EQ(loop_end == insts.end(), count <= per_word);
  if (count > per_word) {
    EXPECT_NE((loop_end - 2)->get()->As<SSSubInst>(), nullptr);
    EXPECT_NE((loop_end - 1)->get()->As<SSAddInst>(), nullptr);
  }
}

}  // namespace tarlen

// The numbers of an LRN layer, worked out by hand.

#include "instblocknode/normalization/lrn_plan.h"

#include <gmock/gmock.h>

#include "instblocknode/normalization/lrn_block_node.h"
#include "support/compile.h"

namespace tarlen {
namespace {

// Pins the numbers of an LRN layer to values worked out by hand, from single fixed-point codes up
// to whole plans. The first tests call the conversion and slicing helpers directly, then PlanLrn
// is run on nodes from compiled networks and on nodes built by hand. The last ones check the
// refusals, the row layout and the registers left after a failed Generate. Several tests keep
// changing one plan or node, so their later expectations depend on the assignments before them.
TEST(LrnPlan, CodesWrapOnceAndKeepTheirSign) {
  // At 16 bits a unit is worth 512, so 0.75 gives 384. The sign is a separate top bit over the
  // magnitude, not two's complement.
  EXPECT_EQ(FloatToFixedCode(16, 0.75), 384u);
  EXPECT_EQ(FloatToFixedCode(16, -0.75), 0x8000u + 384);
  EXPECT_EQ(FloatToFixedCode(16, 16.0), 0u);  // 2048 less 2048
  // 17 wraps by 16 to 1, which is 512. At 8 bits a unit is 16 and the wrap is 8, so 8.5 leaves 0.5
  // * 16 = 8.
  EXPECT_EQ(FloatToFixedCode(16, 17.0), 4u * 128);
  EXPECT_EQ(FloatToFixedCode(8, -1.5), 0x80u + 24);
  EXPECT_EQ(FloatToFixedCode(8, 8.5), 8u);
  // At 32 bits the fraction is cut off and the sign is dropped.
  EXPECT_EQ(FloatToFixedCode(32, -3.7), 3u);

  EXPECT_FLOAT_EQ(FixedCodeToFloat(-384, 7), -3.0f);
  EXPECT_FLOAT_EQ(FixedCodeToFloat(0x2000 + 128, 7), 1.0f);  // 13 magnitude bits

  // 1.999 * 128 = 255.87 is truncated, not rounded.
  EXPECT_EQ(FloatToSaturatedFixed(5, 7, 1.999f), 255);
  EXPECT_EQ(FloatToSaturatedFixed(5, 7, -40.0f), -4096);
  // The positive bound is the full 32 * 128 = 4096, not one less, so it mirrors the negative one.
  EXPECT_EQ(FloatToSaturatedFixed(5, 7, 32.0f), 4096);
}

TEST(LrnPlan, OutputShiftAddsTheConsumersDeltaUnlessItTakes32Bits) {
  // 0.75 * 6 - 2 = 2.5, and with a consumer's delta of 1: 3.5.
  EXPECT_EQ(LrnOutputShift(256, 768, 0.75, true, 128), 320);
  EXPECT_EQ(LrnOutputShift(256, 768, 0.75, false, 128), 448);
  // 1.0 * 40 - 0 = 40 is past the range, so the shift saturates at 32 * 128 = 4096.
  EXPECT_EQ(LrnOutputShift(0, 40 * 128, 1.0, true, 0), 4096);
}

TEST(LrnPlan, SlicesHoldAtMost4096ElementsOfAChannel) {
  struct Case {
    uint32_t width, height, output_bytes, align;
    // When set, a sliced width stays at 4096 elements; otherwise it is cut back until its bytes
    // are a multiple of align. With 2 bytes and align 48, 170 * 48 = 8160 bytes, or 4080 elements,
    // and 9000 - 2 * 4080 leaves 840.
    bool reported;
    LrnSlices expected;
  };
  // Rows stay whole while the width fits in 4096: at width 100 a slice takes 4096 / 100 = 40 rows,
  // so 100 rows split into 40, 40 and 20. A wider row is cut itself, and each height slice is then
  // a single row.
  const Case cases[] = {
      {4096, 1, 1, 16, false, {1, 1, 1, false, 1, 4096, 4096}},
      {64, 64, 1, 16, false, {1, 64, 64, false, 1, 64, 64}},
      {64, 65, 1, 16, false, {2, 64, 1, false, 1, 64, 64}},
      {100, 100, 2, 16, false, {3, 40, 20, false, 1, 100, 100}},
      {4097, 3, 1, 16, false, {3, 1, 1, true, 2, 4096, 1}},
      // 4096 two-byte elements are 8192 bytes, which is a multiple of the alignment.
      {9000, 1, 2, 48, false, {1, 1, 1, true, 3, 4080, 840}},
      {9000, 1, 2, 48, true, {1, 1, 1, true, 3, 4096, 808}},
  };
  for (const Case& c : cases) {
    const LrnSlices s = SliceLrn(c.width, c.height, c.output_bytes, c.align, c.reported);
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    EXPECT_EQ(s.height_slice_num, c.expected.height_slice_num);
    EXPECT_EQ(s.slice_height, c.expected.slice_height);
    EXPECT_EQ(s.last_slice_height, c.expected.last_slice_height);
    EXPECT_EQ(s.width_sliced, c.expected.width_sliced);
    EXPECT_EQ(s.width_slice_num, c.expected.width_slice_num);
    EXPECT_EQ(s.slice_width, c.expected.slice_width);
    EXPECT_EQ(s.last_slice_width, c.expected.last_slice_width);
  }
}

TEST(LrnPlan, TakesTheFormatOfItsConsumer) {
  const CompiledNetwork to_conv(
      "Input data 1x5x4x4; Convolution c num_output: 5 kernel_size: 1;"
      "LRN a local_size: 5 alpha: 0.5 beta: 0.75 k: 2; Convolution b num_output: 2 kernel_size: 1");
  ASSERT_EQ(to_conv.status, kOk);
  LrnPlan plan;
  ASSERT_EQ(PlanLrn(to_conv.Node("a"), plan), kOk);
  // k is held with 12 fraction bits: 2 * 4096.
  EXPECT_EQ(plan.k_fixed, 8192);
  // The root is of alpha / local_size = 0.5 / 5, and the product is truncated.
  EXPECT_EQ(plan.alpha_fixed, 331588u);  // sqrt(0.1) * 2^20
  EXPECT_EQ(plan.beta_code, 384u);
  EXPECT_EQ(plan.input_quant, IN_NONLINEAR8_TO_LINEAR32);
  EXPECT_EQ(plan.output_quant, OUT_NON32_M4_N7_TO_NONLINEAR8);
  EXPECT_EQ(plan.output_delta, to_conv.Node("b").m_data_delta);

  const CompiledNetwork last("Input data 1x5x4x4; LRN a local_size: 5");
  ASSERT_EQ(last.status, kOk);
  ASSERT_EQ(PlanLrn(last.Node("a"), plan), kOk);
  // As the last layer of a compiled network the LRN puts out 32-bit values, so a row of 4 elements
  // takes 16 bytes.
  EXPECT_EQ(plan.output_quant, OUT_NON32_M4_N7_TO_LINEAR32);
  EXPECT_EQ(plan.output_bytes, 4u);
  EXPECT_EQ(last.Node("a").m_debug_infos.at(0).m_data_width, 4);
  EXPECT_EQ(last.Node("a").m_debug_infos.at(0).m_row_ddr_size, 16u);
}

TEST(LrnPlan, WithoutAConsumerTheResultLeavesAs8Bits) {
  OpNode node("a", OpType::kLRN);
  node.m_input_width = node.m_input_height = node.m_input_channel = 5;
  node.m_input_addrs = {0x1000};
  node.m_output_addrs = {0x2000};
  LrnPlan plan;
  ASSERT_EQ(PlanLrn(node, plan), kOk);
  EXPECT_EQ(plan.output_quant, OUT_NON32_M4_N7_TO_NONLINEAR8);
  EXPECT_EQ(plan.output_bytes, 1u);
  EXPECT_EQ(plan.output_delta, 0);

  // The faults pile up from here on without being repaired, so each new status also proves the
  // order of the checks: bond type before dimensions, dimensions before addresses.
  node.m_output_addrs.clear();
  EXPECT_EQ(PlanLrn(node, plan), kLrnNoAddress);
  node.m_input_width = 0;
  EXPECT_EQ(PlanLrn(node, plan), kLrnBadDimension);
  node.m_bond_type = BondType::kBond4;
  EXPECT_EQ(PlanLrn(node, plan), kLrnNotATensor);
}

TEST(LrnPlan, RefusesChannelsAndLocalSizesItCannotGenerate) {
  struct Case {
    const char* text;
    Status status;
    const char* message;
    const char* reporter = nullptr;  // the operation the record names, where it is not the caller
  };
  const Case cases[] = {
      {"Input data 1x1x4x4; LRN a local_size: 5", kLrnUnsupported, "Not support channel = 1 in LRN",
       "func: GenInstForChannelOne line"},
      {"Input data 1x2x4x4; LRN a local_size: 3", kLrnUnsupported, "Not support channel = 2 in LRN",
       "func: GenInstForChannelTwo line"},
      {"Input data 1x3x4x4; LRN a local_size: 5", kLrnUnsupported, "Not support channel = 3 in LRN",
       "func: GenInstForChannelThree line"},
      {"Input data 1x3x4x4; LRN a local_size: 7", kLrnUnsupported, "Not support channel = 3 in LRN",
       "func: GenInstForChannelThree line"},
      {"Input data 1x4x4x4; LRN a local_size: 7", kLrnUnsupported, "Not support channel = 4 in LRN",
       "func: GenInstForChannelFour line"},
      // Whole rows of a channel are loaded at once.
      {"Input data 1x5x2x4097; LRN a local_size: 7", kLrnBadDimension, "width>4096(4097)"},
      {"Input data 1x3x2x4097; LRN a local_size: 3", kLrnBadDimension, "width>4096(4097)"},
  };
  for (const Case& c : cases) {
    ExpectRefused(c.text, c.status, c.message);
    if (c.reporter) ExpectRefused(c.text, c.status, c.reporter);
  }
}

TEST(LrnPlan, WholeRowsOfAChannelFillAtMostAQuarterOrAHalfOfTheInputBuffer) {
  LrnPlan plan;
  plan.width = 4096;
  plan.height = 3;
  EXPECT_EQ(PlanLrnRows(plan, 4).slice_rows, 1u);
  EXPECT_EQ(PlanLrnRows(plan, 2).slice_rows, 2u);
  plan.width = 1000;
  // 4096 / 1000 gives 4 rows although the height is still 3: the count comes from the buffer share
  // alone and is not capped by the map.
  EXPECT_EQ(PlanLrnRows(plan, 4).slice_rows, 4u);

  // 16 output bytes a row, aligned to 32: one unit of padding.
  plan.width = 8;
  plan.output_bytes = 2;
  plan.align = 32;
  const LrnRowPlan rows = PlanLrnRows(plan, 4);
  EXPECT_EQ(rows.out_row_stride, 32u);
  // Three rows of 32 bytes, the height being the one set at the top of the test.
  EXPECT_EQ(rows.out_channel_stride, 96u);
  EXPECT_EQ(rows.out_rest_units, 1u);
}

// The import refuses such local sizes before any block is made.
TEST(LrnPlan, RefusesAnotherLocalSizeAndGivesItsRegistersBack) {
  const Workspace workspace;
  OpNode node("a", OpType::kLRN);
  node.m_input_width = node.m_input_height = node.m_input_channel = 6;
  node.m_input_addrs = {0x1000};
  node.m_output_addrs = {0x2000};
  node.m_lrn.local_size = 9;
  GPRManager gprs;
  LrnBlockNode block(node, gprs);
  EXPECT_EQ(block.Generate(), kLrnUnsupported);
  EXPECT_THAT(workspace.Errors(), testing::HasSubstr("LRN local size error, local size(9)"));
  // The block is still alive here, so the registers must have come back within Generate, on its
  // failure path, and not through the destructor.
  EXPECT_EQ(gprs.GetValidGprNum(), GPRManager::kScratchGprs);
}

}  // namespace
}  // namespace tarlen

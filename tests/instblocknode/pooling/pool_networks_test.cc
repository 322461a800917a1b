// Whole networks with pooling and depthwise layers, a row for each road through their generator.

#include <gmock/gmock.h>

#include <vector>

#include "support/compile.h"
#include "support/roi_host.h"

namespace tarlen {
namespace {

struct Road {
  const char* text;
  // Whether the node "a" gets its input straight from its producer, and hands its result on.
  bool handed_over, hands_over;
};

// The optimiser may cut a pooling into slices of columns, when its row takes too much of the
// buffer.
const OpNode& PoolingOf(const CompiledNetwork& net) {
  try {
    return net.Node("a");
  } catch (const std::exception&) {
    return net.Node("a_slice_0");
  }
}

void ExpectRoad(const Road& road, const CompileSettings& settings) {
  SCOPED_TRACE(road.text);
  const CompiledNetwork net(road.text, settings);
  ASSERT_NO_FATAL_FAILURE(net.ExpectSound());
  EXPECT_EQ(PoolingOf(net).m_m2m_flag, road.handed_over);
  EXPECT_EQ(PoolingOf(net).m_debug_infos.at(0).m_m2m_flag, road.hands_over);
}

TEST(PoolingNetworks, CompileInEveryPrecisionBatchAndAlignment) {
  const Road roads[] = {
      {"Input data 1x16x16x16; Convolution first num_output: 16 kernel_size: 3 pad: 1;"
       "Pooling a pool: MAX kernel_size: 3 stride: 2; Convolution b num_output: 4 kernel_size: 3",
       true, true},
      {"Input data 1x6x16x16; Pooling a pool: AVE kernel_size: 2 stride: 2", true, false},
      {"Input data 1x64x200x64; Pooling a pool: MAX kernel_size: 3 stride: 2", false, false},
      {"Input data 1x256x8x512; Pooling a pool: MAX kernel_size: 3 stride: 2; ReLU r inplace",
       false, false},
      {"Input data 1x40x399x30; Pooling a pool: AVE kernel_size: 3 stride: 2 pad: 1;"
       "Sigmoid s inplace",
       false, false},
      {"Input data 1x16x16x16; Pooling first pool: MAX kernel_size: 2 stride: 1;"
       "Pooling a pool: MAX kernel_size: 2 stride: 1; TanH t inplace",
       true, false},
      {"Input data 1x100x20x20; DepthwiseConv a num_output: 100 kernel_size: 3 pad: 1", false,
       false},
      // A producer with two consumers stores its result, and "a" loads it and hands its own on.
      {"Input data 1x16x16x16; Pooling first pool: MAX kernel_size: 1 stride: 1;"
       "Pooling side first -> side pool: MAX kernel_size: 1 stride: 1;"
       "Pooling a first -> a pool: MAX kernel_size: 3 stride: 2 pad: 1;"
       "Pooling b a -> b pool: AVE kernel_size: 2 stride: 2",
       false, true},
  };
  for (const Road& road : roads) {
    ExpectRoad(road, {});
    ExpectRoad(road, {.batch_num = 2, .compile_mode = kCompileMode16Bit, .internal_stride = 32});
  }
}

// A concatenation bridges a producer that leaves 32-bit words with a pooling of one position,
// whose load narrows the words to the codes of its calculation type.
TEST(PoolingNetworks, NarrowWordsToTheCodesOfTheirCalculation) {
  for (const char* text : {"Input data 1x5x3x1; BNLL l0 data; Concat c l0 data axis: 1",
                           "Input data 1x3x8x20; Convolution a num_output: 4 kernel_size: 1;"
                           "Power b a scale: 16; Concat c a b axis: 3"}) {
    SCOPED_TRACE(text);
    for (const uint32_t mode : {kCompileMode8Bit, kCompileMode16Bit}) {
      SCOPED_TRACE(mode);
      const CompiledNetwork net(text, {.compile_mode = mode});
      ASSERT_NO_FATAL_FAILURE(net.ExpectSound());
    }
  }
}

TEST(PoolingNetworks, CompilePassThroughs) {
  const Road roads[] = {
      {"Input data 1x64x26x26; PassThrough a num_output: 256 block_height: 2 block_width: 2", false,
       false},
      {"Input data 1x64x200x64; PassThrough a num_output: 256 block_height: 2 block_width: 2",
       false, false},
      {"Input data 1x16x24x24; Convolution first num_output: 16 kernel_size: 3 pad: 1;"
       "PassThrough a num_output: 144 block_height: 3 block_width: 3; Sigmoid s inplace;"
       "Convolution b num_output: 4 kernel_size: 1",
       true, false},
  };
  for (const Road& road : roads) {
    ExpectRoad(road, {});
    ExpectRoad(road, {.batch_num = 2, .compile_mode = kCompileMode16Bit, .internal_stride = 32});
  }
}

TEST(PoolingNetworks, CompileBetweenConvolutionsAndInnerProducts) {
  const CompiledNetwork net(
      "Input data 1x1x28x28; Convolution c1 num_output: 20 kernel_size: 5;"
      "Pooling p1 pool: MAX kernel_size: 2 stride: 2; Convolution c2 num_output: 50 kernel_size: 5;"
      "Pooling p2 pool: MAX kernel_size: 2 stride: 2; InnerProduct f1 num_output: 500;"
      "ReLU r inplace; InnerProduct f2 num_output: 10");
  // On the model of the machine too: the engines' planes, the hand-offs through the FIFO and the
  // inner products' item loads between them.
  ASSERT_NO_FATAL_FAILURE(net.ExpectSound({}, ModelRun::kFull));
  EXPECT_TRUE(net.Node("p1").m_m2m_flag);
  EXPECT_TRUE(net.Node("c2").m_m2m_flag);
}

// The inner product takes the input's pictures at once, and the bridges of the Concat behind it
// read them again, one in each pass of the batch loop: the 16-bit pooling behind the bridges must
// not lie where the pictures still to be read lie, or the next pass's bridge would pool its codes
// as 8-bit ones.
TEST(PoolingNetworks, LeaveThePicturesThatTheBatchLoopStillReads) {
  const CompiledNetwork net(
      "Input data 1x3x6x6; InnerProduct f1 data num_output: 256; Concat cc2 data data axis: 1;"
      "Pooling p4_hp cc2 pool: MAX kernel_size: 2 stride: 1 pad: 1 round_mode: CEIL;"
      "Convolution c5_hp p4 num_output: 1 kernel_size: 1; MVN mvn6 p4 | mvn_param {}",
      {.batch_num = 4, .compile_mode = kCompileModeMixed});
  // The walker knows no vector results; sums of 0 take the branches of the MVN.
  const WalkOptions zero_results{.unit_result = [](const Step&) -> Word { return 0; }};
  ASSERT_NO_FATAL_FAILURE(net.ExpectSound(zero_results, ModelRun::kFull));
}

// The runtime's block lists ROIs for the map's whole height and for the first and the last band.
TEST(PoolingNetworks, CompileRoiPoolings) {
  struct RoiRoad {
    const char* text;
    uint32_t bins;  // records an ROI
    uint32_t bands_in_8bit;
  };
  const RoiRoad roads[] = {
      // Seven bands and six slices of channels, both with ping-pong; then one of each.
      {"Input data 1x8x38x50; Convolution c num_output: 512 kernel_size: 1; Proposal boxes;"
       "ROIPooling a c boxes pooled_h: 6 pooled_w: 6 spatial_scale: 0.0625",
       36, 7},
      // The permute behind places each proposal by its index, and the inner product reads them.
      {"Input data 1x8x38x50; Convolution c num_output: 512 kernel_size: 1; Proposal boxes;"
       "ROIPooling a c boxes pooled_h: 6 pooled_w: 6 spatial_scale: 0.0625;"
       "InnerProduct f num_output: 10",
       36, 7},
      {"Input data 1x8x14x14; Convolution c num_output: 256 kernel_size: 1; Proposal boxes;"
       "ROIPooling a c boxes pooled_h: 2 pooled_w: 2 spatial_scale: 1",
       4, 1},
      // Eighteen bands of 5 rows and two halves in both passes; then one half, 3 rows a band.
      {"Input data 1x8x38x50; Convolution c num_output: 392 kernel_size: 1; Proposal boxes;"
       "PSROIPooling a c boxes spatial_scale: 1 output_dim: 8 group_size: 7",
       49, 18},
      {"Input data 1x8x38x65; Convolution c num_output: 1029 kernel_size: 1; Proposal boxes;"
       "PSROIPooling a c boxes spatial_scale: 1 output_dim: 21 group_size: 7",
       49, 36},
  };
  // An ROI network runs one picture at a time, whatever the batch setting says.
  for (const RoiRoad& road : roads) {
    for (const CompileSettings& settings :
         {CompileSettings{},
          CompileSettings{.compile_mode = kCompileMode16Bit, .internal_stride = 32}}) {
      SCOPED_TRACE(testing::Message() << road.text << ", compile mode " << settings.compile_mode);
      const CompiledNetwork net(road.text, settings);
      ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
      const uint32_t bands = net.Node("a").m_roi.blocking.block_num;
      if (settings.compile_mode == 0) {
        EXPECT_EQ(bands, road.bands_in_8bit);
      }
      RoiLists rois{2, std::vector<uint32_t>(bands, 0)};
      rois.banded.front() += 1;
      rois.banded.back() += 1;
      const RoiTail tail = net.Node("a").GetOpType() == OpType::kROIPooling
                               ? RoiTail::kProposalIndices
                               : RoiTail::kRowFactors;
      const std::vector<uint32_t> info =
          InfoBlock(rois, road.bins, roi_info::HeaderBytes(bands), tail);
      ASSERT_NO_FATAL_FAILURE(net.ExpectSound(HostOptions(info, Polling::kEngineDoneFirst)));
      // The block reaches the program: a walk that read no ROI would pool nothing.
      size_t pooled = 0;
      for (size_t segment = 0; segment < net.SegmentCount(); ++segment) {
        pooled += net.WalkSegment(segment, 1, HostOptions(info, Polling::kEngineDoneFirst))
                      .StepsOf<ROIPoolCalcInst>()
                      .size();
      }
      EXPECT_GT(pooled, 0u);
    }
  }
}

// The inner product behind an ROI pooling takes an item for each ROI, up to the configured 290 (not
// the default, so that a count taken from the default shows): past 256 its passes go on into a
// second block of items, and its memory holds whole blocks, 512 items, beside the partial sums of
// 256 (32 bytes for each four outputs). The runtime lists as many ROIs as the configuration
// allows, so that the walk and the model follow the passes past the first block: the second stores
// its results 256 rows behind the first.
TEST(PoolingNetworks, AnInnerProductBehindAnRoiPoolingRunsPastTheFirstBlockOfItems) {
  constexpr uint32_t kRois = 290, kOutputs = 10, kBlockItems = 256;
  const CompiledNetwork net(
      "Input data 1x8x14x14; Convolution c num_output: 16 kernel_size: 1; Proposal boxes;"
      "ROIPooling a c boxes pooled_h: 2 pooled_w: 2 spatial_scale: 1;"
      "InnerProduct f num_output: 10",
      {.max_roi_frame_cnt = kRois});
  ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
  const OpNode& fc = net.Node("f");
  const uint64_t partial_sums = kBlockItems * 32 * ((kOutputs + 3) / 4);
  const uint64_t request = partial_sums + 2 * kBlockItems * uint64_t{fc.m_aligned_output_data_size};
  EXPECT_EQ(fc.m_output_mem_size, (request + 255) / 256 * 256);

  const uint32_t bands = net.Node("a").m_roi.blocking.block_num;
  const std::vector<uint32_t> info =
      InfoBlock({kRois, std::vector<uint32_t>(bands, 0)}, 4, roi_info::HeaderBytes(bands),
                RoiTail::kProposalIndices);
  ASSERT_NO_FATAL_FAILURE(
      net.ExpectSound(HostOptions(info, Polling::kEngineDoneFirst), ModelRun::kFull));
  std::vector<uint32_t> passes;
  for (size_t segment = 0; segment < net.SegmentCount(); ++segment) {
    const Walk walk = net.WalkSegment(segment, 1, HostOptions(info, Polling::kEngineDoneFirst));
    for (const Transfer& transfer : net.TransfersOf("f", walk, segment))
      if (transfer.is_store) passes.push_back(transfer.address);
  }
  ASSERT_EQ(passes.size(), (kRois + kBlockItems - 1) / kBlockItems);
  EXPECT_EQ(passes[1] - passes[0], kBlockItems * fc.m_aligned_output_data_size);
}

// A Permute 0231 behind an ROI pooling cancels the one that stands behind every ROI pooling, so the
// Eltwise reads the pooling itself, and converts it by the delta that it keeps for that input: here
// not its own, which it took from its first input, a map nine times as large.
TEST(PoolingNetworks, StoreAnRoiPoolingByTheDeltaThatAnEltwiseKeepsForIt) {
  const CompiledNetwork net(
      "Input data 1x8x14x14; Convolution c num_output: 2 kernel_size: 1;"
      "Convolution c2 c num_output: 2 kernel_size: 3 pad: 1; Power w scale: 9; Proposal boxes c;"
      "ROIPooling b w boxes pooled_h: 2 pooled_w: 2 spatial_scale: 1;"
      "ROIPooling a c boxes pooled_h: 2 pooled_w: 2 spatial_scale: 1;"
      "Permute p a order: 0 order: 2 order: 3 order: 1; Eltwise sum b p");
  ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
  const OpNode &roi = net.Node("a"), &sum = net.Node("sum");
  ASSERT_EQ(roi.m_next_nodes.front(), &sum);
  ASSERT_EQ(sum.m_prev_nodes.at(1), &roi);
  const int32_t delta = sum.m_input_deltas.at(1);
  ASSERT_NE(delta, sum.m_data_delta);

  EXPECT_EQ(roi.m_debug_infos.at(0).m_output_delta, delta);
  uint32_t stores = 0;
  for (size_t segment = 0; segment < net.SegmentCount(); ++segment) {
    for (const auto& block : net.Program(segment).blocks) {
      if (&block->GetOpNode() != &roi) continue;
      for (const auto& inst : block->GetInstList()) {
        if (const auto* store = inst->As<DataStoreInst>()) {
          EXPECT_EQ(store->quant_delta, delta);
          ++stores;
        }
      }
    }
  }
  EXPECT_GT(stores, 0u);
}

// A max pooling with a second top gives the mask that the upsampling places its values by.
TEST(PoolingNetworks, CompileMasksOfMaxPoolings) {
  const char* const roads[] = {
      "Input data 1x64x16x16; Convolution c num_output: 64 kernel_size: 3 pad: 1;"
      "Pooling a c -> a a_mask pool: MAX kernel_size: 2 stride: 2;"
      "Convolution d a num_output: 64 kernel_size: 1; Upsample up d a_mask scale: 2",
      // Several blocks of rows in a pair of planes; one block of a single window each.
      "Input data 1x64x8x256; Convolution c num_output: 64 kernel_size: 1;"
      "Pooling a c -> a a_mask pool: MAX kernel_size: 2 stride: 2;"
      "Convolution d a num_output: 64 kernel_size: 1; Upsample up d a_mask scale: 2",
      "Input data 1x16x2x2; Convolution c num_output: 16 kernel_size: 1;"
      "Pooling a c -> a a_mask pool: MAX kernel_size: 2 stride: 2;"
      "Upsample up a a_mask scale: 2",
      // Rows of 13 channels: the comparisons take whole groups of 16 entries a line.
      "Input data 1x13x4x4; Convolution c num_output: 13 kernel_size: 1;"
      "Pooling a c -> a a_mask pool: MAX kernel_size: 2 stride: 2;"
      "Upsample up a a_mask scale: 2",
  };
  for (const char* road : roads) {
    for (const CompileSettings& settings : {CompileSettings{}, CompileSettings{.batch_num = 2,
                                                               .compile_mode = kCompileMode16Bit,
                                                               .internal_stride = 32}}) {
      SCOPED_TRACE(road);
      const CompiledNetwork net(road, settings);
      // The smallest map on the model of the machine whatever its cost.
      ASSERT_NO_FATAL_FAILURE(
          net.ExpectSound({}, road == roads[2] ? ModelRun::kFull : ModelRun::kWhereAffordable));
      size_t masks = 0;
      for (const auto& block : net.Program().blocks)
        masks += block->GetOpNode().GetOpType() == OpType::kMaxPoolingMask;
      EXPECT_EQ(masks, 1u);
    }
  }
}

}  // namespace
}  // namespace tarlen

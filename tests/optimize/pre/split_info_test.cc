// The limits that cut a convolution or a pooling into groups of channels, from both sides of each.

#include "optimize/pre/split_info.h"

#include <gmock/gmock.h>

#include "support/workspace.h"

namespace tarlen {
namespace {

struct Window {
  int32_t kernel_h, kernel_w, channels, width;
  int32_t stride = 1;
  int32_t dilation = 1;
  bool is_16_bit = false;
  int32_t height = 4;
};

OpNode LayerWith(OpType type, const Window& window) {
  OpNode node("layer", type);
  node.m_kernel_h = window.kernel_h;
  node.m_kernel_w = window.kernel_w;
  node.m_input_channel = window.channels;
  node.m_input_width = window.width;
  node.m_input_height = window.height;
  node.m_stride_h = node.m_stride_w = window.stride;
  node.m_dilation_h = window.dilation;
  node.m_dilated_kernel_h = window.dilation * (window.kernel_h - 1) + 1;
  node.m_calc_type = window.is_16_bit ? CalcType::k16Bit : CalcType::k8Bit;
  return node;
}

std::string Describe(const SplitInfo& split) {
  return std::to_string(split.channels_per_slice) + "x" + std::to_string(split.slice_count) +
         ", first " + std::to_string(split.last_channels);
}

// The weights of a window take 16 lanes of each of 639 lines for every 16 channels; the rows under
// the kernel take 2048 lines of 16 lanes.
TEST(SplitInfoTest, ConvolutionTakesTheStricterLimit) {
  const struct {
    OpType type;
    Window window;
    std::string split;  // channels per slice x slices, and the channels of the first slice
  } cases[] = {
      {OpType::kConvolution, {3, 3, 512, 16}, "512x1, first 0"},
      {OpType::kConvolution, {7, 7, 512, 16}, "208x3, first 96"},
      {OpType::kConvolution, {7, 7, 512, 16, 1, 1, true}, "104x5, first 96"},
      // Whole lines of 16 channels for each tap: 25 taps have 25 lines, not 25.56.
      {OpType::kConvolution, {5, 5, 512, 16}, "400x2, first 112"},
      // 9 taps of 71 lines of 16 channels fill the weights exactly; one channel more does not fit.
      {OpType::kConvolution, {3, 3, 1136, 16}, "1136x1, first 0"},
      {OpType::kConvolution, {3, 3, 1137, 16}, "1136x2, first 1"},
      {OpType::kConvolution, {9, 71, 1, 16}, "1x1, first 0"},
      // 682 rows of 3 lines, 64 lines a row: 10 groups of 16 channels.
      {OpType::kConvolution, {3, 3, 512, 1024}, "160x4, first 32"},
      {OpType::kConvolution, {3, 3, 32, 10912}, "16x2, first 16"},
      {OpType::kConvolution, {3, 3, 97, 1024, 1, 2}, "96x2, first 1"},
      // A row of 65 under a stride of 4 takes 2 blocks of 4 lines.
      {OpType::kConvolution, {3, 1, 1400, 65, 4}, "1360x2, first 40"},
      // The rows decide on equal counts of slices when theirs are smaller.
      {OpType::kConvolution, {3, 3, 1137, 288}, "592x2, first 545"},
      // A deconvolution reads every row, and its kernel covers a row and those that its extent
      // less 1 reaches at its stride: a kernel of 4 at stride 2 covers 3 rows, where 682 rows of
      // 128 lines leave room for 5 groups of 16 channels.
      {OpType::kDeconvolution, {4, 4, 129, 2048, 2}, "80x2, first 49"},
      {OpType::kDeconvolution, {4, 4, 128, 2048, 2}, "80x2, first 48"},
      {OpType::kDeconvolution, {3, 3, 129, 2050, 2}, "112x2, first 17"},
      // A kernel of 4 at stride 4 covers 2 rows: 1024 rows of 61 lines leave room for 16 groups.
      {OpType::kDeconvolution, {4, 1, 528, 961, 4}, "256x3, first 16"},
      // A map of no more rows than the kernel's extent over its stride is held whole: 2 rows of
      // 64 lines leave room for 16 groups. One row more and the map is cut into blocks of 3 rows.
      {OpType::kDeconvolution, {4, 4, 256, 1024, 2, 1, false, 2}, "256x1, first 0"},
      {OpType::kDeconvolution, {4, 4, 256, 1024, 2, 1, false, 3}, "160x2, first 96"},
  };
  for (const auto& [type, window, split] : cases) {
    const OpNode layer = LayerWith(type, window);
    SplitInfo found;
    ASSERT_EQ(SplitCheck(layer, found), kOk) << split;
    EXPECT_EQ(Describe(found), split);
  }
}

TEST(SplitInfoTest, RefusesAWindowThatNoSlicingHelps) {
  const std::pair<Window, Status> cases[] = {
      {{10, 64, 1, 16}, kSliceKernelError},  // 640 taps
      {{25, 26, 1, 16}, kSliceKernelError},
      {{3, 3, 1, 16384}, kSliceDataError},  // 1024 lines a row against 682
      {{3, 3, 1, 10913}, kSliceDataError},
      {{0, 3, 1, 16}, kSliceKernelError},
      {{3, 3, 0, 16}, kSliceKernelError},
      {{3, 3, 1, 0}, kSliceDataError},
  };
  Workspace workspace;
  for (const auto& [window, status] : cases) {
    SplitInfo found;
    EXPECT_EQ(SplitCheck(LayerWith(OpType::kConvolution, window), found), status)
        << window.kernel_h << "x" << window.kernel_w << " " << window.channels << "x"
        << window.width;
  }
}

TEST(SplitInfoTest, PoolingSlicesOnlyWhereSlicingHelps) {
  struct Pooling {
    Window window;
    int32_t output_height = 100;
    int32_t pad_up = 0, pad_down = 0, pad_right = 0;
  };
  const std::pair<Pooling, std::string> cases[] = {
      // 2048 lines over 64 lines a row and 16 groups of channels leave 2 rows.
      {{{3, 3, 256, 1024}}, "128x2, first 128"},
      {{{2, 2, 256, 1024}}, "0x1, first 0"},
      {{{3, 3, 256, 4096}}, "32x8, first 32"},
      {{{3, 3, 256, 65536}}, "0x1, first 0"},
      // Up to 32 rows of one group of 16 channels fit.
      {{{32, 32, 32, 1024}}, "16x2, first 16"},
      {{{33, 33, 32, 1024}}, "0x1, first 0"},
      {{{3, 3, 256, 1024, 2}}, "128x2, first 128"},
      {{{3, 3, 256, 1024, 1, 1, true}}, "64x4, first 64"},
      // The first count that fits is a third, rounded down: 33 channels, and one left over.
      {{{9, 9, 100, 1024}}, "33x4, first 1"},
      // The rows that a pad gives a window of one or two outputs.
      {{{3, 3, 256, 1024}, 1, 1, 1}, "0x1, first 0"},
      {{{3, 3, 256, 1024}, 2, 1, 1}, "0x1, first 0"},
      {{{3, 3, 256, 1024}, 3, 1, 1}, "128x2, first 128"},
      {{{3, 3, 256, 1024}, 1, 1, -1}, "0x1, first 0"},
      {{{3, 3, 256, 1024}, 1, 0, -1}, "128x2, first 128"},
      // A negative pad crops the row, and no stride is longer than the padded row.
      {{{4, 4, 128, 1040}, 100, 0, 0, -16}, "0x1, first 0"},
      {{{4, 4, 128, 1040}}, "64x2, first 64"},
      {{{20, 20, 256, 4, 8}}, "0x1, first 0"},
  };
  for (const auto& [pooling, split] : cases) {
    OpNode layer = LayerWith(OpType::kPoolingMax, pooling.window);
    layer.m_output_height = pooling.output_height;
    layer.m_pad_up = pooling.pad_up;
    layer.m_pad_down = pooling.pad_down;
    layer.m_pad_right = pooling.pad_right;
    EXPECT_EQ(Describe(PoolingSplitCheck(layer)), split)
        << pooling.window.kernel_h << " " << pooling.window.channels << "x" << pooling.window.width
        << " " << pooling.output_height;
  }
}

}  // namespace
}  // namespace tarlen

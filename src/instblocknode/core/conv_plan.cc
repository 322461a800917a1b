/*
 * Turns a convolution or deconvolution node into the figures its code generator works with: the
 * window the engines slide over the input, and the portions in which kernels reach the parameter
 * RAM. ConvWindowOf comes first, since it settles the stride mode and with it the folds;
 * KernelTaps::Of and KernelPlan::Make then measure the kernel by that same window. Make sizes one
 * group of kernels, fits groups into loads, and fits loads into compress blocks, each step resting
 * on the one before.
 */
#include "instblocknode/core/conv_plan.h"

#include <algorithm>
#include <bit>

#include "global/log.h"
#include "instblocknode/framework/input_buffer.h"

namespace tarlen {
namespace {

constexpr Status kKernelTooLarge{0xB0007};

constexpr uint32_t kParaRamRows = 640;  // of one half
constexpr uint32_t kMaxLoadGroups = 16;
constexpr uint32_t kIndexRamBytes = 896;

constexpr uint32_t kMaxUnfoldedWidth = 32;  // an H fold does not pay for a narrower map

// The stride mode stays as it is where no fold applies. So one chosen when the producer first asked
// outlives the change of bond type that the answer brings.
void DecideStrideMode(OpNode& node, const Window& window) {
  if (node.m_bond_type != BondType::kBond1 || node.m_calc_type != CalcType::k8Bit ||
      node.m_dilation_w != 1 || node.m_dilation_h != 1)
    return;

  const uint32_t stride_w = window.stride_w, stride_h = window.stride_h;
  // With 32-bit data on unit alignment, a horizontal step longer than one unit rules out the W
  // fold.
  const bool wide_stride = node.m_data_bit_mode == DataBitMode::k32Bit &&
                           stride_w * kPointBytes > kUnitBytes && node.m_align_bytes == kUnitBytes;
  const bool may_fold_w = node.m_pad_left == 0 && node.m_pad_right == 0 && stride_w > 1 &&
                          std::has_single_bit(stride_w) && !wide_stride;
  const bool may_fold_h = window.width > kMaxUnfoldedWidth && stride_h > 1;
  if (!may_fold_w && !may_fold_h) return;

  // The comparison is strict: channels times folded pixels that exactly equal kWordLanes do not
  // fit.
  const auto fits = [&](uint32_t pixels) { return node.m_input_channel * pixels < kWordLanes; };
  const bool fold_w = may_fold_w && fits(stride_w);
  const bool fold_h = may_fold_h && fits(stride_h);
  if (!fold_w) {
    // Unlike the early returns above, this writes kNone over an earlier choice when neither fold
    // fits.
    node.m_stride_mode = fold_h ? StrideMode::kH : StrideMode::kNone;
  } else if (!fold_h) {
    node.m_stride_mode = StrideMode::kW;
  } else if (fits(stride_w * stride_h)) {
    node.m_stride_mode = StrideMode::kBoth;
  } else {
    // Each fold fits alone but not both together, so the larger stride wins: 2 across and 4 down
    // gives kH. Equal strides give kW.
    node.m_stride_mode = stride_w < stride_h ? StrideMode::kH : StrideMode::kW;
  }
}

Window DeconvWindowOf(const OpNode& node) {
  // The engine's pad is the kernel's reach less the layer's own pad: a dilated kernel of 3 with
  // pad 1 has reach 2 and engine pad 1. A layer pad beyond the reach makes it negative.
  const int32_t reach_w = node.m_dilated_kernel_w - 1, reach_h = node.m_dilated_kernel_h - 1;
  Window window;
  window.is_deconv = true;
  window.deconv_stride_w = node.m_stride_w;
  window.deconv_stride_h = node.m_stride_h;
  window.kernel_h = node.m_dilated_kernel_h;
  window.pad_left = reach_w - node.m_pad_left;
  window.pad_up = reach_h - node.m_pad_up;
  window.pad_down = reach_h - node.m_pad_down;
  // Where the engine's pad is negative, the map counts as larger by the layer's own pad.
  window.width = node.m_input_width + (node.m_pad_right > reach_w ? node.m_pad_right : 0);
  window.height = node.m_input_height + (node.m_pad_down > reach_h ? node.m_pad_down : 0);
  return window;
}

}  // namespace

Window ConvWindowOf(OpNode& node) {
  if (node.GetOpType() == OpType::kDeconvolution) return DeconvWindowOf(node);

  Window window = SlidingWindowOf(node);
  // The choice reads the strides and width of the window, and the fold flags below read the
  // choice, so the order is fixed. A deconvolution has returned by now with its stride mode
  // untouched.
  DecideStrideMode(node, window);
  window.fold_w = node.m_stride_mode == StrideMode::kW || node.m_stride_mode == StrideMode::kBoth;
  window.fold_h = node.m_stride_mode == StrideMode::kH || node.m_stride_mode == StrideMode::kBoth;
  return window;
}

KernelTaps KernelTaps::Of(const OpNode& node, const Window& window) {
  // Rounds up, so a partly filled tap counts in full: a kernel 3 wide with 2 columns folded has 2
  // taps.
  return {static_cast<uint32_t>(CeilDiv(node.m_kernel_w, window.FoldedColumns())),
          static_cast<uint32_t>(CeilDiv(node.m_kernel_h, window.FoldedRows()))};
}

Portions Portions::Cut(uint32_t total, uint32_t size) {
  return {static_cast<uint32_t>(CeilDiv(total, size)), size,
          static_cast<uint32_t>(GetLastBlock(total, size))};
}

Status KernelPlan::Make(const OpNode& node, const Window& window, const InputLayout& input,
                        uint32_t word_groups, KernelPlan& plan) {
  const KernelTaps taps = KernelTaps::Of(node, window);
  const uint32_t words = input.w_ram_offset * taps.width * taps.height;
  plan.kernel_bytes = words * kWordLanes;
  // A row has a word for each engine, which a single engine has to itself. One row is the bias.
  plan.group_rows = CeilDiv(words, kEngineCount / input.engines) + 1;
  // At least one whole group must fit in a half of the RAM. On failure only kernel_bytes and
  // group_rows of the plan have been set.
  if (plan.group_rows > kParaRamRows) {
    return LOG_FAILURE(kKernelTooLarge, "Layer[%s] kernel size too large! row_size=%d",
                       node.GetName().c_str(), plan.group_rows);
  }

  const uint32_t fitting = std::min(kParaRamRows / plan.group_rows, kMaxLoadGroups);
  // With 100 rows a group, 6 groups fit; at 4 groups to a word the load takes 4. If only 3 fit,
  // rounding down gives 0, which is raised to 1, and a hand-over then spans 4 loads.
  const uint32_t load_groups = std::max(FloorAlign(fitting, word_groups), 1);
  const uint32_t records = FloorAlign(kIndexRamBytes, node.m_align_bytes) / kRecordBytes;
  plan.groups = CeilDiv(node.m_output_channel, input.engines);
  plan.loads = Portions::Cut(plan.groups, load_groups);
  // Rounding to twice the load keeps the number of loads even: 112 records with loads of 16 groups
  // give blocks of 96 groups, or 6 loads.
  plan.compress_blocks = Portions::Cut(plan.groups, FloorAlign(records, 2 * load_groups));
  plan.word_groups = word_groups;
  plan.hand_over_loads = CeilDiv(word_groups, load_groups);

  if (TracesBlocks()) {
    LOG_INFO("kernel_block_num = %d\n", plan.loads.count);
    LOG_INFO("kernel_block_load_norm = %d, kernel_block_load_last = %d\n", plan.loads.size,
             plan.loads.last);
    LOG_INFO("compress_block_num = %d\n", plan.compress_blocks.count);
    LOG_INFO("compress_block_len_norm = %d, compress_block_len_last = %d\n",
             plan.compress_blocks.size, plan.compress_blocks.last);
  }
  return kOk;
}

}  // namespace tarlen

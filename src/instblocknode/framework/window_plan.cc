/*
 * Plans how the rows of a feature map pass through the input buffer in blocks. The node's geometry
 * becomes a window and an input layout, BlockBuffer::Choose turns the words of a row into the rows
 * of a block, and RowSchedule::Cut spreads the output rows over blocks of that size. Cut thus
 * needs the choice made for the same window, and returns nothing when no schedule fits;
 * LeavesFirstBlockEmpty then tells one cause from the others. Apart from the stride that
 * SlidingWindowOf writes back to the node, planning leaves its inputs unchanged.
 */
#include "instblocknode/framework/window_plan.h"

#include <algorithm>

#include "global/log.h"
#include "instblocknode/framework/input_buffer.h"

namespace tarlen {
namespace {

// The engine's rows from the first to the last of `rows` input rows.
int64_t Span(const Window& window, int64_t rows) { return (rows - 1) * window.deconv_stride_h + 1; }

bool HoldsAWindow(const Window& window, const BlockBuffer& buffer, uint32_t output_height) {
  if (buffer.holds_map) return true;
  const EnginePads pads(window);
  // A single output row has both pads in its window. Of two, each is sure of only one pad, so the
  // smaller counts. From three on, a middle window may touch neither and must fit into the loaded
  // rows alone.
  const int32_t pad = output_height == 1   ? pads.up + pads.down
                      : output_height == 2 ? std::min(pads.up, pads.down)
                                           : 0;
  return buffer.rows > 0 && window.kernel_h <= Span(window, buffer.rows) + pad;
}

// The most output rows that a full buffer gives in each place. A top pad below 0 can leave a first
// block none, or fewer than none.
struct OutputRowLimits {
  int64_t single, first, mid, last;
};

OutputRowLimits LimitsOf(const Window& window, uint32_t rows) {
  const EnginePads pads(window);
  const auto windows_in = [&](int64_t extent) -> int64_t {
    // Without this test the division, which rounds towards zero, would find a window where none
    // fits: extent 2, kernel 3 and stride 2 give -1 / 2 + 1 = 1.
    if (extent < window.kernel_h) return 0;
    return (extent - window.kernel_h) / window.stride_h + 1;
  };
  // Unless it is the only one, a deconvolution's block includes the gap behind its last row. It
  // stops short so that the next block starts on an input row.
  const int64_t extent = int64_t{rows} * window.deconv_stride_h;
  const uint32_t overlap = window.kernel_h - 1;
  // With kernel 4, deconvolution stride 2 and stride 1, the overlap of 3 is rounded up to 4, so
  // short_by is 1. Eight input rows then give 13 - 1 = 12 output rows, and the next block starts
  // exactly 6 input rows further on.
  const int64_t short_by = CeilAlign(overlap, window.deconv_stride_h) - overlap;
  return {.single = windows_in(pads.up + Span(window, rows) + pads.down),
          .first = windows_in(pads.up + extent) - short_by,
          .mid = windows_in(extent) - short_by,
          .last = windows_in(extent + pads.down)};
}

// A block whose windows all lie in the pad has no input rows.
BlockRows BlockOf(const Window& window, uint32_t output_rows, int32_t pad) {
  // Four output rows with stride 2, kernel 3 and pad 1 need 3 * 2 + 3 - 1 = 8 rows. A negative pad
  // adds the cropped rows, as the block still loads them.
  const auto extent =
      static_cast<int32_t>((output_rows - 1) * window.stride_h + window.kernel_h - pad);
  return {.in = static_cast<uint32_t>(CeilDiv(std::max(extent, 0), window.deconv_stride_h)),
          .out = output_rows};
}

}  // namespace

// Rounding down to whole folded rows keeps the limits from counting on pad rows that do not fill a
// fold. A negative bottom pad becomes 0 because the window's height is already cropped by it; a
// negative top pad stays.
EnginePads::EnginePads(const Window& window)
    : up(FloorAlign(window.pad_up, window.FoldedRows())),
      down(FloorAlign(std::max(window.pad_down, 0), window.FoldedRows())) {}

Window SlidingWindowOf(OpNode& node) {
  const uint32_t padded_width = node.m_pad_left + node.m_input_width + node.m_pad_right;
  // A stride beyond the padded width yields the same single column. The node itself is changed, so
  // later readers of its stride see the clamped value.
  node.m_stride_w = std::min<uint32_t>(node.m_stride_w, padded_width);

  Window window;
  // Negative right and bottom pads crop the map here: height 10 with pad_down -2 leaves 8. The
  // pads at the left and top are left for the later steps to apply.
  window.width = node.m_input_width + std::min(node.m_pad_right, 0);
  window.height = node.m_input_height + std::min(node.m_pad_down, 0);
  window.kernel_h = node.m_dilated_kernel_h;
  window.stride_w = node.m_stride_w;
  window.stride_h = node.m_stride_h;
  window.pad_left = node.m_pad_left;
  window.pad_up = node.m_pad_up;
  window.pad_down = node.m_pad_down;
  return window;
}

void TraceWindow(const OpNode& node, const Window& window) {
  if (!TracesBlocks()) return;
  LOG_INFO("input_channel = %d, input_height = %d, input_width = %d\n", node.m_input_channel,
           window.height, window.width);
  LOG_INFO("stride_width = %d, stride_height = %d\n", window.stride_w, window.stride_h);
  LOG_INFO("kernel_width = %d, kernel_height = %d\n", node.m_dilated_kernel_w, window.kernel_h);
  LOG_INFO("pad_up = %d, pad_l = %d, pad_d = %d, pad_r = %d\n", node.m_pad_up, node.m_pad_left,
           node.m_pad_down, node.m_pad_right);
  LOG_INFO("bond_type = %d, calculation_type = %d, input_data_bit_mode = %d\n",
           static_cast<int>(node.m_bond_type), static_cast<int>(node.m_calc_type),
           static_cast<int>(node.m_data_bit_mode));
}

InputLayout InputLayout::Of(const OpNode& node, const Window& window) {
  const auto bonded = static_cast<uint32_t>(node.m_bond_type);
  const uint32_t pixel_bytes = bonded * BytesPerElement(node.m_data_bit_mode);
  const uint32_t align = node.m_input_op || node.m_m2m_flag ? kUnitBytes : node.m_align_bytes;
  const uint32_t folded = window.FoldedColumns();

  InputLayout input;
  input.is_16bit = node.m_calc_type == CalcType::k16Bit;
  input.engines = input.is_16bit ? 1 : kEngineCount;
  // Only the columns left by the crop are loaded, but the pitch and the plane size below follow
  // the uncropped map, since that is how the rows lie in memory.
  input.row_bytes = CeilAlign(window.width, folded) * pixel_bytes;
  input.row_pitch = CeilAlign(node.m_input_width * pixel_bytes, align);
  input.plane_bytes = node.m_input_height * input.row_pitch;

  const uint32_t channel_lanes = input.is_16bit ? 2 : 1;
  input.planes = CeilDiv(node.m_input_channel, bonded);
  input.plane_lanes = bonded * channel_lanes;
  input.lane_step = input.plane_lanes * folded;
  input.width_step = window.stride_w / folded;
  input.w_ram_offset = CeilDiv(node.m_input_channel * channel_lanes, kWordLanes);
  // A row takes whole passes of the engine columns, so a partly filled last pass occupies as many
  // words as a full one.
  input.h_ram_offset = CeilDiv(window.width, kEngineColumns * window.stride_w) * input.width_step *
                       input.w_ram_offset;
  return input;
}

IBDParaTableItem InputLayout::IbdRow() const {
  return {.m_din_width = row_bytes,
          .m_align_bytes = row_pitch / kUnitBytes,
          .m_din_w_ram_offset = w_ram_offset,
          .m_din_h_ram_offset = h_ram_offset,
          .m_width_step = static_cast<uint8_t>(width_step)};
}

BlockBuffer BlockBuffer::Choose(const Window& window, uint32_t row_words) {
  const uint32_t folded = window.FoldedRows();
  const uint32_t height = window.height + (window.fold_h ? window.pad_up : 0);
  // Dividing the doubled size can gain a row over two separate halves: rows of two thirds of a
  // half give 3 here, but only 1 per half.
  const uint32_t full = 2 * kHalfWords / row_words * folded;
  const uint32_t half = kHalfWords / row_words * folded;

  BlockBuffer buffer;
  buffer.holds_map = full >= height;
  buffer.spare_half = half >= height;
  // Ping-pong needs a whole window within one half. A half too small for any row gives a span
  // below 1, which rules it out.
  buffer.ping_pong = !buffer.holds_map && window.kernel_h <= Span(window, half);
  // A map that fits into one half leaves the other free; without either case a block spreads over
  // both halves.
  buffer.rows = buffer.ping_pong || buffer.spare_half ? half : full;
  return buffer;
}

std::optional<RowSchedule> RowSchedule::Cut(const Window& window, const BlockBuffer& buffer,
                                            uint32_t output_height) {
  if (!HoldsAWindow(window, buffer, output_height)) return std::nullopt;
  const OutputRowLimits limits = LimitsOf(window, buffer.rows);

  uint32_t count = 1;
  int64_t rest = output_height;
  // With kernel 3, stride 1, pads of 1 and 8 buffer rows, the limits are 8, 7, 6 and 7. Twenty
  // output rows exceed 8, so the first block takes 7 and a middle one 6, and the last keeps the
  // remaining 7.
  for (int64_t limit = limits.single; rest > limit; limit = limits.last) {
    const int64_t taken = count == 1 ? limits.first : limits.mid;
    // A block that takes nothing would loop forever, and one that takes all would leave the last
    // block without an output row.
    if (taken <= 0 || taken >= rest) return std::nullopt;
    rest -= taken;
    ++count;
  }

  const auto first = static_cast<uint32_t>(std::max<int64_t>(limits.first, 0));
  const auto mid = static_cast<uint32_t>(std::max<int64_t>(limits.mid, 0));
  // A single block is described by `last` alone, so it carries the top pad as well.
  const int32_t last_pad = std::max(window.pad_down, 0) + (count == 1 ? window.pad_up : 0);
  RowSchedule schedule{
      .count = count,
      .first = BlockOf(window, first, window.pad_up),
      .mid = BlockOf(window, mid, 0),
      .last = BlockOf(window, static_cast<uint32_t>(rest), last_pad),
      .first_step = (first * window.stride_h - window.pad_up) / window.deconv_stride_h,
      .mid_step = mid * window.stride_h / window.deconv_stride_h};
  // A kernel taller than the padded map still has an output row, whose window reaches past the
  // bottom pad. The engines pad every row below those that the block loads; the map has no more.
  if (count == 1) schedule.last.in = std::min(schedule.last.in, window.height);
  return schedule;
}

bool RowSchedule::LeavesFirstBlockEmpty(const Window& window, const BlockBuffer& buffer,
                                        uint32_t output_height) {
  // Mirrors the refusals of Cut: the buffer must hold a window and more than one block must be
  // needed. With 8 rows, kernel 3 and pad_up -6, only 2 rows remain for the first block, which is
  // too few for a window.
  if (window.pad_up >= 0 || !HoldsAWindow(window, buffer, output_height)) return false;
  const OutputRowLimits limits = LimitsOf(window, buffer.rows);
  return output_height > limits.single && limits.first <= 0;
}

const BlockRows& RowSchedule::RowsOf(uint32_t block) const {
  // Tested first, so that the only block of a schedule counts as the last and not as the first.
  if (block + 1 == count) return last;
  return block == 0 ? first : mid;
}

BlockRows RowSchedule::StartOf(uint32_t block) const {
  if (block == 0) return {};
  // The last block also lies a middle step behind its predecessor. With both steps 6 and output
  // heights 7 and 6, block 2 starts at input row 12 and output row 13.
  return {.in = first_step + (block - 1) * mid_step, .out = first.out + (block - 1) * mid.out};
}

void RowSchedule::Trace() const {
  if (!TracesBlocks()) return;
  LOG_INFO("block_num = %d\n", count);
  LOG_INFO(
      "input_block_height_first = %d, input_block_height_mid = %d, input_block_height_last = %d\n",
      first.in, mid.in, last.in);
  LOG_INFO(
      "output_block_height_first = %d, output_block_height_mid = %d, "
      "output_block_height_last = %d\n",
      first.out, mid.out, last.out);
  for (uint32_t block = 0; block < count; ++block) {
    const uint32_t begin = StartOf(block).in;
    LOG_INFO("block_num_idx = %d, begin = %d, end = %d\n", block, begin,
             begin + RowsOf(block).in - 1);
  }
}

LoadGroups LoadGroups::Cut(const InputLayout& input, bool prefetched) {
  // A prefetched group stays within the lanes of one word, so a plane must not need more lanes
  // than a word has, or the count would divide by zero. Ten planes in groups of 4 make 3 groups,
  // the last with 2.
  const uint32_t planes =
      prefetched ? std::min(input.planes, kWordLanes / input.plane_lanes) : input.planes;
  return {.count = static_cast<uint32_t>(CeilDiv(input.planes, planes)),
          .planes = planes,
          .last_planes = static_cast<uint32_t>(GetLastBlock(input.planes, planes))};
}

}  // namespace tarlen

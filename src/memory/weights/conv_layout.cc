#include "memory/weights/conv_layout.h"

#include <algorithm>
#include <cstring>

#include "global/log.h"

namespace tarlen {
namespace {

constexpr uint32_t kArchWithRotatedSlopes = 0x101;

// The weights as the engine walks them. A deconvolution's kernel is turned by 180 degrees. A stride
// that is folded into the channels makes each channel several, and the kernel smaller.
class Kernel {
 public:
  explicit Kernel(const OpNode& node)
      : m_node(node),
        m_is_deconv(node.GetOpType() == OpType::kDeconvolution),
        m_area(size_t{1} * node.m_kernel_h * node.m_kernel_w) {
    if (m_is_deconv || node.m_calc_type != CalcType::k8Bit) return;
    const StrideMode mode = node.m_stride_mode;
    if (mode == StrideMode::kW || mode == StrideMode::kBoth) m_fold_w = node.m_stride_w;
    if (mode == StrideMode::kH || mode == StrideMode::kBoth) m_fold_h = node.m_stride_h;
    m_is_folded = mode != StrideMode::kNone;
  }

  bool IsFolded() const { return m_is_folded; }
  size_t WeightCount() const { return m_area * m_node.m_input_channel * m_node.m_output_channel; }
  size_t Channels() const { return m_node.m_input_channel * m_fold_h * m_fold_w; }
  size_t Taps() const { return CountGroups(m_node.m_kernel_h, m_fold_h) * Columns(); }

  // Calls visit(channel, tap, code) for each weight of one output channel.
  void ForEachWeight(size_t output, auto visit) const {
    const size_t inputs = m_node.m_input_channel, width = m_node.m_kernel_w;
    const size_t input_step = m_is_deconv ? m_node.m_output_channel * m_area : m_area;
    const uint16_t* first = &m_node.m_quant_weight[output * (m_is_deconv ? 1 : inputs) * m_area];
    for (size_t position = 0; position < m_area; ++position) {
      const size_t row = position / width, column = position % width;
      const size_t tap =
          m_is_deconv ? m_area - 1 - position : row / m_fold_h * Columns() + column / m_fold_w;
      const size_t phase = row % m_fold_h * m_fold_w + column % m_fold_w;
      for (size_t input = 0; input < inputs; ++input)
        visit(input * m_fold_h * m_fold_w + phase, tap, first[input * input_step + position]);
    }
  }

  // Without a fold or a turn the taps are the kernel's positions and the channels its inputs.
  bool KeepsPositions() const { return !m_is_deconv && m_fold_h == 1 && m_fold_w == 1; }

  // What ForEachWeight gives the 8-bit layout where KeepsPositions, 16 inputs at a time: their
  // codes of one tap fill a piece of a line. A 1 x 1 kernel reads them in a row, and narrows a
  // whole group as one vector.
  void CopyColumn8(size_t output, size_t groups, uint8_t* column) const {
    const size_t inputs = m_node.m_input_channel, tap_step = groups * kParamLineBytes;
    const uint16_t* first = &m_node.m_quant_weight[output * inputs * m_area];
    for (size_t group = 0; group * kParamColumnBytes < inputs; ++group) {
      const size_t count = std::min(kParamColumnBytes, inputs - group * kParamColumnBytes);
      const uint16_t* codes = first + group * kParamColumnBytes * m_area;
      uint8_t* piece = column + (1 + group) * kParamLineBytes;
      if (m_area == 1 && count == kParamColumnBytes) {
        NarrowCodes(codes, piece);
        continue;
      }
      for (size_t tap = 0; tap < m_area; ++tap, piece += tap_step) {
        for (size_t input = 0; input < count; ++input)
          piece[input] = static_cast<uint8_t>(codes[input * m_area + tap]);
      }
    }
  }

 private:
  size_t Columns() const { return CountGroups(m_node.m_kernel_w, m_fold_w); }

  // Sixteen codes into their low bytes, as a cast of each gives.
  static void NarrowCodes(const uint16_t* codes, uint8_t* piece) {
    using Codes = uint16_t __attribute__((vector_size(kParamColumnBytes * sizeof(uint16_t))));
    using Narrow = uint8_t __attribute__((vector_size(kParamColumnBytes)));
    Codes wide;
    std::memcpy(&wide, codes, sizeof wide);
    const Narrow narrow = __builtin_convertvector(wide, Narrow);
    std::memcpy(piece, &narrow, sizeof narrow);
  }

  const OpNode& m_node;
  bool m_is_deconv;
  bool m_is_folded = false;
  size_t m_area;
  size_t m_fold_h = 1, m_fold_w = 1;
};

// The shape pass refuses a zero stride, so this only keeps a fold from dividing by zero. The
// message is worded by the writer of the first block, which differs for a layer of fewer than four
// outputs.
Status CheckFold(const OpNode& node) {
  const int32_t stride_h = node.m_stride_h, stride_w = node.m_stride_w, width = node.m_kernel_w;
  switch (node.m_stride_mode) {
    case StrideMode::kNone:
      return kOk;
    case StrideMode::kW:
      if (stride_w != 0) return kOk;
      return LOG_FAILURE(kFailure,
                         node.m_output_channel >= static_cast<int32_t>(kParamColumns)
                             ? "stride_W[%d] should not be 0.\n"
                             : "strideW[%d] should not be 0.\n",
                         stride_w);
    case StrideMode::kH:
      if (stride_h != 0 && width != 0) return kOk;
      return LOG_FAILURE(kFailure, "strideH[%d] and kernelWidth[%d] should not be 0.\n", stride_h,
                         width);
    case StrideMode::kBoth:
      if (stride_h != 0 && stride_w != 0) return kOk;
      return LOG_FAILURE(kFailure, "strideH[%d] and strideW[%d] should not be 0.\n", stride_h,
                         stride_w);
  }
  return kFailure;
}

bool HasChannelFactors(const OpNode& node) { return node.m_bn.merged || node.m_scale.merged; }

bool HasChannelSlopes(const OpNode& node) {
  return !node.m_relu.prelu_c_values.empty() && !node.m_relu.channel_shared;
}

Status CheckRecordCounts(const OpNode& node) {
  const size_t outputs = node.m_output_channel;
  const size_t factors = std::min(node.m_bn.quant_scale.size(), node.m_bn.quant_bias.size());
  if ((HasChannelFactors(node) && factors < outputs) ||
      (HasChannelSlopes(node) && node.m_relu.prelu_c_values.size() < outputs)) {
    return LOG_FAILURE(kParamDataMissing, "null point error!\n");
  }
  return kOk;
}

void StoreRecord(uint8_t* out, const OpNode& node, size_t output, size_t slope_index) {
  const std::vector<int32_t>& slopes = node.m_relu.prelu_c_values;
  const bool per_channel = HasChannelFactors(node);
  StoreU32(out, node.m_quant_bias[output]);
  StoreU32(out + 4, per_channel ? node.m_bn.quant_scale[output] : node.m_dout_delta_a);
  StoreU32(out + 8, per_channel ? node.m_bn.quant_bias[output] : node.m_dout_delta_b);
  StoreU32(out + 12,
           slopes.empty() ? node.m_relu.prelu_c : slopes[HasChannelSlopes(node) ? slope_index : 0]);
}

// Each output channel has a column. A line holds 16 input channels of one tap.
Status LayOut8Bit(const OpNode& node, const Kernel& kernel, bool rotate_slopes,
                  const BlockSink& store) {
  if (kernel.IsFolded() && kernel.Channels() > kParamColumnBytes)
    return LOG_FAILURE(kParamBlockTooLarge, "para rest num error!\n");
  const size_t groups = CountGroups(kernel.Channels(), kParamColumnBytes);
  const size_t bytes = (1 + groups * kernel.Taps()) * kParamLineBytes;
  RETURN_IF_FAILED(CheckBlockSize(node, bytes));

  const size_t outputs = node.m_output_channel;
  for (size_t first = 0; first < outputs; first += kParamColumns) {
    ParamBytes block(bytes, kAbsent8);
    const size_t slots = std::min(kParamColumns, outputs - first);
    for (size_t slot = 0; slot < slots; ++slot) {
      uint8_t* column = &block[slot * kParamColumnBytes];
      const size_t slope_slot = rotate_slopes ? (slot + slots - 1) % slots : slot;
      StoreRecord(column, node, first + slot, first + slope_slot);
      if (kernel.KeepsPositions()) {
        kernel.CopyColumn8(first + slot, groups, column);
        continue;
      }
      kernel.ForEachWeight(first + slot, [&](size_t channel, size_t tap, uint16_t code) {
        const size_t line = 1 + tap * groups + channel / kParamColumnBytes;
        column[line * kParamLineBytes + channel % kParamColumnBytes] = code;
      });
    }
    RETURN_IF_FAILED(store(block, 0));
  }
  return kOk;
}

Status LayOut16Bit(const OpNode& node, const Kernel& kernel, const BlockSink& store) {
  const size_t tap_bytes = AlignUp(kernel.Channels() * sizeof(uint16_t), kParamColumnBytes);
  const size_t area_bytes = AlignUp(tap_bytes * kernel.Taps(), kParamLineBytes);
  RETURN_IF_FAILED(CheckBlockSize(node, kParamLineBytes + area_bytes));

  ParamBytes area = AbsentWeights16(area_bytes);
  for (int32_t output = 0; output < node.m_output_channel; ++output) {
    ParamBytes block(kParamLineBytes);
    StoreRecord(block.data(), node, output, output);
    kernel.ForEachWeight(output, [&](size_t channel, size_t tap, uint16_t code) {
      StoreU16(&area[tap * tap_bytes + channel * sizeof code], code);
    });
    DealQuarters(area, block);
    RETURN_IF_FAILED(store(block, 0));
  }
  return kOk;
}

}  // namespace

Status LayOutConv(const OpNode& node, uint32_t arch_num, const BlockSink& store) {
  const Kernel kernel(node);
  RETURN_IF_FAILED(CheckParamCounts(node, kernel.WeightCount(), node.m_output_channel));
  RETURN_IF_FAILED(CheckRecordCounts(node));
  if (node.m_calc_type != CalcType::k8Bit) return LayOut16Bit(node, kernel, store);

  if (kernel.IsFolded()) RETURN_IF_FAILED(CheckFold(node));
  const bool rotate_slopes = arch_num == kArchWithRotatedSlopes && !node.m_next_nodes.empty() &&
                             node.m_next_nodes.front()->m_bond_type == BondType::kBond1;
  return LayOut8Bit(node, kernel, rotate_slopes, store);
}

}  // namespace tarlen

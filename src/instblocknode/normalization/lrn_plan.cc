/*
 * Turns a local response normalisation node into plain numbers and emits no instructions. PlanLrn
 * fills one LrnPlan in a fixed order: it checks the node, converts the constants to fixed point,
 * picks the conversions on the way in and out, and only then cuts the slices and works out the
 * output shift, which both read what the output step wrote. PlanLrnRows is a second stage that
 * takes a filled plan and derives row counts and strides from it. Nothing is kept between calls;
 * the results live in the returned or passed structs.
 */
#include "instblocknode/normalization/lrn_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "global/log.h"
#include "global/public_functions/ceil.h"
#include "instblocknode/framework/graph_queries.h"
#include "instblocknode/framework/input_buffer.h"
#include "reference/quant_kernels.h"

namespace tarlen {
namespace {

constexpr uint32_t kCodeSign8 = 0x80;
constexpr uint32_t kCodeSign16 = 0x8000;
constexpr double kCodeWrap8 = 128.0;
constexpr double kCodeWrap16 = 2048.0;
constexpr int kDeltaMagnitudeMask = 0x1FFF;
constexpr int kShiftIntBits = 5;
constexpr int kShiftFracBits = 7;
constexpr double kFixed12 = 4096.0;
constexpr double kFixed20 = 1048576.0;

// m_input_op matters only at 8 bits. 32-bit data and unknown modes load unconverted.
InQuantizationMode InputQuant(const OpNode& node) {
  switch (node.m_data_bit_mode) {
    case DataBitMode::k8Bit:
      return node.m_input_op ? IN_LINEAR8_TO_LINEAR32 : IN_NONLINEAR8_TO_LINEAR32;
    case DataBitMode::k16Bit:
      return IN_NONLINEAR16_TO_LINEAR32;
    case DataBitMode::k32Bit:
    default:
      return IN_NO_QUANT;
  }
}

uint32_t InputBytes(DataBitMode mode) {
  return mode == DataBitMode::k16Bit ? 2 : mode == DataBitMode::k32Bit ? 4 : 1;
}

// The consumer decides the format of the result. Without one the result leaves as 8 bits with
// delta 0; an unknown format is reported and stored unconverted.
void PlanOutput(const OpNode& node, LrnPlan& plan) {
  // Only the first consumer is asked. An eltwise consumer is first searched for the delta it holds
  // for this node as an input; its own m_data_delta is the fallback.
  if (const OpNode* consumer = node.m_next_nodes.empty() ? nullptr : node.m_next_nodes.front()) {
    plan.output_bit_mode = consumer->m_data_bit_mode;
    plan.output_delta = consumer->GetOpType() == OpType::kEltwise
                            ? FindInputDelta(*consumer, node).value_or(consumer->m_data_delta)
                            : consumer->m_data_delta;
  }
  switch (plan.output_bit_mode) {
    case DataBitMode::k8Bit:
      // output_bytes is not written here: the 8-bit case relies on the default of 1, so the plan
      // must come in freshly constructed.
      plan.output_quant = OUT_NON32_M4_N7_TO_NONLINEAR8;
      return;
    case DataBitMode::k16Bit:
      plan.output_bytes = 2;
      plan.output_quant = OUT_NON32_M4_N7_TO_NONLINEAR16;
      return;
    case DataBitMode::k32Bit:
      plan.output_bytes = 4;
      plan.output_quant = OUT_NON32_M4_N7_TO_LINEAR32;
      return;
    default:
      LOG_ERROR("ERROR: data out bit mode( %d ) set wrong.\n",
                static_cast<int>(plan.output_bit_mode));
  }
}

}  // namespace

// For beta = 0.75 at width 16, 0.75 * 128 = 96 is below the wrap, and the step of 4 moves it up
// two bits to 384; -0.75 gives 0x8000 + 384. At width 8, 1.5 gives 1.5 * 16 = 24.
uint32_t FloatToFixedCode(int bit_width, double value) {
  const double magnitude = std::fabs(value);
  const auto code = [&](double scale, double wrap, uint32_t sign, uint32_t step) {
    double scaled = magnitude * scale;
    if (scaled >= wrap) scaled -= wrap;
    return (value < 0 ? sign : 0) + step * static_cast<uint32_t>(SaturateToWord(scaled));
  };
  if (bit_width == 8) return code(16.0, kCodeWrap8, kCodeSign8, 1);
  if (bit_width == 16) return code(128.0, kCodeWrap16, kCodeSign16, 4);
  return static_cast<uint32_t>(SaturateToWord(magnitude));
}

float FixedCodeToFloat(int code, int frac_bits) {
  // The sign comes from the integer itself, not from a bit of the code: -192 with 7 fraction bits
  // is -1.5.
  const float magnitude =
      std::ldexp(static_cast<float>(std::abs(code) & kDeltaMagnitudeMask), -frac_bits);
  return code < 0 ? -magnitude : magnitude;
}

int32_t FloatToSaturatedFixed(int int_bits, int frac_bits, float value) {
  // With 5 integer and 7 fraction bits the bound is 4096, so 40.0, scaled to 5120, becomes 4096
  // and -40.0 becomes -4096. 1.999 truncates to 255.
  const int32_t bound = SaturateToWord(std::ldexp(1.0, int_bits + frac_bits));
  const int32_t magnitude =
      std::min(SaturateToWord(std::trunc(std::fabs(value) * std::ldexp(1.0f, frac_bits))), bound);
  return value < 0 ? -magnitude : magnitude;
}

int32_t LrnOutputShift(int32_t input_delta, int32_t scale_delta, double beta, bool output_32_bit,
                       int32_t output_delta) {
  const float input = FixedCodeToFloat(input_delta, kShiftFracBits);
  // The scale is multiplied by beta in the non-linear format, so its delta is multiplied as well.
  // Input, scale and output codes of 256, 128 and 384 mean 2.0, 1.0 and 3.0; with beta = 0.75 the
  // shift is 0.75 + 3.0 - 2.0 = 1.75, code 224. With 32-bit output it is -1.25, code -160.
  const auto scale = static_cast<float>(FixedCodeToFloat(scale_delta, kShiftFracBits) * beta);
  const float shift = output_32_bit
                          ? scale - input
                          : scale + (FixedCodeToFloat(output_delta, kShiftFracBits) - input);
  return FloatToSaturatedFixed(kShiftIntBits, kShiftFracBits, shift);
}

LrnSlices SliceLrn(uint32_t width, uint32_t height, uint32_t output_bytes, uint32_t align,
                   bool reported) {
  LrnSlices slices{.height_slice_num = 1,
                   .slice_height = height,
                   .last_slice_height = height,
                   .slice_width = width,
                   .last_slice_width = width};
  if (width > kLrnSlicePoints) {
    const uint32_t bytes = output_bytes * kLrnSlicePoints;
    // A width of 10000 at one output byte and align 16 becomes slices of 4096, 4096 and 1808.
    const uint32_t slice_width =
        (reported ? bytes : static_cast<uint32_t>(FloorAlign(bytes, align))) / output_bytes;
    slices = {.height_slice_num = height,
              .slice_height = 1,
              .last_slice_height = 1,
              .width_sliced = true,
              .width_slice_num = static_cast<uint32_t>(CeilDiv(width, slice_width)),
              .slice_width = slice_width};
    slices.last_slice_width = width - slice_width * (slices.width_slice_num - 1);
  } else if (width * height > kLrnSlicePoints) {
    // A 100 x 100 channel gets 4096 / 100 = 40 rows a slice, so three slices of 40, 40 and 20
    // rows.
    slices.slice_height = kLrnSlicePoints / width;
    slices.height_slice_num = CeilDiv(height, slices.slice_height);
    slices.last_slice_height = height - (slices.height_slice_num - 1) * slices.slice_height;
  }
  return slices;
}

uint32_t LrnPlan::InputPlaneBytes() const { return CeilAlign(width * input_bytes, align) * height; }

uint32_t LrnPlan::OutputPlaneBytes() const { return OutputRowBytes(width) * height; }

uint32_t LrnPlan::OutputRowBytes(uint32_t row_width) const {
  return CeilAlign(row_width * output_bytes, reported ? kUnitBytes : align);
}

Status PlanLrn(const OpNode& node, LrnPlan& plan) {
  // A failed check returns with the plan only partly filled, so its numbers must not be used then.
  if (node.m_bond_type == BondType::kBond0 || node.m_bond_type == BondType::kBond4)
    return LOG_FAILURE(kLrnNotATensor,
                       "Layer[%s] input shape[%d] is invalid, only support tensor.\n",
                       node.GetName().c_str(), static_cast<int>(node.m_bond_type));
  plan.width = node.m_input_width;
  plan.height = node.m_input_height;
  plan.channels = node.m_input_channel;
  if (plan.width == 0 || plan.height == 0 || plan.channels == 0)
    return LOG_FAILURE(kLrnBadDimension,
                       "ERROR: Input dimension error, input_width(%d), input_height(%d), "
                       "input_channel(%d).\n",
                       node.m_input_width, node.m_input_height, node.m_input_channel);
  if (node.m_input_addrs.empty() || node.m_output_addrs.empty())
    return LOG_FAILURE(kLrnNoAddress, "ERROR: no input or output addr\n");
  plan.input_addr = static_cast<uint32_t>(node.m_input_addrs.front());
  plan.output_addr = static_cast<uint32_t>(node.m_output_addrs.front());
  plan.reported = node.IsReported();

  const LrnParams& lrn = node.m_lrn;
  plan.k_fixed = SaturateToWord(lrn.k * kFixed12);
  plan.beta_code = FloatToFixedCode(16, lrn.beta);
  plan.local_size = lrn.local_size;
  // The root is taken because the vector steps scale x by this constant and then square the
  // product, which gives alpha / n * x^2. For alpha = 0.0001 and n = 5 it is about 4689.
  plan.alpha_fixed = static_cast<uint32_t>(
      SaturateToWord(std::sqrt(lrn.alpha / static_cast<float>(plan.local_size)) * kFixed20));
  plan.input_delta = lrn.input_delta;
  plan.scale_delta = lrn.scale_delta;
  plan.data_delta = node.m_data_delta;
  plan.align = node.m_align_bytes;

  plan.input_bytes = InputBytes(node.m_data_bit_mode);
  plan.input_quant = InputQuant(node);
  PlanOutput(node, plan);
  plan.slices = SliceLrn(plan.width, plan.height, plan.output_bytes, plan.align, plan.reported);
  plan.output_shift = LrnOutputShift(plan.input_delta, plan.scale_delta, lrn.beta,
                                     plan.Outputs32Bit(), plan.output_delta);
  return kOk;
}

LrnRowPlan PlanLrnRows(const LrnPlan& plan, uint32_t load_points) {
  LrnRowPlan rows;
  // A width of 227 gives 36 rows at load_points 2 and 18 at 4. The result is 0 once the width
  // passes 16384 / load_points, so callers bound the width first.
  rows.slice_rows = kLrnRowPoints / load_points / plan.width;
  rows.in_row_bytes = plan.width * plan.input_bytes;
  rows.in_row_stride = CeilAlign(rows.in_row_bytes, plan.align);
  rows.in_channel_stride = rows.in_row_stride * plan.height;
  rows.out_row_bytes = plan.width * plan.output_bytes;
  rows.out_row_stride = CeilAlign(rows.out_row_bytes, plan.align);
  rows.out_channel_stride = rows.out_row_stride * plan.height;
  // With 16-byte units, a 100-byte row aligned to 64 takes 8 units and uses 7, which leaves 1.
  rows.out_rest_units = rows.out_row_stride / kUnitBytes - UsedUnits(rows.out_row_bytes);
  return rows;
}

}  // namespace tarlen

// The numbers of a local response normalisation layer, worked out before any instruction: its
// fixed-point constants, its conversions on the way in and out, and how its channels are cut into
// slices of at most one vector each.
#pragma once

#include <cstdint>

#include "global/status.h"
#include "isa/modes.h"
#include "opgraph/op_node.h"

namespace tarlen {

inline constexpr Status kLrnNotATensor{0xB0601};
inline constexpr Status kLrnBadDimension{0xB0602};
inline constexpr Status kLrnUnsupported{0xB0605};
inline constexpr Status kLrnNoAddress{0xB0607};

// The sign-magnitude codes of the output unit's parameter fields. Widths 8 and 16 carry 4 and 5
// fraction bits in a 7- and 11-bit magnitude, and a value past the magnitude wraps once: beta = 16
// is the code 0. Any other width is the magnitude alone.
uint32_t FloatToFixedCode(int bit_width, double value);
// A delta of 13 magnitude bits with `frac_bits` fraction bits, and its sign.
float FixedCodeToFloat(int code, int frac_bits);
// Truncated to `frac_bits` fraction bits and bounded by 2^(int_bits + frac_bits) in magnitude.
int32_t FloatToSaturatedFixed(int int_bits, int frac_bits, float value);

// The requantisation shift of the final store, with 7 fraction bits.
int32_t LrnOutputShift(int32_t input_delta, int32_t scale_delta, double beta, bool output_32_bit,
                       int32_t output_delta);

// A channel is cut into slices of at most this many elements, one vector each.
inline constexpr uint32_t kLrnSlicePoints = 4096;

struct LrnSlices {
  uint32_t height_slice_num = 1;
  uint32_t slice_height = 1;
  uint32_t last_slice_height = 1;
  bool width_sliced = false;
  uint32_t width_slice_num = 1;
  uint32_t slice_width = 1;
  uint32_t last_slice_width = 1;
};

// Rows of at most kLrnSlicePoints elements go into slices of whole rows; a longer row is one slice
// row, cut into widths whose output is `align` aligned unless the result is reported.
LrnSlices SliceLrn(uint32_t width, uint32_t height, uint32_t output_bytes, uint32_t align,
                   bool reported);

struct LrnPlan {
  uint32_t width = 1, height = 1, channels = 1;
  uint32_t input_addr = 0, output_addr = 0;
  bool reported = false;
  uint32_t local_size = 5;
  int32_t k_fixed = 0;       // k with 12 fraction bits
  uint32_t beta_code = 0;    // FloatToFixedCode(16, beta)
  uint32_t alpha_fixed = 0;  // sqrt(alpha / n) with 20 fraction bits
  int32_t input_delta = 0;   // of the loads, and of x on its way into the non-linear format
  int32_t scale_delta = 0;   // of the scale on its way into the non-linear format
  int32_t data_delta = 0;    // of the input loads
  uint32_t input_bytes = 1;
  InQuantizationMode input_quant = IN_NO_QUANT;
  DataBitMode output_bit_mode = DataBitMode::k8Bit;
  uint32_t output_bytes = 1;
  OutQuantizationMode output_quant = OUT_NO_QUANT;
  int32_t output_delta = 0;  // as the consumer reads the result
  int32_t output_shift = 0;
  uint32_t align = 16;
  LrnSlices slices;

  // Bytes of one channel in DDR.
  uint32_t InputPlaneBytes() const;
  uint32_t OutputPlaneBytes() const;
  // Bytes of an output row of `width` elements, as the rows are laid out.
  uint32_t OutputRowBytes(uint32_t row_width) const;
  bool Outputs32Bit() const { return output_bit_mode == DataBitMode::k32Bit; }
};

// The checks come first: bond type, dimensions, addresses.
Status PlanLrn(const OpNode& node, LrnPlan& plan);

// Local sizes 3 and 7 load whole rows of a channel, at most kIbdTotalPoints / `load_points` / width
// of them, and address each channel and row in DDR.
struct LrnRowPlan {
  uint32_t slice_rows = 0;
  uint32_t in_row_bytes = 0, in_row_stride = 0, in_channel_stride = 0;
  uint32_t out_row_bytes = 0, out_row_stride = 0, out_channel_stride = 0;
  uint32_t out_rest_units = 0;  // of the aligned output row beyond its last 16 bytes
};

inline constexpr uint32_t kLrnRowPoints = 16384;

LrnRowPlan PlanLrnRows(const LrnPlan& plan, uint32_t load_points);

}  // namespace tarlen

// The numbers of a mean-variance normalisation layer, worked out before any instruction: its
// checks, its conversions, its rows in DDR, and how a normalisation group is cut into slices of
// whole rows that the vector RAM holds side by side.
#pragma once

#include <cstdint>

#include "global/status.h"
#include "isa/modes.h"
#include "opgraph/op_node.h"

namespace tarlen {

inline constexpr Status kMvnNotATensor{0xB1401};
inline constexpr Status kMvnBadWidth{0xB1402};
inline constexpr Status kMvnBadBitMode{0xB1403};
inline constexpr Status kMvnBadSchedule{0xB1405};
inline constexpr Status kMvnNoAddress{0xB1406};

// A slice holds whole rows of at most this many elements.
inline constexpr uint32_t kMvnSlicePoints = 16384;
// Slices that stay in the vector RAM: two banks of three lanes.
inline constexpr uint32_t kMvnResidentSlices = 6;

struct MvnSlices {
  uint32_t slice_size = 1;  // S, elements of a full slice
  uint32_t full = 0;        // F, full slices
  uint32_t loads = 1;       // L, slices in all
  uint32_t remainder = 1;   // R, elements of the partial last slice
  bool no_remainder = false;
  float root8 = 1.0f;  // N^(1/8), as three single-precision roots

  bool Looped() const {
    return static_cast<int32_t>(loads) > static_cast<int32_t>(kMvnResidentSlices);
  }
};

// The slices of a group of `group_size` elements in rows of `width`.
MvnSlices SliceMvn(uint32_t group_size, uint32_t width);

struct MvnPlan {
  uint32_t width = 1, height = 1, output_width = 1;
  uint32_t group_size = 1;  // N: a channel plane, or the whole tensor across channels
  uint32_t groups = 1;      // generated one after the other
  bool across_channels = false;
  bool normalize_variance = false;
  float input_scale = 1.0f;  // a, by which every element is multiplied first
  DataBitMode input_bit_mode = DataBitMode::k8Bit;
  DataBitMode output_bit_mode = DataBitMode::k8Bit;
  uint32_t input_bytes = 1, output_bytes = 1;
  int32_t input_delta = 0;
  uint32_t align = 16;
  uint32_t input_row_bytes = 0;   // W elements
  uint32_t input_row_stride = 0;  // in DDR
  uint32_t output_row_stride = 0;
  uint32_t input_addr = 0, output_addr = 0;
  MvnSlices slices;

  // The DDR bytes between two channel planes.
  uint32_t InputPlaneBytes() const { return group_size / width * input_row_stride; }
  uint32_t OutputPlaneBytes() const { return group_size / output_width * output_row_stride; }
  // The rest bytes of the output unit: 1 where an aligned output row ends in a half-used unit.
  uint32_t OutputRestBytes() const;
};

// The checks, in the order of the layer's messages, except those of the conversions.
Status PlanMvn(const OpNode& node, MvnPlan& plan);

}  // namespace tarlen

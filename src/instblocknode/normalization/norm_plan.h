// The numbers of a Normalize layer, worked out before any instruction: its checks, its scale
// words, its conversions, and how the map is cut into slices of at most 4096 positions whose
// channel vectors the vector unit can hold side by side.
#pragma once

#include <cstdint>
#include <vector>

#include "global/status.h"
#include "isa/modes.h"
#include "isa/table_items.h"
#include "opgraph/op_node.h"

namespace tarlen {

inline constexpr Status kNormNotATensor{0xB1201};
inline constexpr Status kNormBadDimension{0xB1202};
inline constexpr Status kNormBadLinks{0xB1203};
inline constexpr Status kNormBadAddrs{0xB1204};
inline constexpr Status kNormNot32Bit{0xB1205};
inline constexpr Status kNormBadOutputMode{0xB1208};
inline constexpr Status kNormAcrossSpatial{0xB1209};

// The vector RAM holds 1024 positions of 16 channels, four groups of them, one in each lane.
inline constexpr uint32_t kNormGroupPoints = 1024;
inline constexpr uint32_t kNormChannelTile = 16;
inline constexpr uint32_t kNormGroups = 4;
// The per-position values pass through the GPR RAM in blocks of this many words.
inline constexpr uint32_t kNormBlockWords = 256;

// How the positions of one slice fall into groups.
struct NormGroups {
  uint32_t per_group = 0;  // positions of every group but the last
  uint32_t count = 0;      // groups, 1 to 4
  uint32_t last = 0;       // positions of the last group
};

// A slice of `points` positions of `channels` channels.
NormGroups GroupNorm(uint32_t channels, uint32_t points);

struct NormSlices {
  bool by_position = false;     // the map is read as w * h rows of C values
  bool multi_position = false;  // in more than one slice of positions
  bool multi_height = false;    // in more than one slice of rows, or by position
  uint32_t position_slices = 1;
  uint32_t positions = 0;  // per slice: the width when sliced by rows
  uint32_t last_positions = 0;
  uint32_t height_slices = 1;
  uint32_t rows = 0;  // per slice
  uint32_t last_rows = 0;
  uint32_t points = 0;  // w * h
};

// Refuses a width or channel count above 16384.
Status SliceForNorm(uint32_t width, uint32_t height, uint32_t channels, NormSlices& slices);

struct NormPlan {
  uint32_t width = 1, height = 1, channels = 1;
  uint32_t input_addr = 0, output_addr = 0;
  uint32_t extra_buffer_addr = 0;  // of the per-position sums
  bool reported = false;
  int32_t sqrt_a = 0;  // with 12 fraction bits
  uint32_t input_bytes = 1;
  uint32_t output_bytes = 1;
  uint32_t align = 16;
  DataBitMode output_bit_mode = DataBitMode::k8Bit;
  InQuantizationMode input_quant = IN_NO_QUANT;
  OutQuantizationMode output_quant = OUT_NO_QUANT;
  int32_t input_delta = 0;
  int32_t output_delta = 0;
  NormSlices slices;
  std::vector<uint32_t> scale_words;  // with 12 fraction bits, one per channel, padded

  // ceil(C / 16): the vector-RAM lines of one position's channels.
  uint32_t ChannelTiles() const;
  // The positions of a slice: the last one's, or another's.
  uint32_t SlicePoints(bool last_position, bool last_height) const;
};

// The checks come first, in the order that the layer's messages are given.
Status PlanNorm(const OpNode& node, NormPlan& plan);

// The nine input-buffer rows: a row of the map (twice), a position of the slice's channels, the
// three lengths of a slice's per-position values, a position in 32 bits and as it is read.
std::vector<IBDParaTableItem> NormIbdRows(const NormPlan& plan);

}  // namespace tarlen

// The input buffer (IBD) as the vector unit sees it: a ping and a pong half, each of four slices of
// 32-bit elements. Bit 0 of a RAM address selects the half.
#pragma once

#include <cstdint>

#include "global/public_functions/ceil.h"
#include "isa/operands.h"

namespace tarlen {

inline constexpr uint32_t kSliceCount = 4;
inline constexpr uint32_t kSlicePoints = 16384;  // the most that one vector instruction covers
inline constexpr uint32_t kIbdTotalPoints = kSliceCount * kSlicePoints;  // in one half
inline constexpr uint32_t kPointBytes = 4;
inline constexpr uint32_t kPointsPerRamLine = 16;

// How far the RAM address moves from one RAM line to the next.
inline constexpr uint32_t kLoadLineStep = 32;   // for a load
inline constexpr uint32_t kVectorLineStep = 2;  // for a vector instruction

// Store lengths, row pitches and rest bytes all count in units of this many bytes.
inline constexpr uint32_t kUnitBytes = 16;

// The `mask_start` of a load into `slice`; its `mask` is kPointBytes.
constexpr Mask4 SliceLanes(uint32_t slice) { return LaneField(slice * kPointBytes); }

// The mask of a two-vector instruction on slices `left` and `right`.
constexpr Mask4 PairMask(uint32_t left, uint32_t right) { return left * kSliceCount + right; }

// The flag that a reporting load into the pong half, or else the ping half, raises.
constexpr FlagRegisterId LoadDoneFlag(bool pong) {
  return pong ? FLAG_REG_DATA_LOAD_PONG_DONE : FLAG_REG_DATA_LOAD_PING_DONE;
}

// The units that `bytes` reach into.
inline uint32_t UsedUnits(uint32_t bytes) { return CeilDiv(bytes, kUnitBytes); }

// The units from one row of `bytes` to the next.
inline uint32_t AlignedUnits(uint32_t bytes, uint32_t align) {
  return static_cast<uint32_t>(CeilAlign(bytes, align)) / kUnitBytes;
}

// The output unit's "rest bytes": the whole units of padding behind a row.
inline uint32_t RestUnits(uint32_t bytes, uint32_t align) {
  return AlignedUnits(bytes, align) - UsedUnits(bytes);
}

}  // namespace tarlen

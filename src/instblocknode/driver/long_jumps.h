// The accelerator cannot take a forward jump of 501 to 1047 instructions. Such a jump lands on a
// relay instead, which ordinary execution steps over:
//
//   GOTO relay ... GOTO on; relay: GOTO target; on: ... target:
#pragma once

#include "instblocknode/driver/segment_program.h"

namespace tarlen {

inline constexpr Status kNoPlaceForRelay{0xB000A};
inline constexpr Status kStreamNotOfBlocks{0xB000B};
inline constexpr Status kStreamDiffers{0xB000C};

// Inserts the relays into the stream and its blocks, and gives every instruction its position as
// its address. Then checks that the stream is still the blocks' lists one after another.
Status SplitLongJumps(SegmentProgram& program, bool trace);
Status CheckStreamOfBlocks(const SegmentProgram& program);

}  // namespace tarlen

// Rounding to a multiple. All four functions wrap in unsigned 32-bit arithmetic, and log an error
// and give 0x7FFFFFFF for a divisor of 0. Generated instructions depend on both.
#pragma once

#include <cstdint>

namespace tarlen {

int32_t CeilDiv(int32_t x, uint32_t y);
int32_t CeilAlign(int32_t x, uint32_t y);
int32_t FloorAlign(uint32_t x, uint32_t y);

// The size of the last block when x is cut into blocks of y: y when nothing is left over.
int32_t GetLastBlock(uint32_t x, uint32_t y);

}  // namespace tarlen

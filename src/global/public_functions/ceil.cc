/*
 * Rounds with unsigned integer division, so 10 and 4 give 3 blocks, 12 when aligned up, 8 when
 * aligned down and a last block of 2. Every zero divisor ends in one shared helper, which supplies
 * the result.
 */
#include "global/public_functions/ceil.h"

#include <limits>

#include "global/log.h"

namespace tarlen {
namespace {

int32_t ZeroDivisor(const char* function, int line) {
  constexpr int32_t kResult = std::numeric_limits<int32_t>::max();
  if (g_log_func) {
    g_log_func(function, line, LogLevel::kError,
               "ERROR: y should not be 0, in %s:%d. Return = %d\n", __FILE_NAME__, line, kResult);
  }
  return kResult;
}

}  // namespace

int32_t CeilDiv(int32_t x, uint32_t y) {
  return y ? (x + y - 1) / y : ZeroDivisor(__func__, __LINE__);
}

int32_t CeilAlign(int32_t x, uint32_t y) {
  return y ? (x + y - 1) / y * y : ZeroDivisor(__func__, __LINE__);
}

int32_t FloorAlign(uint32_t x, uint32_t y) {
  return y ? x / y * y : ZeroDivisor(__func__, __LINE__);
}

int32_t GetLastBlock(uint32_t x, uint32_t y) {
  if (y == 0) return ZeroDivisor(__func__, __LINE__);
  // An exact fit counts as a full block: 8 cut by 4 gives 4, and so does 0.
  return x % y ? x % y : y;
}

}  // namespace tarlen

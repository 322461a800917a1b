// The four tables of the accelerator's lookup unit, which every output file carries.
#pragma once

#include <array>
#include <cstdint>

namespace tarlen {

inline constexpr uint32_t kLookupTableBytes = 1024;
using LookupTable = std::array<uint8_t, kLookupTableBytes>;

// The tables, in file order.
enum LookupTableId { kSigmoidTable, kTanhTable, kExpLogTable, kRecTable, kLookupTableCount };

const LookupTable& GetLookupTable(LookupTableId id);

// Most coefficients of the exp-log and reciprocal tables are placeholders. Call this once for a
// model whose code loads one of the two.
void WarnOfIncompleteLookupTables();

}  // namespace tarlen

/*
 * Looks up single entries and single bytes of the tables that GetLookupTable gives for an id and
 * compares them with fixed numbers, at the ends, the middle and the steps, where a wrong table
 * would show first.
 */
#include "encoder/lookup_tables.h"

#include <gtest/gtest.h>

namespace tarlen {
namespace {

TEST(LookupTables, SampledEntries) {
  const std::tuple<LookupTableId, size_t, int16_t> cases[] = {
      {kSigmoidTable, 0, 0},       {kSigmoidTable, 255, 15872}, {kSigmoidTable, 256, 16384},
      {kSigmoidTable, 257, 16895}, {kSigmoidTable, 511, 32767}, {kTanhTable, 0, -32767},
      {kTanhTable, 255, -1023},    {kTanhTable, 256, 1023},     {kTanhTable, 511, 32767}};
  for (const auto& [id, index, entry] : cases) {
    const LookupTable& table = GetLookupTable(id);
    // Entries are stored low byte first. The cast restores the sign: bytes 01 and FC join to
    // 0xFC01, which is 64513 as an int and -1023 as int16_t.
    EXPECT_EQ(static_cast<int16_t>(table[2 * index] | table[2 * index + 1] << 8), entry) << index;
  }
}

TEST(LookupTables, KnownBytesOfThePiecewiseTables) {
  // Both ends of each run are given, so a step moved by one byte fails.
  const std::pair<int, int> shared[] = {{0, 0},     {22, 0},    {23, 8},    {44, 8},
                                        {45, 16},   {66, 16},   {397, 144}, {420, 144},
                                        {421, 248}, {511, 248}, {512, 0},   {1023, 0}};
  for (const auto& [byte, value] : shared) {
    EXPECT_EQ(GetLookupTable(kExpLogTable)[byte], value) << byte;
    EXPECT_EQ(GetLookupTable(kRecTable)[byte], value) << byte;
  }
  EXPECT_EQ(GetLookupTable(kExpLogTable)[513], 0x4f);
  EXPECT_EQ(GetLookupTable(kRecTable)[525], 0x01);
}

}  // namespace
}  // namespace tarlen

#include "encoder/lookup_tables.h"

#include <algorithm>
#include <cmath>

#include "global/log.h"

namespace tarlen {
namespace {

// A sampled table has 512 entries of 15 fractional bits, 16 to each unit of x. Double precision
// matters: in single precision tanh reaches 1.0, which wraps to -32768.
constexpr size_t kEntries = kLookupTableBytes / 2;
constexpr double kEntriesPerUnit = 16;
constexpr double kOne = 32768;

LookupTable Sample(double entry_of_zero, double (*scaled_function)(double)) {
  LookupTable table{};
  for (size_t i = 0; i < kEntries; ++i) {
    const auto entry = static_cast<int16_t>(scaled_function((i - entry_of_zero) / kEntriesPerUnit));
    table[2 * i] = static_cast<uint8_t>(entry);
    table[2 * i + 1] = static_cast<uint8_t>(entry >> 8);
  }
  return table;
}

// A piecewise table is 512 segment selectors followed by the segments' coefficients.
constexpr int kSelectors = kLookupTableBytes / 2;

// Exact for bytes 0-66 and 397-511. PLACEHOLDER in between: the hardware's segments are 21 to 23
// bytes long, and where each of them starts is not known.
uint8_t Selector(int byte) {
  constexpr int kSegmentBytes = 22, kLastSegment = 18;
  constexpr int kTailStart = 421, kTailSegment = 31;
  constexpr int kBytesPerCoefficientSet = 8;
  const int segment =
      byte >= kTailStart ? kTailSegment : std::min((byte - 1) / kSegmentBytes, kLastSegment);
  return segment * kBytesPerCoefficientSet;
}

// The first 16 coefficient bytes are exact. PLACEHOLDER after them: the values are not known and
// stay 0.
using KnownCoefficients = std::array<uint8_t, 16>;
constexpr KnownCoefficients kExpLogCoefficients{0x00, 0x4f, 0x00, 0x7d, 0x00, 0x32, 0x00, 0x02,
                                                0x00, 0xf0, 0x00, 0x8a, 0x00, 0x05, 0x00, 0x01};
constexpr KnownCoefficients kRecCoefficients{0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,
                                             0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};

LookupTable Piecewise(const KnownCoefficients& coefficients) {
  LookupTable table{};
  for (int i = 0; i < kSelectors; ++i) table[i] = Selector(i);
  std::ranges::copy(coefficients, table.begin() + kSelectors);
  return table;
}

}  // namespace

const LookupTable& GetLookupTable(LookupTableId id) {
  static const std::array<LookupTable, kLookupTableCount> kTables{
      Sample(kEntries / 2.0, [](double x) { return kOne / (1 + std::exp(-x)); }),
      Sample((kEntries - 1) / 2.0, [](double x) { return kOne * std::tanh(x); }),
      Piecewise(kExpLogCoefficients),
      Piecewise(kRecCoefficients),
  };
  return kTables[id];
}

void WarnOfIncompleteLookupTables() {
  LOG_WARNING(
      "This model loads the exp-log or the reciprocal lookup table, whose coefficients are "
      "incomplete. The layers that use them (Softmax, Exp, Log, ELU, BNLL, Power, MVN, Normalize, "
      "box decoding) will not compute correctly on the accelerator.\n");
}

}  // namespace tarlen

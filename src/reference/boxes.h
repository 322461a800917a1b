// Box records of the detection layers, and the accelerator's view of them. A record is x1, y1, x2,
// y2 (corners inclusive, so a box is x2 - x1 + 1 wide), score and class id. Coordinates are
// compared as whole units of a 32-bit word with 12 fraction bits, and scores are cut to 8 bits, as
// the detection instructions do.
#pragma once

#include <cstdint>

#include "global/status.h"
#include "opgraph/op_node.h"
#include "reference/math/elementwise.h"

namespace tarlen {

inline constexpr Status kDetectionError{0x800CA};

// The fields of a record.
inline constexpr size_t kBoxX1 = 0, kBoxY1 = 1, kBoxX2 = 2, kBoxY2 = 3, kBoxScore = 4,
                        kBoxClass = 5;
inline constexpr size_t kBoxRecordSize = 6;

// The score of a record that the filter rejected, and of one that suppression removed.
inline constexpr double kRejectedScore = -1;
inline constexpr double kSuppressedScore = 0;

// A coordinate as the accelerator compares it: its integer part for 0 <= c < 2^20; a negative one
// wraps to just under 2^20.
double WholeUnits(double coordinate);
// The same, as the fixed-point word with its fraction cleared.
uint32_t WholeUnitWord(double coordinate);

// The overlap ratio of two boxes of at least four values.
Status InterOverUnion(ConstValues a, ConstValues b, double& overlap);

// Sorts records `low` to `high` by the value at `key` within each, largest first, as the
// accelerator's sort orders equal keys.
Status ArrayQuickSort(Values records, uint32_t low, uint32_t high, uint32_t stride, uint32_t key);

// Rejects a record whose box is narrower or lower than the minimums, in pixels.
Status FilterSmallBox(Values box, double min_width, double min_height);

// Rejects a record whose score is negative, too low, or whose box is too small by the node's
// settings; caps the score at 256.
Status FilterBox(Values box, const OpNode& node);

// Keeps the corners inside a picture of `width` x `height` pixels.
Status ClipBox(Values box, double width, double height);

// Moves and scales a box by the deltas of its centre and size.
Status DecbboxTransform(Values box, double dx, double dy, double dw, double dh);

double Sigmoid(double x);

// The softmax of x[start], x[start + stride], ...; the running maximum starts at 0.
void StridedSoftmax(Values x, size_t count, size_t start, size_t stride);

// The largest value, and the index of its first occurrence.
double MaxWithIndex(ConstValues x, uint32_t& index);

// The score in 8 bits: a multiple of 1/256, at most 255/256.
double QuantizeScore(double score);

}  // namespace tarlen

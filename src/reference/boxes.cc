/*
 * Does the arithmetic on single boxes and scores that the detection forwards are built from, and
 * sorts whole records. Coordinates are seen in two ways: the overlap ratio cuts them to whole
 * units through WholeUnitWord, while the size filter, the clipping and the delta transform use the
 * doubles as they are. A rejected record stays where it is with its score overwritten, so later
 * steps know it by that score. The box routines check the length of a box before they index it;
 * the sort leaves the bounds of its records to the caller.
 */
#include "reference/boxes.h"

#include <cmath>
#include <vector>

#include "global/log.h"
#include "reference/quant_kernels.h"

namespace tarlen {
namespace {

constexpr size_t kCornerCount = 4;
constexpr uint32_t kFractionMask = 0xFFF;
constexpr double kLowScoreUnit = 0x1p-20;
constexpr double kMaxFilterScore = 256;
constexpr int32_t kScoreMask = 0xFF0;

Status CheckBoxSize(ConstValues box, size_t least) {
  if (box.size() >= least) return kOk;
  return LOG_FAILURE(kFailure, "box size[%d] should not less than %d", int(box.size()), int(least));
}

Status SortOverflow() { return LOG_FAILURE(kDetectionError, "stack overflow\n"); }

}  // namespace

uint32_t WholeUnitWord(double coordinate) {
  const double fixed = std::trunc(coordinate * kFixedOne);
  // The negated test also catches NaN and infinity, and the limit keeps the conversion to a 64-bit
  // integer defined.
  if (!(std::abs(fixed) < 0x1p62)) return 0;
  // Clearing the fraction rounds down, even below zero: 5.75 is 0x5C00 and becomes 0x5000, while
  // -0.5 is 0xFFFFF800 and becomes 0xFFFFF000.
  return static_cast<uint32_t>(static_cast<int64_t>(fixed)) & ~kFractionMask;
}

double WholeUnits(double coordinate) { return WholeUnitWord(coordinate) / double{kFixedOne}; }

Status InterOverUnion(ConstValues a, ConstValues b, double& overlap) {
  RETURN_IF_FAILED(CheckBoxSize(a, kCornerCount));
  RETURN_IF_FAILED(CheckBoxSize(b, kCornerCount));
  const double ax1 = WholeUnits(a[kBoxX1]), ay1 = WholeUnits(a[kBoxY1]),
               ax2 = WholeUnits(a[kBoxX2]), ay2 = WholeUnits(a[kBoxY2]);
  const double bx1 = WholeUnits(b[kBoxX1]), by1 = WholeUnits(b[kBoxY1]),
               bx2 = WholeUnits(b[kBoxX2]), by2 = WholeUnits(b[kBoxY2]);
  // The comparisons are strict because corners are inclusive: boxes spanning 0 to 9 and 9 to 18
  // share one column, and at equal heights of 10 their ratio is 10 / 190.
  if (ax1 > bx2 || ay1 > by2 || bx1 > ax2 || by1 > ay2) {
    overlap = 0;
    return kOk;
  }
  // The floor of zero matters when a box has x1 above x2, as one that starts at -1 does once its
  // corner has wrapped.
  const double width = std::max(std::min(bx2, ax2) - std::max(bx1, ax1) + 1, 0.0);
  const double height = std::max(std::min(by2, ay2) - std::max(by1, ay1) + 1, 0.0);
  const double inter = width * height;
  overlap = inter / ((bx2 - bx1 + 1) * (by2 - by1 + 1) + (ax2 - ax1 + 1) * (ay2 - ay1 + 1) - inter);
  return kOk;
}

// Without recursion, on a stack of ranges no deeper than `high`.
Status ArrayQuickSort(Values records, uint32_t low, uint32_t high, uint32_t stride, uint32_t key) {
  // `high` is an inclusive index and also the size of the stack, whose first entry is written at
  // once.
  if (high == 0) return LOG_FAILURE(kAllocationFailure, "Alloc failure:_size <= 0. \n");
  const auto key_of = [&](int32_t r) { return records[size_t(r) * stride + key]; };
  const auto swap = [&](int32_t a, int32_t b) {
    std::swap_ranges(records.begin() + size_t(a) * stride, records.begin() + size_t(a + 1) * stride,
                     records.begin() + size_t(b) * stride);
  };
  struct Range {
    int32_t lower, upper;
  };
  std::vector<Range> stack(high);
  int32_t top = 0;
  stack[0] = {int32_t(low), int32_t(high)};
  while (true) {
    // Copied, because the slot is overwritten below while l and h are still needed.
    const auto [l, h] = stack[top];
    int32_t i = l, j = h;
    const double pivot = key_of(i);
    // Both scans stop at a key equal to the pivot and swap it, so equal keys can change places. A
    // stricter or looser comparison would order them differently.
    while (i < j) {
      while (j > i && pivot > key_of(j)) --j;
      if (j == i) break;
      swap(i, j);
      if (++i >= j) break;
      while (key_of(i) > pivot) {
        if (++i == j) break;
      }
      if (i == j) break;
      swap(i, j);
      --j;
    }
    const bool left_sorted = l >= i - 1;
    const bool right_sorted = h <= i + 1;
    // A side of at most one record is done. Otherwise the left side takes over the current slot
    // and the right side goes on top, to be split next.
    if (left_sorted) {
      --top;
    } else {
      // No range ends beyond `high`, so an index below h also lies inside the stack.
      if (top >= h) return SortOverflow();
      stack[top] = {l, i - 1};
    }
    if (!right_sorted) {
      if (++top >= h) return SortOverflow();
      stack[top] = {i + 1, h};
    } else if (top < 0) {
      return kOk;
    }
  }
}

Status FilterSmallBox(Values box, double min_width, double min_height) {
  RETURN_IF_FAILED(CheckBoxSize(box, kBoxRecordSize));
  const double width = box[kBoxX2] - box[kBoxX1] + 1;
  const double height = 1 + (box[kBoxY2] - box[kBoxY1]);
  // Sizes keep their fractions here, and a box exactly as large as the minimum passes.
  if (min_width > width || min_height > height) box[kBoxScore] = kRejectedScore;
  return kOk;
}

Status FilterBox(Values box, const OpNode& node) {
  RETURN_IF_FAILED(CheckBoxSize(box, kBoxRecordSize));
  double& score = box[kBoxScore];
  if (score < 0) {
    score = kRejectedScore;
    return kOk;
  }
  score = std::min(score, kMaxFilterScore);
  const DetectionParams& params = node.m_detection;
  // The minimums are words with 12 fraction bits, read unsigned.
  if (params.has_min_size) {
    RETURN_IF_FAILED(FilterSmallBox(box, uint32_t(params.min_width) / double{kFixedOne},
                                    uint32_t(params.min_height) / double{kFixedOne}));
  }
  // A score equal to the threshold is rejected: 0x80000 stands for 0.5.
  if (params.has_low_score_threshold && params.low_score_threshold * kLowScoreUnit >= score)
    score = kRejectedScore;
  return kOk;
}

Status ClipBox(Values box, double width, double height) {
  RETURN_IF_FAILED(CheckBoxSize(box, kCornerCount));
  for (const size_t x : {kBoxX1, kBoxX2}) box[x] = std::max(0.0, std::min(width - 1, box[x]));
  for (const size_t y : {kBoxY1, kBoxY2}) box[y] = std::max(0.0, std::min(height - 1, box[y]));
  return kOk;
}

Status DecbboxTransform(Values box, double dx, double dy, double dw, double dh) {
  if (box.size() != kBoxRecordSize)
    return LOG_FAILURE(kFailure, "box size[%d] should be %d", int(box.size()), int(kBoxRecordSize));
  const double w = box[kBoxX2] - box[kBoxX1] + 1;
  const double h = box[kBoxY2] - box[kBoxY1] + 1;
  const double cx = (box[kBoxX1] + 0.5 * w) + w * dx;
  const double cy = (box[kBoxY1] + 0.5 * h) + h * dy;
  const double half_w = (w * std::exp(dw)) * 0.5;
  const double half_h = 0.5 * (h * std::exp(dh));
  // The corners are overwritten only after sizes and centre are worked out from them. With all
  // deltas zero, 10 to 19 has width 10 and centre 15, and becomes 10 to 20.
  box[kBoxX1] = cx - half_w;
  box[kBoxY1] = cy - half_h;
  box[kBoxX2] = cx + half_w;
  box[kBoxY2] = cy + half_h;
  return kOk;
}

double Sigmoid(double x) { return 1 / (std::exp(-x) + 1); }

void StridedSoftmax(Values x, size_t count, size_t start, size_t stride) {
  double largest = 0;
  for (size_t k = 0; k < count; ++k) largest = std::max(largest, x[start + k * stride]);
  double sum = 0;
  for (size_t k = 0; k < count; ++k) {
    double& value = x[start + k * stride];
    // Taking off the maximum keeps each exponent at or below zero, so exp cannot overflow.
    value = std::exp(value - largest);
    sum += value;
  }
  for (size_t k = 0; k < count; ++k) x[start + k * stride] /= sum;
}

double MaxWithIndex(ConstValues x, uint32_t& index) {
  index = 0;
  for (size_t k = 1; k < x.size(); ++k) {
    if (x[k] > x[index]) index = uint32_t(k);
  }
  // An empty `x` is not allowed for, since element 0 is read regardless.
  return x[index];
}

double QuantizeScore(double score) {
  const int32_t q = SaturateToWord(score * kFixedOne);
  // Negative words must leave before the mask, which would turn -1 into 0xFF0, nearly the highest
  // score.
  if (q < 1) return 0;
  if (q < kFixedOne) return (q & kScoreMask) / double{kFixedOne};
  return 255.0 / 256;
}

}  // namespace tarlen

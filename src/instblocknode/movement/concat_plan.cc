/*
 * Splits concat inputs by plain arithmetic and emits no instructions. The height and width plans
 * share one helper that cuts a row count into equal blocks with a shorter last one. The vector
 * plan instead carries the fill of the open block from one input to the next, so the order of the
 * lengths matters.
 */
#include "instblocknode/movement/concat_plan.h"

#include <numeric>

#include "global/public_functions/ceil.h"

namespace tarlen {
namespace {

// A piece of a width concat holds this many rows of 16 columns.
constexpr uint32_t kWidthPieceLines = 2048;
constexpr uint32_t kWidthPieceColumns = 16;

// Two RAM addresses to an element.
constexpr uint32_t kColumnStep = 2;

// 10 rows in blocks of 4 give a count of 3 and 2 last rows; an exact multiple keeps a full last
// block.
RowBlocks CutRows(uint32_t total_rows, uint32_t rows_per_block) {
  const uint32_t count = CeilDiv(total_rows, rows_per_block);
  return {.count = count,
          .rows = rows_per_block,
          .last_rows = total_rows - (count - 1) * rows_per_block};
}

}  // namespace

HeightConcatPlan PlanHeightConcat(uint32_t row_words, std::span<const uint32_t> heights) {
  HeightConcatPlan plan;
  if (row_words == 0) return plan;
  plan.rows_per_block = kConcatBlockPoints / row_words;
  // Both early returns leave `inputs` empty, so test `rows_per_block` before indexing it.
  if (plan.rows_per_block == 0) return plan;
  for (const uint32_t height : heights) plan.inputs.push_back(CutRows(height, plan.rows_per_block));
  return plan;
}

std::vector<VectorPiece> PackVectors(std::span<const uint32_t> lengths) {
  std::vector<VectorPiece> pieces;
  uint32_t open = 0;
  for (const uint32_t length : lengths) {
    // Lengths 10000 and 10000: the second touches 2 blocks, with 6384 elements in the first and
    // 3616 in the last.
    VectorPiece piece{.blocks = static_cast<uint32_t>(CeilDiv(open + length, kConcatBlockPoints))};
    if (piece.blocks <= 1) {
      piece.first = piece.last = length;
      piece.fill = open + length;
    } else {
      piece.first = kConcatBlockPoints - open;
      piece.last = open + length - (piece.blocks - 1) * kConcatBlockPoints;
      piece.fill = piece.last;
    }
    // A full block counts as none open; otherwise the next input would count it as touched, with
    // no elements in it.
    if (piece.fill == kConcatBlockPoints) piece.fill = 0;
    open = piece.fill;
    pieces.push_back(piece);
  }
  return pieces;
}

WidthConcatPlan PlanWidthConcat(std::span<const uint32_t> widths, uint32_t height) {
  const uint32_t total = std::accumulate(widths.begin(), widths.end(), 0u);
  WidthConcatPlan plan;
  // A joined width of 100 takes 7 lines per row, so a piece holds 2048 / 7 = 292 rows.
  plan.pieces = CutRows(height, kWidthPieceLines / CeilDiv(total, kWidthPieceColumns));
  uint32_t column = 0;
  for (const uint32_t width : widths) {
    plan.columns.push_back(column);
    column += kColumnStep * width;
  }
  return plan;
}

}  // namespace tarlen

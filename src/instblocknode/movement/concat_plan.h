// How the Concat block cuts its inputs: into blocks of rows for a height concat, into blocks of the
// input buffer for a concat of vectors, and into pieces of rows for a width concat.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "instblocknode/framework/row_blocks.h"

namespace tarlen {

// The vector unit passes 16384 elements of 32 bits at a time, and that is one block.
inline constexpr uint32_t kConcatBlockPoints = 16384;

// The widest map that the input buffer takes as whole rows of all inputs.
inline constexpr uint32_t kConcatMaxWidth = 16384;

// Height concat: rows of `row_words` 32-bit words, as many as fit into one block. Null rows per
// block when a row is wider than the block.
struct HeightConcatPlan {
  uint32_t rows_per_block = 0;
  std::vector<RowBlocks> inputs;
};
HeightConcatPlan PlanHeightConcat(uint32_t row_words, std::span<const uint32_t> heights);

// Concat of vectors: the elements of all inputs follow each other in blocks.
struct VectorPiece {
  uint32_t blocks;  // that the input touches
  uint32_t first;   // elements in the block that was open before it
  uint32_t last;    // elements in the last block that it touches
  uint32_t fill;    // of the open block after it; 0 when that block is full
};
std::vector<VectorPiece> PackVectors(std::span<const uint32_t> lengths);

// Width concat: pieces of rows of the joined width, and the column of each input in the buffer.
struct WidthConcatPlan {
  RowBlocks pieces;
  std::vector<uint32_t> columns;
};
WidthConcatPlan PlanWidthConcat(std::span<const uint32_t> widths, uint32_t height);

}  // namespace tarlen

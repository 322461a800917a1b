// The numbers of a layer that slides a window over a feature map (convolution, pooling and
// pass-through): how its input lies in the input buffer, and how its rows are cut into blocks.
//
// To these layers the buffer is 2048 words of 16 byte lanes, in two halves. A word holds 16 bytes
// of one pixel's channels, so each plane of the map is loaded into a few lanes of many words.
#pragma once

#include <cstdint>
#include <optional>

#include "global/switches.h"
#include "isa/table_items.h"
#include "opgraph/op_node.h"

namespace tarlen {

inline constexpr uint32_t kWordLanes = 16;
inline constexpr uint32_t kHalfWords = 1024;

// An 8-bit layer uses all engines, each for one output channel; a 16-bit layer uses the first.
inline constexpr uint32_t kEngineCount = 4;
inline constexpr uint32_t kEngineColumns = 16;  // output columns that an engine computes at a time

inline bool TracesBlocks() { return IsTracing(DebugModule::kNet2Asm); }

// The window as the engine applies it, and the map that it covers.
struct Window {
  uint32_t FoldedColumns() const { return fold_w ? stride_w : 1; }
  uint32_t FoldedRows() const { return fold_h ? stride_h : 1; }

  uint32_t width = 0, height = 0;  // without what a negative pad crops
  uint32_t kernel_h = 0;           // dilated
  uint32_t stride_w = 1, stride_h = 1;
  int32_t pad_left = 0, pad_up = 0, pad_down = 0;

  // A deconvolution is a convolution of stride 1 over a map whose pixels lie this far apart.
  bool is_deconv = false;
  uint32_t deconv_stride_w = 1, deconv_stride_h = 1;

  // With few channels, the pixels of one stride share a word as if they were further channels.
  bool fold_w = false, fold_h = false;
};

// The pad rows that the engine supplies. Under an H fold those are whole folded rows only, and the
// rest of the pad is loaded like data.
struct EnginePads {
  explicit EnginePads(const Window& window);

  int32_t up, down;
};

// The window of a convolution or pooling. A stride beyond the padded width is narrowed to it, also
// in the node.
Window SlidingWindowOf(OpNode& node);
void TraceWindow(const OpNode& node, const Window& window);

struct InputLayout {
  // The node's bond type, bit mode and calculation type must be ones that the engines take.
  static InputLayout Of(const OpNode& node, const Window& window);

  IBDParaTableItem IbdRow() const;

  bool is_16bit;
  uint32_t engines;
  uint32_t row_bytes;
  uint32_t row_pitch;     // in DDR
  uint32_t plane_bytes;   // likewise
  uint32_t planes;        // each of one channel, or of four bonded ones
  uint32_t plane_lanes;   // the bytes of a plane's pixel in the buffer
  uint32_t lane_step;     // from one plane to the next; more than plane_lanes under a W fold
  uint32_t w_ram_offset;  // words for each column
  uint32_t h_ram_offset;  // words for each row
  uint32_t width_step;
};

// What one block of rows may occupy.
struct BlockBuffer {
  // `row_words` is the layout's h_ram_offset, and not 0.
  static BlockBuffer Choose(const Window& window, uint32_t row_words);

  uint32_t rows;
  bool ping_pong;   // blocks take the halves in turn; otherwise each is loaded when its time comes
  bool holds_map;   // all rows fit at once
  bool spare_half;  // they even fit into one half
};

struct BlockRows {
  uint32_t in = 0;
  uint32_t out = 0;
};

// A first block that carries the top pad, equal middle blocks, and a last one with the bottom pad.
// An only block is the last.
struct RowSchedule {
  // Empty when the buffer is too small for the window, or when a block would compute no output
  // row. The engines are not known to finish a calculation or a store of no rows, so no program
  // has one.
  static std::optional<RowSchedule> Cut(const Window& window, const BlockBuffer& buffer,
                                        uint32_t output_height);
  // Whether Cut fails for a top pad below 0, which leaves the first block no output row.
  static bool LeavesFirstBlockEmpty(const Window& window, const BlockBuffer& buffer,
                                    uint32_t output_height);

  const BlockRows& RowsOf(uint32_t block) const;
  // Where a block begins in the input and in the output.
  BlockRows StartOf(uint32_t block) const;
  void Trace() const;

  uint32_t count;
  BlockRows first, mid, last;
  uint32_t first_step, mid_step;  // input rows from the start of such a block to the next
};

// A block that loads while another is computed comes in groups of planes, each filling a word.
struct LoadGroups {
  static LoadGroups Cut(const InputLayout& input, bool prefetched);

  uint32_t count;
  uint32_t planes;  // of every group but the last
  uint32_t last_planes;
};

}  // namespace tarlen

// The numbers of a matrix product C = A × Bᵀ of two feature maps of the same width K: how the M
// rows of A are cut into blocks that stream through the engines, and how the N rows of B are
// grouped onto the engines as kernels, worked out before any instruction is emitted.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "global/status.h"
#include "isa/modes.h"
#include "isa/table_items.h"
#include "opgraph/modes.h"

namespace tarlen {

class OpNode;

inline constexpr Status kMatrixBadBitMode{0xB2802};
inline constexpr Status kMatrixBadCalcType{0xB2803};
inline constexpr Status kMatrixTooWide{0xB2804};
// Also a node that could not be built.
inline constexpr Status kMatrixBadNextBitMode{0xB2805};

// The widest row of A or B that the parameter RAM takes, in elements.
inline constexpr uint32_t kMatrixMaxWidth8 = 10208;
inline constexpr uint32_t kMatrixMaxWidth16 = 5104;

// The pad patterns of the byte lanes beyond K in the last 16-byte column of a row of A.
inline constexpr uint32_t kMatrixPadWord8 = 0x80808080;
inline constexpr uint32_t kMatrixPadWord16 = 0x80008000;
inline constexpr uint32_t kMatrixPadWords = 64;

struct MatrixPlan {
  // Computes the cut, and fills in the pad words and the table rows.
  Status SliceBlock(const OpNode& node);

  // The bytes of an element of C as the first consumer reads it; 4 without one.
  std::optional<uint32_t> NextElementBytes() const;
  // The DDR distance between two rows of B.
  uint32_t StrideB() const;
  // The 16-byte units of one row of C as the consumer reads it; 0 for a width that it cannot.
  uint32_t OutputUnits() const;
  // The engines of a group of B rows: a full one, or the last.
  uint32_t GroupEngines(bool full) const;
  // The byte lanes beyond K in the last column of a row of A.
  uint32_t PadLanes() const;

  // What the node gives. A node that cannot be built is refused when its code is generated.
  bool constructed = true;
  CalcType calc_type = CalcType::k8Bit;
  bool is_16bit = false;
  DataBitMode data_bit_mode = DataBitMode::k8Bit;  // of A and B
  std::optional<DataBitMode> next_bit_mode;        // of the first consumer
  uint32_t input_width = 0;                        // K
  uint32_t input_height = 0;                       // M
  uint32_t outputs = 0;                            // N
  uint32_t output_channel = 0;                     // N rounded up to 4
  uint32_t align = 16;
  uint32_t input_a_high = 0, input_a_low = 0, input_b_low = 0;
  // Where an input holds a picture of each item of a batch, because a layer that takes the whole
  // batch reads it too, the bytes from one picture to the next; 0 where it holds one.
  uint32_t a_picture_bytes = 0, b_picture_bytes = 0;
  uint32_t output_addr = 0;
  OutQuantizationMode output_quant_mode = OUT_NO_QUANT;
  int32_t output_delta = 0;

  // The cut.
  uint32_t rows_per_block = 16;    // of A
  uint32_t output_row_bytes = 0;   // of C in DDR
  uint32_t matrix_data_len = 0;    // bytes of a row of A or B in RAM
  uint32_t matrix_valid_addr = 0;  // its RAM lines
  uint32_t ip_read_data_len = 0;
  uint32_t ip_data_len = 0;       // rows of B in a group
  uint32_t loop_matrix_load = 0;  // groups
  uint32_t last_ip_data_len = 0;  // rows of B in the last group
  uint32_t data_ddr_length = 0;   // bytes of a row of A in DDR

  std::vector<uint32_t> pad_words;
  std::vector<IBDParaTableItem> ibd_rows;
  std::vector<DoutMivoParaTableItem> dout_rows;
};

}  // namespace tarlen

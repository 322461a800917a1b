// The numbers of a fully connected layer: how its input is cut into blocks that fit the input
// buffer, how the weights of a block are cut into loads that fit the parameter RAM, and how many
// batch items one pass serves. The weight layout reads the same cut back from the op node.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "global/status.h"
#include "isa/modes.h"
#include "isa/table_items.h"
#include "opgraph/op_node.h"

namespace tarlen {

inline constexpr Status kFcBadActivation{0xB0501};
inline constexpr Status kFcBadBitMode{0xB0502};
inline constexpr Status kFcBadCalcType{0xB0503};
inline constexpr Status kFcBadShape{0xB0504};
inline constexpr Status kFcBadNextBitMode{0xB0505};
inline constexpr Status kFcNoAddress{0xB0508};

// The most batch items that one pass through the input buffer serves.
inline constexpr uint32_t kFcMaxBatchNum = 256;

// The outputs that one accumulation step adds up: a slice of the input buffer.
inline constexpr uint32_t kFcGroupOutputs = 16384;

// What one data batch does: the code of one input block over one pass of batch items. The weights
// of the block come in loads of `ip_data_len` outputs each, and the loads are found through index
// blocks of `loop_para_load` entries of the parameter index; the "last_" fields describe the last
// load and the last index block.
struct FcColumn {
  uint32_t para_index_blocks = 0;
  uint32_t index_length = 0;  // bytes of an index block
  uint32_t para_data_len = 0;
  uint32_t para_start_addr = 0;  // of the weights in the parameter RAM, behind the bias
  uint32_t para_valid_addr = 0;
  uint32_t ip_read_data_len = 0;
  uint32_t ip_data_len = 0;
  uint32_t loop_para_load = 0;
  bool has_bias = false;
  uint32_t last_index_length = 0;
  uint32_t last_para_data_len = 0;
  uint32_t last_para_start_addr = 0;
  uint32_t last_para_valid_addr = 0;
  uint32_t last_ip_data_len = 0;
  uint32_t last_loop_para_load = 0;
  bool need_add_immed = false;  // the block's results are added to the partial sums before it
  AfType af_type = NO_AF;
  int32_t af_a = 0;
  uint32_t data_ddr_length = 0;  // bytes of the block's input in DDR

  // The bytes of the column's entries in the parameter index.
  uint32_t IndexBytes(uint32_t align) const;
};

// The columns: the first input block, every middle one, and the last (the only one when the input
// fits into one block).
enum FcColumnId : size_t { kFcFirstBlock, kFcMiddleBlock, kFcLastBlock };

struct FcPlan {
  // The shape and settings of the node. `max_batch_num`, at least 1, caps the batch items of a
  // pass.
  FcPlan(const OpNode& node, uint32_t max_batch_num);

  // Fills in the cut, the table rows and the layout values of the node.
  Status SliceBlock(OpNode& node);

  // The bytes of an output element as the first consumer reads it; 4 without one.
  std::optional<uint32_t> NextElementBytes() const;

  // Shape and settings.
  uint32_t input_channel, input_height, input_width;  // C, H, W
  uint32_t outputs;                                   // as the layer has them
  uint32_t output_channel;                            // rounded up to 4 in 8-bit calculation
  uint32_t align;
  uint32_t max_batch_num;
  CalcType calc_type;
  bool is_16bit;  // the calculation
  DataBitMode data_bit_mode;
  std::optional<DataBitMode> next_bit_mode;  // of the first consumer
  bool is_vector;
  ActivationType activation;
  int32_t prelu_c;
  int32_t dout_delta_a, dout_delta_b, dout_beta;

  // The cut.
  std::array<FcColumn, 3> columns{};
  uint32_t data_per_block = 0;
  uint32_t last_data_per_block = 0;
  uint32_t data_blocks = 0;
  bool multi_block = false;
  uint32_t batch_per_load = 16;
  uint32_t ddr_offset = 0;           // bytes of one whole input in DDR
  uint32_t data_addr_offset = 0;     // bytes of one output row in DDR
  uint32_t partial_addr_offset = 0;  // bytes of one row of 32-bit partial sums
  uint32_t output_group_num = 1;
  uint32_t last_group_output_channel = 0;
  FcSlicing layout;

  std::vector<IBDParaTableItem> ibd_rows;
  std::vector<DoutMivoParaTableItem> dout_rows;

 private:
  Status SliceBlockVector();
  Status SliceBlockTensor();
  void FillMiddleColumns(uint32_t block_bytes);
  Status SliceLastBlock(uint32_t last_block_bytes);
  void SetLastBlockLayout();
  Status SetLastBlockActivation();
  // The input rows are given in bytes.
  Status GenIbdDoutPara(uint32_t row_bytes, uint32_t last_row_bytes);
  // Sets data_addr_offset to the unaligned bytes of an output row.
  Status ConfigDataAddrOffset();
  Status AddDoutRows();
  void AddDoutRow(uint32_t c_addr_offset, uint32_t rest_bytes, int32_t prelu, uint8_t range,
                  float up_bound, float lower_bound);

  // Elements per block of a vector in 8-bit calculation, or 0 for a calculation type without one.
  uint32_t BlockLength() const;
};

}  // namespace tarlen

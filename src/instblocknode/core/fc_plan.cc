/*
 * Cuts a fully connected layer into input blocks and weight loads that fit the input buffer and
 * the parameter RAM, and fills the table rows that go with the cut. The constructor copies what
 * the cut needs from the node; SliceBlock then takes the vector or the tensor path. Either path
 * settles the block length first, then the columns of the first and middle blocks, then the last
 * block, and finally the input and output rows, because later steps read what earlier ones stored.
 * The cut is written back to the node's slicing, even when a path fails.
 */
#include "instblocknode/core/fc_plan.h"

#include <algorithm>

#include "global/log.h"
#include "global/public_functions/ceil.h"
#include "instblocknode/framework/input_buffer.h"

namespace tarlen {
namespace {

// The parameter RAM holds this many bytes of weights, of which the last 64 are kept back, and an
// index block has an entry of 8 bytes for each of its loads.
constexpr uint32_t kParaRamBytes = 40960;
constexpr uint32_t kParaRamReserve = 64;
constexpr uint32_t kIndexBlockLoads = 128;
constexpr uint32_t kIndexEntryBytes = 8;

// Half the input buffer, in bytes, and the elements of a block in 16-bit calculation.
constexpr uint32_t kHalfIbdBytes = 16384;
constexpr uint32_t kBlockPoints16 = 8192;
// The largest multiple of 16 at which four 8-bit columns and their bias still fit: 638 * 4 + 4 =
// 2556 units of 16 bytes, which is exactly 40960 - 64 bytes.
constexpr uint32_t kBlockPointsMax8 = 10208;
// Stands in for the block length when a pass of many items leaves a block shorter than one input
// row.
constexpr uint32_t kWideRowPoints8 = 4096;

// Items of a batch are loaded in groups of this many.
constexpr uint32_t kItemGroup = 16;

// The accumulation reads rows of 16384 32-bit sums.
constexpr uint32_t kPartialRowBytes = kFcGroupOutputs * kPointBytes;

// A mode past 32 bit has no element size; callers turn the empty result into their own error
// status.
std::optional<uint32_t> ElementBytes(DataBitMode mode) {
  if (mode > DataBitMode::k32Bit) return std::nullopt;
  return BytesPerElement(mode);
}

// The parameter RAM lines of the bias of `outputs`: four lines for each 16 of them.
uint32_t BiasArea(uint32_t outputs) { return 2 * CeilDiv(CeilDiv(outputs, 4), 4); }

}  // namespace

// Index blocks before the last are full, so 3 blocks with 5 loads in the last make (2 * 128 + 5) *
// 8 = 2088 bytes before rounding up to `align`. The column must be filled in first.
uint32_t FcColumn::IndexBytes(uint32_t align) const {
  return CeilAlign(
      ((para_index_blocks - 1) * loop_para_load + last_loop_para_load) * kIndexEntryBytes, align);
}

FcPlan::FcPlan(const OpNode& node, uint32_t max_batch)
    : max_batch_num(max_batch),
      calc_type(node.m_calc_type),
      is_16bit(node.m_calc_type == CalcType::k16Bit),
      data_bit_mode(node.m_data_bit_mode),
      is_vector(node.m_bond_type != BondType::kBond1),
      activation(node.m_af_type),
      prelu_c(node.m_relu.prelu_c),
      dout_delta_a(node.m_dout_delta_a),
      dout_delta_b(node.m_dout_delta_b),
      dout_beta(node.m_dout_beta) {
  // A recurrent producer lays its output out along the width.
  const bool after_recurrent = !node.m_prev_nodes.empty() && node.m_prev_nodes[0]->IsRecurrentOp();
  input_width = node.m_input_width;
  input_height = node.m_input_height;
  input_channel = after_recurrent ? node.m_input_width : node.m_input_channel;
  outputs = after_recurrent ? node.m_output_width : node.m_output_channel;
  // 8-bit weights are loaded for four outputs at a time, so the count is rounded up: 10 outputs
  // are computed as 12. `outputs` keeps the real count for the weight layout.
  output_channel = is_16bit ? outputs : CeilAlign(outputs, 4);
  align = node.m_align_bytes;
  // Only the first consumer decides the output element size; without one the mode stays unset and
  // NextElementBytes falls back to 32-bit results.
  if (!node.m_next_nodes.empty()) next_bit_mode = node.m_next_nodes[0]->m_data_bit_mode;
  // Must be set before SliceBlock, since the bias takes parameter RAM away from the last block's
  // weights.
  columns[kFcLastBlock].has_bias = node.m_has_bias;
}

std::optional<uint32_t> FcPlan::NextElementBytes() const {
  return next_bit_mode ? ElementBytes(*next_bit_mode) : kPointBytes;
}

Status FcPlan::SliceBlock(OpNode& node) {
  // A zero dimension would give zero blocks or loads and make the "count - 1" terms below wrap
  // around. This return leaves the node's slicing untouched.
  if (input_channel * input_height * input_width * output_channel == 0) {
    return LOG_FAILURE(kFcBadShape, "ERROR: input output c/h/w error. Return = %d, %d, %d, %d\n",
                       input_channel, input_height, input_width, output_channel);
  }
  Status status = is_vector ? SliceBlockVector() : SliceBlockTensor();
  // The failure is kept and returned at the end, after the slicing has been copied to the node.
  if (status != kOk) status = RUN_FAILURE(status);

  // Only layers with partial sums split their outputs into groups of 16384: 20000 outputs make 2
  // groups, the last of 3616.
  if (data_blocks > 1) output_group_num = CeilDiv(output_channel, kFcGroupOutputs);
  last_group_output_channel = output_channel - (output_group_num - 1) * kFcGroupOutputs;

  // Also after a failure: what the cut had settled stays.
  layout.data_per_block = data_per_block;
  layout.last_data_per_block = last_data_per_block;
  FcSlicing& slicing = node.m_fc.slicing;
  slicing.column_per_para = layout.column_per_para;
  slicing.data_per_block = layout.data_per_block;
  slicing.last_column_per_para = layout.last_column_per_para;
  slicing.last_data_per_block = layout.last_data_per_block;
  slicing.lb_column_per_para = layout.lb_column_per_para;
  slicing.lb_last_column_per_para = layout.lb_last_column_per_para;
  return status;
}

uint32_t FcPlan::BlockLength() const {
  // Returns 0 for a calculation type that is neither 16 nor 8 bit, which both callers report as an
  // error.
  if (calc_type == CalcType::k16Bit) return kBlockPoints16;
  if (calc_type != CalcType::k8Bit) return 0;
  // Every 16 batch items of a pass take their share of the buffer.
  const uint32_t shares = CeilDiv(max_batch_num, kItemGroup);
  // Up to 16 items give one share and the cap of 10208. 48 items give 3 shares and 1024 / 3 * 16 =
  // 5456; dividing before multiplying keeps the length a multiple of 16. `max_batch_num` must be
  // at least 1.
  return kHalfIbdBytes / shares > kBlockPointsMax8 ? kBlockPointsMax8 : 1024 / shares * kItemGroup;
}

Status FcPlan::SliceBlockVector() {
  const uint32_t block = BlockLength();
  if (block == 0) {
    return LOG_FAILURE(kFcBadCalcType, "ERROR: do not support other cal types. Return = %d\n",
                       static_cast<int>(calc_type));
  }
  // Bytes per element in the buffer during calculation. The size in DDR comes from `data_bit_mode`
  // and may differ, so buffer lengths use `s` and DDR lengths use `*e`.
  const uint32_t s = is_16bit ? 2 : 1;
  data_blocks = CeilDiv(input_channel, block);
  data_per_block = block;
  // Between 1 and `block`: 20000 inputs in blocks of 8192 make 3 blocks, the last of 3616.
  last_data_per_block = input_channel - (data_blocks - 1) * block;
  const uint32_t block_bytes = block * s;
  const uint32_t last_block_bytes = CeilAlign(last_data_per_block * s, kUnitBytes);

  const std::optional<uint32_t> e = ElementBytes(data_bit_mode);
  if (!e) {
    return LOG_FAILURE(kFcBadBitMode, "ERROR: do not support other data types. Return = %d\n",
                       static_cast<int>(data_bit_mode));
  }
  columns[kFcFirstBlock].data_ddr_length = CeilAlign(block * *e, align);
  ddr_offset = CeilAlign(input_channel * *e, align);

  multi_block = data_blocks >= 2;
  if (multi_block) FillMiddleColumns(block_bytes);
  // Each group of 16 items needs room for one block in half the buffer: blocks of 5456 bytes allow
  // 3 groups, or 48 items. With a single block, the last block is the only one and sets the size.
  batch_per_load = std::min(
      kHalfIbdBytes / (multi_block ? block_bytes : last_block_bytes) * kItemGroup, max_batch_num);
  // A full 16-bit block fills the half buffer by itself, 8192 * 2 = 16384 bytes, so a load takes
  // one group; shorter blocks get no more.
  if (is_16bit) batch_per_load = kItemGroup;

  RETURN_IF_FAILED(SliceLastBlock(last_block_bytes));
  columns[kFcLastBlock].data_ddr_length = CeilAlign(last_data_per_block * *e, align);
  RETURN_IF_FAILED(GenIbdDoutPara(block * *e, last_data_per_block * *e));
  return kOk;
}

Status FcPlan::SliceBlockTensor() {
  // Channels and height are merged into one list of rows, and a block always takes whole rows.
  const uint32_t rows = input_channel * input_height, s = is_16bit ? 2 : 1;
  uint32_t block_rows = 0;
  if (is_16bit) {
    block_rows = kBlockPoints16 / input_width;
  } else {
    const uint32_t block = BlockLength();
    if (block == 0) {
      return LOG_FAILURE(kFcBadCalcType, "ERROR: do not support other cal types. Return = %d\n",
                         static_cast<int>(calc_type));
    }
    // With 128 items the block length is 2048; a row 3000 wide exceeds it, so 4096 / 3000 = 1 row
    // is taken instead. A row wider than 4096 that also exceeds the block length gives 0 and is
    // refused below.
    block_rows = (block < input_width ? kWideRowPoints8 : block) / input_width;
  }
  if (block_rows == 0) {
    return LOG_FAILURE(kFcBadShape,
                       "ERROR: input tensor width more than size of ibd ram. Return = %d\n",
                       input_width);
  }
  data_blocks = CeilDiv(rows, block_rows);
  const uint32_t last_rows = rows - (data_blocks - 1) * block_rows;
  data_per_block = block_rows * input_width;
  last_data_per_block = input_width * last_rows;
  // Rows need not add up to whole units: 102 rows of 100 bytes are 10200 bytes and take 10208 in
  // the buffer.
  const uint32_t block_bytes = CeilAlign(block_rows * input_width * s, kUnitBytes);
  const uint32_t last_block_bytes = CeilAlign(input_width * last_rows * s, kUnitBytes);

  // Unlike a vector, the cap comes last.
  batch_per_load = kHalfIbdBytes / (data_blocks >= 2 ? block_bytes : last_block_bytes) * kItemGroup;
  if (is_16bit) batch_per_load = kItemGroup;
  batch_per_load = std::min(batch_per_load, max_batch_num);

  const std::optional<uint32_t> e = ElementBytes(data_bit_mode);
  if (!e) {
    return LOG_FAILURE(kFcBadBitMode, "ERROR: do not support other data types. Return = %d\n",
                       static_cast<int>(data_bit_mode));
  }
  // Each row is padded to `align` in DDR by itself, so the DDR lengths count row pitches and not
  // the elements of a block.
  const uint32_t row_pitch = CeilAlign(input_width * *e, align);
  columns[kFcFirstBlock].data_ddr_length = block_rows * row_pitch;
  ddr_offset = rows * row_pitch;

  multi_block = data_blocks >= 2;
  if (multi_block) FillMiddleColumns(block_bytes);

  RETURN_IF_FAILED(SliceLastBlock(last_block_bytes));
  columns[kFcLastBlock].data_ddr_length = last_rows * row_pitch;
  // Both input rows get the width of one tensor row, because the padding falls after each row and
  // not after each block.
  RETURN_IF_FAILED(GenIbdDoutPara(input_width * *e, input_width * *e));
  return kOk;
}

// The first block, whose weights take whole block rows, and the middle blocks, which are alike.
void FcPlan::FillMiddleColumns(uint32_t block_bytes) {
  FcColumn& c = columns[kFcFirstBlock];
  // The number of outputs whose weights fit in one load. In 8 bit the RAM counts as four parts of
  // 10240 bytes, each giving up 16 of the reserve, so blocks of 8192 bytes give 1 * 4 outputs. The
  // block length limits keep the result above zero.
  const uint32_t columns_per_load = is_16bit ? (kParaRamBytes - kParaRamReserve) / block_bytes
                                             : ((kParaRamBytes / 4) - 16) / block_bytes * 4;
  c.ip_data_len = columns_per_load;
  c.index_length = kIndexBlockLoads * kIndexEntryBytes;
  // With 4 outputs per load an index block covers 512 outputs, so 1000 outputs need 2 index
  // blocks; of their 250 loads the last block has 122.
  c.para_index_blocks = CeilDiv(output_channel, columns_per_load * kIndexBlockLoads);
  // In 16 bit the length is that of the whole load, in 8 bit that of a single column.
  c.para_data_len = is_16bit ? block_bytes * columns_per_load : block_bytes;
  // Counts 64-byte steps in 16 bit and 16-byte steps of one column in 8 bit. A 16-bit vector block
  // is 16384 bytes and divides evenly; a tensor block may not, so it is rounded up.
  c.para_valid_addr = !is_16bit   ? block_bytes / 16
                      : is_vector ? block_bytes * columns_per_load / 64
                                  : CeilDiv(block_bytes * columns_per_load / 16, 4);
  c.ip_read_data_len = block_bytes / 16;
  c.loop_para_load = kIndexBlockLoads;

  const uint32_t loads = CeilDiv(output_channel, columns_per_load);
  c.last_loop_para_load = loads - (c.para_index_blocks - 1) * kIndexBlockLoads;
  c.last_index_length = CeilAlign(c.last_loop_para_load * kIndexEntryBytes, align);
  // The outputs of the last load, from 1 to a full load.
  const uint32_t r0 = output_channel - (loads - 1) * columns_per_load;
  c.last_ip_data_len = r0;
  c.last_para_data_len = is_16bit ? r0 * block_bytes : block_bytes;
  c.last_para_valid_addr = !is_16bit   ? block_bytes / 16
                           : is_vector ? CeilDiv(r0 * block_bytes / 16, 4)
                                       : CeilDiv(CeilDiv(r0 * block_bytes, 16), 4);

  // The copy comes after every field is set, so the two columns differ in one flag only: the first
  // block has no earlier partial sums to add.
  columns[kFcMiddleBlock] = c;
  columns[kFcMiddleBlock].need_add_immed = true;
}

Status FcPlan::SliceLastBlock(uint32_t last_block_bytes) {
  // Guards the division by `last_block_bytes` below.
  if (last_block_bytes == 0)
    return LOG_FAILURE(kFailure, "lastParaColByte[%d] should not be 0.\n", 0);
  FcColumn& c = columns[kFcLastBlock];

  // The weights, and with a bias its lines, must fit into the parameter RAM.
  const uint32_t room = kParaRamBytes - kParaRamReserve;
  uint32_t n = room / last_block_bytes;
  // Every output dropped frees weight units and perhaps bias units. A last block of 16 bytes
  // starts at 2556 outputs and stops at 2044, where 2044 + 512 units fill the room of 2556
  // exactly.
  if (c.has_bias) {
    while (CeilDiv(last_block_bytes, 16) * n + 4 * CeilDiv(CeilDiv(n, 4), 4) > room / 16) --n;
  }
  // Comes after the bias check, as rounding down can only free more room. The 8-bit block limit
  // leaves at least 4 outputs.
  if (!is_16bit) n = n / 4 * 4;
  c.ip_data_len = n;
  c.index_length = kIndexBlockLoads * kIndexEntryBytes;
  // The last block has its own load size, so its loads and index blocks may differ in number from
  // those of the other blocks.
  c.para_index_blocks = CeilDiv(output_channel, n * kIndexBlockLoads);

  // Zero without a bias; otherwise it grows by 2 for each begun group of 16 outputs, so 20 outputs
  // give 4.
  const auto start_of = [&](uint32_t count) { return c.has_bias ? BiasArea(count) : 0; };
  c.para_data_len = is_16bit ? last_block_bytes * n : last_block_bytes;
  c.para_start_addr = start_of(n);
  c.para_valid_addr = is_16bit
                          ? c.para_start_addr / 2 + CeilDiv(CeilDiv(last_block_bytes, 16) * n, 4)
                          : last_block_bytes / 16;
  c.ip_read_data_len = CeilDiv(last_block_bytes, 16);
  c.loop_para_load = kIndexBlockLoads;

  const uint32_t loads = CeilDiv(output_channel, n);
  c.last_loop_para_load = loads - (c.para_index_blocks - 1) * kIndexBlockLoads;
  c.last_index_length = CeilAlign(c.last_loop_para_load * kIndexEntryBytes, align);
  const uint32_t r = output_channel - (loads - 1) * n;
  c.last_ip_data_len = r;
  c.last_para_data_len = is_16bit ? last_block_bytes * r : last_block_bytes;
  c.last_para_start_addr = start_of(r);
  c.last_para_valid_addr =
      is_16bit ? c.last_para_start_addr / 2 + CeilDiv(CeilDiv(last_block_bytes, 16) * r, 4)
               : last_block_bytes / 16;

  // A tensor leaves the layout unset when its activation is refused.
  if (is_vector) SetLastBlockLayout();
  // A single block is first and last at once and has no partial sums to add.
  c.need_add_immed = data_blocks > 1;
  RETURN_IF_FAILED(SetLastBlockActivation());
  if (!is_vector) SetLastBlockLayout();
  return kOk;
}

// The weight layout counts the outputs as the layer has them, not rounded up.
void FcPlan::SetLastBlockLayout() {
  const uint32_t n = columns[kFcLastBlock].ip_data_len;
  const uint32_t first = columns[kFcFirstBlock].ip_data_len;
  layout.column_per_para = first;
  // With one block FillMiddleColumns has not run, so `first` is not a load size to divide by.
  if (data_blocks > 1)
    layout.last_column_per_para = outputs - (CeilDiv(output_channel, first) - 1) * first;
  layout.lb_column_per_para = n;
  // For 10 outputs in 8 bit with 4 per load, the 12 rounded outputs make 3 loads and the layout's
  // last one has 10 - 8 = 2 columns, while `last_ip_data_len` is 4.
  layout.lb_last_column_per_para = outputs - (CeilDiv(output_channel, n) - 1) * n;
}

Status FcPlan::SetLastBlockActivation() {
  FcColumn& c = columns[kFcLastBlock];
  switch (activation) {
    case ActivationType::kNone:
      c.af_type = ONLY_BATCH_NORM;
      break;
    case ActivationType::kReLU:
    case ActivationType::kPReLU:
    case ActivationType::kAbs:
      c.af_type = BN_PRELU;
      break;
    case ActivationType::kSigmoid:
    case ActivationType::kTanH:
      c.af_type = BN_SIG_TANH;
      break;
    default:
      return LOG_FAILURE(kFcBadActivation, "Active function type is not correct! return = %d",
                         static_cast<int>(activation));
  }
  c.af_a = prelu_c;
  return kOk;
}

// Row 0 is the input of the last block, row 1 that of the others, row 2 the rows of partial sums
// that the accumulation reads.
Status FcPlan::GenIbdDoutPara(uint32_t row_bytes, uint32_t last_row_bytes) {
  const auto add_row = [&](uint32_t width, uint8_t width_step) {
    ibd_rows.push_back({.m_din_width = width,
                        .m_align_bytes = AlignedUnits(width, align),
                        .m_width_step = width_step});
  };
  // Rows are appended and not cleared here, so the row numbers hold for one SliceBlock run per
  // plan. The order of these calls fixes the numbers.
  add_row(last_row_bytes, 0);
  if (data_blocks > 1) {
    add_row(row_bytes, 0);
    add_row(kPartialRowBytes, 1);
  }
  RETURN_IF_FAILED(AddDoutRows());
  return kOk;
}

Status FcPlan::ConfigDataAddrOffset() {
  const std::optional<uint32_t> bytes = NextElementBytes();
  if (!bytes) {
    return LOG_FAILURE(
        kFcBadNextBitMode, "ERROR: do not support other data types. Return = %d\n",
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): only a set mode has no element size
        static_cast<int>(*next_bit_mode));
  }
  // Not yet aligned: AddDoutRows needs the exact size to work out the padding.
  data_addr_offset = output_channel * *bytes;
  return kOk;
}

// Row 0 is the final output, row 1 the 32-bit partial sums, row 2 the partial sums that the last
// block adds up, with the padding of the final output.
Status FcPlan::AddDoutRows() {
  RETURN_IF_FAILED(ConfigDataAddrOffset());
  // Must be taken before the next line rounds the offset up, or the padding would be lost.
  const uint32_t rest = RestUnits(data_addr_offset, align);
  data_addr_offset = CeilAlign(data_addr_offset, align);

  // SetLastBlockActivation has already refused unknown activations, so the default case serves
  // layers without one. The bounds are the limits of the functions: 0 to 1 for sigmoid, -1 to 1
  // for tanh.
  switch (activation) {
    case ActivationType::kReLU:
    case ActivationType::kPReLU:
    case ActivationType::kAbs:
      AddDoutRow(data_addr_offset, rest, prelu_c, 0, 0.0f, 0.0f);
      break;
    case ActivationType::kSigmoid:
      AddDoutRow(data_addr_offset, rest, 0, 4, 1.0f, 0.0f);
      break;
    case ActivationType::kTanH:
      AddDoutRow(data_addr_offset, rest, 0, 4, 1.0f, -1.0f);
      break;
    default:
      AddDoutRow(data_addr_offset, rest, 0, 0, 0.0f, 0.0f);
  }
  if (data_blocks > 1) {
    // Partial sums take 4 bytes each whatever the next layer's data mode, so their offset is
    // separate from that of the final output.
    const uint32_t partial_bytes = kPointBytes * output_channel;
    partial_addr_offset = CeilAlign(partial_bytes, align);
    AddDoutRow(partial_addr_offset, RestUnits(partial_bytes, align), 0, 0, 0.0f, 0.0f);
    AddDoutRow(partial_addr_offset, rest, 0, 0, 0.0f, 0.0f);
  }
  return kOk;
}

void FcPlan::AddDoutRow(uint32_t c_addr_offset, uint32_t rest_bytes, int32_t prelu, uint8_t range,
                        float up_bound, float lower_bound) {
  DoutMivoParaTableItem& row = dout_rows.emplace_back();
  row.m_delta_a = dout_delta_a;
  row.m_delta_b = dout_delta_b;
  row.m_beta = static_cast<uint8_t>(dout_beta);
  row.m_dout_c_addr_offset = c_addr_offset;
  row.m_rest_bytes = static_cast<uint8_t>(rest_bytes);
  row.m_prelu_c = prelu;
  row.SetUpBound(up_bound);
  row.SetLowerBound(lower_bound);
  row.m_range = range;
  row.m_dout_only_flag = 1;
}

}  // namespace tarlen

/*
 * Generates the program that cuts one input along its height or width into consecutive parts and
 * writes each to its own output address. RunCheck validates the layer and records its shape,
 * InitParameters settles the cuts and the row sizes from it, and one of two axis generators emits
 * the loops. Both work as a pipeline over the two halves of the input buffer: a step loads one
 * half while the previous load, described by the store registers, is written from the other. One
 * load is therefore still pending when a part ends, and the last is flushed after the final part.
 */
#include "instblocknode/movement/slice_block_node.h"

#include <algorithm>

#include "instblocknode/framework/control.h"
#include "instblocknode/framework/gpr_ram.h"
#include "instblocknode/framework/half_wait.h"
#include "isa/memory_units.h"
#include "opgraph/axes.h"

namespace tarlen {
namespace {

constexpr uint32_t kMaxHeightSliceWidth = 4096;
constexpr uint32_t kMaxPieceWidth = 16384;
constexpr uint32_t kMaxDebugRecords = 32;

// The input buffer as the slice programs configure it.
constexpr uint32_t kIbdDinWidth = 16384;
constexpr uint32_t kIbdAlignUnits = 1024;
// A DATA_TRANS moves at most one bank.
constexpr uint32_t kBankBytes = 16384;
// A load along the height takes up to sixteen banks of whole rows.
constexpr uint32_t kBlockBanks = 16;
// Along the width a half of the buffer takes at most this many rows of a part.
constexpr uint32_t kMaxLinesPerGroup = 64;
// Two RAM addresses to an element.
constexpr uint32_t kColumnStep = 2;

// The table of part ends starts at this line, behind the address table.
constexpr uint32_t kPointTableLine = 32;
// One word for each address in the lines below the table of part ends; with more outputs the
// second table would overwrite the first.
constexpr uint32_t kMaxOutputs = kPointTableLine * gpr_ram::kLineWords;

// Rounds a run-time value to the alignment.
GprVariable AlignDown(const GprVariable& value, uint32_t align) { return value / align * align; }
// Adding before subtracting keeps the intermediate value from going below zero. With an alignment
// of 64, 100 gives 163 / 64 * 64 = 128, and 128 stays 128.
GprVariable AlignUp(const GprVariable& value, uint32_t align) {
  return ((value + align) - 1) / align * align;
}

}  // namespace

// The ends are the cuts plus the extent, so cuts 10 and 30 of an extent of 50 give 10, 30, 50.
// Both tables are padded with zero words to the alignment, because they are stored back to back
// and the second must start at an aligned distance from the first. Addresses keep their low 32
// bits.
SliceTables SliceTables::Make(const std::vector<uint64_t>& output_addrs,
                              const std::vector<uint32_t>& points, uint32_t extent,
                              uint32_t align) {
  SliceTables tables;
  for (const uint64_t addr : output_addrs) tables.addrs.push_back(static_cast<uint32_t>(addr));
  tables.addrs.resize(CeilAlign(kWordBytes * tables.addrs.size(), align) / kWordBytes);
  tables.ends = points;
  tables.ends.push_back(extent);
  tables.ends.resize(CeilAlign(kWordBytes * tables.ends.size(), align) / kWordBytes);
  return tables;
}

Status SliceBlockNode::GenInstForBlock() {
  Pulse(FLAG_REG_LAYRE_BEGIN);
  RETURN_IF_FAILED(RunCheck());
  RETURN_IF_FAILED(InitParameters());
  LoadTable(
      AddrKind::kIbdRow,
      AddIbdRow({.m_din_width = kIbdDinWidth, .m_align_bytes = kIbdAlignUnits, .m_width_step = 1}));
  LoadVpuDoutRow(0);
  // Held until this function returns, so the register outlives the Control objects that the axis
  // generators create.
  const ScopedGpr control_gpr = TakeGpr();
  Control::SetSharedGpr(*this, control_gpr);
  if (IsHeight())
    GenSliceByHAxis();
  else
    GenSliceByWAxis();
  // The axis generators return nothing; a failure recorded through Fail, as in GenSliceByWAxis,
  // surfaces here and keeps the end pulse and the debug records from being added.
  RETURN_IF_FAILED(GetStatus());
  Pulse(FLAG_REG_LAYER_END);
  SetDebugInfo();
  return kOk;
}

// Besides checking, this stores the shape and the axis in members. InitParameters and the
// generators read them, so it has to run first.
Status SliceBlockNode::RunCheck() {
  if (m_op_node.m_input_op)
    return LOG_FAILURE(kSliceIsInput, " ERROR: Slice block node cannot be first input layer.\n ");
  if (m_op_node.m_next_nodes.empty() && m_op_node.m_report_flag != ReportFlag::kToHost) {
    LOG_ERROR("We must report to the user when there is no next layer.\n");
    return LOG_FAILURE(kSliceIsLast, "ERROR: Slice block node cannot be the last output node.\n");
  }
  if (m_op_node.m_prev_nodes.size() != 1)
    return LOG_FAILURE(kSliceBadInputCount, "ERROR: Incerrect input number for slice.\n");
  const std::vector<int32_t>& points = m_op_node.m_slice.points;
  // N cuts make N + 1 parts. An empty list is accepted here, since InitParameters then splits the
  // extent evenly among the output blobs.
  if (!points.empty() && m_op_node.m_output_addrs.size() != points.size() + 1)
    return LOG_FAILURE(kSliceBadOutputCount,
                       "ERROR: Incerrect output address number from slice.\n");
  // The table of part ends follows the address table in GPR RAM, and must not overwrite it.
  if (std::max(m_op_node.m_output_blobs.size(), m_op_node.m_output_addrs.size()) > kMaxOutputs)
    return LOG_FAILURE(kSliceBadOutputCount, "ERROR: Slice output number out of range %u.\n",
                       kMaxOutputs);
  if (m_op_node.m_bond_type != BondType::kBond0 && m_op_node.m_bond_type != BondType::kBond1)
    return LOG_FAILURE(kSliceBadBond,
                       "ERROR: Slice Input bond type only supprts BOND_0 and BOND_1.\n");
  m_channels = m_op_node.m_input_channel;
  m_height = m_op_node.m_input_height;
  m_width = m_op_node.m_input_width;
  m_axis = m_op_node.m_slice.axis;
  if (m_axis != kHeightAxis && m_axis != kWidthAxis)
    return LOG_FAILURE(kSliceBadAxis, "ERROR: Slice axis not in height or width direction.\n");
  // A row of 4096 four-byte elements is 16384 bytes, exactly one bank. A wider row could make the
  // rows-per-bank division in GenSliceByHAxis give 0, and a block would then hold no rows.
  if (IsHeight() && m_width > kMaxHeightSliceWidth)
    return LOG_FAILURE(kSliceBadSize, "ERROR:H Slice input width out of range 4096.\n");
  // The product is taken in 64 bits, since 65536 x 65536 x 1 would wrap to 0 in 32 bits and be
  // refused as empty.
  if (uint64_t{m_channels} * m_height * m_width == 0)
    return LOG_FAILURE(kSliceBadSize, "ERROR: Slice Input Size cannot be 0.\n");
  if (!IsHeight()) return kOk;
  // Along the height the data are loaded and stored without conversion, so a reader must expect
  // the input's own bit mode. The first consumer is the one consulted, and outputs that nothing
  // reads are skipped. Along the width the store converts, so the test does not apply.
  for (const Blob& output : m_op_node.m_output_blobs) {
    if (output.m_consumer_nodes.empty()) continue;
    if (output.m_consumer_nodes.front()->m_data_bit_mode != m_op_node.m_data_bit_mode)
      return LOG_FAILURE(kSliceBadBitMode,
                         "slice input and output not the same data bit mode, Return = %d\n",
                         static_cast<int32_t>(m_op_node.m_data_bit_mode));
  }
  return kOk;
}

Status SliceBlockNode::InitParameters() {
  if (m_op_node.m_input_addrs.empty()) return LOG_FAILURE(kFailure, "ERROR:no input addr\n");
  // A reference, so cuts computed below are also written back to the layer's own parameters.
  std::vector<int32_t>& points = m_op_node.m_slice.points;
  const uint32_t extent = IsHeight() ? m_height : m_width;
  if (points.empty()) {
    const auto parts = static_cast<uint32_t>(m_op_node.m_output_blobs.size());
    // The zero test comes first because it guards the remainder. With an extent of 12 and three
    // parts the cuts become 4 and 8; the final end, 12, is added when the tables are made.
    if (parts == 0 || extent % parts != 0)
      return LOG_FAILURE(kFailure,
                         IsHeight()
                             ? "Number of top blobs (%d) should evenly divide input height(%d)! \n"
                             : "Number of top blobs (%d) should evenly divide input width(%d)! \n",
                         parts, extent);
    for (uint32_t k = 1; k < parts; ++k)
      points.push_back(static_cast<int32_t>(k * (extent / parts)));
  }
  m_points.assign(points.begin(), points.end());
  m_align = m_op_node.m_align_bytes;
  m_load_delta = m_op_node.m_data_delta;
  const DataBitMode mode = m_op_node.m_data_bit_mode;
  if (mode > DataBitMode::k32Bit)
    return LOG_FAILURE(kSliceBadBitMode, "data bit mode set wrong, Return = %d\n",
                       static_cast<int32_t>(mode));
  m_in_bytes = BytesPerElement(mode);
  m_load_mode = LoadQuantMode(mode);

  uint32_t start = 0;
  for (size_t k = 0; k <= m_points.size(); ++k) {
    const uint32_t end = k < m_points.size() ? m_points[k] : extent;
    const uint32_t piece = end - start;
    // In an input wider than 16384 each part but the last must fill whole alignment steps, which
    // puts every cut at an aligned offset within the row.
    if (!IsHeight() && m_width > kMaxPieceWidth && k < m_points.size() &&
        piece * m_in_bytes % m_align != 0)
      return LOG_FAILURE(kSliceBadSize,
                         "ERROR:outlen is not aligned when W Slice width GT than 16384 .\n");
    // A group of rows of a wider part would hold no row, and its loop would never end.
    if (!IsHeight() && piece > kMaxPieceWidth)
      return LOG_FAILURE(kSliceBadSize, "ERROR: W Slice output width out of range 16384.\n");
    start = end;
  }
  // Rows occupy whole alignment steps in DDR: 100 two-byte elements at an alignment of 64 take 256
  // bytes, not 200. Both axes step from row to row by this size, and the height program steps from
  // channel to channel by the map size.
  m_row_bytes = CeilAlign(m_width * m_in_bytes, m_align);
  m_map_size = m_row_bytes * m_height;
  return kOk;
}

// An Eltwise reader has a delta for each of its inputs, so the one belonging to this output is
// looked up, with the fallback used if none is found. Other readers have a single delta. The
// output must have a consumer; both callers test for that first.
int32_t SliceBlockNode::ConsumerDelta(size_t output, int32_t fallback) const {
  const OpNode& consumer = *m_op_node.m_output_blobs[output].m_consumer_nodes.front();
  if (!consumer.IsOneOf(OpType::kEltwise)) return consumer.m_data_delta;
  return FindInputDelta(consumer, m_op_node, output).value_or(fallback);
}

Status SliceBlockNode::SetOutQuant(size_t output) {
  // Along the width every part is stored in the format of its reader. An Extract leaves parts
  // that nothing reads.
  if (output >= m_op_node.m_output_blobs.size())
    return LOG_FAILURE(kFailure, "ERROR: Layer[%s] has no output[%zu].\n", GetName().c_str(),
                       output);
  if (m_op_node.m_output_blobs[output].m_consumer_nodes.empty())
    return LOG_FAILURE(kFailure,
                       "ERROR: Layer[%s] top[%s] has no next layer: a W Slice needs a reader of "
                       "every top, and an Extract along the width is not supported.\n",
                       GetName().c_str(), m_op_node.m_output_names[output].c_str());
  // The current delta is passed as the fallback, so an Eltwise input without one of its own
  // inherits the delta of the part handled before it.
  m_quant.store_delta = ConsumerDelta(output, m_quant.store_delta);
  const DataBitMode mode =
      m_op_node.m_output_blobs[output].m_consumer_nodes.front()->m_data_bit_mode;
  if (mode > DataBitMode::k32Bit)
    return LOG_FAILURE(kSliceBadBitMode, "data bit mode set wrong, Return = %d\n",
                       static_cast<int32_t>(mode));
  m_quant.out_bytes = BytesPerElement(mode);
  m_quant.store_mode = StoreQuantMode(mode);
  return kOk;
}

// Runs after the program is generated: along the height it needs the `out_bytes` that
// GenSliceByHAxis sets, and it overwrites `m_quant.store_delta` while walking the outputs, which
// would disturb a generator running later.
void SliceBlockNode::SetDebugInfo() {
  const size_t outputs = std::min<size_t>(m_op_node.m_output_blobs.size(), kMaxDebugRecords);
  for (size_t i = 0; i < outputs; ++i) {
    const Blob& blob = m_op_node.m_output_blobs[i];
    // An output without a consumer has no delta to look up; along the height none is recorded.
    if (!blob.m_consumer_nodes.empty()) m_quant.store_delta = ConsumerDelta(i, m_quant.store_delta);
    // Along the width each part is written in the format of its own consumer.
    const uint32_t out_bytes =
        IsHeight() ? m_quant.out_bytes
                   : BytesPerElement(blob.m_consumer_nodes.front()->m_data_bit_mode);
    DebugInfo& info = AddDebugInfo();
    info.m_result_w = blob.Dim(3);
    info.m_result_h = blob.Dim(2);
    info.m_result_c = blob.Dim(1);
    info.m_data_width = static_cast<uint8_t>(out_bytes);
    info.m_new_data_addr = OutputAddr(i);
    info.m_m2m_flag = m_op_node.m_m2m_flag;
    info.m_row_ddr_size = CeilAlign(info.m_result_w * out_bytes, m_align);
    info.m_output_delta = IsHeight() ? 0 : m_quant.store_delta;
  }
}

// ---- Shared by both axes ----

void SliceBlockNode::GenDataLoad(const GprVariable& ram, const GprVariable& len,
                                 const GprVariable& ddr, const GprVariable& offset, bool report) {
  GprVariable high(*this);
  high = 0;
  // Along the height the bytes enter the buffer unconverted. Along the width they are converted
  // from the input's bit mode and delta, because GenDataStore may write each part in another
  // format.
  GenDataLoadInst({ram, len, ddr, high, offset},
                  {.mask = IsHeight() ? 0 : kPointBytes,
                   .quant_mode = IsHeight() ? IN_NO_QUANT : m_load_mode,
                   .quant_delta = IsHeight() ? 0 : m_load_delta,
                   .data_mode = IsHeight() ? VECTOR_128_MODE : VECTOR_512_MODE,
                   .report_flag = report});
}

// The format is an argument because a group stored along the width may belong to the part before,
// when `m_quant` already describes the current one. `report` is set only for the layer's final
// store, whose callers also wait for FLAG_REG_DOUT_DOUT_DONE.
void SliceBlockNode::GenDataStore(const GprVariable& addr, const GprVariable& len,
                                  const GprVariable& height, const GprVariable& width, bool report,
                                  const Quant& quant) {
  GenDataStoreInst({addr, len, height, width},
                   {.bond = 1,
                    .quant_mode = IsHeight() ? OUT_NO_QUANT : quant.store_mode,
                    .quant_delta = IsHeight() ? 0 : quant.store_delta,
                    .data_mode = IsHeight() ? VECTOR_128_MODE : VECTOR_512_MODE,
                    .report_flag = report,
                    .upload_flag = m_op_node.m_report_flag != ReportFlag::kNone});
}

// The address table goes to GPR RAM line 0 and the table of part ends to its own line; the
// programs then count both in words.
void SliceBlockNode::GenAddrToGpr(GprVariable& addr_line, GprVariable& point_line) {
  const SliceTables tables = SliceTables::Make(m_op_node.m_output_addrs, m_points,
                                               IsHeight() ? m_height : m_width, m_align);
  m_para_vec.insert(m_para_vec.end(), tables.addrs.begin(), tables.addrs.end());
  m_para_vec.insert(m_para_vec.end(), tables.ends.begin(), tables.ends.end());

  auto [addr_table, point_table, len, high] = Variables<4>();
  GenAddrMove(addr_table, AddrKind::kParaWords);
  GenAddrMove(point_table, AddrKind::kParaWords);
  // Both registers start at the beginning of the parameter words. The padded size of the address
  // table, not the number of outputs, is the distance to the part ends.
  point_table = point_table + kWordBytes * tables.addrs.size();

  addr_line = 0;
  len = CeilAlign(kWordBytes * m_op_node.m_output_addrs.size(), gpr_ram::kLineBytes);
  high = 0;
  GenGprLoadInst(addr_line, len, addr_table, high, INTER_BASE_TYPE);
  Wait(FLAG_REG_GPR_LOAD_DONE);
  point_line = kPointTableLine;
  len = CeilAlign(kWordBytes * (m_points.size() + 1), gpr_ram::kLineBytes);
  high = 0;
  GenGprLoadInst(point_line, len, point_table, high, INTER_BASE_TYPE);
  // The callers read table entries right after this returns, so both loads must have finished. The
  // two line registers hold 0 and 32 at this point.
  Wait(FLAG_REG_GPR_LOAD_DONE);
}

// ---- Along the height ----

struct SliceBlockNode::HeightRegs {
  GprVariable& load_ddr;
  // The three store registers describe the block that is loaded but not yet written: its
  // destination, its length in units of kUnitBytes and its height in rows. They may be changed
  // only after that block has been stored.
  GprVariable& store_addr;
  GprVariable& store_len;
  GprVariable& store_height;
  // The half for the next load. Once flipped after a load, it names the half with the previous
  // block, which is stored and thereby freed for the load that follows.
  GprVariable& ping_pong;
  GprVariable& map_size;
  GprVariable& block_counter;
  GprVariable& output_addr;
};

// Each pass loads a block into one half and stores the block of the pass before from the other.
void SliceBlockNode::GenSliceByHAxis() {
  // Only whole rows count toward a bank: rows of 1536 bytes fit 10 times into 16384, so a block
  // has 16 * 10 = 160 rows.
  m_block_rows = kBlockBanks * (kBankBytes / m_row_bytes);
  m_quant.out_bytes = m_in_bytes;
  m_op_node.m_calc_type = CalcType::kNone;

  auto [load_ddr, store_addr, store_len, store_height, ping_pong, map_size, addr_line, point_line,
        output_addr, start_row, block_counter, temp] = Variables<12>();
  ping_pong = 0;
  start_row = 0;
  store_height = 0;
  store_addr = 0;
  // Zero means that nothing is pending yet; GenHugeMap tests for it when the input is batched.
  store_len = 0;
  GenConfig(CONFIG_IBD_DIN_WIDTH, temp, kIbdDinWidth);
  GenConfig(CONFIG_IBD_ALIGN_BYTES, temp, kIbdAlignUnits);
  GenAddrToGpr(addr_line, point_line);
  // The table loads address lines, while the single-entry moves below address words, so both
  // positions are converted once here.
  point_line = point_line * gpr_ram::kLineWords;
  addr_line = addr_line * gpr_ram::kLineWords;

  HeightRegs regs{load_ddr,  store_addr, store_len,     store_height,
                  ping_pong, map_size,   block_counter, output_addr};
  const uint32_t input_addr = InputAddr();
  // This loop runs during generation and emits one section of program for each part. The sizes and
  // addresses inside a section are run-time values read from the tables, and the registers carry
  // the pending block from one section into the next.
  for (size_t i = 0; i <= m_points.size(); ++i) {
    block_counter = static_cast<uint32_t>(i);
    GenGprMoveInst(output_addr, addr_line, GPR_RAM_TO_GPR);
    if (IsOutputBatched(i)) {
      const OpNode& consumer = *m_op_node.m_output_blobs[i].m_consumer_nodes.front();
      const GprVariable high(*this);
      GenAddBatchOffset(output_addr, temp, high, consumer.m_aligned_input_data_size);
    }
    addr_line = addr_line + 1;
    GenGprMoveInst(temp, point_line, GPR_RAM_TO_GPR);
    point_line = point_line + 1;
    GprVariable rows(*this);
    // With ends 10, 30 and 50 the second part has 30 - 10 = 20 rows and starts 10 rows into the
    // first channel. The end is saved as the next start before `temp` is passed on for the batch
    // offset.
    rows = temp - start_row;
    load_ddr = start_row * m_row_bytes + input_addr;
    start_row = temp;
    if (IsInputBatched()) {
      const GprVariable high(*this);
      GenAddBatchOffset(load_ddr, temp, high, m_op_node.m_aligned_input_data_size);
    }
    map_size = rows * m_row_bytes;
    rows.Release();

    Control branch(*this);
    // The size is known only at run time, so both variants are emitted for each part. A piece of
    // exactly one block still takes the single-load path.
    temp.Rebind(map_size > m_block_rows * m_row_bytes);
    branch.If(temp);
    GenHugeMap(regs);
    branch.Else();
    GenSmallMap(regs);
    branch.Endif();
  }

  GprVariable trans_len(*this), store_width(*this);
  trans_len = store_len * kUnitBytes;
  store_width = CeilDiv(m_row_bytes, kWordBytes);
  // The flip after the last load left the register on the other half, so it is flipped back to
  // reach the block still pending.
  ping_pong = (ping_pong == 0);
  GenDataStore(store_addr, store_len, store_height, store_width, true, m_quant);
  GenDataTrans(trans_len, ping_pong);
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
}

// The store is issued before the transfer that feeds it. Moving the address on by the stored bytes
// makes the next block of the same part follow directly, so its channels lie back to back; at a
// new part the caller replaces the address afterwards.
void SliceBlockNode::GenStorePreviousBlock(HeightRegs& regs) {
  GprVariable store_width(*this), bytes(*this);
  store_width = CeilDiv(m_row_bytes, kWordBytes);
  GenDataStore(regs.store_addr, regs.store_len, regs.store_height, store_width, false, m_quant);
  bytes = regs.store_len * kUnitBytes;
  GenDataTrans(bytes, regs.ping_pong);
  regs.store_addr = regs.store_addr + bytes;
  Wait(FLAG_REG_DOUT_DONE);
}

// A part whose channel piece fits one load: one load a channel.
void SliceBlockNode::GenSmallMap(HeightRegs& regs) {
  auto [temp, channels_left, loads] = Variables<3>();
  Control loop(*this), branch(*this), inner(*this);
  loads = 0;
  channels_left = m_channels;
  loop.InitWhile();
  temp.Rebind(channels_left > 0);
  loop.BeginWhile(temp);
  {
    GprVariable offset(*this);
    offset = 0;
    GenDataLoad(regs.ping_pong, regs.map_size, regs.load_ddr, offset, true);
  }
  // One whole input map further lie the same rows of the next channel.
  regs.load_ddr = regs.load_ddr + m_map_size;
  regs.ping_pong = (regs.ping_pong == 0);
  // The counter is the index of the part. From the second part on, the pending block may be the
  // last one of the part before, so it is stored without a further test.
  temp.Rebind(regs.block_counter != 0);
  branch.If(temp);
  GenStorePreviousBlock(regs);
  branch.Endif();
  // The first part has a block before it from its second channel on.
  temp.Rebind(regs.block_counter == 0);
  branch.If(temp);
  GprVariable later_channel(*this);
  later_channel.Rebind(channels_left != m_channels);
  inner.If(later_channel);
  GenStorePreviousBlock(regs);
  inner.Endif();
  branch.Endif();
  later_channel.Release();
  GenHalfWait(regs.ping_pong, HalfPolarity::kSetMeansPing);
  // The registers now take over the block just loaded. Doing this before the store above would
  // write the previous block with the wrong size.
  regs.store_height = regs.map_size / m_row_bytes;
  regs.store_len = regs.store_height * m_row_bytes / kUnitBytes;
  // Only the first load of a part switches to the new output address, after the last block of the
  // part before has gone to the old one.
  temp.Rebind(loads == 0);
  branch.If(temp);
  regs.store_addr = regs.output_addr;
  branch.Endif();
  channels_left -= 1;
  loads = loads + 1;
  loop.EndWhile();
}

// A part whose channel piece needs several loads: blocks of m_block_rows rows, then the rest.
void SliceBlockNode::GenHugeMap(HeightRegs& regs) {
  const uint32_t block_bytes = m_block_rows * m_row_bytes;
  auto [temp, channels_left, loads, load_len, next_channel, rest] = Variables<6>();
  Control loop(*this), block_loop(*this), branch(*this);
  const uint32_t input_addr = InputAddr();
  const bool batched = IsInputBatched();
  // Whether a block was loaded before this one. A batched input does not start at its planned
  // address, but then the store that is pending has a length.
  const auto has_previous_block = [&] {
    if (batched)
      temp.Rebind(regs.store_len != 0);
    else
      temp.Rebind(regs.load_ddr != input_addr);
  };
  const auto load_block = [&] {
    {
      GprVariable offset(*this);
      offset = 0;
      GenDataLoad(regs.ping_pong, load_len, regs.load_ddr, offset, true);
    }
    // Flipping first makes the register point at the previous block for the store; the wait comes
    // after that store, so writing and loading overlap.
    regs.ping_pong = (regs.ping_pong == 0);
    has_previous_block();
    branch.If(temp);
    GenStorePreviousBlock(regs);
    branch.Endif();
    GenHalfWait(regs.ping_pong, HalfPolarity::kSetMeansPing);
  };

  loads = 0;
  // `load_ddr` moves block by block within a channel, so the start of the next channel is tracked
  // separately.
  next_channel = regs.load_ddr;
  channels_left = m_channels;
  loop.InitWhile();
  temp.Rebind(channels_left > 0);
  loop.BeginWhile(temp);
  next_channel += m_map_size;
  load_len = block_bytes;
  rest = regs.map_size;
  block_loop.InitWhile();
  // The strict comparison leaves 1 to `m_block_rows` rows for the load after the loop. With blocks
  // of 160 rows, 400 rows load as 160, 160 and 80, and 320 rows as 160 and 160.
  temp.Rebind(rest > block_bytes);
  block_loop.BeginWhile(temp);
  load_block();
  temp.Rebind(loads == 0);
  branch.If(temp);
  regs.store_addr = regs.output_addr;
  branch.Endif();
  regs.load_ddr = regs.load_ddr + load_len;
  regs.store_height = m_block_rows;
  regs.store_len = regs.store_height * m_row_bytes / kUnitBytes;
  rest = rest - load_len;
  loads = loads + 1;
  block_loop.EndWhile();

  // No address switch is needed here: this path is taken only for pieces larger than a block, so
  // the loop above has run at least once and has set it.
  load_len = rest;
  load_block();
  regs.load_ddr = next_channel;
  regs.store_height = load_len / m_row_bytes;
  regs.store_len = regs.store_height * m_row_bytes / kUnitBytes;
  channels_left = channels_left - 1;
  loop.EndWhile();
}

// Moves `length` bytes of a half to the output unit, a bank at a time.
void SliceBlockNode::GenDataTrans(const GprVariable& length, const GprVariable& src_ram) {
  auto [rest, bank, temp] = Variables<3>();
  Control loop(*this);
  bank = 0;
  rest = length;
  loop.InitWhile();
  temp.Rebind(rest > kBankBytes);
  loop.BeginWhile(temp);
  temp = kBankBytes;
  // Cleared before each move, so that the wait below cannot be satisfied by the move before.
  ClearFlag(FLAG_REG_MOVE_DONE);
  GenDataTransInst(src_ram, temp, bank);
  Wait(FLAG_REG_MOVE_DONE);
  bank = bank + 1;
  rest -= kBankBytes;
  loop.EndWhile();
  ClearFlag(FLAG_REG_MOVE_DONE);
  GenDataTransInst(src_ram, rest, bank);
  Wait(FLAG_REG_MOVE_DONE);
}

// ---- Along the width ----

// Rows of a part load one at a time, up to a group of them into a half; each group passes the
// vector unit and is stored while the next one loads.
void SliceBlockNode::GenSliceByWAxis() {
  m_op_node.m_calc_type = CalcType::kNone;
  // The names bind by position, and the methods below unpack the same registers in the same order.
  // A reordering in one of them would still compile but mix the registers up.
  WidthRegs regs = Variables<20>();
  auto& [load_ram, load_ddr, load_end, load_offset, store_addr, store_len, store_height,
         store_width, nop_len, ping_pong, temp, rows_left, groups, line, lines_per_group, addr_line,
         point_line, output_addr, start_column, width] = regs;
  for (GprVariable* reg :
       {&load_ram, &load_offset, &store_addr, &store_len, &store_height, &store_width, &nop_len,
        &ping_pong, &rows_left, &groups, &line, &lines_per_group, &output_addr, &start_column})
    *reg = 0;
  GenAddrToGpr(addr_line, point_line);
  point_line = point_line * gpr_ram::kLineWords;
  addr_line = addr_line * gpr_ram::kLineWords;

  Quant previous;
  for (size_t i = 0; i <= m_points.size(); ++i) {
    if (const Status status = SetOutQuant(i); status != kOk) return Fail(RUN_FAILURE(status));
    GenWidthPartSetUp(regs, i);
    GenWidthPartGroups(regs, i, previous);
    // Kept because SetOutQuant overwrites `m_quant` for the next part while the last group of this
    // one is still waiting to be stored.
    previous = m_quant;
  }

  // As along the height, the last group lies in the half loaded before the flip. `m_quant` still
  // has the format of the final part, which is the right one for it.
  ping_pong = (ping_pong == 0);
  GenDataStore(store_addr, store_len, store_height, store_width, true, m_quant);
  GenVNopInst(nop_len, ping_pong, 0);
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
}

void SliceBlockNode::GenWidthPartSetUp(WidthRegs& regs, size_t i) {
  auto& [load_ram, load_ddr, load_end, load_offset, store_addr, store_len, store_height,
         store_width, nop_len, ping_pong, temp, rows_left, groups, line, lines_per_group, addr_line,
         point_line, output_addr, start_column, width] = regs;
  GenGprMoveInst(output_addr, addr_line, GPR_RAM_TO_GPR);
  if (IsOutputBatched(i)) {
    const OpNode& consumer = *m_op_node.m_output_blobs[i].m_consumer_nodes.front();
    GprVariable high(*this);
    high = 0;
    GenAddBatchOffset(output_addr, temp, high, consumer.m_aligned_input_data_size);
  }
  addr_line = addr_line + 1;
  GenGprMoveInst(temp, point_line, GPR_RAM_TO_GPR);
  point_line = point_line + 1;
  width = temp - start_column;
  load_ddr = start_column * m_in_bytes + InputAddr();
  start_column = temp;
  if (IsInputBatched()) {
    GprVariable high(*this);
    high = 0;
    GenAddBatchOffset(load_ddr, temp, high, m_op_node.m_aligned_input_data_size);
  }
  // Loads must start and end on aligned addresses, so a part may bring neighbouring bytes along.
  // With an alignment of 64, a part from byte 200 to 300 is read from 192 to 320; the offset,
  // counted from 1, is 9, and the configured input width is 300 - 192 = 108 bytes.
  load_end = load_ddr + width * m_in_bytes;
  load_offset = (load_ddr - AlignDown(load_ddr, m_align)) + 1;
  temp = load_end - AlignDown(load_ddr, m_align);
  GenConfigSetInst(temp, CONFIG_IBD_DIN_WIDTH);
  temp = AlignUp(temp, m_align) / kUnitBytes;
  GenConfigSetInst(temp, CONFIG_IBD_ALIGN_BYTES);
  // InitParameters limits a part to 16384 columns, so this is at least 1. A width of 1000 gives 16
  // rows, and a width of 50 gives 327, which GenWidthPartGroups cuts to 64.
  lines_per_group = kMaxPieceWidth / width;
}

void SliceBlockNode::GenWidthPartGroups(WidthRegs& regs, size_t i, const Quant& previous) {
  auto& [load_ram, load_ddr, load_end, load_offset, store_addr, store_len, store_height,
         store_width, nop_len, ping_pong, temp, rows_left, groups, line, lines_per_group, addr_line,
         point_line, output_addr, start_column, width] = regs;
  Control branch(*this), group_loop(*this), line_loop(*this);
  temp.Rebind(lines_per_group > kMaxLinesPerGroup);
  branch.If(temp);
  lines_per_group = kMaxLinesPerGroup;
  branch.Endif();
  groups = 0;
  // Channel borders do not matter here, as the rows of all maps follow one another at the same
  // distance. Three channels of 50 rows, at 64 rows a group, go as 64, 64 and 22.
  rows_left = m_channels * m_height;

  group_loop.InitWhile();
  temp.Rebind(rows_left > 0);
  group_loop.BeginWhile(temp);
  temp.Rebind(lines_per_group > rows_left);
  branch.If(temp);
  lines_per_group = rows_left;
  branch.Endif();
  GenGroupLoads(regs, branch, line_loop);

  ping_pong = (ping_pong == 0);
  GenPreviousGroupStore(regs, branch, i, previous);
  GenHalfWait(ping_pong, HalfPolarity::kSetMeansPing);
  // From here on the registers describe the group just loaded, so these lines must stay behind the
  // store of the previous group. That includes GenGroupStoreLength, which also changes the output
  // configuration.
  nop_len = lines_per_group * width;
  temp.Rebind(groups == 0);
  branch.If(temp);
  store_addr = output_addr;
  branch.Endif();
  store_width = width;
  store_height = lines_per_group;
  GenGroupStoreLength(regs);
  groups = groups + 1;
  rows_left = rows_left - lines_per_group;
  group_loop.EndWhile();
}

// The rows of a group, one load each, into the half that `ping_pong` names.
void SliceBlockNode::GenGroupLoads(WidthRegs& regs, Control& branch, Control& line_loop) {
  auto& [load_ram, load_ddr, load_end, load_offset, store_addr, store_len, store_height,
         store_width, nop_len, ping_pong, temp, rows_left, groups, line, lines_per_group, addr_line,
         point_line, output_addr, start_column, width] = regs;
  line = 0;
  line_loop.InitWhile();
  temp.Rebind(lines_per_group > line);
  line_loop.BeginWhile(temp);
  // Rows are packed by their width, and the lowest address bit selects the half: row 3 of a part
  // 1000 wide goes to 3 * 1000 * 2 = 6000 in one half and 6001 in the other.
  temp = line * width;
  temp = temp * kColumnStep;
  load_ram = temp + ping_pong;
  line = line + 1;
  const auto load_line = [&](bool report) {
    temp = AlignUp(load_end, m_align);
    // Rounding changes the address only for the first row, since `m_row_bytes` is a multiple of
    // the alignment. The offset found in the set-up therefore holds for all rows of the part.
    load_ddr = AlignDown(load_ddr, m_align);
    temp = temp - load_ddr;
    GenDataLoad(load_ram, temp, load_ddr, load_offset, report);
  };
  // `line` has already been advanced, so this is true for the last row of the group, the only one
  // whose load reports. The flag is fixed in the instruction, hence the two emitted variants.
  temp.Rebind(line == lines_per_group);
  branch.If(temp);
  load_line(true);
  branch.Else();
  load_line(false);
  branch.Endif();
  load_ddr = load_ddr + m_row_bytes;
  load_end = load_end + m_row_bytes;
  line_loop.EndWhile();
}

// The group before goes out while this one is in the vector unit. The first group of the layer
// has none before it.
void SliceBlockNode::GenPreviousGroupStore(WidthRegs& regs, Control& branch, size_t i,
                                           const Quant& previous) {
  auto& [load_ram, load_ddr, load_end, load_offset, store_addr, store_len, store_height,
         store_width, nop_len, ping_pong, temp, rows_left, groups, line, lines_per_group, addr_line,
         point_line, output_addr, start_column, width] = regs;
  const auto store_previous_group = [&](const Quant& quant) {
    GenDataStore(store_addr, store_len, store_height, store_width, false, quant);
  };
  const auto finish_previous_group = [&] {
    GenVNopInst(nop_len, ping_pong, 0);
    store_addr += store_len * kUnitBytes;
    Wait(FLAG_REG_DOUT_DONE);
  };
  // The format is fixed when an instruction is generated, but whether the pending group belongs to
  // this part or the one before shows only at run time, in `groups`. A branch between two stores
  // is therefore needed where the formats differ.
  if (i == 0) {
    temp.Rebind(groups != 0);
    branch.If(temp);
    store_previous_group(m_quant);
    finish_previous_group();
    branch.Endif();
  } else if (previous != m_quant) {
    // The first group of a part stores the last group of the part before, in that part's format.
    temp.Rebind(groups == 0);
    branch.If(temp);
    store_previous_group(previous);
    branch.Else();
    store_previous_group(m_quant);
    branch.Endif();
    finish_previous_group();
  } else {
    // With equal formats one store serves either part, and from the second part on there is always
    // a group pending.
    store_previous_group(m_quant);
    finish_previous_group();
  }
}

// The rows of the group as the output unit writes them: whole units, then aligned.
void SliceBlockNode::GenGroupStoreLength(WidthRegs& regs) {
  auto& [load_ram, load_ddr, load_end, load_offset, store_addr, store_len, store_height,
         store_width, nop_len, ping_pong, temp, rows_left, groups, line, lines_per_group, addr_line,
         point_line, output_addr, start_column, width] = regs;
  // With units of 16 bytes and an alignment of 64, a row of 50 two-byte elements is 100 bytes,
  // rounded to 112 and padded to 128. The configuration receives the padding as 1 unit, and 64
  // such rows make a store length of 512 units.
  GprVariable row_bytes(*this);
  row_bytes = width * m_quant.out_bytes;
  row_bytes = ((row_bytes + kUnitBytes) - 1) / kUnitBytes * kUnitBytes;
  temp = AlignUp(row_bytes, m_align);
  temp -= row_bytes;
  temp = temp / kUnitBytes;
  GenConfigSetInst(temp, CONFIG_DOUT_REST_BYTE);
  temp = temp * kUnitBytes;
  temp = temp + row_bytes;
  temp = temp * lines_per_group;
  store_len = temp / kUnitBytes;
}

}  // namespace tarlen

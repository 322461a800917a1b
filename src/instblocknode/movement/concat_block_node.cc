/*
 * Generates the device program that joins a layer's inputs along the height or the width.
 * GenInstForBlock frames the work with the layer pulses, and GenMode picks one of four generators:
 * tensors by height, vectors, width through the pool pass, and giant width row by row. Each
 * generator first settles the formats in m_quant, which the loads, the stores and the later debug
 * record read, then adds its table rows and emits the moves. Except in the giant concat, an
 * input's DDR address lives in the GPR RAM word of its index, from which registers are filled when
 * that input's turn comes.
 */
#include "instblocknode/movement/concat_block_node.h"

#include <algorithm>
#include <numeric>

#include "instblocknode/framework/control.h"
#include "instblocknode/framework/half_wait.h"
#include "isa/memory_units.h"
#include "opgraph/axes.h"

namespace tarlen {
namespace {

// The height and width checks refuse more inputs than this. The vector concat plans no more than
// this many and refuses the layer before it walks the plan.
constexpr uint32_t kMaxInputs = 32;

// The vector mode's buffer: one block of 32-bit elements, and its rows in the output unit.
constexpr uint32_t kBlockBytes = kConcatBlockPoints * kWordBytes;
constexpr uint32_t kBlockIbdAlign = 4096;
// The byte lanes of a 16-byte unit.
constexpr uint32_t kLaneMask = 12;

// The bytes of an input's last piece of `elements` that a load takes behind the `skipped` bytes
// that precede it in its first unit: the units that the elements use, but no unit past the one
// that holds the last element, which may be the end of the input's memory.
uint32_t LastPieceBytes(uint32_t skipped, uint32_t elements) {
  // With 12 skipped bytes, one element is 4 bytes long: its unit would be 16, but the unit that
  // holds it ends 4 bytes on, so 4 is taken. Two elements reach into the next unit, which ends 20
  // bytes on, and the 16 bytes of one used unit are enough.
  const uint32_t bytes = kWordBytes * elements;
  return std::min(kUnitBytes * UsedUnits(bytes), CeilAlign(skipped + bytes, kUnitBytes) - skipped);
}

// The four engines of the 8-bit pool pass, and the bit lists that switch them.
constexpr int32_t kEngines = 4;
// Switching an engine on adds its own bit, so engine 2 gets 0xFFFF0004; switching off uses one and
// the same word for each engine.
constexpr uint32_t kEngineBits = 0xFFFF0000;
constexpr uint32_t kEngineOffBits = 0xFFFF0001;

// A row and its channels in the buffer, as the width concat's table rows count them.
constexpr uint32_t kColumnsPerLine = 16;
constexpr uint32_t kChannelsPerLine = 16;

// Goes by the order of the enum, so a value added behind k32Bit counts as unknown here until this
// line changes.
bool IsKnownMode(DataBitMode mode) { return mode <= DataBitMode::k32Bit; }

uint32_t Bytes(DataBitMode mode) { return BytesPerElement(mode); }

uint32_t Align(uint32_t bytes, uint32_t align) { return CeilAlign(bytes, align); }

// The blob must have a producer, since front() of an empty list is undefined. Where a blob has
// several, the first one stands for all.
const OpNode& ProducerOf(const Blob& blob) { return *blob.m_producer_nodes.front(); }

// A 1x1 window with stride 1: the pool pass copies.
void SetUnitWindow(DoutMivoParaTableItem& row) {
  // The setters share one signature, so a list of member pointers can call each with 1. Dilation
  // and deconvolution strides belong to it, because any other value there would spread the window
  // or the pixels.
  for (auto set :
       {&DoutMivoParaTableItem::SetConvStrideW, &DoutMivoParaTableItem::SetConvStrideH,
        &DoutMivoParaTableItem::SetKernelWidth, &DoutMivoParaTableItem::SetKernelHeight,
        &DoutMivoParaTableItem::SetDilationWidth, &DoutMivoParaTableItem::SetDilationHeight,
        &DoutMivoParaTableItem::SetDeconvStrideWidth,
        &DoutMivoParaTableItem::SetDeconvStrideHeight})
    (void)(row.*set)(1);
}

}  // namespace

// Takes the shapes from the input blobs, whose dimensions 1, 2 and 3 are channels, height and
// width. Only the total of the concat axis is summed; the checks later compare it with the output
// size.
ConcatBlockNode::ConcatBlockNode(OpNode& op_node, GPRManager& gprs)
    : OpBlockNode(op_node, gprs), m_align(op_node.m_align_bytes) {
  for (const Blob& input : op_node.m_input_blobs) {
    m_widths.push_back(input.Dim(3));
    m_heights.push_back(input.Dim(2));
    m_channels.push_back(input.Dim(1));
  }
  const int32_t axis = op_node.m_concat.axis_index;
  if (axis == kWidthAxis) m_total_width = std::accumulate(m_widths.begin(), m_widths.end(), 0u);
  if (axis == kHeightAxis) m_total_height = std::accumulate(m_heights.begin(), m_heights.end(), 0u);
}

// The debug record comes after GenMode because it reads the store delta that the generator sets. A
// generator that fails ends the method at once, with neither a record nor the end pulse.
Status ConcatBlockNode::GenInstForBlock() {
  Pulse(FLAG_REG_LAYRE_BEGIN);
  RETURN_IF_FAILED(GenMode());
  SetDebugInfo();
  Pulse(FLAG_REG_LAYER_END);
  return kOk;
}

// On the height axis the bond type decides: kBond1 is joined as a tensor, and any other goes to
// GenVector, which itself refuses kBond4. On the width axis the node's giant flag decides.
Status ConcatBlockNode::GenMode() {
  switch (m_op_node.m_concat.axis_index) {
    case kHeightAxis:
      return m_op_node.m_bond_type == BondType::kBond1 ? GenHeight() : GenVector();
    case kWidthAxis:
      return m_op_node.m_concat.giant ? GenWidthGiant() : GenWidth();
    case kChannelAxis:
      return LOG_FAILURE(kConcatBadAxis, "not implemented for concat_c tensor\n");
    default:
      return LOG_FAILURE(kConcatBadAxis, "concat axis is not correct!\n");
  }
}

// The delta that a store must use is the one its reader expects. An eltwise keeps a delta for each
// input, so the one that belongs to this node is looked up, and `last_match` matters when the node
// feeds the same eltwise more than once. If the lookup finds nothing, the reader's own delta is
// used; without a reader it is 0.
int32_t ConcatBlockNode::ConsumerDelta(bool last_match) const {
  const OpNode* consumer = FirstConsumer();
  if (!consumer) return 0;
  if (!consumer->IsOneOf(OpType::kEltwise)) return consumer->m_data_delta;
  const auto delta =
      last_match ? FindLastInputDelta(*consumer, m_op_node) : FindInputDelta(*consumer, m_op_node);
  return delta.value_or(consumer->m_data_delta);
}

// Serves the height concat of tensors and the giant width concat, which both take 32-bit data only
// and load it unchanged. The store converts to the bit mode of the consumer, or keeps 32 bit when
// there is none.
Status ConcatBlockNode::SetQuantMode() {
  m_quant.load_delta = m_op_node.m_data_delta;
  const OpNode* consumer = FirstConsumer();
  m_quant.store_delta = ConsumerDelta(/*last_match=*/false);
  const DataBitMode mode = m_op_node.m_data_bit_mode;
  if (mode != DataBitMode::k32Bit)
    return LOG_FAILURE(kConcatBadShape, "data bit mode not supported.return = %d \n",
                       static_cast<int32_t>(mode));
  m_quant.load_mode = IN_NO_QUANT;
  m_quant.in_bytes = kWordBytes;
  const DataBitMode out_mode = consumer ? consumer->m_data_bit_mode : DataBitMode::k32Bit;
  if (!SetStoreFormat(out_mode))
    return LOG_FAILURE(kConcatBadShape, "data bit mode set wrong, Return = %d\n",
                       static_cast<int32_t>(out_mode));
  return kOk;
}

// Sets the store mode and the output element size together, so that the two cannot disagree. An
// unknown mode leaves both as they were, and the caller must turn the false into a failure.
bool ConcatBlockNode::SetStoreFormat(DataBitMode mode) {
  if (!IsKnownMode(mode)) return false;
  m_quant.store_mode = StoreQuantMode(mode);
  m_quant.out_bytes = Bytes(mode);
  return true;
}

// Puts the start address of input i into GPR RAM word i, with the batch offset added where the
// input is batched. All four registers are scratch. `offset` and `index` may be the same one, as
// GenVectorTables does, because the offset is used up before the index is written.
void ConcatBlockNode::GenInputAddrWords(GprId addr, GprId offset, GprId carry, GprId index) {
  for (size_t i = 0; i < m_op_node.m_input_blobs.size(); ++i) {
    GenGprMoveInstImmU(addr, InputAddr(i));
    if (IsInputBatched(i))
      GenAddBatchOffset(addr, offset, carry,
                        ProducerOf(m_op_node.m_input_blobs[i]).m_aligned_output_data_size);
    GenWriteWord(index, i, addr);
  }
}

void ConcatBlockNode::SetDebugInfo() {
  const OpNode* consumer = FirstConsumer();
  uint32_t width = kWordBytes;
  // The four generators already refuse an unknown consumer mode, so by way of GenInstForBlock this
  // branch is not reached. It logs and goes on with width 0, as the method has no status to
  // return.
  if (consumer && !IsKnownMode(consumer->m_data_bit_mode)) {
    LOG_ERROR("data bit mode set wrong, Return = %d\n",
              static_cast<int32_t>(consumer->m_data_bit_mode));
    width = 0;
  } else if (consumer) {
    width = Bytes(consumer->m_data_bit_mode);
  }
  // The record describes the data in the layout that its reader takes; without a consumer, in the
  // layout that the node itself gave it.
  const BondType bond = consumer ? consumer->m_bond_type : m_op_node.m_bond_type;
  // A vector's channels lie along the row, so width and channels trade places: 1000 channels of
  // width 1 are recorded as a row of 1000 and one channel. The row size below follows from the
  // swapped width.
  const bool vector = bond == BondType::kBond0;
  const uint32_t w = m_op_node.m_output_width, c = m_op_node.m_output_channel;

  DebugInfo& info = AddDebugInfo();
  info.m_data_width = static_cast<uint8_t>(width);
  info.m_result_w = vector ? c : w;
  info.m_result_h = m_op_node.m_output_height;
  info.m_result_c = vector ? w : c;
  info.m_report_flag = m_op_node.m_report_flag != ReportFlag::kNone;
  info.m_row_ddr_size = Align(width * info.m_result_w, m_align);
  info.m_output_delta = m_quant.store_delta;
}

// ---- Along the height, tensors ----

Status ConcatBlockNode::CheckHeightInputs() const {
  const size_t inputs = m_op_node.m_prev_nodes.size();
  if (inputs == 0) return LOG_FAILURE(kConcatBadShape, "input tensor are empty!");
  if (inputs > kMaxInputs)
    return LOG_FAILURE(kConcatBadShape, "Layer[%s] concat bottom should less than %d!",
                       GetName().c_str(), kMaxInputs);
  if (inputs < 2) return LOG_FAILURE(kConcatBadShape, "input node cannot be one! \n");
  // The sum must match exactly, because the program writes the inputs' rows one behind another and
  // never sets the output address again between inputs or channels.
  const auto height = static_cast<uint32_t>(m_op_node.m_output_height);
  if (height == 0 || height != m_total_height)
    return LOG_FAILURE(kConcatBadShape,
                       "Op[%s] total input height[%d] not equal output height[%d]!\n",
                       GetName().c_str(), m_total_height, height);
  if (m_op_node.m_input_addrs.empty())
    return LOG_FAILURE(kConcatNoAddress, "input addr is not set\n");
  if (m_op_node.m_output_addrs.empty())
    return LOG_FAILURE(kConcatNoAddress, "output addr is not set\n");
  if (m_op_node.m_bond_type == BondType::kBond4)
    return LOG_FAILURE(kConcatBadShape, "bond error\n");
  if (!IsKnownMode(m_op_node.m_data_bit_mode))
    return LOG_FAILURE(kConcatBadShape, "data bit mode not supported.return = %d \n",
                       static_cast<int32_t>(m_op_node.m_data_bit_mode));
  return kOk;
}

Status ConcatBlockNode::SetOutputRow() {
  const OpNode* consumer = FirstConsumer();
  const DataBitMode mode = consumer ? consumer->m_data_bit_mode : DataBitMode::k32Bit;
  if (!IsKnownMode(mode))
    return LOG_FAILURE(kConcatBadShape, "data bit mode set wrong, Return = %d\n",
                       static_cast<int32_t>(mode));
  // The stride is the row rounded up to the node's alignment. For instance, 100 columns of 16 bit
  // are 200 bytes, and an alignment of 64 makes the stride 256.
  m_dst_row_bytes = m_op_node.m_output_width * Bytes(mode);
  m_dst_row_stride = Align(m_dst_row_bytes, m_align);
  return kOk;
}

// Each input keeps the address at which it continues in a GPR RAM word of its own. The channels
// are a loop of the program; the inputs and their last blocks are written out, and only the very
// last block of the layer reports.
Status ConcatBlockNode::GenHeight() {
  // The order matters: SetOutputRow gives the row sizes for the table row below, and SetQuantMode
  // gives the input element size from which the plan is made.
  RETURN_IF_FAILED(CheckHeightInputs());
  RETURN_IF_FAILED(SetOutputRow());
  RETURN_IF_FAILED(SetQuantMode());
  const uint32_t width = m_op_node.m_output_width;
  const uint32_t row_words = CeilDiv(width * m_quant.in_bytes, kWordBytes);
  if (row_words == 0) return LOG_FAILURE(kConcatBadShape, "width [%d] should not be 0\n", 0);
  const HeightConcatPlan plan = PlanHeightConcat(row_words, m_heights);
  // A plan of 0 rows per block means that not even one row fits, so the loops below can rely on at
  // least one.
  if (plan.rows_per_block == 0)
    return LOG_FAILURE(kConcatBadShape, "Layer[%s] input width[%d] is too large!\n",
                       GetName().c_str(), m_op_node.m_input_width);

  // m_h keeps only the register numbers. The scoped objects here own the registers, so m_h may be
  // used until this method returns and not after.
  const ScopedGpr out = TakeGpr();
  auto staging = TakeGprs<2>();
  const auto t = TakeGprs<8>();
  m_h.out = out;
  for (size_t i = 0; i < t.size(); ++i) m_h.t[i] = t[i];

  const size_t inputs = m_op_node.m_prev_nodes.size();
  // The check before only asked for some address. The loop that writes the address words needs one
  // for each input.
  if (m_op_node.m_input_addrs.size() < inputs)
    return LOG_FAILURE(kConcatNoAddress, "input addr is not set for concat\n");
  if (m_op_node.m_output_addrs.empty())
    return LOG_FAILURE(kConcatNoAddress, "output addr is not set");

  const auto [addr, word] = std::array<GprId, 2>{staging[0], staging[1]};
  GenInputAddrWords(addr, t[0], t[1], word);
  GenGprMoveInstImmU(out, OutputAddr());
  if (!m_op_node.m_next_nodes.empty() && IsOutputBatched())
    GenAddBatchOffset(out, t[4], t[5], m_op_node.m_aligned_output_data_size);

  // Given back so that the twelve registers taken next can reuse these two. `addr` and `word` must
  // not be used from here on.
  for (ScopedGpr& gpr : staging) gpr.Free();
  const auto s = TakeGprs<5>();
  const auto b = TakeGprs<7>();
  for (size_t i = 0; i < s.size(); ++i) m_h.s[i] = s[i];
  for (size_t i = 0; i < b.size(); ++i) m_h.b[i] = b[i];

  // These stay fixed for the whole layer: s[1] is the input row in bytes with its padding, s[2]
  // the width in elements, s[3] the output row in 16-byte units. GenHeightBlock multiplies them by
  // its number of rows.
  GenGprMoveInstImmU(s[1], Align(width * m_quant.in_bytes, m_align));
  GenGprMoveInstImmU(s[2], width);
  GenGprMoveInstImmU(s[3], m_dst_row_stride / kUnitBytes);

  LoadTable(b[0], b[1], AddrKind::kIbdRow, AddIbdRow(VpuIbdRow(kWordBytes * width, m_align)));
  DoutMivoParaTableItem row = ScaledDoutRow(m_op_node);
  row.m_dout_only_flag = 1;
  // The padding behind each stored row, in whole units. With 200 bytes of data in a stride of 256
  // that is 56 / 16 = 3, and the 13 units that the data use fill up the rest.
  row.m_rest_bytes = static_cast<uint8_t>((m_dst_row_stride - m_dst_row_bytes) / kUnitBytes);
  row.m_dout_c_addr_offset = m_dst_row_stride * m_op_node.m_output_height;
  row.m_dout_width = width;
  row.m_pad_r_locate = m_op_node.m_pad_left + width;
  SetUnitWindow(row);
  LoadTable(b[0], b[1], AddrKind::kDoutRow, AddDoutRow(row));

  const GprId channels_left = t[0], carry = t[1], slot = t[2], input_addr = t[3];
  // The counter is taken down at the top of the loop, so it reads 0 during the last channel.
  // GenHeightBlock relies on that to tell when it must report. The channel count must be at least
  // 1.
  GenGprMoveInstImmU(channels_left, m_op_node.m_output_channel);
  const JumpTarget next_channel = Here();
  GenSSSubInstImm(channels_left, carry, channels_left, 1);
  for (size_t i = 0; i < inputs; ++i) {
    const OpNode& producer = ProducerOf(m_op_node.m_input_blobs[i]);
    // Data from a slice uses the delta recorded for that input, if there is one; other producers
    // share the node's delta. The value goes into m_quant because GenHeightBlock reads it there,
    // so it must be set before each input's blocks.
    m_quant.load_delta = producer.IsOneOf(OpType::kSlice) && i < m_op_node.m_input_deltas.size()
                             ? m_op_node.m_input_deltas[i]
                             : m_op_node.m_data_delta;
    GenReadWord(input_addr, slot, i);
    GenGprMoveInstImmU(s[0], 0);
    const RowBlocks& blocks = plan.inputs[i];
    // All blocks but the last are equal and share one loop. An input of 100 rows at 30 rows per
    // block runs the loop three times and then a last block of 10. The counter sits in t[7]
    // because GenHeightBlock overwrites t[1] to t[4].
    if (blocks.count > 1) {
      const GprId blocks_left = t[7];
      GenGprMoveInstImmU(blocks_left, blocks.count - 1);
      const JumpTarget next_block = Here();
      GenSSSubInstImm(blocks_left, carry, blocks_left, 1);
      GenHeightBlock(plan.rows_per_block, false);
      GenGotoConInst(blocks_left, next_block);
    }
    GenHeightBlock(blocks.last_rows, i + 1 == inputs);
    // After the blocks, input_addr points behind this channel's rows, which is where the next
    // channel of the same input begins. The slot register was overwritten in GenHeightBlock, so
    // the index is given again.
    GenWriteWord(slot, i, input_addr);
  }
  GenGotoConInst(channels_left, next_channel);
  return kOk;
}

// One block of rows: load, pass through the vector unit, store. In the last block of the layer
// only the last channel reports, and waits for the store to reach DDR.
void ConcatBlockNode::GenHeightBlock(uint32_t rows, bool final_block) {
  // Expects the input address in t[3] and the output address in `o`, and moves both behind the
  // block. The rows are a constant of the generator, but whether this is the last channel is known
  // only when the program runs.
  const auto& [o, t, s, b] = m_h;
  const GprId rows_reg = b[3], len = b[4], scratch = b[5], nop_src = b[6];
  GenGprMoveInstImmU(rows_reg, rows);
  // The product's high word lands in `scratch`. It is 0 for a block that fits the buffer, and the
  // load uses it for its two operands that must be zero.
  GenSSMulInst(len, scratch, s[1], rows_reg);
  GenDataLoadInst({s[0], len, t[3], scratch, scratch}, {.mask = kPointBytes,
                                                        .quant_mode = m_quant.load_mode,
                                                        .quant_delta = m_quant.load_delta,
                                                        .data_mode = VECTOR_512_MODE,
                                                        .report_flag = true});
  // The address moves on as soon as the load is issued. The carry goes into `len`, which is free
  // until it is set to the store's length in units.
  GenSSAddInst(t[3], len, t[3], len);
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  GenSSMulInst(len, scratch, s[3], rows_reg);

  const auto store = [&](bool report) {
    GenDataStoreInst({o, len, rows_reg, s[2]}, {.quant_mode = m_quant.store_mode,
                                                .quant_delta = m_quant.store_delta,
                                                .data_mode = VECTOR_512_MODE,
                                                .report_flag = report});
  };
  InstructionBase* to_report = nullptr;
  InstructionBase* past_report = nullptr;
  // The report flag is part of the instruction, while the channel is counted in a register. Both
  // forms of the store are therefore emitted, and a jump on channels_left == 0 takes the reporting
  // one.
  if (final_block) {
    GenSSEqInstImm(t[4], t[0], 0);
    to_report = GenGotoConInst(t[4]);
    store(false);
    past_report = GenGotoInst();
    Land(to_report);
    store(true);
    Land(past_report);
  } else {
    store(false);
  }
  // `len` counts units, so it is multiplied back to bytes before it moves the output address. As
  // the input heights add up to the output height, the address after the last input is already the
  // start of the next channel.
  GenSSMulInstImm(t[1], t[2], len, kUnitBytes);
  GenSSAddInst(o, t[2], o, t[1]);
  // The pass covers width times rows elements from the start of the buffer. The multiplication
  // leaves its high word in nop_src, so the 0 must be written after it.
  GenSSMulInst(scratch, nop_src, s[2], rows_reg);
  GenGprMoveInstImmU(nop_src, 0);
  GenVNopInst(scratch, nop_src, 0);
  if (!final_block) return Wait(FLAG_REG_DOUT_DONE);

  // The same test as for the store picks the wait. FLAG_REG_DOUT_DOUT_DONE is awaited only behind
  // the store that reports; other channels wait for the output unit alone.
  GenSSEqInstImm(t[4], t[0], 0);
  InstructionBase* to_last_wait = GenGotoConInst(t[4]);
  Wait(FLAG_REG_DOUT_DONE);
  InstructionBase* past_last_wait = GenGotoInst();
  Land(to_last_wait);
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
  Land(past_last_wait);
}

// ---- Along the height, vectors ----

Status ConcatBlockNode::SetVectorQuant() {
  // Only 32-bit inputs pass, and they are loaded unchanged. Unlike the other generators, this one
  // takes the last matching delta of an eltwise consumer.
  const OpNode* consumer = FirstConsumer();
  const DataBitMode mode = m_op_node.m_data_bit_mode;
  const DataBitMode out_mode = consumer ? consumer->m_data_bit_mode : mode;
  m_quant.store_delta = ConsumerDelta(/*last_match=*/true);
  if (mode == DataBitMode::k8Bit || mode == DataBitMode::k16Bit)
    return LOG_FAILURE(kConcatBadOutputMode, "ERROR:output bit mode(%d) error.\n",
                       static_cast<int32_t>(out_mode));
  if (mode != DataBitMode::k32Bit)
    return LOG_FAILURE(kConcatBadInputMode, "ERROR:input bit mode(%d) error.\n",
                       static_cast<int32_t>(mode));
  m_quant.load_mode = IN_NO_QUANT;
  m_quant.in_bytes = kWordBytes;
  if (!SetStoreFormat(out_mode))
    return LOG_FAILURE(kConcatBadOutputMode, "ERROR:output bit mode(%d) error.\n",
                       static_cast<int32_t>(out_mode));
  return kOk;
}

// Each input is loaded behind the elements already in the block, and a block is stored once it is
// full. A load reads from a 16-byte boundary and skips what lies before the input's next element.
Status ConcatBlockNode::GenVector() {
  // To follow the numbers, take a block of 512 elements and inputs of 301 and 900. The first
  // leaves a fill of 301. The second has a first piece of 211 that fills the block, one middle
  // block of 512 and a last piece of 177, so it touches 3 blocks.
  const size_t input_count = std::min<size_t>(m_channels.size(), kMaxInputs);
  const std::vector<VectorPiece> pieces = PackVectors(std::span(m_channels).first(input_count));
  RETURN_IF_FAILED(SetVectorQuant());

  const auto v = TakeGprs<20>();
  const size_t inputs = m_channels.size();
  if (inputs > m_op_node.m_input_addrs.size())
    return LOG_FAILURE(kConcatNoAddress, "input addr is not set for concat\n");
  if (m_op_node.m_output_addrs.empty())
    return LOG_FAILURE(kConcatNoAddress, "output addr is not set");
  if (m_op_node.m_prev_nodes.size() > kMaxInputs)
    return LOG_FAILURE(kConcatBadShape, "concat num is too large!");
  if (m_op_node.m_prev_nodes.size() < 2)
    return LOG_FAILURE(kConcatBadShape, "input node cannot be one! \n");
  if (m_op_node.m_bond_type == BondType::kBond4)
    return LOG_FAILURE(kConcatBadShape, "bond error\n");

  m_v = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]};
  const GprId in = m_v.in, slot = m_v.slot, high = m_v.high;
  GenVectorTables();

  const auto block_store = [&] { GenVectorBlockStore(kConcatBlockPoints, false); };
  // A fill of 0 says that the last input ended exactly at the end of a block, so a full block is
  // still to be stored.
  const uint32_t final_fill = pieces.back().fill ? pieces.back().fill : kConcatBlockPoints;
  const auto final_store = [&] { GenVectorBlockStore(final_fill, true); };
  const auto wait_load = [&] { Wait(FLAG_REG_DATA_LOAD_PING_DONE); };
  // Moves the address by whole units only, because loads start at a unit. After 211 elements, or
  // 844 bytes, it moves by 832, and the remaining 12 bytes are what the next load skips.
  const auto advance = [&](uint32_t bytes) {
    GenSSAddInstImmU(in, high, in, bytes / kUnitBytes * kUnitBytes);
  };

  for (size_t i = 0; i + 1 < inputs; ++i) {
    const VectorPiece& piece = pieces[i];
    const uint32_t skipped = (kWordBytes * piece.first) & kLaneMask;
    // True when this input ends inside its first block. Then nothing is stored, and its load
    // neither reports nor is waited for; the next input goes in behind it.
    const bool stays_open = piece.fill != 0 && piece.blocks == 1;
    GenReadWord(in, slot, i);
    GenGprMoveInstImmU(high, 0);
    GenFirstPieceLoad(pieces, i, !stays_open);
    if (!stays_open) wait_load();
    advance(kWordBytes * piece.first);
    if (!stays_open) {
      block_store();
      GenMiddleBlocks(piece, skipped);
      if (piece.blocks > 1) {
        const uint32_t bytes = LastPieceBytes(skipped, piece.last);
        // A last piece that fills its block is stored at once. A shorter one stays in the buffer,
        // and the next input's first piece is loaded behind it.
        const bool full = piece.last == kConcatBlockPoints;
        GenLoadFromUnit(skipped, bytes, full);
        if (full) wait_load();
        advance(skipped + bytes);
        if (full) block_store();
      }
    }
    GenWriteWord(slot, i, in);
  }

  // The last input is written out on its own because its final block is stored however full it is,
  // and that store is the one that reports. Its loads report and are waited for in both cases.
  const size_t last = inputs - 1;
  const VectorPiece& piece = pieces[last];
  const uint32_t skipped = (kWordBytes * piece.first) & kLaneMask;
  GenReadWord(in, slot, last);
  GenFirstPieceLoad(pieces, last, true);
  advance(kWordBytes * piece.first);
  wait_load();
  if (piece.blocks < 2) {
    final_store();
  } else {
    // Having more than one block, the input filled the open block with its first piece, so that
    // block goes out as a full one before the rest is loaded.
    block_store();
    GenMiddleBlocks(piece, skipped);
    const uint32_t bytes = LastPieceBytes(skipped, piece.last);
    GenLoadFromUnit(skipped, bytes, true);
    wait_load();
    advance(skipped + bytes);
    final_store();
  }
  GenWriteWord(slot, last, in);
  return kOk;
}

// The input addresses, the output address and the two table rows of a vector concat.
void ConcatBlockNode::GenVectorTables() {
  // The input addresses are written first, while `out`, `in` and `slot` are still free to serve as
  // scratch. Only then does `out` take the output address that it keeps for the rest of the layer.
  const GprId out = m_v.out, in = m_v.in, slot = m_v.slot;
  GenInputAddrWords(out, in, slot, in);
  GenGprMoveInstImmU(out, OutputAddr());
  if (!m_op_node.m_next_nodes.empty() && !m_op_node.m_output_blobs.empty() && IsOutputBatched())
    GenAddBatchOffset(out, in, slot, m_op_node.m_aligned_output_data_size);
  LoadTable(
      in, slot, AddrKind::kIbdRow,
      AddIbdRow({.m_din_width = kBlockBytes, .m_align_bytes = kBlockIbdAlign, .m_width_step = 1}));
  LoadTable(in, slot, AddrKind::kDoutRow,
            AddDoutRow({.m_dout_only_flag = 1, .m_dout_c_addr_offset = kBlockBytes}));
}

void ConcatBlockNode::GenVectorLoad(bool report) {
  GenDataLoadInst({m_v.ram, m_v.len, m_v.in, m_v.high, m_v.offset}, {.mask = kPointBytes,
                                                                     .quant_mode = IN_NO_QUANT,
                                                                     .data_mode = VECTOR_512_MODE,
                                                                     .report_flag = report});
}

void ConcatBlockNode::SetLoadOffset(uint32_t skipped) {
  // The register ends up one above the skipped bytes: 13 for 12 skipped bytes, and 1 for an input
  // that starts at its first element.
  GenGprMoveInstImmU(m_v.offset, skipped);
  GenSSAddInstImm(m_v.offset, m_v.offset_carry, m_v.offset, 1);
}

// Stores a block of `points` elements, and passes them through the vector unit.
void ConcatBlockNode::GenVectorBlockStore(uint32_t points, bool last) {
  // Reuses the load's `ram` and `len` registers for the store's length in units and its height of
  // 1, and then `len` as the source of the pass. Each load must therefore set both again.
  const GprId out = m_v.out, ram = m_v.ram, len = m_v.len, width = m_v.width;
  // A block that is not the last is always full, so its units follow from the block size. The last
  // one is rounded up: 177 elements of 2 bytes are 354 bytes and take 23 units.
  GenGprMoveInstImmU(ram, last ? UsedUnits(points * m_quant.out_bytes)
                               : m_quant.out_bytes * kBlockBytes / kWordBytes / kUnitBytes);
  GenGprMoveInstImmU(len, 1);
  GenGprMoveInstImmU(width, points);
  GenDataStoreInst({out, ram, len, width}, {.quant_mode = m_quant.store_mode,
                                            .quant_delta = m_quant.store_delta,
                                            .data_mode = VECTOR_512_MODE,
                                            .report_flag = last});
  if (!last) GenSSAddInstImmU(out, m_v.high, out, m_quant.out_bytes * kConcatBlockPoints);
  GenGprMoveInstImmU(len, 0);
  GenGprMoveInstImmU(width, points);
  GenVNopInst(width, len, 0);
  if (last) return Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
  Wait(FLAG_REG_DOUT_DONE);
}

// A load of `bytes` that begins `skipped` bytes before the input's next element.
void ConcatBlockNode::GenLoadFromUnit(uint32_t skipped, uint32_t bytes, bool report) {
  // These loads start a new block, so they go to the start of the buffer. The length counts the
  // skipped bytes too, because the load reads them before it drops them.
  GenGprMoveInstImmU(m_v.ram, 0);
  GenGprMoveInstImmU(m_v.len, skipped + bytes);
  SetLoadOffset(skipped);
  GenVectorLoad(report);
}

// The blocks between an input's first and last, in a loop.
void ConcatBlockNode::GenMiddleBlocks(const VectorPiece& piece, uint32_t skipped) {
  // The first and the last block are loaded elsewhere, so an input of up to two blocks has nothing
  // to do here. The count that reaches the loop is at least 1, as a loop tested at its end
  // requires.
  if (piece.blocks <= 2) return;
  const GprId in = m_v.in, high = m_v.high, blocks_left = m_v.blocks_left;
  GenGprMoveInstImmU(blocks_left, piece.blocks - 2);
  const JumpTarget next_block = Here();
  GenSSSubInstImm(blocks_left, high, blocks_left, 1);
  GenLoadFromUnit(skipped, kBlockBytes, true);
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  // The step is a block without the skipped bytes, so each load reads again the unit in which the
  // one before it ended. In whole units the step keeps `skipped` the same for every turn.
  GenSSAddInstImmU(in, high, in, kBlockBytes / kUnitBytes * kUnitBytes);
  GenVectorBlockStore(kConcatBlockPoints, false);
  GenGotoConInst(blocks_left, next_block);
}

// The first elements of input `i`, behind those that the input before left in the block.
void ConcatBlockNode::GenFirstPieceLoad(std::span<const VectorPiece> pieces, size_t i,
                                        bool report) {
  // The buffer address counts 2 for each element, so the 301 elements left by the input before put
  // this load at 602. A fill of 0 starts a new block.
  GenGprMoveInstImmU(m_v.ram, i == 0 ? 0 : 2 * pieces[i - 1].fill);
  GenGprMoveInstImmU(m_v.len, kWordBytes * pieces[i].first);
  SetLoadOffset(0);
  GenVectorLoad(report);
}

// ---- Along the width ----

Status ConcatBlockNode::CheckWidthLimits() const {
  // Shared by both width generators. The input widths must add up to the output width, and each
  // input node must have a delta of its own in the list.
  const size_t inputs = m_op_node.m_input_blobs.size();
  if (inputs == 0) return LOG_FAILURE(kConcatBadShape, "input is empty!\n");
  if (inputs == 1) return LOG_FAILURE(kConcatBadShape, "input node cannot be one! \n");
  if (inputs > kMaxInputs) return LOG_FAILURE(kConcatBadShape, "input nodes are oversize!\n");
  const auto width = static_cast<uint32_t>(m_op_node.m_output_width);
  if (m_total_width != width || m_total_width == 0)
    return LOG_FAILURE(kConcatBadShape,
                       "Op[%s] total input width[%d] not equal output width[%d]!\n",
                       GetName().c_str(), m_total_width, width);
  if (m_op_node.m_input_addrs.empty())
    return LOG_FAILURE(kConcatNoAddress, "input addr is not set\n");
  if (m_op_node.m_input_deltas.size() != m_op_node.m_prev_nodes.size())
    return LOG_FAILURE(kConcatBadShape, "w concat data delata size error\n");
  if (m_op_node.m_output_addrs.empty())
    return LOG_FAILURE(kConcatNoAddress, "output addr is not set\n");
  if (m_op_node.m_bond_type == BondType::kBond4)
    return LOG_FAILURE(kConcatBadShape, "bond error\n");
  return kOk;
}

// Chooses the activation of the store and the formats on both sides. For 8-bit and 16-bit inputs
// it also rewrites the node's calculation type to match the data, which the engine setup and the
// pieces read later. 32-bit inputs keep the type they came with, and the load converts to it.
Status ConcatBlockNode::SetWidthQuant() {
  switch (m_op_node.m_af_type) {
    case ActivationType::kNone:
      m_store_af_type = ONLY_BATCH_NORM;
      break;
    case ActivationType::kReLU:
      m_store_af_type = BN_RELU;
      break;
    case ActivationType::kPReLU:
    case ActivationType::kAbs:
      m_store_af_type = BN_PRELU;
      break;
    case ActivationType::kSigmoid:
    case ActivationType::kTanH:
      m_store_af_type = BN_SIG_TANH;
      break;
    default:
      return LOG_FAILURE(kConcatBadActivation,
                         "Concat active function type is not correct! return = %d",
                         static_cast<int32_t>(m_op_node.m_af_type));
  }
  m_quant.load_delta = m_op_node.m_data_delta;

  const OpNode* consumer = FirstConsumer();
  const DataBitMode mode = m_op_node.m_data_bit_mode;
  const DataBitMode out_mode = consumer ? consumer->m_data_bit_mode : mode;
  m_quant.store_delta = ConsumerDelta(/*last_match=*/false);
  switch (mode) {
    case DataBitMode::k8Bit:
    case DataBitMode::k16Bit:
      m_op_node.m_calc_type = mode == DataBitMode::k8Bit ? CalcType::k8Bit : CalcType::k16Bit;
      m_quant.load_mode = IN_NO_QUANT;
      break;
    case DataBitMode::k32Bit:
      if (m_op_node.m_calc_type == CalcType::k8Bit)
        m_quant.load_mode = IN_LINEAR32_TO_NONLINEAR8;
      else if (m_op_node.m_calc_type == CalcType::k16Bit)
        m_quant.load_mode = IN_LINEAR32_TO_NONLINEAR16;
      else
        return LOG_FAILURE(kConcatBadCalcType, "ERROR:concat cal  type(%d) error.\n",
                           static_cast<int32_t>(m_op_node.m_calc_type));
      break;
    default:
      return LOG_FAILURE(kConcatBadInputMode, "ERROR:input bit mode(%d) error.\n",
                         static_cast<int32_t>(mode));
  }
  m_quant.in_bytes = Bytes(mode);
  if (!SetStoreFormat(out_mode))
    return LOG_FAILURE(kConcatBadOutputMode, "ERROR:output bit mode(%d) error.\n",
                       static_cast<int32_t>(out_mode));
  return kOk;
}

// Called before the first piece and again after each repeated one, since a piece may end with some
// engines switched off.
void ConcatBlockNode::GenEnginesOn() {
  const int32_t engines = m_op_node.m_calc_type == CalcType::k8Bit ? kEngines : 1;
  for (int32_t engine = 0; engine < engines; ++engine)
    GenMatrixSetInst(true, engine, kEngineBits | (1u << engine));
}

// The buffer gathers the rows of a piece of all inputs at their columns, channel by channel; the
// output unit then passes them as a 1x1 average pool, four channels at a time in 8 bit.
Status ConcatBlockNode::GenWidth() {
  RETURN_IF_FAILED(CheckWidthLimits());
  // The lanes of a load follow the calculation type that the layer came with.
  m_load_mask = m_op_node.m_calc_type == CalcType::k8Bit ? 1 : 2;
  RETURN_IF_FAILED(SetWidthQuant());
  if (m_total_width > kConcatMaxWidth)
    return LOG_FAILURE(kConcatBadShape, "concat width larger than size of ibd");
  // The plan and each piece take the height of the first input for all of them, so the inputs must
  // be equally high.
  m_width_plan = PlanWidthConcat(m_widths, m_heights.front());

  const uint32_t channels = m_op_node.m_output_channel;
  const uint32_t out_width = m_op_node.m_output_width;
  // Sixteen channels share a line, so 20 channels make 2 lines for each column step.
  const uint32_t channel_lines = CeilDiv(channels, kChannelsPerLine);
  // One table row for each input, added in the order of the inputs, since GenWidthPiece loads row
  // i for input i. The row step comes from the output width, not the input's: 100 output columns
  // and 2 channel lines give 7 * 2 = 14, so all inputs land in the same wide rows.
  for (const uint32_t width : m_widths) {
    const uint32_t bytes = width * m_quant.in_bytes;
    IBDParaTableItem row = VpuIbdRow(bytes, m_align);
    row.m_din_w_ram_offset = channel_lines;
    row.m_din_h_ram_offset = CeilDiv(out_width, kColumnsPerLine) * channel_lines;
    AddIbdRow(row);
  }
  const uint32_t out_row = out_width * m_quant.out_bytes;
  DoutMivoParaTableItem row = ScaledDoutRow(m_op_node);
  row.m_dout_c_addr_offset = m_align * m_op_node.m_output_height * CeilDiv(out_row, m_align);
  row.m_rest_bytes = static_cast<uint8_t>(RestUnits(out_row, m_align));
  row.m_dout_width = row.m_pad_r_locate = out_width;
  row.m_din_w_ram_offset = channel_lines;
  row.m_din_h_ram_offset = CeilDiv(out_width, kColumnsPerLine) * channel_lines;
  SetUnitWindow(row);
  row.m_cal_round_num = 1;
  // Has to follow the setters, as it works on the row that they filled. A row that it refuses is
  // not added to the table.
  if (const Status status = row.UpdateAllPara(); status != kOk) {
    return LOG_FAILURE(status, "ERROR: RUN FAILURE in %s:%d. Return = %d\n",
                       "instblocknode/concat_block_node", __LINE__, Code(status));
  }
  AddDoutRow(row);

  const auto load_regs = TakeGprs<4>();
  m_w.load_ram = load_regs[0];
  m_w.load_len = load_regs[1];
  m_w.load_ddr = load_regs[2];
  m_w.load_zero = load_regs[3];
  GenGprMoveInstImmU(m_w.load_zero, 0);
  const auto store_regs = TakeGprs<4>();
  m_w.store_addr = store_regs[0];
  m_w.store_len = store_regs[1];
  m_w.store_height = store_regs[2];
  m_w.store_width = store_regs[3];
  const auto pool_regs = TakeGprs<3>();
  m_w.pool_ram = pool_regs[0];
  m_w.pool_len = pool_regs[1];
  m_w.pool_height = pool_regs[2];
  const auto t = TakeGprs<7>();
  for (size_t i = 0; i < t.size(); ++i) m_w.t[i] = t[i];

  GenEnginesOn();
  const ActivationType af = m_op_node.m_af_type;
  // The stores of these two activations look values up in a table, so it must be loaded before the
  // first piece is stored.
  if (af == ActivationType::kSigmoid || af == ActivationType::kTanH) {
    StartTableLoad(t[1], t[2],
                   af == ActivationType::kSigmoid ? AddrKind::kSigmoidTable : AddrKind::kTanhTable);
    Wait(FLAG_REG_TABLE_LOAD_DONE);
  }
  GenGprMoveInstImmU(m_w.store_addr, OutputAddr());
  if (!m_op_node.m_next_nodes.empty() && !m_op_node.m_output_blobs.empty() && IsOutputBatched())
    GenAddBatchOffset(m_w.store_addr, t[4], t[5], m_op_node.m_aligned_output_data_size);
  GenInputAddrWords(m_w.load_ddr, t[4], t[5], t[0]);

  const RowBlocks& pieces = m_width_plan.pieces;
  // All pieces but the last share one loop. Its counter is in t[4], which GenWidthPiece leaves
  // alone, while t[0], t[1], t[5] and t[6] are overwritten there.
  if (pieces.count >= 2) {
    GenGprMoveInstImmU(t[4], pieces.count - 1);
    const JumpTarget next_piece = Here();
    GenSSSubInstImm(t[4], t[5], t[4], 1);
    GenWidthPiece(pieces.rows, /*repeated=*/true);
    GenEnginesOn();
    // The piece moved store_addr through the planes of all channels. t[6] holds the address of the
    // row behind the piece in the first plane, where the next piece goes on.
    GenGprMoveInst(m_w.store_addr, t[6]);
    GenGotoConInst(t[4], next_piece);
  }
  GenWidthPiece(pieces.last_rows, /*repeated=*/false);
  // Matches the one store that reports, in the last pass of the last piece. The engines are
  // switched off only after it.
  Wait(FLAG_REG_DOUT_DOUT_DONE);
  for (int32_t engine = 0; engine < kEngines; ++engine)
    GenMatrixSetInst(false, engine, kEngineOffBits);
  return kOk;
}

// Loads `rows` rows of each input side by side, then passes them out a few channels at a time.
// `repeated` marks a piece of the loop: it leaves the next store address in t[6], and none of its
// stores reports.
void ConcatBlockNode::GenWidthPiece(uint32_t rows, bool repeated) {
  const auto& t = m_w.t;
  const bool calc_8bit = m_op_node.m_calc_type == CalcType::k8Bit;
  const uint32_t channels = m_op_node.m_output_channel;
  const uint32_t height = m_heights.front();
  for (size_t i = 0; i < m_widths.size(); ++i) {
    LoadTable(t[0], t[1], AddrKind::kIbdRow, i);
    const uint32_t row_bytes = Align(m_widths[i] * m_quant.in_bytes, m_align);
    const uint32_t load_bytes = row_bytes * rows;
    GenReadWord(m_w.load_ddr, t[0], i);
    GenGprMoveInstImmU(m_w.load_len, load_bytes);
    GenGprMoveInstImmU(m_w.load_ram, m_width_plan.columns[i]);
    for (uint32_t c = 0; c < channels; ++c) {
      // Each channel goes to its own byte lanes: in 8 bit, channel 9 takes lane 9; in 16 bit it
      // takes lane 18 % 16 = 2. Only the last channel's load reports, so a single wait ends the
      // input.
      GenDataLoadInst({m_w.load_ram, m_w.load_len, m_w.load_ddr, m_w.load_zero, m_w.load_zero},
                      {.mask_start = (calc_8bit ? c : 2 * c) % 16,
                       .mask = m_load_mask,
                       .quant_mode = m_quant.load_mode,
                       .quant_delta = m_quant.load_delta,
                       .report_flag = c + 1 == channels});
      // A step to the next channel covers the full height of the input, not just the rows of this
      // piece.
      GenSSAddInstImm(m_w.load_ddr, t[5], m_w.load_ddr, static_cast<int32_t>(height * row_bytes));
    }
    // load_ddr has run through the channels, so the start is read again, moved past this piece's
    // rows and written back for the next piece. The move back to GPR RAM depends on t[0] still
    // holding the index from this read.
    GenReadWord(m_w.load_ddr, t[0], i);
    GenSSAddInstImmU(m_w.load_ddr, t[5], m_w.load_ddr, load_bytes);
    GenGprMoveInst(t[0], m_w.load_ddr, GPR_TO_GPR_RAM);
    Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  }

  GenGprMoveInstImmU(t[0], kFullDoutRowBytes);  // the width concat's pool pass needs a full row
  GenAddrMove(t[1], AddrKind::kDoutRow, 0);
  GenTableLoadInst(DOUT_MIVO_TABLE, t[1], t[0]);
  Wait(FLAG_REG_TABLE_LOAD_DONE);

  const uint32_t out_width = m_op_node.m_output_width;
  const uint32_t out_row = Align(m_total_width * m_quant.out_bytes, m_align);
  const uint32_t store_units = out_row / kUnitBytes * rows;
  const uint32_t plane_bytes = out_row * m_op_node.m_output_height;
  GenGprMoveInstImmU(m_w.store_len, store_units);
  GenGprMoveInstImmU(m_w.store_height, rows);
  GenGprMoveInstImmU(m_w.store_width, m_total_width);
  GenGprMoveInstImmU(m_w.pool_ram, 0);
  GenGprMoveInstImmU(m_w.pool_len, CeilDiv(out_width, kColumnsPerLine) * rows);
  GenGprMoveInstImmU(m_w.pool_height, rows);
  // Saved before the passes below move store_addr from plane to plane.
  if (repeated) {
    GenGprMoveInst(t[6], m_w.store_addr);
    GenSSAddInstImmU(t[6], t[5], t[6], store_units * kUnitBytes);
  }

  // In 8 bit one pass takes four channels, one for each engine: 10 channels need 3 passes. In 16
  // bit each channel is a pass of its own.
  const uint32_t passes = calc_8bit ? CeilDiv(channels, kEngines) : channels;
  const uint32_t channels_per_pass = calc_8bit ? kEngines : 1;
  for (uint32_t pass = 0; pass < passes; ++pass) {
    GenDataStoreInst({m_w.store_addr, m_w.store_len, m_w.store_height, m_w.store_width},
                     {.bond = 1,
                      .quant_mode = m_quant.store_mode,
                      .quant_delta = m_quant.store_delta,
                      .af_type = m_store_af_type,
                      .report_flag = !repeated && pass + 1 == passes});
    GenSSAddInstImmU(m_w.store_addr, t[5], m_w.store_addr, channels_per_pass * plane_bytes);
    if (calc_8bit) {
      // The engines beyond the last channel stay off for the last group.
      const int32_t idle =
          static_cast<int32_t>(kEngines * (pass + 1)) - static_cast<int32_t>(channels);
      // In the last of 3 passes for 10 channels, idle is 12 - 10 = 2, and engines 3 and 2 go off.
      // In earlier passes idle is 0 or negative, and the loop does not run.
      for (int32_t engine = kEngines - 1; engine >= kEngines - idle; --engine)
        GenMatrixSetInst(false, engine, kEngineOffBits);
    }
    // Cleared ahead of the calculation, so that the wait below cannot be met by a flag left from
    // an earlier pass.
    ClearFlag(FLAG_REG_MIVO_CAL_DONE);
    // The lanes match those of the loads: in 8 bit, pass 3 starts at lane 12 and pass 4 at lane 0
    // again; in 16 bit, pass 9 starts at lane 2. The average over a single pixel is the pixel
    // itself.
    GenPoolCalcInst(m_w.pool_ram, m_w.pool_len, m_w.pool_height, 0, 0,
                    {calc_8bit ? 4 : 2, (calc_8bit ? 4 * pass : 2 * pass) % 16}, !calc_8bit,
                    AVE_POOL);
    Wait(FLAG_REG_DOUT_DONE, FLAG_REG_MIVO_CAL_DONE);
  }
}

// ---- Along the width, giant maps ----

// Each input row goes through a half of the buffer on its own and is stored at the input's column
// of its output row. The next row loads while the one before it passes.
Status ConcatBlockNode::GenWidthGiant() {
  // The loop control works with this register, so it is handed over before `loop` is made and is
  // held until the method returns.
  const ScopedGpr control_reg = TakeGpr();
  Control::SetSharedGpr(*this, control_reg);
  // These are registers of the program: assigning to one, or comparing it, emits instructions
  // instead of working out a value here.
  GiantRegs regs = Variables<14>();
  auto& [load_ram, load_len, load_ddr, load_high, load_offset, store_base, store_addr, store_len,
         store_height, store_width, nop_len, nop_src, rows_left, temp] = regs;
  Control loop(*this);

  RETURN_IF_FAILED(CheckWidthLimits());
  RETURN_IF_FAILED(SetQuantMode());
  // One row serves all inputs. GenGiantInput then sets the input width, its alignment and the rest
  // units through config instructions.
  LoadTable(AddrKind::kIbdRow, AddIbdRow({.m_din_width = kConcatBlockPoints,
                                          .m_align_bytes = kConcatBlockPoints / kUnitBytes,
                                          .m_width_step = 1}));
  LoadVpuDoutRow(0);

  store_base = OutputAddr();
  if (!m_op_node.m_next_nodes.empty() && !m_op_node.m_output_blobs.empty() && IsOutputBatched()) {
    const GprVariable batch_offset(*this);
    const GprId offset = batch_offset, carry = temp;
    GenAddBatchOffset(store_base, offset, carry, m_op_node.m_aligned_output_data_size);
  }

  const size_t inputs = m_widths.size();
  // Counted in bytes of the output row. An input of 64 columns stored in 16 bit puts the next one
  // at byte 128, if 128 is a multiple of the alignment.
  uint32_t column = 0;
  for (size_t i = 0; i < inputs; ++i) {
    const bool last = i + 1 == inputs;
    const uint32_t width = m_widths[i];
    const uint32_t din = width * m_quant.in_bytes;
    const uint32_t in_row = Align(din, m_align);
    const uint32_t input_out_row = Align(width * m_quant.out_bytes, m_align);
    // An input that is not the last must end where the next one's column begins, on both sides.
    if (!last && m_total_width > kConcatMaxWidth &&
        (din != in_row || width * m_quant.out_bytes != input_out_row))
      return LOG_FAILURE(kConcatBadShape, "concat width not aligned when w>%d!\n", kConcatMaxWidth);
    GenGiantInput(regs, loop, i, column);
    column += input_out_row;
  }
  return kOk;
}

// Input `i` goes row by row into its column of the output, from `column` bytes on.
void ConcatBlockNode::GenGiantInput(GiantRegs& regs, Control& loop, size_t i, uint32_t column) {
  auto& [load_ram, load_len, load_ddr, load_high, load_offset, store_base, store_addr, store_len,
         store_height, store_width, nop_len, nop_src, rows_left, temp] = regs;
  const bool last = i + 1 == m_widths.size();
  const uint32_t width = m_widths[i];
  const uint32_t din = width * m_quant.in_bytes;
  const uint32_t in_row = Align(din, m_align);
  const uint32_t input_out_row = Align(width * m_quant.out_bytes, m_align);
  const uint32_t out_row = Align(m_op_node.m_output_width * m_quant.out_bytes, m_align);

  // `temp` carries three values in turn, so each must be handed to its config instruction before
  // the next is assigned.
  temp = din;
  GenConfigSetInst(temp, CONFIG_IBD_DIN_WIDTH);
  temp = in_row / kUnitBytes;
  GenConfigSetInst(temp, CONFIG_IBD_ALIGN_BYTES);
  temp = (in_row - din) / kUnitBytes;
  GenConfigSetInst(temp, CONFIG_DOUT_REST_BYTE);

  load_ram = 0;
  load_len = in_row;
  load_offset = 0;
  load_high = 0;
  load_ddr = InputAddr(i);
  if (IsInputBatched(i)) {
    const GprVariable batch_offset(*this);
    const GprId offset = batch_offset;
    GenAddBatchOffset(load_ddr, offset, temp,
                      ProducerOf(m_op_node.m_input_blobs[i]).m_aligned_output_data_size);
  }
  store_addr = store_base + column;
  store_len = input_out_row / kUnitBytes;
  store_height = 1;
  store_width = width;
  nop_len = width;
  nop_src = 0;

  // Every register of the row moves is set by now, so naming them takes none.
  const LoadRegs load{load_ram, load_len, load_ddr, load_high, load_offset};
  const StoreRegs store{store_addr, store_len, store_height, store_width};
  // The first row is loaded ahead of the loop, so that each turn has a finished row to pass while
  // it loads another.
  GenGiantRowLoad(load);
  load_ddr += in_row;
  // From here on load_ram names the half that the next load fills. A set value thus means that the
  // load just issued went to the first half, which is what the wait is told.
  load_ram = (load_ram == 0);
  GenHalfWait(load_ram, HalfPolarity::kSetMeansPing);

  // The rows of all channels are treated as one list, which works because planes follow each other
  // without a gap. 3 channels of 10 rows give 30 rows: one loaded ahead and 29 turns of the loop.
  // The first input's size counts for all inputs.
  const uint32_t rows = m_channels.front() * m_heights.front();
  rows_left = rows - 1;
  loop.InitWhile();
  temp.Rebind(rows_left > 0);
  loop.BeginWhile(temp);
  GenGiantRowLoad(load);
  load_ddr += in_row;
  load_ram = (load_ram == 0);
  // The store address is still that of the row loaded in the turn before; it moves on only after
  // this store is issued.
  GenGiantRowStore(store, false);
  store_addr += out_row;
  // After the switch, load_ram names the half that is not being loaded, and that half holds the
  // row before. In the first turn the load goes to half 1 and the pass reads half 0.
  nop_src = load_ram;
  GenVNopInst(nop_len, nop_src, 0);
  GenHalfWait(load_ram, HalfPolarity::kSetMeansPing);
  Wait(FLAG_REG_DOUT_DONE);
  rows_left = rows_left - 1;
  loop.EndWhile();

  // The loop ends with one row loaded but not yet stored, and store_addr already points at its
  // place. Only the last input's final row reports.
  GenGiantRowStore(store, last);
  // The last row lies in the half that the loop's last pass did not read, so the source switches
  // once more. With a single row the loop never ran, and the row is in the first half.
  if (rows >= 2)
    nop_src = (nop_src == 0);
  else
    nop_src = 0;
  GenVNopInst(nop_len, nop_src, 0);
  if (last)
    Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
  else
    Wait(FLAG_REG_DOUT_DONE);
}

void ConcatBlockNode::GenGiantRowLoad(const LoadRegs& regs) {
  GenDataLoadInst(regs, {.mask = kPointBytes,
                         .quant_mode = m_quant.load_mode,
                         .quant_delta = m_quant.load_delta,
                         .data_mode = VECTOR_512_MODE,
                         .report_flag = true});
}

void ConcatBlockNode::GenGiantRowStore(const StoreRegs& regs, bool report) {
  // The upload flag follows the node's own report flag and is set on each row, while `report`
  // marks just the final row of the layer.
  const bool upload = m_op_node.m_report_flag != ReportFlag::kNone;
  GenDataStoreInst(regs, {.bond = 1,
                          .quant_mode = m_quant.store_mode,
                          .quant_delta = m_quant.store_delta,
                          .data_mode = VECTOR_512_MODE,
                          .report_flag = report,
                          .upload_flag = upload});
}

}  // namespace tarlen

/*
 * Emits the frame that the recurrent layers share, and the small emitters from which a derived
 * layer builds its step code. GenInstForBlock plans the layer, adds table rows and takes
 * registers, then places the derived class's static products and steps between a test for an empty
 * batch and the final update of the batch register. The emitters hand values on through the work
 * registers g0 to g4 and overwrite them freely, so the order of calls matters. Position is kept in
 * three counters: S (steps), L (steps left) and J (stream countdown), with the step index derived
 * as S - L.
 */
#include "instblocknode/recurrent/recurrent_block_node.h"

#include "instblocknode/core/fc_block_node.h"
#include "instblocknode/framework/gpr_ram.h"
#include "instblocknode/framework/input_buffer.h"

namespace tarlen {
namespace {

// A layer in batch mode runs this many streams side by side.
constexpr uint32_t kBatchStreams = 16;

// The step code loads the last of the layer's four input-buffer rows, and its one output row.
constexpr uint32_t kStepIbdRow = 3;
constexpr uint32_t kStepDoutRow = 0;

// Lookup-table bounds and range: 1.0 and -1.0 with 12 fractional bits.
constexpr int32_t kLutOne = 4096;
constexpr uint32_t kLutRange = 4;
constexpr uint8_t kOutputUnitRange = 4;

constexpr uint8_t kSigmoidRecord = static_cast<uint8_t>(OpType::kSigmoidAF);
constexpr uint8_t kTanhRecord = static_cast<uint8_t>(OpType::kTanHAF);

// The element-wise product of two values with 12 fractional bits.
constexpr uint32_t kFixedProduct = 1;

// A vector of `dim` elements takes this many RAM lines at each depth.
uint32_t LinesOf(uint32_t dim) { return CeilDiv(dim, kPointsPerRamLine); }

// The half is the lowest term of the address, so both halves of a vector differ by 1 and depth
// moves on by whole vectors.
uint32_t LoadAddr(VecPos pos, uint32_t dim) {
  return uint32_t{pos.pong} + kLoadLineStep * pos.depth * LinesOf(dim);
}

// What an operation writing `pos` reads at `depth`: the other half.
uint32_t ReadAddr(VecPos pos, uint32_t depth, uint32_t dim) {
  // The half is negated here, so callers pass the destination and get the matching source: a
  // result going to half 1 is read from half 0.
  return uint32_t{!pos.pong} + kVectorLineStep * depth * LinesOf(dim);
}

}  // namespace

// GenInstForBlock tests this value first: 0 skips the layer, and in batch mode any other value
// gives way to 16.
void RecurrentBlockNode::GenInstForResetBatchNum(uint32_t batch_num) {
  GenGprMoveInstImmU(REG_FLX_BATCH_NUM, batch_num);
}

// Failures return early, so the landing of the empty-batch jump and the release of the registers
// are reached only when every part has been generated.
Status RecurrentBlockNode::GenInstForBlock() {
  const bool trace = m_rules.Traces();
  LOG_TRACE(trace, "%s::GenInstForBlock function starts\n", m_rules.trace_name);
  RETURN_IF_FAILED(Initial());
  LOG_TRACE(trace, "%s::GenInstForBlockMulti function starts\n", m_rules.trace_name);
  const GprId batch = REG_FLX_BATCH_NUM;

  // The test for zero streams must come before the move below, which would turn a zero into 16 and
  // run the layer on nothing.
  GenSSEqInstImm(G(0), batch, 0);
  InstructionBase* no_stream = GenGotoConInst(G(0));
  if (m_plan.batch_mode) GenGprMoveInstImmU(batch, kBatchStreams);
  RETURN_IF_FAILED(GenStaticProducts());

  // S stays fixed while L counts down, so step t is S - L. With S = 20 and L = 17 the code is at t
  // = 3.
  GenReadWord(m_steps_left, G(0), gpr_ram::kLongestSequence);
  GenGprMoveInst(m_steps, m_steps_left);
  GenGprMoveInstImmU(m_stream, 0);
  GenGprMoveInstImmU(m_input_addr, m_plan.input_addr);
  GenGprMoveInstImmU(m_output_addr, m_plan.output_addr);
  RETURN_IF_FAILED(GenSteps());

  // An inner product behind the layer takes the rows of all steps as one batch.
  if (m_plan.consumer_is_fc) {
    // With 20 steps of 16 streams the next layer gets a batch of 320 rows.
    GenSSMulInst(batch, G(0), m_steps, batch);
  } else {
    GenGprMoveInst(batch, m_steps);
  }
  // The jump lands behind both updates of the batch register, so an empty batch is still 0 for the
  // next layer. Landing earlier would replace it with a step count.
  Land(no_stream);
  GenGprMoveInstImm(G(0), 0);

  // Free also runs on registers that a layer did not take: the RNN's order, for one, has no
  // spares.
  for (ScopedGpr& gpr : m_work) gpr.Free();
  for (ScopedGpr* gpr : {&m_steps_left, &m_input_addr, &m_output_addr, &m_spares.front(),
                         &m_spares.back(), &m_stream, &m_steps})
    gpr->Free();
  return kOk;
}

Status RecurrentBlockNode::Initial() {
  LOG_TRACE(m_rules.Traces(), "%s::initial function starts\n", m_rules.trace_name);
  // The plan comes first because the rows below are computed from it. The step code loads
  // input-buffer row 3, so the derived class has to add all four rows, with the step row last.
  RETURN_IF_FAILED(PlanRecurrent(m_op_node, m_rules, m_plan));
  LOG_TRACE(m_rules.Traces(), "%s::genDoutParaTableItem function starts with rest_byte(%d).\n",
            m_rules.trace_name, static_cast<int>(static_cast<uint8_t>(m_plan.output_rest_units)));
  AddDoutRow(OutputUnitRow(m_op_node, 0, m_plan.output_rest_units, 1.0f, 1.0f, kOutputUnitRange));
  AddIbdRows(IbdRowsOf(m_plan));
  TakeRegisters();
  return GetStatus();
}

// The span fixes the order of allocation for each layer type. A register that it leaves out stays
// unassigned, G() is usable only once kWork has been handled, and a third kSpare would make at()
// throw.
void RecurrentBlockNode::TakeRegisters() {
  size_t spares = 0;
  for (const Reg reg : m_take_order) {
    switch (reg) {
      case Reg::kStepsLeft:
        m_steps_left = TakeGpr();
        break;
      case Reg::kSteps:
        m_steps = TakeGpr();
        break;
      case Reg::kStream:
        m_stream = TakeGpr();
        break;
      case Reg::kInputAddr:
        m_input_addr = TakeGpr();
        break;
      case Reg::kOutputAddr:
        m_output_addr = TakeGpr();
        break;
      case Reg::kSpare:
        m_spares.at(spares++) = TakeGpr();
        break;
      case Reg::kWork: {
        std::vector<ScopedGpr> work = TakeGprs(m_work.size());
        for (size_t i = 0; i < m_work.size(); ++i) m_work[i] = std::move(work[i]);
        break;
      }
    }
  }
}

// The sub-block's code, rows and patches become this block's; its records join the layer's.
Status RecurrentBlockNode::GenFcBatch(OpNode& sub_node) {
  // The sub-node must pad its rows as the plan does, since the slot and step addresses are built
  // from row sizes rounded to the layer's alignment.
  sub_node.m_align_bytes = m_op_node.m_align_bytes;
  FCBlockNode fc(sub_node, GetGprManager(), m_plan.batch_mode ? kFcMaxBatchNum : 1);
  const Status status = fc.GenInstForBlockCall(G(0), G(1), REG_FLX_BATCH_NUM);
  // Absorbing happens before the status is looked at, so code and records are handed over even
  // when the sub-block failed.
  Absorb(fc);
  // A sub-node can be generated more than once, as the RNN does for its first step and its loop.
  // Clearing the list after the copy keeps the earlier records from joining the layer twice.
  for (DebugInfo& info : sub_node.m_debug_infos) m_op_node.m_debug_infos.push_back(info);
  sub_node.m_debug_infos.clear();
  if (status != kOk) return RUN_FAILURE(status);
  return kOk;
}

// Slot size depends on N, which is known only at run time, so only slot * row is folded into the
// instruction. For slot 2, rows of 512 bytes and N = 16, the offset is 16 * 1024 = 16384.
void RecurrentBlockNode::GenSlotStart(GprId des, GprId carry, uint32_t slot) {
  GenSSMulInstImm(des, carry, REG_FLX_BATCH_NUM, slot * m_plan.hidden_row_bytes);
  GenSSAddInstImmU(des, carry, des, m_plan.extra_buffer_addr);
}

// J runs from N - 1 down to 0 inside the loop body, so rows are visited upwards: with N = 16, J =
// 15 gives offset 0 and J = 14 gives one row. Before the decrement at the loop head J is still N,
// and the result would be -1 rows.
void RecurrentBlockNode::GenStreamRowOffset(GprId des, GprId carry, uint32_t row_bytes) {
  GenSSSubInst(des, carry, REG_FLX_BATCH_NUM, m_stream);
  GenSSSubInstImm(des, carry, des, 1);
  GenSSMulInstImm(des, carry, des, row_bytes);
}

// Each step owns N consecutive rows. At S = 20, L = 17 and N = 16 the step starts at row 3 * 16 =
// 48. L must not be decremented until every address of the step has been formed.
void RecurrentBlockNode::GenStepRows(GprId des, GprId carry, uint32_t row_bytes, uint32_t base) {
  GenSSSubInst(des, carry, m_steps, m_steps_left);
  GenSSMulInst(des, carry, REG_FLX_BATCH_NUM, des);
  GenSSMulInstImm(des, carry, des, row_bytes);
  GenSSAddInstImmU(des, carry, des, base);
}

// The load is sized by the node's own element width, although the slots hold 32-bit values: the
// nodes always read 32 bits.
void RecurrentBlockNode::GenLoadVector(const std::optional<uint32_t>& slot, VecPos pos) {
  const uint32_t row = m_plan.hidden_row_bytes;
  uint32_t high = 0;
  // Only the initial cell state carries an upper address half; slots are addressed with 32 bits
  // and leave it 0.
  if (!slot) {
    high = m_plan.cell_input_high;
    if (m_plan.batch_mode) {
      GenStreamRowOffset(G(2), G(0), row);
      GenSSAddInstImmU(G(2), G(0), G(2), m_plan.cell_input_low);
    } else {
      GenGprMoveInstImmU(G(2), m_plan.cell_input_low);
    }
  } else if (m_plan.batch_mode) {
    // The row offset goes to g2 first, as GenSlotStart then uses g1 for its result and g0 as
    // scratch. Swapping g1 and g2 in either call would lose a term of the sum.
    GenStreamRowOffset(G(2), G(0), row);
    GenSlotStart(G(1), G(0), *slot);
    GenSSAddInst(G(2), G(0), G(2), G(1));
  } else {
    // Here the address is a constant without N, so it agrees with GenSlotStart only when a layer
    // outside batch mode runs a single stream.
    GenGprMoveInstImmU(G(2), *slot * row + m_plan.extra_buffer_addr);
  }

  // A mode above k32Bit never reaches BytesPerElement and gives a load length of 0.
  const DataBitMode mode = m_op_node.m_data_bit_mode;
  const uint32_t element_bytes = mode <= DataBitMode::k32Bit ? BytesPerElement(mode) : 0;
  const uint32_t dim = m_plan.hidden_dim;
  GenGprMoveInstImmU(G(0), LoadAddr(pos, dim));
  GenGprMoveInstImmU(G(1), dim * element_bytes);
  GenGprMoveInstImmU(G(3), high);
  GenGprMoveInstImm(G(4), 0);
  GenDataLoadInst({G(0), G(1), G(2), G(3), G(4)}, {.mask_start = SliceLanes(pos.width),
                                                   .mask = kPointBytes,
                                                   .data_mode = VECTOR_512_MODE,
                                                   .report_flag = true});
  // The flag belongs to the half just loaded, so the code holds until the vector is there before a
  // following operation reads it.
  Wait(LoadDoneFlag(pos.pong));
}

void RecurrentBlockNode::GenGateOp(GateOp op, uint32_t dim, uint32_t src_depth, uint32_t src0,
                                   uint32_t src1, VecPos des) {
  // The begin pulse and the debug record stay paired, one of each per operation; an extra one of
  // either would shift all later records against the pulses.
  Pulse(FLAG_REG_LAYRE_BEGIN);
  AddDebugRecord(op == GateOp::kSigmoid ? kSigmoidRecord
                 : op == GateOp::kTanh  ? kTanhRecord
                                        : static_cast<uint8_t>(GetOpType()));

  // The store takes its address register as the emitter before left it.
  if (op == GateOp::kAdd || op == GateOp::kCopy) GenGprMoveInstImm(G(0), 0);
  // The store and the load are both set up before the vector instruction that feeds them, and all
  // three reuse g0 to g3, so each group of moves must stay directly ahead of its instruction.
  GenGprMoveInstImmU(G(1), UsedUnits(kPointBytes * m_plan.hidden_dim));
  GenGprMoveInstImm(G(2), 1);
  GenGprMoveInstImmU(G(3), op == GateOp::kCopy ? m_plan.hidden_dim : dim);
  GenM2MStore({G(0), G(1), G(2), G(3)});

  // The result returns to the half named by `des`, while ReadAddr below takes the operands from
  // the other one, so an operation does not overwrite its own input.
  GenGprMoveInstImmU(G(0), LoadAddr(des, dim));
  GenGprMoveInstImmU(G(1), kPointBytes * dim);
  for (const size_t reg : {2, 3, 4}) GenGprMoveInstImm(G(reg), 0);
  GenM2MLoad({G(0), G(1), G(2), G(3), G(4)}, des.width);

  GenGprMoveInstImmU(G(0), dim);
  if (op == GateOp::kCopy) {
    GenGprMoveInstImm(G(1), static_cast<int32_t>(ReadAddr(des, src_depth, dim)));
  } else {
    GenGprMoveInstImmU(G(1), ReadAddr(des, src_depth, dim));
  }
  switch (op) {
    case GateOp::kSigmoid:
    case GateOp::kTanh:
      // Sigmoid results are bounded to 0..4096 and tanh results to -4096..4096, that is 0..1 and
      // -1..1. The instruction does not name a table, so the caller must have loaded the one that
      // fits the operation.
      GenGprMoveInstImm(G(2), kLutOne);
      GenGprMoveInstImm(G(3), op == GateOp::kTanh ? -kLutOne : 0);
      GenVLutInst(G(0), G(1), Mask2(src0), G(2), G(3), kLutRange);
      break;
    case GateOp::kMul:
      GenVVEMulInst(G(0), G(1), kFixedProduct, PairMask(src0, src1));
      break;
    case GateOp::kAdd:
      GenVVEAddInst(G(0), G(1), PairMask(src0, src1));
      break;
    case GateOp::kCopy:
      GenVNopInst(G(0), G(1), Mask2(src0));
      break;
  }
  // Both ends are awaited: the output unit finishing, and the result arriving in its half of the
  // input buffer. The next operation usually reads that half at once.
  Wait(FLAG_REG_DOUT_DONE, LoadDoneFlag(des.pong));
  Pulse(FLAG_REG_LAYER_END);
}

void RecurrentBlockNode::LoadStepTables() {
  LoadTable(G(0), G(1), AddrKind::kIbdRow, kStepIbdRow);
  LoadTable(G(0), G(1), AddrKind::kDoutRow, kStepDoutRow);
}

void RecurrentBlockNode::LoadLookupTable(AddrKind table) { LoadTable(G(0), G(1), table); }

// The test ahead of the loop covers N = 0, because the body would otherwise run once and take J
// below zero.
void RecurrentBlockNode::GenStreamLoopHead() {
  GenGprMoveInst(m_stream, REG_FLX_BATCH_NUM);
  GenSSEqInstImmToFlag(FLAG_REG_CPL_00, m_stream, 0);
  m_stream_loop_guard = GenGotoConInstFlag(FLAG_REG_CPL_00, {}, true);
  // This decrement is the jump target of the tail. With N = 2 the body sees J = 1 and then J = 0.
  m_stream_loop_body = GenSSSubInstImm(m_stream, G(0), m_stream, 1);
}

void RecurrentBlockNode::GenStreamLoopTail() {
  GenSSEqInstImmToFlag(FLAG_REG_CPL_00, m_stream, 0);
  InstructionBase* done = GenGotoConInstFlag(FLAG_REG_CPL_00, {}, true);
  GenGotoInst(m_stream_loop_body);
  // Both exits meet at the reset, so J is 0 after the loop whichever way it ended. The guard and
  // body pointers hold one loop at a time, so stream loops cannot be nested.
  Land(m_stream_loop_guard);
  Land(done);
  GenGprMoveInstImmU(m_stream, 0);
}

// Stream i keeps its final states only when i is below word 481 and this step is its last. In
// batch mode each stream has its own length word; otherwise the task's picture picks it.
std::array<InstructionBase*, 2> RecurrentBlockNode::GenFinalStateTest() {
  // The stream's row i = N - J - 1 goes to g0 and is compared with the count in g1; the first jump
  // is taken unless count > i. A count of 3 therefore keeps streams 0 to 2.
  GenReadWord(G(1), G(0), gpr_ram::kSequenceCount);
  GenSSSubInst(G(0), G(4), REG_FLX_BATCH_NUM, m_stream);
  GenSSSubInstImm(G(0), G(4), G(0), 1);
  GenSSGtInstToFlag(FLAG_REG_CPL_00, G(1), G(0));
  InstructionBase* not_kept = GenGotoConInstFlag(FLAG_REG_CPL_00, {}, false);

  if (m_plan.batch_mode) {
    GenSSSubInst(G(0), G(4), REG_FLX_BATCH_NUM, m_stream);
    GenSSSubInstImm(G(0), G(4), G(0), 1);
    GenSSAddInstImmU(G(0), G(4), G(0), gpr_ram::kSequenceLengths);
  } else {
    GenReadWord(G(1), G(0), gpr_ram::kBatchesDone);
    // The index added below is what the division leaves in g1, its second register, and not g4,
    // its first.
    GenSSDivInstImm(G(4), G(1), G(1), gpr_ram::kSequenceBlockPictures);
    GenSSAddInstImmU(G(0), G(4), G(1), gpr_ram::kSequenceLengths);
  }
  // At this point g0 holds a word's address in the GPR RAM, and the move replaces g1 with the
  // stream's length found there.
  GenGprMoveInst(G(1), G(0), GPR_RAM_TO_GPR);

  // With S = 20 and L = 6 the sum is 15, so a stream of length 15 ends at this step. The caller
  // has to land both jumps behind its final-state stores.
  GenSSSubInst(G(0), G(4), m_steps, m_steps_left);
  GenSSAddInstImm(G(0), G(4), G(0), 1);
  GenSSEqInstToFlag(FLAG_REG_CPL_00, G(1), G(0));
  InstructionBase* not_last = GenGotoConInstFlag(FLAG_REG_CPL_00, {}, false);
  return {not_kept, not_last};
}

// The address must be complete in g0 beforehand, since g1 to g3 are overwritten here. This sets
// the store up; GenStoreVector must follow to send the data.
void RecurrentBlockNode::GenRowStore(const RowStore& store) {
  GenGprMoveInstImmU(G(1), store.units);
  GenGprMoveInstImm(G(2), 1);
  GenGprMoveInstImmU(G(3), m_plan.hidden_dim);
  GenDataStoreInst({G(0), G(1), G(2), G(3)}, {.quant_mode = store.quant_mode,
                                              .quant_delta = store.quant_delta,
                                              .data_mode = VECTOR_512_MODE,
                                              .report_flag = store.report,
                                              .upload_flag = store.upload});
}

// The registers may be g0 and g1 again, as the store instruction has already been emitted with
// them. The wait keeps the next store from being set up while this one is draining.
void RecurrentBlockNode::GenStoreVector(GprId len, GprId src, uint32_t src_addr, Mask2 mask) {
  GenGprMoveInstImmU(len, m_plan.hidden_dim);
  GenGprMoveInstImmU(src, src_addr);
  GenVNopInst(len, src, mask);
  Wait(FLAG_REG_DOUT_DONE);
}

// The decrement advances t, so this belongs behind the last address of the step. The caller must
// land the returned jump.
InstructionBase* RecurrentBlockNode::GenStepEnd() {
  GenSSSubInstImm(m_steps_left, G(0), m_steps_left, 1);
  GenSSEqInstImmToFlag(FLAG_REG_CPL_00, m_steps_left, 0);
  return GenGotoConInstFlag(FLAG_REG_CPL_00, {}, true);
}

// A record for each vector operation, in the order of the layer-begin pulses.
void RecurrentBlockNode::AddDebugRecord(uint8_t layer_type) {
  // The address is the layer's output for every record, although the result of the operation
  // itself goes back to the input buffer.
  DebugInfo& info = AddDebugInfo();
  info.m_layer_type = layer_type;
  info.m_data_width = kPointBytes;
  info.m_result_w = m_plan.hidden_dim;
  info.m_result_h = 1;
  info.m_result_c = 1;
  info.m_new_data_addr = m_plan.output_addr;
  info.m_m2m_flag = 1;
  info.m_report_flag = 0;
  info.m_batch_flag = 0;
  info.m_row_ddr_size = m_plan.hidden_row_bytes;
  info.m_bond_flag = 0;
}

}  // namespace tarlen

// The report of a result of known size. While one half of the input buffer drains into the report
// area, the next slice loads into the other.

#include "instblocknode/core/report/report_block_node.h"

namespace tarlen {
namespace {

// The rows of a recurrent result run along its height.
uint32_t RowUnits(const ReportPlan& plan) {
  return UsedUnits(plan.IsRecurrent() ? kPointBytes * plan.height
                                      : plan.element_bytes * plan.width);
}

uint32_t UnitsOf(const ReportPlan& plan, uint32_t elements) {
  return UsedUnits(plan.element_bytes * elements);
}

uint32_t AlignedBytesOf(const ReportPlan& plan, uint32_t elements) {
  return CeilAlign(plan.element_bytes * elements, plan.align);
}

}  // namespace

struct ReportBlockNode::DataRegs {
  GprId counter, half, word, zero, rest, width, addr_low, addr_high, load_bytes, store_len, carry,
      row_bytes, rows, count, streams_left, stream, stream_offset;
  GprId store_offset;
};

void ReportBlockNode::GenInstForData(GprId store_offset) {
  const auto g = TakeGprs<17>();
  const DataRegs r{g[0], g[1],  g[2],  g[3],  g[4],  g[5],  g[6],  g[7],  g[8],
                   g[9], g[10], g[11], g[12], g[13], g[14], g[15], g[16], store_offset};
  GenGprMoveInstImmU(r.addr_low, InputAddr());
  GenGprMoveInstImmU(r.addr_high, 0);

  const JumpTarget next_stream = m_plan.IsRecurrent() ? GenStreamLoopHead(r) : JumpTarget();
  std::array<InstructionBase*, 2> stream_has_ended{};
  if (m_plan.sequence == SequenceReport::kStreamSteps) stream_has_ended = GenSkipOfEndedStream(r);
  if (m_plan.IsRecurrent() ? m_plan.sequence == SequenceReport::kStreamStates : IsInputBatched())
    GenPictureOffset(r);
  LoadIbdDoutTable(r);

  if (m_op_node.m_m2m_flag) {
    GenGprMoveInstImm(r.half, m_op_node.GetM2MPingFlag() ? 0 : 1);
  } else {
    GenSliceLoad(r);
    Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  }
  if (m_plan.slice_num > 2) {
    GenGprMoveInstImmU(r.counter, m_plan.slice_num - 2);
    auto* next_slice = GenSSSubInstImm(r.counter, r.carry, r.counter, 1);
    GenSliceStep(r, false);
    GenGotoConInst(r.counter, next_slice);
  }
  if (m_plan.slice_num > 1) {
    GenSliceStep(r, true);
    GenLastDoutRow(r);
  }
  GenSliceStore(r, true);
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);

  if (!m_plan.IsRecurrent()) return;
  if (m_plan.sequence != SequenceReport::kOneStream) {
    for (InstructionBase* skip : stream_has_ended) Land(skip);
    GenGprMoveInstImm(r.carry, 1);
    GenSSAddInstImm(r.stream, r.carry, r.stream, 1);
  }
  GenGotoConInst(r.streams_left, next_stream);
}

JumpTarget ReportBlockNode::GenStreamLoopHead(const DataRegs& r) {
  GenGprMoveInst(r.stream_offset, r.store_offset);
  GenGprMoveInstImm(r.stream, 0);
  if (m_plan.sequence == SequenceReport::kOneStream) {
    GenGprMoveInstImm(r.streams_left, 1);
  } else if (m_plan.sequence == SequenceReport::kStreamStates) {
    GenReadWord(r.streams_left, r.counter, gpr_ram::kSequenceCount);
  } else {
    GenGprMoveInstImmU(r.streams_left, gpr_ram::kSequenceBlockPictures);
    GenReadWord(r.carry, r.store_len, PitchWord());
    GenSSMulInst(r.load_bytes, r.store_len, REG_FLX_LOOP_COUNT, r.carry);
    GenSSAddInst(r.stream_offset, r.carry, r.stream_offset, r.load_bytes);
  }
  return GenSSSubInstImm(r.streams_left, r.carry, r.streams_left, 1);
}

// Points both addresses at this step of the current stream. The jumps are taken for a stream that
// the batch does not have, and for one that is shorter.
std::array<InstructionBase*, 2> ReportBlockNode::GenSkipOfEndedStream(const DataRegs& r) {
  const GprId word = r.counter, value = r.half, product = r.load_bytes, condition = r.carry;
  const auto read_stream_length = [&] {
    GenGprMoveInstImmU(word, gpr_ram::kSequenceLengths);
    GenSSAddInst(word, r.carry, word, r.stream);
    GenGprMoveInst(value, word, GPR_RAM_TO_GPR);
  };
  const auto jump_unless_above = [&](GprId limit) {
    GenSSGtInst(condition, value, limit);
    GenSSXorInstImm(condition, condition, 1);
    return GenGotoConInst(condition);
  };

  GenSSMulInstImm(product, r.carry, r.stream,
                  m_op_node.m_aligned_input_data_size / gpr_ram::kSequenceBlockPictures);
  GenGprMoveInstImmU(r.addr_low, InputAddr());
  GenGprMoveInstImmU(r.addr_high, 0);
  GenSSAddInst(r.addr_low, r.carry, r.addr_low, product);
  GenGprMoveInstImm(r.store_len, 0);
  GenSSAddInst(r.addr_high, r.carry, r.addr_high, r.store_len);

  GenGprMoveInst(r.store_offset, r.stream_offset);
  read_stream_length();
  GenReadWord(r.carry, r.store_len, PitchWord());
  GenSSMulInst(product, r.store_len, value, r.carry);
  GenSSAddInst(r.stream_offset, r.carry, r.stream_offset, product);

  GenReadWord(value, word, gpr_ram::kSequenceCount);
  auto* no_such_stream = jump_unless_above(r.stream);
  read_stream_length();
  return {no_such_stream, jump_unless_above(REG_FLX_LOOP_COUNT)};
}

void ReportBlockNode::GenPictureOffset(const DataRegs& r) {
  const GprId low = r.load_bytes, high = r.store_len;
  GenSSMulInstImm(low, high, REG_FLX_LOOP_COUNT, m_op_node.m_aligned_input_data_size);
  GenSSAddInst(r.addr_low, r.carry, r.addr_low, low);
  GenSSAddInst(r.addr_high, r.carry, r.addr_high, high);
}

// The padding of a row follows from the host's pitch, so the table load brings it in a register.
void ReportBlockNode::LoadIbdDoutTable(const DataRegs& r) {
  const GprId table_len = r.counter, table_addr = r.half, plane_bytes = r.zero;
  const uint32_t first_size = m_plan.slice_num == 1 ? m_plan.last_slice_size : m_plan.slice_size;
  GenGprMoveInstImmU(table_len, TableBytesOf(AddrKind::kDoutRow));
  GenAddrMove(table_addr, AddrKind::kDoutRow);
  if (!m_plan.is_vector) {
    GenTensorRest(r, r.width, first_size);
  } else if (m_plan.slice_num == 1) {
    GenReadWord(plane_bytes, r.word, PitchWord());
    GenSSDivInstImm(r.rest, r.width, plane_bytes, kUnitBytes);
    GenSSSubInstImm(r.rest, r.width, r.rest, UnitsOf(m_plan, first_size));
  } else {
    GenGprMoveInstImmU(plane_bytes, UnitsOf(m_plan, first_size) * kUnitBytes);
    GenGprMoveInstImm(r.rest, 0);
  }
  GenTableLoadInstAligned(DOUT_MIVO_TABLE, table_addr, table_len, r.rest, plane_bytes);
  Wait(FLAG_REG_TABLE_LOAD_DONE);

  GenGprMoveInstImm(r.half, 0);
  GenGprMoveInstImm(r.zero, 0);
  GenGprMoveInstImmU(r.width, m_plan.width);
  if (m_plan.is_vector) {
    GenGprMoveInstImmU(r.load_bytes, AlignedBytesOf(m_plan, first_size));
  } else {
    GenGprMoveInstImmU(r.rows, first_size);
    GenGprMoveInstImmU(r.row_bytes, AlignedBytesOf(m_plan, m_plan.width));
    GenSSMulInst(r.load_bytes, r.carry, r.rows, r.row_bytes);
  }
}

void ReportBlockNode::GenTensorRest(const DataRegs& r, GprId carry, uint32_t rows) {
  const GprId plane_bytes = r.zero;
  GenReadWord(plane_bytes, r.word, PitchWord());
  GenSSDivInstImm(r.rest, carry, plane_bytes, kUnitBytes);
  if (!m_plan.IsRecurrent()) GenSSMulInstImm(plane_bytes, carry, plane_bytes, rows);
  GenSSSubInstImm(r.rest, carry, r.rest, RowUnits(m_plan));
}

void ReportBlockNode::GenLastDoutRow(const DataRegs& r) {
  const GprId table_len = r.counter, table_addr = r.row_bytes, plane_bytes = r.zero;
  GenGprMoveInstImmU(table_len, TableBytesOf(AddrKind::kDoutRow));
  GenAddrMove(table_addr, AddrKind::kDoutRow);
  if (m_plan.is_vector) {
    GenReadWord(plane_bytes, r.word, PitchWord());
    GenSSSubInstImm(plane_bytes, r.carry, plane_bytes,
                    (m_plan.slice_num - 1) * UnitsOf(m_plan, m_plan.slice_size) * kUnitBytes);
    GenGprMoveInstImm(r.rest, 0);
  } else {
    GenTensorRest(r, r.carry, m_plan.last_slice_size);
  }
  GenTableLoadInstAligned(DOUT_MIVO_TABLE, table_addr, table_len, r.rest, plane_bytes);
  Wait(FLAG_REG_TABLE_LOAD_DONE);
}

void ReportBlockNode::GenSliceStep(const DataRegs& r, bool loads_last) {
  GenSliceStore(r, false);
  GenSSXorInstImm(r.half, r.half, 1);
  if (loads_last && m_plan.is_vector) {
    GenGprMoveInstImmU(r.load_bytes, AlignedBytesOf(m_plan, m_plan.last_slice_size));
  } else if (loads_last) {
    GenGprMoveInstImmU(r.rows, m_plan.last_slice_size);
    GenSSMulInst(r.load_bytes, r.carry, r.rows, r.row_bytes);
  }
  GenSliceLoad(r);
  Wait(FLAG_REG_DOUT_DONE);
  GenWaitForHalf(r.half, r.carry);
}

void ReportBlockNode::GenSliceStore(const DataRegs& r, bool last) {
  const uint32_t size = last ? m_plan.last_slice_size : m_plan.slice_size;
  if (m_plan.is_vector) {
    if (last)
      GenSSAddInstImm(r.store_len, r.carry, r.rest, UnitsOf(m_plan, size));
    else
      GenGprMoveInstImmU(r.store_len, UnitsOf(m_plan, size));
    GenGprMoveInstImm(r.rows, 1);
    GenGprMoveInstImmU(r.width, size);
  } else {
    if (m_plan.IsRecurrent()) {
      GenGprMoveInstImm(r.rows, 1);
      GenGprMoveInstImmU(r.width, m_plan.height);
    }
    GenSSAddInstImm(r.count, r.carry, r.rest, RowUnits(m_plan));
    GenSSMulInst(r.store_len, r.carry, r.rows, r.count);
  }

  GenDataStoreInst(
      {r.store_offset, r.store_len, r.rows, r.width},
      {.bond = 1, .data_mode = VECTOR_512_MODE, .report_flag = last, .upload_flag = true});
  GenSSMulInstImm(r.store_len, r.carry, r.store_len, kUnitBytes);
  GenSSAddInst(r.store_offset, r.carry, r.store_offset, r.store_len);

  if (m_plan.is_vector) {
    GenGprMoveInstImmU(r.count, size);
  } else {
    if (m_plan.IsRecurrent()) GenGprMoveInstImmU(r.rows, size);
    GenSSMulInstImm(r.count, r.carry, r.rows, m_plan.width);
  }
  GenVNopInst(r.count, r.half, 0);
}

void ReportBlockNode::GenSliceLoad(const DataRegs& r) {
  GenDataLoadInst({r.half, r.load_bytes, r.addr_low, r.addr_high, r.zero}, kLoad);
  GenSSAddInst(r.addr_low, r.carry, r.addr_low, r.load_bytes);
}

}  // namespace tarlen

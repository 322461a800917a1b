// The report of a result whose length is known only at run time. It goes in segments of up to one
// slice, each padded to the host's pitch, and the program works out their sizes itself.

#include "instblocknode/core/report/report_block_node.h"

namespace tarlen {

// A size counts elements of a vector and rows of a tensor.
struct ReportBlockNode::VarLengthRegs {
  GprId temp, carry, size, last_size, segments, bytes, row_units, half, load_bytes, addr_low,
      addr_high, zero, rest, store_bytes, store_h, store_w, counter, vector_len;
  GprId pitch, store_offset;
};

void ReportBlockNode::GenInstForVarLengthData(GprId count, GprId pitch, GprId height,
                                              GprId store_offset) {
  const auto g = TakeGprs<18>();
  const VarLengthRegs r{g[0],  g[1],  g[2],  g[3],  g[4],  g[5],        g[6],
                        g[7],  g[8],  g[9],  g[10], g[11], g[12],       g[13],
                        g[14], g[15], g[16], g[17], pitch, store_offset};
  GenSSMulInstImm(r.bytes, r.carry, count, kPointBytes);
  if (m_plan.is_vector) {
    GenSSAddInstImm(r.temp, r.carry, r.bytes, m_plan.align - 1);
    GenSSDivInstImm(r.temp, r.carry, r.temp, m_plan.align);
    GenSSMulInstImm(r.temp, r.carry, r.temp, m_plan.align);
    GenSSDivInstImm(r.row_units, r.carry, r.temp, kUnitBytes);
  } else {
    GenGprMoveInstImmU(r.row_units, AlignedUnits(m_plan.width * kPointBytes, m_plan.align));
  }
  GenGprMoveInstImm(r.half, 0);
  GenGprMoveInstImm(r.zero, 0);
  GenInputAddr(r.addr_low, r.addr_high);
  if (!IsInputBatched()) GenGprMoveInstImmU(r.addr_high, 0);
  GenSegmentCounts(r, count, height);
  GenFullSegmentGeometry(r, count);

  GenSegmentLoadLength(r, r.size);
  GenConfigSetInst(r.bytes, CONFIG_IBD_DIN_WIDTH);
  GenConfigSetInst(r.row_units, CONFIG_IBD_ALIGN_BYTES);
  GenSegmentLoad(r);

  GenSSGtInstImm(r.temp, r.segments, 2);
  GenSSXorInstImm(r.temp, r.temp, 1);
  auto* no_middle = GenGotoConInst(r.temp);
  GenSSSubInstImm(r.counter, r.carry, r.segments, 2);
  auto* next_segment = GenSSSubInstImm(r.counter, r.carry, r.counter, 1);
  GenSegmentStore(r, /*sets_rest=*/true, /*last=*/false);
  GenSSXorInstImm(r.half, r.half, 1);
  GenSegmentLoad(r);
  Wait(FLAG_REG_DOUT_DONE);
  GenGotoConInst(r.counter, next_segment);

  Land(no_middle);
  GenSSEqInstImm(r.temp, r.segments, 1);
  auto* only_one = GenGotoConInst(r.temp);
  GenSegmentStore(r, /*sets_rest=*/false, /*last=*/false);
  GenSegmentLoadLength(r, r.last_size);
  GenSSXorInstImm(r.half, r.half, 1);
  GenSegmentLoad(r);
  Wait(FLAG_REG_DOUT_DONE);
  GenLastSegmentGeometry(r);

  Land(only_one);
  GenGprMoveInstImm(r.temp, 0);
  GenSegmentStore(r, /*sets_rest=*/true, /*last=*/true);
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
}

void ReportBlockNode::GenSegmentCounts(const VarLengthRegs& r, GprId count, GprId height) {
  const GprId total = m_plan.is_vector ? count : height;
  GenGprMoveInstImmU(m_plan.is_vector ? r.size : r.temp, kSlicePoints);
  if (!m_plan.is_vector) GenSSDivInst(r.size, r.carry, r.temp, count);
  GenSSSubInstImm(r.temp, r.carry, total, 1);
  GenSSDivInst(r.temp, r.carry, r.temp, r.size);
  GenSSAddInstImm(r.segments, r.carry, r.temp, 1);
  GenSSMulInst(r.temp, r.carry, r.temp, r.size);
  GenSSSubInst(r.last_size, r.carry, total, r.temp);
}

void ReportBlockNode::GenFullSegmentGeometry(const VarLengthRegs& r, GprId count) {
  GenSSGtInstImm(r.temp, r.segments, 1);
  auto* several = GenGotoConInst(r.temp);
  GenGprMoveInst(r.size, r.last_size);
  if (m_plan.is_vector) {
    GenPitchedBytes(r, r.store_bytes, r.bytes);
    GenSSDivInstImm(r.store_bytes, r.carry, r.store_bytes, kUnitBytes);
    GenUnits(r, r.temp, r.bytes);
    GenSSSubInst(r.rest, r.carry, r.store_bytes, r.temp);
    GenSSMulInstImm(r.store_bytes, r.carry, r.store_bytes, kUnitBytes);
  }
  auto* done = GenGotoInst();

  Land(several);
  GenGprMoveInstImm(r.temp, 0);
  if (m_plan.is_vector) {
    GenSSSubInstImm(r.temp, r.carry, r.pitch, 1);
    GenSSAddInstImmU(r.temp, r.carry, r.temp, kSlicePoints * kPointBytes);
    GenSSDivInst(r.temp, r.carry, r.temp, r.pitch);
    GenSSMulInst(r.store_bytes, r.carry, r.temp, r.pitch);
    GenGprMoveInstImm(r.rest, 0);
  }

  Land(done);
  GenGprMoveInstImm(r.temp, 0);
  if (m_plan.is_vector) {
    GenGprMoveInstImm(r.store_h, 1);
    GenGprMoveInst(r.store_w, r.size);
    GenGprMoveInst(r.vector_len, r.size);
    return;
  }
  GenGprMoveInst(r.store_h, r.size);
  GenGprMoveInst(r.store_w, count);
  GenPitchedBytes(r, r.pitch, r.bytes);
  GenSSMulInst(r.store_bytes, r.carry, r.size, r.pitch);
  GenSSMulInst(r.vector_len, r.carry, r.store_h, r.store_w);
  GenUnits(r, r.temp, r.bytes);
  GenSSDivInstImm(r.rest, r.carry, r.pitch, kUnitBytes);
  GenSSSubInst(r.rest, r.carry, r.rest, r.temp);
}

void ReportBlockNode::GenLastSegmentGeometry(const VarLengthRegs& r) {
  if (!m_plan.is_vector) {
    GenGprMoveInst(r.store_h, r.last_size);
    GenSSMulInst(r.store_bytes, r.carry, r.last_size, r.pitch);
    GenSSMulInst(r.vector_len, r.carry, r.store_h, r.store_w);
    return;
  }
  const GprId bytes = r.last_size;
  GenGprMoveInst(r.store_w, r.last_size);
  GenGprMoveInst(r.vector_len, r.last_size);
  GenSSMulInstImm(bytes, r.carry, r.last_size, kPointBytes);
  GenUnits(r, r.row_units, bytes);
  GenPitchedBytes(r, r.temp, bytes);
  GenGprMoveInst(r.store_bytes, r.temp);
  GenSSDivInstImm(r.temp, r.carry, r.temp, kUnitBytes);
  GenSSSubInst(r.rest, r.carry, r.temp, r.row_units);
}

void ReportBlockNode::GenSegmentLoadLength(const VarLengthRegs& r, GprId size) {
  if (m_plan.is_vector) {
    GenSSMulInstImm(r.temp, r.carry, size, kPointBytes);
    GenSSAddInstImm(r.temp, r.carry, r.temp, m_plan.align - 1);
    GenSSDivInstImm(r.temp, r.carry, r.temp, m_plan.align);
    GenSSMulInstImm(r.load_bytes, r.carry, r.temp, m_plan.align);
  } else {
    GenSSMulInstImm(r.temp, r.carry, r.row_units, kUnitBytes);
    GenSSMulInst(r.load_bytes, r.carry, size, r.temp);
  }
}

void ReportBlockNode::GenSegmentLoad(const VarLengthRegs& r) {
  GenDataLoadInst({r.half, r.load_bytes, r.addr_low, r.addr_high, r.zero}, kLoad);
  const ScopedGpr scratch = TakeGpr();
  GenWaitForHalf(r.half, scratch);
  GenSSAddInst(r.addr_low, r.carry, r.addr_low, r.load_bytes);
}

void ReportBlockNode::GenSegmentStore(const VarLengthRegs& r, bool sets_rest, bool last) {
  const auto [units, remainder] = TakeGprs<2>();
  if (sets_rest) GenConfigSetInst(r.rest, CONFIG_DOUT_REST_BYTE);
  GenSSDivInstImm(units, remainder, r.store_bytes, kUnitBytes);
  GenDataStoreInst(
      {r.store_offset, units, r.store_h, r.store_w},
      {.data_mode = VECTOR_512_MODE, .report_flag = last, .upload_flag = m_op_node.IsReported()});
  GenSSAddInst(r.store_offset, r.carry, r.store_offset, r.store_bytes);
  GenVNopInst(r.vector_len, r.half, 0);
}

// des = bytes, rounded up to a multiple of the pitch.
void ReportBlockNode::GenPitchedBytes(const VarLengthRegs& r, GprId des, GprId bytes) {
  GenSSSubInstImm(r.temp, r.carry, r.pitch, 1);
  GenSSAddInst(r.temp, r.carry, bytes, r.temp);
  GenSSDivInst(r.temp, r.carry, r.temp, r.pitch);
  GenSSMulInst(des, r.carry, r.temp, r.pitch);
}

// des = the units that `bytes` reach into.
void ReportBlockNode::GenUnits(const VarLengthRegs& r, GprId des, GprId bytes) {
  GenSSAddInstImm(r.temp, r.carry, bytes, kUnitBytes - 1);
  GenSSDivInstImm(r.temp, r.carry, r.temp, kUnitBytes);
  GenSSMulInstImm(r.temp, r.carry, r.temp, kUnitBytes);
  GenSSDivInstImm(des, r.carry, r.temp, kUnitBytes);
}

}  // namespace tarlen

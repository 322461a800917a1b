// The arithmetic of a Normalize slice: squares and their sums per position, the reciprocal roots
// of all sums at once, and the scaling of each position by its reciprocal and the channel scales.
#include "instblocknode/framework/input_buffer.h"
#include "instblocknode/normalization/norm_block_node.h"

namespace tarlen {
namespace {

constexpr uint32_t kBlockBytes = kNormBlockWords * kPointBytes;
// A slice has at most 4096 positions, hence 16384 bytes of sums, so one store is enough for it.
constexpr uint32_t kPieceBytes = 0x10000;  // the most that one vector store of the sums holds
constexpr uint32_t kPieceValues = kPieceBytes / kPointBytes;
constexpr int32_t kUnitFixed12 = 4096;
// The reciprocal table's results are scaled by this, with 12 fraction bits, on their way to the
// channel values.
constexpr uint32_t kReciprocalCorrection = 6784;
constexpr uint32_t kProductFixed12 = 1;  // of values with 12 fraction bits
constexpr uint32_t kScaleLane = 0;
constexpr uint32_t kScaledLane = 1;

// Bytes of a row of `bytes` in DDR, and the whole units of padding behind it.
uint32_t RowBytes(uint32_t bytes, uint32_t align) { return CeilAlign(bytes, align); }

}  // namespace

// ---- The GPR RAM ----

void NormBlockNode::GenInstForRpgRamStore(GprId value) {
  // Appends one value to the GPR RAM and writes the block to the extra buffer when it is full. It
  // overwrites r3 and r13, so a caller's loop must not keep anything there.
  const auto& r = m_r;
  const GprId index = m_gpr_ram_index_reg;
  GenGprMoveInst(index, value, GPR_TO_GPR_RAM);
  GenSSAddInstImmU(index, r[13], index, 1);
  GenSSEqInstImmToFlag(FLAG_REG_CPL_00, index, kNormBlockWords);
  // Jumps past the store as long as the block has room.
  InstructionBase* not_full = GenGotoConInstFlag(FLAG_REG_CPL_00, {}, false);
  GenGprMoveInstImmU(r[13], 0);
  GenGprMoveInstImmU(r[3], kBlockBytes);
  GenGprStoreInst(m_sum_addr_reg, r[3], r[13], false);
  GenSSAddInstImmU(m_sum_addr_reg, r[13], m_sum_addr_reg, kBlockBytes);
  GenGprMoveInstImmU(index, 0);
  // The next value goes to index 0 again, so the store must have read the block before that.
  Wait(FLAG_REG_GPR_STORE_DONE);
  // The jump needs an instruction to land on, and clearing the scratch register serves as one.
  not_full->SetTarget(GenGprMoveInstImmU(r[13], 0));
}

void NormBlockNode::GenInstForRpgRamStore() {
  const auto& r = m_r;
  const GprId index = m_gpr_ram_index_reg;
  // Flushes what is left after the last position. An index of zero means that the last block was
  // just stored, or that nothing was written, and the store is skipped.
  GenSSEqInstImmToFlag(FLAG_REG_CPL_00, index, 0);
  InstructionBase* empty = GenGotoConInstFlag(FLAG_REG_CPL_00, {}, true);
  // The index register doubles as the length, and a whole block is written however few values it
  // holds. Of 300 sums, 256 were stored on the way and the other 44 go out here in 1024 bytes, so
  // the extra buffer needs room for whole blocks.
  GenGprMoveInstImmU(index, kBlockBytes);
  GenGprMoveInstImmU(r[13], 0);
  GenGprStoreInst(m_sum_addr_reg, index, r[13], false);
  Wait(FLAG_REG_GPR_STORE_DONE);
  empty->SetTarget(GenGprMoveInstImmU(index, 0));
  GenGprMoveInstImmU(m_sum_addr_reg, m_plan.extra_buffer_addr);
}

void NormBlockNode::GenInstForGprRamRead(GprId target) {
  const auto& r = m_r;
  const GprId index = m_gpr_ram_index_reg;
  // The next block is fetched when a value beyond the current one is asked for, not right after
  // its last value, so no block is loaded past the final position.
  GenSSEqInstImmToFlag(FLAG_REG_CPL_00, index, kNormBlockWords);
  InstructionBase* not_empty = GenGotoConInstFlag(FLAG_REG_CPL_00, {}, false);
  GenGprMoveInstImmU(index, 0);
  GenGprMoveInstImmU(r[13], kBlockBytes);
  // This overwrites r9 along with r13; GenScalingPass sets r9 back after its call.
  GenGprMoveInstImmU(r[9], 0);
  GenGprLoadInst(index, r[13], m_sum_addr_reg, r[9], INTER_TEMP_TYPE);
  GenSSAddInstImmU(m_sum_addr_reg, r[13], m_sum_addr_reg, kBlockBytes);
  Wait(FLAG_REG_GPR_LOAD_DONE);
  not_empty->SetTarget(GenGprMoveInst(target, index, GPR_RAM_TO_GPR));
  GenSSAddInstImmU(index, r[13], index, 1);
}

// The high address word of this load is the length register: the accelerator ignores it.
void NormBlockNode::GenInstForGprRamRead() {
  const auto& r = m_r;
  const GprId index = m_gpr_ram_index_reg;
  // Loads the first block ahead of time, so that the reads that follow start at index 0 and refill
  // only after 256 values.
  GenGprMoveInstImmU(index, 0);
  GenGprMoveInstImmU(m_sum_addr_reg, m_plan.extra_buffer_addr);
  GenGprMoveInstImmU(r[13], kBlockBytes);
  GenGprLoadInst(index, r[13], m_sum_addr_reg, r[13], INTER_TEMP_TYPE);
  GenSSAddInstImmU(m_sum_addr_reg, r[13], m_sum_addr_reg, kBlockBytes);
  Wait(FLAG_REG_GPR_LOAD_DONE);
}

// ---- Sums of squares ----

// Position i of a group is read at vector address s + 2B i and written back at load address
// s + 32B i. The values times sqrt_a go from s = 1 to s = 0, their squares from s = 0 to s = 1.
void NormBlockNode::GenInstForEmadOrEmul(bool square) {
  // The values times sqrt_a stay in RAM 0 until the scaling stage, which reads them there, while
  // the squares replace the loaded input in RAM 1. Since the norm is taken of the same multiplied
  // values, sqrt_a cancels out of the quotient.
  const auto& r = m_r;
  const uint32_t channels = m_plan.channels;
  const uint32_t tiles = m_plan.ChannelTiles();
  const uint32_t des_start = square ? 1 : 0;
  const uint32_t src_start = square ? 0 : 1;
  GenGprMoveInstImmU(r[0], 0);
  GenGprMoveInstImmU(r[1], UsedUnits(kPointBytes * channels));
  GenGprMoveInstImmU(r[2], 1);
  GenGprMoveInstImmU(r[3], channels);
  GenGprMoveInstImmU(r[4], des_start);
  GenGprMoveInstImmU(r[5], kPointBytes * channels);
  GenGprMoveInstImmU(r[6], 0);
  GenGprMoveInstImmU(r[7], 0);
  GenGprMoveInstImmU(r[8], 0);
  GenGprMoveInstImmU(r[9], channels);
  GenGprMoveInstImmU(r[10], src_start);
  if (!square) {
    GenGprMoveInstImmU(r[11], 0);
    GenGprMoveInstImm(r[12], m_plan.sqrt_a);
  }
  GenGroupLoops({
      .reset =
          [&] {
            GenGprMoveInstImmU(r[4], des_start);
            GenGprMoveInstImmU(r[10], src_start);
          },
      .body =
          [&](uint32_t group, bool) {
            // The store and the load are set up first and the vector instruction after them,
            // because its results travel through this pair back into the RAM.
            GenM2MStore({r[0], r[1], r[2], r[3]});
            GenM2MLoad({r[4], r[5], r[6], r[7], r[8]}, group);
            if (square) {
              GenVVEMulInst(r[9], r[10], kProductFixed12, PairMask(group, group));
            } else {
              GenVSEmadInst(r[9], r[10], r[11], r[12], Mask2(group), EMAD_M20_N12);
            }
            // The done flag depends on which RAM the pass writes. Waiting for both ends keeps the
            // registers from changing while a position is still on its way.
            Wait(FLAG_REG_DOUT_DONE, LoadDoneFlag(square));
            // The same distance in two address units: with 32 channels, two tiles, position 3 is
            // read at s + 12 and written at s + 192.
            GenSSAddInstImmU(r[4], r[13], r[4], kLoadLineStep * tiles);
            GenSSAddInstImmU(r[10], r[13], r[10], kVectorLineStep * tiles);
          },
  });
}

void NormBlockNode::GenInstForVsum() {
  const auto& r = m_r;
  GenGprMoveInstImmU(m_sum_addr_reg, m_plan.extra_buffer_addr);
  GenGprMoveInstImmU(r[0], m_plan.channels);
  GenGprMoveInstImmU(r[1], 1);
  GenGroupLoops({
      .reset = [&] { GenGprMoveInstImmU(r[1], 1); },
      .body =
          [&](uint32_t group, bool) {
            // Cleared first so that a flag left from an earlier move cannot end the wait before
            // this sum is in r2.
            ClearFlag(FLAG_REG_MOVE_DONE);
            GenVSumInst(r[2], r[0], r[1], Mask2(group));
            Wait(FLAG_REG_MOVE_DONE);
            GenInstForRpgRamStore(r[2]);
            GenSSAddInstImmU(r[1], r[13], r[1], kVectorLineStep * m_plan.ChannelTiles());
          },
  });
  // The number of positions is rarely a multiple of 256, so the last block is still in the GPR RAM
  // after the loop. This call also returns the sum address to the start of the buffer.
  GenInstForRpgRamStore();
}

// ---- Roots and reciprocals ----

void NormBlockNode::GenInstForTensorSsdNormSumLoad() {
  const auto& r = m_r;
  // When slicing by position, the looped slices use row 4 and the final one row 6. Slices of rows
  // are always last in position, so they use row 5 and, at the end, row 6.
  const uint32_t row = !m_load_last_position ? 4 : m_load_last_height ? 6 : 5;
  LoadTable(r[0], r[1], AddrKind::kIbdRow, row);
  const uint32_t points = m_plan.SlicePoints(m_load_last_position, m_load_last_height);
  // The target is RAM 1, where the squares are no longer needed; RAM 0 still holds the values to
  // be scaled.
  GenGprMoveInstImmU(r[1], 1);
  GenGprMoveInstImmU(r[2], kPointBytes * points);
  GenGprMoveInstImmU(r[3], kPieceBytes);
  GenGprMoveInstImmU(r[4], m_plan.extra_buffer_addr);
  GenGprMoveInstImmU(r[5], 0);
  GenGprMoveInstImmU(r[6], 0);
  GenDataLoadInst({r[1], r[2], r[4], r[5], r[6]},
                  {.mask = kPointBytes, .data_mode = VECTOR_512_MODE, .report_flag = true});
  GenSSAddInst(r[4], r[0], r[4], r[2]);
  Wait(FLAG_REG_DATA_LOAD_PONG_DONE);
}

// Reads the whole slice's values from lane 0 of RAM 1 and writes the results over them in the
// extra buffer. One vector instruction covers all positions, so no loop over groups is needed.
void NormBlockNode::GenInstForVrootOrVrec(bool reciprocal) {
  const auto& r = m_r;
  const uint32_t align = m_plan.align;
  const uint32_t points = m_plan.SlicePoints(m_load_last_position, m_load_last_height);
  const uint32_t bytes = RowBytes(kPointBytes * points, align);
  const uint32_t piece_bytes = RowBytes(kPieceBytes, align);
  GenGprMoveInstImmU(r[0], piece_bytes / kUnitBytes - kPieceBytes / kUnitBytes);
  GenConfigSetInst(r[0], CONFIG_DOUT_REST_BYTE);
  GenGprMoveInstImmU(r[1], m_plan.extra_buffer_addr);
  GenGprMoveInstImmU(r[2], bytes / kUnitBytes);
  GenGprMoveInstImmU(r[3], piece_bytes / kUnitBytes);
  GenGprMoveInstImmU(r[4], 1);
  GenGprMoveInstImmU(r[5], points);
  GenGprMoveInstImmU(r[6], kPieceValues);
  GenGprMoveInstImmU(r[7], 1);
  // The dividend is 1.0 with 12 fraction bits.
  if (reciprocal) GenGprMoveInstImm(r[8], kUnitFixed12);
  // Tells the store how many units of padding follow the data when the row does not fill its
  // alignment.
  GenGprMoveInstImmU(r[0], RestUnits(kPointBytes * points, align));
  GenConfigSetInst(r[0], CONFIG_DOUT_REST_BYTE);
  GenDataStoreInst({r[1], r[2], r[4], r[5]}, {.data_mode = VECTOR_512_MODE, .report_flag = true});
  if (reciprocal) {
    GenVDivInst(r[5], r[7], r[8], Mask2(0));
  } else {
    GenVSqrtInst(r[5], r[7], Mask2(0));
  }
  // In the reciprocal pass r8 holds the dividend, so the step goes to r9 there.
  const GprId step = reciprocal ? r[9] : r[8];
  GenGprMoveInstImmU(step, bytes);
  GenSSAddInst(r[1], r[0], r[1], step);
  // Both flags are awaited because the next step loads these results back from the extra buffer.
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
  if (!reciprocal) return;
  // The padding setting outlasts this step, so it is cleared once the reciprocals are out. The
  // root pass can leave it, as the reciprocal pass sets its own.
  GenGprMoveInstImmU(r[0], 0);
  GenConfigSetInst(r[0], CONFIG_DOUT_REST_BYTE);
}

// ---- Scaling ----

void NormBlockNode::GenInstForEmadLast() {
  const auto& r = m_r;
  const uint32_t channels = m_plan.channels;
  const uint32_t out_bytes = RowBytes(m_plan.output_bytes * channels, m_plan.align);
  GenInstForGprRamRead();
  // This load overwrites r0 to r3, so the loop's registers are set after it. The scales go to RAM
  // 1, which is free by now because the reciprocals are read through the GPR RAM.
  GenInstForLoadAcrossApatial(channels);
  GenGprMoveInstImmU(r[2], 1);
  GenGprMoveInstImmU(r[3], channels);
  GenGprMoveInstImmU(r[5], channels);
  GenGprMoveInstImmU(r[6], 0);
  GenGprMoveInstImmU(r[7], 0);
  GenGprMoveInstImmU(r[8], kReciprocalCorrection);
  GenGprMoveInstImmU(r[9], 1);
  GenGprMoveInstImmU(r[10], kPointBytes * channels);
  GenGprMoveInstImmU(r[11], 0);
  GenGprMoveInstImmU(r[12], 1);
  // The report flag belongs to the final position of the final slice alone, which is why the loop
  // keeps its last position apart.
  const bool last_slice = m_load_last_position && m_load_last_height;
  GenGroupLoops({
      .reset = [&] { GenGprMoveInstImmU(r[6], 0); },
      .body =
          [&](uint32_t group, bool straight) {
            GenScalingPass(group, straight && last_slice);
            if (!straight)
              GenSSAddInstImmU(r[6], r[13], r[6], kVectorLineStep * m_plan.ChannelTiles());
            // The output address moves on after the last position as well, so that the next slice
            // continues where this one ended.
            GenSSAddInstImmU(m_output_addr_reg, r[13], m_output_addr_reg, out_bytes);
          },
      .straight_last = true,
  });
  // The next slice appends its sums from index 0, while the reads have left the index at the
  // number of values taken from the block.
  GenGprMoveInstImmU(m_gpr_ram_index_reg, 0);
}

// The position times its reciprocal norm into lane 1 of RAM 1, and that times the scales in lane
// 0 to the output.
void NormBlockNode::GenScalingPass(uint32_t group, bool report) {
  const auto& r = m_r;
  const uint32_t channels = m_plan.channels;
  const uint32_t out_row = m_plan.output_bytes * channels;
  GenGprMoveInstImmU(r[0], 0);
  // The output store further down leaves its padding in this setting, and the move between RAMs
  // must run without any.
  GenConfigSetInst(r[0], CONFIG_DOUT_REST_BYTE);
  GenGprMoveInstImmU(r[1], UsedUnits(kPointBytes * channels));
  GenM2MStore({r[0], r[1], r[2], r[3]});
  GenM2MLoad({r[9], r[10], r[11], r[11], r[11]}, kScaledLane);
  GenInstForGprRamRead(r[4]);
  // The read above may have cleared r9, the RAM address of the next position's load. This
  // position's load was emitted before the read and is not affected.
  GenGprMoveInstImmU(r[9], 1);
  // 6784 / 4096 = 1.65625, so a reciprocal of 1000 goes on as 1656.
  GenSSMulInst(r[4], r[13], r[4], r[8], M20_N12);
  GenVSEmadInst(r[5], r[6], r[7], r[4], Mask2(group), EMAD_M20_N12);
  // The product with the scales reads lane 1, so the scaled position must have arrived there
  // first.
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DATA_LOAD_PONG_DONE);
  GenGprMoveInstImmU(r[0], RestUnits(out_row, m_plan.align));
  GenConfigSetInst(r[0], CONFIG_DOUT_REST_BYTE);
  // r1 now takes the length of the output row; its value for the move is set anew at the start of
  // each pass.
  GenGprMoveInstImmU(r[1], RowBytes(out_row, m_plan.align) / kUnitBytes);
  GenDataStoreInst({m_output_addr_reg, r[1], r[2], r[3]}, {.quant_mode = m_plan.output_quant,
                                                           .quant_delta = m_plan.output_delta,
                                                           .data_mode = VECTOR_512_MODE,
                                                           .report_flag = report,
                                                           .upload_flag = m_plan.reported});
  GenVVEMulInst(r[5], r[12], kProductFixed12, PairMask(kScaleLane, kScaledLane));
  Wait(FLAG_REG_DOUT_DONE);
}

void NormBlockNode::GenInstForLoadAcrossApatial(uint32_t count) {
  const auto& r = m_r;
  // Row 7 describes one 32-bit word a channel, which is also the shape of the scale words.
  LoadTable(r[0], r[1], AddrKind::kIbdRow, 7);
  GenGprMoveInstImmU(r[0], 1);
  GenGprMoveInstImmU(r[1], kPointBytes * count);
  GenGprMoveInstImmU(r[2], 0);
  GenGprMoveInstImmU(r[3], 0);
  GenDataLoadInst({r[0], r[1], m_para_addr_reg, r[2], r[3]}, {.in_mode = IN_INTER_BASE_MODE,
                                                              .mask_start = SliceLanes(kScaleLane),
                                                              .mask = kPointBytes,
                                                              .data_mode = VECTOR_512_MODE,
                                                              .report_flag = true});
  Wait(FLAG_REG_DATA_LOAD_PONG_DONE);
  GenAddrMove(m_para_addr_reg, AddrKind::kParaWords);
}

}  // namespace tarlen

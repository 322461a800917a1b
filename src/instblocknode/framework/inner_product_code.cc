/*
 * Emits the instruction sequences around an inner product: splitting work into passes, masking
 * lanes, waiting for parameters, reading kernels and releasing the engines. All counts are
 * run-time values in registers that the caller supplies, so each choice becomes a compare and a
 * conditional jump, taken when its register is not zero. Forward jumps are kept as pointers and
 * get their target from Land.
 */
#include "instblocknode/framework/inner_product_code.h"

#include <vector>

#include "instblocknode/framework/branch_wait.h"
#include "instblocknode/framework/window_plan.h"

namespace tarlen {
namespace {

// The lanes of the engines: one for each of up to 16 data rows in the high half of a mask, and
// the input lanes in the low half, of which 16-bit calculation uses eight.
constexpr uint32_t kLaneSteps = 15;
constexpr uint32_t kInputLanes16 = 0xFF;
constexpr uint32_t kAllLanes = 0xFFFFFFFF;

// The four banks of a parameter RAM row lie in bits 29 and 30 of a read's second address.
constexpr uint32_t kReadBankStep = 0x20000000;
constexpr uint32_t kReadBankWrap = 3 * kReadBankStep;
constexpr uint32_t kReadsPerRow = 4;
constexpr uint32_t kOutputsPerRead = 4;
constexpr uint32_t kRowsPerRound = 16;

}  // namespace

// A mask is a constant of its instruction while the count is known only at run time, so this emits
// a chain: compare, set the mask for that count, and leave if it matched. Otherwise the next step
// overwrites the mask.
void GenLaneMasks(InstBlockNode& node, GprId cond, GprId count, bool is_16bit) {
  std::vector<InstructionBase*> jumps;
  if (is_16bit) {
    for (uint32_t rows = 1; rows <= kLaneSteps; ++rows) {
      node.GenSSEqInstImm(cond, count, rows);
      // Three rows give 0x000700FF: row lanes 0 to 2 and the eight input lanes.
      node.GenMatrixSetInst(true, 0, ((1u << rows) - 1) << 16 | kInputLanes16);
      jumps.push_back(node.GenGotoConInst(cond));
    }
    node.GenMatrixSetInst(true, 0, 0xFFFF0000 | kInputLanes16);
  } else {
    const auto set_all = [&](uint32_t mask) {
      for (uint32_t engine = 0; engine < kEngineCount; ++engine)
        node.GenMatrixSetInst(true, engine, mask);
    };
    // Counts of 16 and more are settled first, then 1 to 14 one by one. What falls through is
    // taken as 15, so the count must not be 0.
    node.GenSSGtInstImm(cond, count, kLaneSteps);
    set_all(kAllLanes);
    auto* all_lanes = node.GenGotoConInst(cond);
    for (uint32_t rows = 1; rows < kLaneSteps; ++rows) {
      node.GenSSEqInstImm(cond, count, rows);
      // Three rows give 0x0007FFFF: three row lanes above all sixteen input lanes.
      set_all((1u << (16 + rows)) - 1);
      jumps.push_back(node.GenGotoConInst(cond));
    }
    jumps.push_back(all_lanes);
    set_all((1u << (16 + kLaneSteps)) - 1);
  }
  for (InstructionBase* jump : jumps) node.Land(jump);
  node.GenGprMoveInstImm(cond, 0);
}

// Sets `take` to the smaller of `left` and `full`, and lowers `left` by it. With 40 left and 16 as
// full, successive passes take 16, 16 and 8, leaving 24, 8 and 0.
void GenPassHead(InstBlockNode& node, GprId cond, GprId take, GprId left, GprId carry,
                 uint32_t full) {
  node.GenSSGtInstImm(cond, left, full);
  node.GenGprMoveInstImmU(take, full);
  auto* full_pass = node.GenGotoConInst(cond);
  node.GenGprMoveInst(take, left);
  node.Land(full_pass);
  node.GenSSSubInst(left, carry, left, take);
}

// Adds 1 to the quotient unless the division is exact: 10 by 4 gives 2 with rest 2, so 3, while 8
// by 4 stays 2. `rest` also serves as the addition's second result and ends as 0 on both paths.
void GenCeilDiv(InstBlockNode& node, GprId des, GprId rest, GprId cond, GprId dividend,
                uint32_t divisor) {
  node.GenSSDivInstImm(des, rest, dividend, divisor);
  node.GenSSEqInstImm(cond, rest, 0);
  auto* exact = node.GenGotoConInst(cond);
  node.GenSSAddInstImm(des, rest, des, 1);
  node.Land(exact);
  node.GenGprMoveInstImm(rest, 0);
}

void GenParaLoadWait(InstBlockNode& node, GprId bank, GprId scratch) {
  node.GenSSEqInstImm(scratch, bank, 1);
  GenBranchWait(node, scratch, Bits(FLAG_REG_PARA_LOAD_PING_DONE),
                Bits(FLAG_REG_PARA_LOAD_PONG_DONE));
  node.GenGprMoveInstImm(scratch, 0);
}

void GenKernelReads(InstBlockNode& node, const KernelReadRegs& r,
                    const KernelReadOptions& options) {
  if (options.is_16bit) {
    // Here `rest` carries the number of rounds, which is 1, and a single read does the whole job.
    node.GenGprMoveInstImm(r.rest, 1);
    node.GenParaReadInst(r.len, r.addr0, r.addr1, r.valid, 0, 0, r.rest, true);
    node.Wait(FLAG_REG_KERNEL_RELOAD_DONE);
    return;
  }
  // Ten outputs need three reads, and a batch of 20 makes each of them run two rounds.
  GenCeilDiv(node, r.reads_left, r.rest, r.cond, r.outputs, kOutputsPerRead);
  GenCeilDiv(node, r.rounds, r.rest, r.cond, r.batch, kRowsPerRound);
  node.GenGprMoveInstImm(r.reads, 0);
  if (options.reset_valid) node.GenGprMoveInstImm(r.valid, 0);

  // The body runs before `reads_left` is tested, so there must be at least one output. `valid`
  // moves on before the read and `addr0` after it, so a reset `valid` is already at `valid_addr`
  // for the first read.
  const auto next_read = node.Here();
  node.GenSSAddInstImm(r.reads, r.rest, r.reads, 1);
  node.GenSSAddInstImmU(r.valid, r.rest, r.valid, options.valid_addr);
  node.GenParaReadInst(r.len, r.addr0, r.addr1, r.valid, 0, 0, r.rounds, false);
  node.GenSSAddInstImmU(r.addr0, r.rest, r.addr0, 2 * options.valid_addr);
  // `reads` counts from 1, so a rest of 0 means that the fourth bank was just read. The second
  // address then drops by three bank steps to the first bank, of the next row if asked; otherwise
  // it goes up one bank.
  node.GenSSDivInstImm(r.quotient, r.rest, r.reads, kReadsPerRow);
  node.GenSSGtInstImm(r.cond, r.rest, 0);
  auto* same_row = node.GenGotoConInst(r.cond);
  node.GenSSSubInstImmU(r.addr1, r.rest, r.addr1, kReadBankWrap);
  if (options.next_row) node.GenSSAddInstImm(r.addr1, r.rest, r.addr1, 1);
  auto* next_bank_done = node.GenGotoInst();
  node.Land(same_row);
  node.GenSSAddInstImmU(r.addr1, r.rest, r.addr1, kReadBankStep);
  node.Land(next_bank_done);
  node.GenGprMoveInstImm(r.rest, 0);
  node.Wait(FLAG_REG_KERNEL_RELOAD_DONE);
  node.GenSSSubInstImm(r.reads_left, r.rest, r.reads_left, 1);
  node.GenGotoConInst(r.reads_left, next_read);
}

void GenEnginesRelease(InstBlockNode& node) {
  // Covers every lane of every engine, whatever mask GenLaneMasks had set, before the end of the
  // layer is signalled.
  for (uint32_t engine = 0; engine < kEngineCount; ++engine)
    node.GenMatrixSetInst(false, engine, kAllLanes);
  node.Pulse(FLAG_REG_LAYER_END);
}

}  // namespace tarlen

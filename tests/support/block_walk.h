// Walks the code of a single block node, with the checks that hold for every generator.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "instblocknode/framework/op_block_node.h"
#include "isa/visit.h"
#include "support/program_walker.h"

namespace tarlen {

// Expects that nothing failed, that every jump has a target, that the walk reaches the end and
// that it keeps the wait discipline by halves that every compiled program keeps (machine_sync.h).
Walk WalkBlock(InstEmitter& block, const WalkOptions& options = {});
// The same, with the output planes of the block's own table rows unless the options give them.
Walk WalkBlock(InstBlockNode& block, WalkOptions options = {});

// The distance between output planes of the rows that the blocks load, found by the address of
// each row. An address of rows that differ in it, as before the addresses are laid out, has none.
std::function<Word(Word)> OutputPlaneBytes(std::span<const InstBlockNode* const> blocks);

// Hands the steps of `walk` in turn to the Visit functions of `model`, with the registers of each
// step's issue in `gprs`. Stops at the first failed check of the test, and then gives false.
template <typename Model>
bool ReplaySteps(const Walk& walk, Registers& gprs, Model& model) {
  for (const Step& step : walk.steps) {
    gprs = step.gprs;
    step.inst->Accept(model);
    if (testing::Test::HasFailure()) return false;
  }
  return true;
}

// The places in the block's program of the instructions of class T that the walks never issued.
// Where the walks take every road that the generator left open, such an instruction can never run:
// the generator emitted what it knew to be idle, such as a loop whose count it knew to be zero.
template <typename T>
std::vector<size_t> NeverIssued(const InstEmitter& block, std::span<const Walk> walks) {
  std::vector<bool> issued(block.GetInstList().size());
  for (const Walk& walk : walks)
    for (const Step& step : walk.steps)
      if (step.position < issued.size()) issued[step.position] = true;
  std::vector<size_t> idle;
  for (size_t i = 0; i < issued.size(); ++i)
    if (!issued[i] && block.GetInstList()[i]->As<T>()) idle.push_back(i);
  return idle;
}

// Generates the block first, and also expects it to give back every register that it takes.
Walk GenerateAndWalk(OpBlockNode& block, const WalkOptions& options = {});

// Whether the walks of the block with each timing of the engines (in place of the options' own)
// issue other steps: where no poll of the program changes what it issues, one timing stands for
// both.
bool TimingsDiffer(InstBlockNode& block, WalkOptions options = {});

// Expects one store of the walk to report, the last.
void ExpectOnlyTheLastStoreReports(const Walk& walk);

// The general-purpose registers that an instruction writes: those of the moves, the scalar
// arithmetic and the comparisons into a register.
std::vector<GprId> WrittenGprs(const InstructionBase& inst);

// The position of the last move into `reg` before position `at`.
std::optional<size_t> LastMoveInto(const InstEmitter::InstList& insts, size_t at, GprId reg);

// The registers of the partial results of the statement whose value the move at `move` copies:
// the scalar arithmetic just before the move whose results the rest of the statement reads, the
// first operation's result first. A move of something else has none.
std::vector<GprId> StatementPartials(const InstEmitter::InstList& insts, size_t move);
// Those of the statement whose value was last moved into `reg` before position `at`.
std::vector<GprId> PartialsMovedInto(const InstEmitter::InstList& insts, size_t at, GprId reg);
// Whether no register comes twice.
bool AllDistinct(std::span<const GprId> regs);

// Takes any result through the FIFO, as a convolution does. Its table row has a width of 77.
class FifoConsumer : public OpBlockNode {
 public:
  using OpBlockNode::OpBlockNode;

  Status IsM2M(BondType& bond) override {
    m_op_node.m_m2m_flag = true;
    bond = BondType::kBond1;
    return kOk;
  }
  Status M2MSetIBDPara(IBDParaTableItem& row) override {
    row.m_din_width = 77;
    return kOk;
  }
  Status M2MDataLoad(const LoadRegs& regs, uint32_t /*count*/, bool last) override {
    GenDataLoadInst(regs, {.in_mode = IN_M2M_FIFO_MODE, .report_flag = last});
    return kOk;
  }
};

}  // namespace tarlen

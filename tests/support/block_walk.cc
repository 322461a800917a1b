#include "support/block_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "support/machine_sync.h"
#include "support/workspace.h"

namespace tarlen {

Walk WalkBlock(InstEmitter& block, const WalkOptions& options) {
  EXPECT_EQ(block.Finish(), kOk);
  InstStream program;
  block.AppendInstList(program);
  for (size_t i = 0; i < program.size(); ++i)
    EXPECT_TRUE(!program[i]->IsJump() || program[i]->GetTarget()) << "open jump at " << i;
  Walk walk = WalkProgram(program, options);
  EXPECT_EQ(walk.fault, "");
  EXPECT_EQ(FindUnawaitedRead(walk), "");
  return walk;
}

Walk WalkBlock(InstBlockNode& block, WalkOptions options) {
  const InstBlockNode* blocks[] = {&block};
  if (!options.output_plane_bytes) options.output_plane_bytes = OutputPlaneBytes(blocks);
  return WalkBlock(static_cast<InstEmitter&>(block), options);
}

std::vector<GprId> WrittenGprs(const InstructionBase& inst) {
  const auto compared = [](const GprOrFlag& des) {
    return des.is_flag ? std::vector<GprId>{} : std::vector{GprId{des.number}};
  };
  if (const auto* move = inst.As<GPRMoveInst>()) return {move->des_addr};
  if (const auto* add = inst.As<SSAddInst>()) return {add->m_des_reg0, add->m_des_reg1};
  if (const auto* sub = inst.As<SSSubInst>()) return {sub->m_des_reg0, sub->m_des_reg1};
  if (const auto* mul = inst.As<SSMulInst>()) return {mul->m_des_reg0, mul->m_des_reg1};
  if (const auto* div = inst.As<SSDivInst>()) return {div->m_des_reg0, div->m_des_reg1};
  if (const auto* gt = inst.As<SSGtInst>()) return compared(gt->m_des_reg);
  if (const auto* eq = inst.As<SSEqInst>()) return compared(eq->m_des_reg);
  return {};
}

std::optional<size_t> LastMoveInto(const InstEmitter::InstList& insts, size_t at, GprId reg) {
  for (size_t i = at; i-- > 0;)
    if (const auto* move = insts[i]->As<GPRMoveInst>(); move && move->des_addr == reg) return i;
  return std::nullopt;
}

namespace {

// The registers that an operation of two operands reads, and the one that holds its result.
struct Operation {
  std::vector<GprId> reads;
  GprId result;
};

template <typename T>
Operation OperationOf(const T& op, bool remainder = false) {
  Operation operation{{op.m_src_reg0}, remainder ? op.m_des_reg1 : op.m_des_reg0};
  if (!op.m_src_reg1.is_immediate) operation.reads.push_back(GprId{op.m_src_reg1.bits});
  return operation;
}

// A quotient and a remainder are told apart by the operation that reads them.
std::optional<Operation> ArithmeticAt(const InstEmitter::InstList& insts, size_t at, GprId read) {
  const InstructionBase& inst = *insts[at];
  if (const auto* add = inst.As<SSAddInst>()) return OperationOf(*add);
  if (const auto* sub = inst.As<SSSubInst>()) return OperationOf(*sub);
  if (const auto* mul = inst.As<SSMulInst>()) return OperationOf(*mul);
  if (const auto* div = inst.As<SSDivInst>()) return OperationOf(*div, div->m_des_reg1 == read);
  return std::nullopt;
}

}  // namespace

std::vector<GprId> StatementPartials(const InstEmitter::InstList& insts, size_t move) {
  const auto* copy = insts[move]->As<GPRMoveInst>();
  if (!copy || copy->mode_flag != GPR_TO_GPR) return {};
  std::vector<GprId> partials;
  std::vector<GprId> pending{GprId{copy->src_addr.bits}};  // read by what follows
  for (size_t at = move; at-- > 0;) {
    std::optional<Operation> linked;
    for (const GprId read : pending) {
      linked = ArithmeticAt(insts, at, read);
      if (linked && linked->result == read) break;
      linked.reset();
    }
    if (!linked) break;
    partials.push_back(linked->result);
    std::erase(pending, linked->result);
    pending.insert(pending.end(), linked->reads.begin(), linked->reads.end());
  }
  std::ranges::reverse(partials);
  return partials;
}

std::vector<GprId> PartialsMovedInto(const InstEmitter::InstList& insts, size_t at, GprId reg) {
  const std::optional<size_t> move = LastMoveInto(insts, at, reg);
  return move ? StatementPartials(insts, *move) : std::vector<GprId>{};
}

bool AllDistinct(std::span<const GprId> regs) {
  return std::set<GprId>(regs.begin(), regs.end()).size() == regs.size();
}

std::function<Word(Word)> OutputPlaneBytes(std::span<const InstBlockNode* const> blocks) {
  std::map<uint32_t, Word> planes;
  for (const InstBlockNode* block : blocks) {
    for (const AddrPatch& patch : block->GetPatches()) {
      if (patch.kind != AddrKind::kDoutRow) continue;
      const uint32_t bytes = block->GetDoutTable().at(patch.row).m_dout_c_addr_offset;
      const auto [row, added] = planes.emplace(patch.move->As<GPRMoveInst>()->src_addr.bits, bytes);
      if (!added && row->second != bytes) row->second.reset();
    }
  }
  return [planes = std::move(planes)](Word address) -> Word {
    const auto row = address ? planes.find(*address) : planes.end();
    return row == planes.end() ? std::nullopt : row->second;
  };
}

Walk GenerateAndWalk(OpBlockNode& block, const WalkOptions& options) {
  const std::vector<GprId> free_before = block.GetGprManager().GetAllValidGpr();
  EXPECT_EQ(block.Generate(), kOk);
  EXPECT_EQ(block.GetGprManager().GetAllValidGpr(), free_before);
  return WalkBlock(block, options);
}

bool TimingsDiffer(InstBlockNode& block, WalkOptions options) {
  options.polling = Polling::kEngineDoneFirst;
  const Walk done_first = WalkBlock(block, options);
  options.polling = Polling::kLoaderReadyFirst;
  const Walk ready_first = WalkBlock(block, options);
  return !std::ranges::equal(done_first.steps, ready_first.steps, {}, &Step::position,
                             &Step::position);
}

void ExpectOnlyTheLastStoreReports(const Walk& walk) {
  std::vector<bool> reports;
  for (const Step& step : walk.StepsOf<DataStoreInst>())
    reports.push_back(step.inst->As<DataStoreInst>()->report_flag);
  EXPECT_EQ(std::ranges::count(reports, true), 1);
  EXPECT_TRUE(!reports.empty() && reports.back());
}

}  // namespace tarlen

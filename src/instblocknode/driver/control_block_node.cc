/*
 * Generates the instructions that open and close the task, batch and box loops. An opening block
 * records where further passes start and leaves an exit jump without a target; the closing block
 * jumps back to the former and lands the latter behind its own backward jump, so a loop without
 * passes skips its body. The counters live in REG_FLX_PIC_CNT, REG_FLX_BATCH_NUM and
 * REG_FLX_LOOP_COUNT, which the box loop borrows from the other two. All tests share one flag, so
 * each sets it shortly before its jump.
 */
#include "instblocknode/driver/control_block_node.h"

#include <utility>

#include "instblocknode/driver/load_info.h"
#include "instblocknode/framework/gpr_ram.h"

namespace tarlen {
namespace {

constexpr FlagRegisterId kCondition = FLAG_REG_CPL_00;
constexpr GprId kTaskGprs[] = {REG_FLX_LOOP_COUNT, REG_FLX_BATCH_NUM, REG_FLX_PIC_CNT};

}  // namespace

ControlBlockNode::ControlBlockNode(const char* name, GPRManager& gprs)
    : ControlBlockNode(std::make_unique<OpNode>(name, OpType::kControlBlock), gprs) {}

// The base takes the node before the pointer moves into the member, and the move keeps the node's
// address. Members die before bases, so the node is already gone when the base destructor runs.
ControlBlockNode::ControlBlockNode(std::unique_ptr<OpNode> op_node, GPRManager& gprs)
    : OpBlockNode(*op_node, gprs), m_own_op_node(std::move(op_node)) {}

// The jump has no target yet: the caller lands it, or stores it as the exit jump for the closing
// block.
InstructionBase* ControlBlockNode::GenJumpIfZero(GprId gpr) {
  GenSSEqInstImmToFlag(kCondition, gpr, 0);
  return GenGotoConInstFlag(kCondition, nullptr, true);
}

TaskBeginBlockNode::TaskBeginBlockNode(GPRManager& gprs, uint32_t batch_num, NodeList nodes)
    : BeginBlockNode("CONTROL_BLOCK_TASK_BEGIN", gprs),
      m_batch_num(batch_num),
      m_nodes(std::move(nodes)) {}

Status TaskBeginBlockNode::GenInstForBlock() {
  auto [index, zero] = TakeGprs<2>();
  ClearFlag(FLAG_REG_SORTNMS_DDR_OUT_DONE);
  ClearFlag(kCondition);
  m_exit_jump = GenJumpIfZero(REG_FLX_PIC_CNT);

  RETURN_IF_FAILED(GenLoadInfo(*this, m_nodes));
  GenGprMoveInstImmU(index, gpr_ram::kBatchesDone);
  GenGprMoveInstImm(zero, 0);
  GenGprMoveInst(index, zero, GPR_TO_GPR_RAM);

  // Further passes start behind the one-time load. With 20 pictures and a batch of 16, the first
  // pass takes 16 and leaves 4; the second finds 4 not above 16, takes 4 and leaves 0, which ends
  // the task.
  m_loop_target = GenGprMoveInstImmU(REG_FLX_BATCH_NUM, m_batch_num);
  GenSSGtInstToFlag(kCondition, REG_FLX_PIC_CNT, REG_FLX_BATCH_NUM);
  auto* full_batch = GenGotoConInstFlag(kCondition, nullptr, true);
  GenGprMoveInst(REG_FLX_BATCH_NUM, REG_FLX_PIC_CNT);
  Land(full_batch);
  GenSSSubInst(REG_FLX_PIC_CNT, index, REG_FLX_PIC_CNT, REG_FLX_BATCH_NUM);
  return kOk;
}

TaskEndBlockNode::TaskEndBlockNode(GPRManager& gprs, const BeginBlockNode& begin)
    : ControlBlockNode("CONTROL_BLOCK_TASK_END", gprs), m_begin(begin) {}

Status TaskEndBlockNode::GenInstForBlock() {
  auto [index, batches, carry] = TakeGprs<3>();
  auto* done = GenJumpIfZero(REG_FLX_PIC_CNT);
  // Counts only when another pass follows, so a pass finds the number of batches before it: 0 in
  // the first, 1 in the second.
  GenReadWord(batches, index, gpr_ram::kBatchesDone);
  GenSSAddInstImm(batches, carry, batches, 1);
  GenGprMoveInst(index, batches, GPR_TO_GPR_RAM);
  GenGotoInst(m_begin.GetLoopTarget());

  // Both ways out land ahead of the finish flag, so a task without pictures reports its end too.
  Land(m_begin.GetExitJump());
  Land(done);
  GenFlagSetInst(true, Bits(FLAG_REG_TASK_FINISH));
  return kOk;
}

BatchLoopBeginBlockNode::BatchLoopBeginBlockNode(GPRManager& gprs, GprId pictures_left)
    : BeginBlockNode("CONTROL_BLOCK_LOOP_BEGIN", gprs), m_pictures_left(pictures_left) {}

void BatchLoopBeginBlockNode::GenInstForResetBatchNum(uint32_t batch_num) {
  GenGprMoveInstImmU(REG_FLX_BATCH_NUM, batch_num);
}

Status BatchLoopBeginBlockNode::GenInstForBlock() {
  const ScopedGpr carry = TakeGpr();
  GenGprMoveInst(m_pictures_left, REG_FLX_BATCH_NUM);
  m_exit_jump = GenJumpIfZero(m_pictures_left);

  // For a batch of 3, the pictures left go 2, 1, 0 and REG_FLX_LOOP_COUNT goes 0, 1, 2. Each pass
  // derives the index from REG_FLX_BATCH_NUM, so the layers inside must leave that register
  // unchanged.
  m_loop_target = GenSSSubInstImm(m_pictures_left, carry, m_pictures_left, 1);
  GenSSSubInst(REG_FLX_LOOP_COUNT, carry, REG_FLX_BATCH_NUM, m_pictures_left);
  GenSSSubInstImm(REG_FLX_LOOP_COUNT, carry, REG_FLX_LOOP_COUNT, 1);
  return kOk;
}

BatchSetBlockNode::BatchSetBlockNode(GPRManager& gprs, GprId index, bool steps)
    : ControlBlockNode("CONTROL_BLOCK_BATCH_SET", gprs), m_index(index), m_steps(steps) {}

Status BatchSetBlockNode::GenInstForBlock() {
  if (m_steps) {
    GenReadWord(REG_FLX_BATCH_NUM, m_index, gpr_ram::kLongestSequence);
  } else {
    GenGprMoveInstImmU(REG_FLX_BATCH_NUM, 1);
  }
  return kOk;
}

BatchLoopEndBlockNode::BatchLoopEndBlockNode(GPRManager& gprs, GprId pictures_left,
                                             const BeginBlockNode& begin)
    : ControlBlockNode("CONTROL_BLOCK_LOOP_END", gprs),
      m_pictures_left(pictures_left),
      m_begin(begin) {}

Status BatchLoopEndBlockNode::GenInstForBlock() {
  auto* done = GenJumpIfZero(m_pictures_left);
  GenGotoInst(m_begin.GetLoopTarget());

  Land(m_begin.GetExitJump());
  Land(done);
  GenGprMoveInstImm(m_pictures_left, 0);
  GenGprMoveInstImm(REG_FLX_LOOP_COUNT, 0);
  return kOk;
}

BoxLoopBeginBlockNode::BoxLoopBeginBlockNode(GPRManager& gprs, OpNode& first_node)
    : BeginBlockNode("CONTROL_BLOCK_BBOX_LOOP_BEGIN", gprs), m_first_node(first_node) {
  GetOpNode().m_prev_nodes = first_node.m_prev_nodes;
  GetOpNode().m_next_nodes = {&first_node};
}

Status BoxLoopBeginBlockNode::GenInstForBlock() {
  auto [a, b] = TakeGprs<2>();
  // The registers go to consecutive words in the order of kTaskGprs; the end block restores them
  // by the same walk.
  GenGprMoveInstImmU(a, gpr_ram::kSavedGprs);
  for (const GprId gpr : kTaskGprs) {
    GenGprMoveInst(a, gpr, GPR_TO_GPR_RAM);
    GenSSAddInstImm(a, b, a, 1);
  }

  // From here REG_FLX_BATCH_NUM holds the passes still to run, and REG_FLX_LOOP_COUNT the index of
  // the current one.
  GenGprMoveInstImmU(REG_FLX_BATCH_NUM, m_first_node.m_output_channel);
  GenGprMoveInstImm(REG_FLX_LOOP_COUNT, 0);
  GenGprMoveInstImm(REG_FLX_PIC_CNT, 0);
  GenGprMoveInstImm(b, 0);
  GenWriteWord(a, gpr_ram::kLastFilledBoxPass, b);
  if (BoxesComeFromHost()) GenBoxTableLoad(a, b);
  GenGprMoveInstImm(a, 0);
  GenWriteWord(b, gpr_ram::kBoxCount, a);

  m_exit_jump = GenJumpIfZero(REG_FLX_BATCH_NUM);
  m_loop_target = GenSSSubInstImm(REG_FLX_BATCH_NUM, a, REG_FLX_BATCH_NUM, 1);
  return kOk;
}

bool BoxLoopBeginBlockNode::BoxesComeFromHost() const {
  return m_first_node.GetOpType() != OpType::kDecBbox && !m_first_node.m_prev_nodes.empty() &&
         m_first_node.m_prev_nodes.front()->GetOpType() == OpType::kPreprocess;
}

// The host's count of boxes for each pass goes to the start of the GPR RAM.
void BoxLoopBeginBlockNode::GenBoxTableLoad(GprId line, GprId len) {
  auto [low, high] = TakeGprs<2>();
  GenGprMoveInstImmU(line, gpr_ram::kBoxTableAddr);
  GenGprMoveInstImmU(len, gpr_ram::kBoxTableAddr + 1);
  GenGprMoveInst(low, line, GPR_RAM_TO_GPR);
  GenGprMoveInst(high, len, GPR_RAM_TO_GPR);

  const uint32_t table_bytes = m_first_node.m_output_channel * sizeof(uint32_t);
  GenGprMoveInstImm(line, 0);
  GenGprMoveInstImmU(len, CeilAlign(table_bytes, gpr_ram::kLineBytes));
  GenGprLoadInst(line, len, low, high, NO_BASE_TYPE);
  Wait(FLAG_REG_GPR_LOAD_DONE);
}

BoxLoopEndBlockNode::BoxLoopEndBlockNode(GPRManager& gprs, const BeginBlockNode* begin)
    : ControlBlockNode("CONTROL_BLOCK_BBOX_LOOP_END", gprs), m_begin(begin) {}

Status BoxLoopEndBlockNode::GenInstForBlock() {
  if (!m_begin) {
    return LOG_FAILURE(kLoopEndWithoutBegin,
                       "ERROR: ControlBlockNode::GenInstForBboxLoopEnd, there should be a loop "
                       "begin block first!.\n");
  }
  auto [a, b] = TakeGprs<2>();
  GenWriteWord(b, gpr_ram::kBoxCount, REG_FLX_PIC_CNT);
  // The lookup uses the index before the increment, the stored pass number the one after it.
  // Counts of 5, 0 and 3 leave kLastFilledBoxPass at 1, 1 and 3; it stays 0 when no pass has
  // boxes.
  GenGprMoveInst(b, REG_FLX_LOOP_COUNT, GPR_RAM_TO_GPR);
  GenSSEqInstImmToFlag(kCondition, b, 0);
  GenSSAddInstImm(REG_FLX_LOOP_COUNT, a, REG_FLX_LOOP_COUNT, 1);
  auto* no_boxes = GenGotoConInstFlag(kCondition, nullptr, true);
  GenWriteWord(a, gpr_ram::kLastFilledBoxPass, REG_FLX_LOOP_COUNT);

  Land(no_boxes);
  auto* done = GenJumpIfZero(REG_FLX_BATCH_NUM);
  GenGotoInst(m_begin->GetLoopTarget());

  // A loop of no passes lands here too, because the begin block has already overwritten the task's
  // registers by then.
  Land(m_begin->GetExitJump());
  Land(done);
  GenGprMoveInstImmU(a, gpr_ram::kSavedGprs);
  for (const GprId gpr : kTaskGprs) {
    GenGprMoveInst(gpr, a, GPR_RAM_TO_GPR);
    GenSSAddInstImm(a, b, a, 1);
  }
  return kOk;
}

}  // namespace tarlen

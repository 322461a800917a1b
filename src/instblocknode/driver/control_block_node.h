// The brackets around a segment's layers: the task, which runs once for each batch of pictures; the
// batch loop, once for each picture of a batch; and the box loop, once for each class of boxes.
#pragma once

#include <cstdint>
#include <memory>

#include "instblocknode/framework/op_block_node.h"

namespace tarlen {

inline constexpr Status kLoopEndWithoutBegin{0xB3202};

// Each control block has an op node of its own, which only carries its name.
class ControlBlockNode : public OpBlockNode {
 protected:
  ControlBlockNode(const char* name, GPRManager& gprs);

  InstructionBase* GenJumpIfZero(GprId gpr);

 private:
  ControlBlockNode(std::unique_ptr<OpNode> op_node, GPRManager& gprs);

  std::unique_ptr<OpNode> m_own_op_node;
};

// The block that opens a bracket. It generates before the block that closes it.
class BeginBlockNode : public ControlBlockNode {
 public:
  InstructionBase* GetLoopTarget() const { return m_loop_target; }
  InstructionBase* GetExitJump() const { return m_exit_jump; }

 protected:
  using ControlBlockNode::ControlBlockNode;

  InstructionBase* m_loop_target = nullptr;  // where each further pass starts
  InstructionBase* m_exit_jump = nullptr;    // taken when there is no pass at all
};

// The runtime starts a task with the number of its pictures in REG_FLX_PIC_CNT. Each pass takes up
// to `batch_num` of them into REG_FLX_BATCH_NUM.
class TaskBeginBlockNode final : public BeginBlockNode {
 public:
  TaskBeginBlockNode(GPRManager& gprs, uint32_t batch_num, NodeList nodes);

 private:
  Status GenInstForBlock() override;

  uint32_t m_batch_num;
  NodeList m_nodes;
};

class TaskEndBlockNode final : public ControlBlockNode {
 public:
  TaskEndBlockNode(GPRManager& gprs, const BeginBlockNode& begin);

 private:
  Status GenInstForBlock() override;

  const BeginBlockNode& m_begin;
};

// `pictures_left` counts down while REG_FLX_LOOP_COUNT counts up from 0.
class BatchLoopBeginBlockNode final : public BeginBlockNode {
 public:
  BatchLoopBeginBlockNode(GPRManager& gprs, GprId pictures_left);

  // Call it before the block generates.
  void GenInstForResetBatchNum(uint32_t batch_num);

 private:
  Status GenInstForBlock() override;

  GprId m_pictures_left;
};

// Outside the loops: the batch register gets the task's longest sequence back, the steps that a
// recurrent layer leaves there for the readers of its rows, or else the one picture of a pass.
// `index` is the loops' register, free here.
class BatchSetBlockNode final : public ControlBlockNode {
 public:
  BatchSetBlockNode(GPRManager& gprs, GprId index, bool steps);

 private:
  Status GenInstForBlock() override;

  GprId m_index;
  bool m_steps;
};

class BatchLoopEndBlockNode final : public ControlBlockNode {
 public:
  BatchLoopEndBlockNode(GPRManager& gprs, GprId pictures_left, const BeginBlockNode& begin);

 private:
  Status GenInstForBlock() override;

  GprId m_pictures_left;
  const BeginBlockNode& m_begin;
};

// Runs once for each output channel of `first_node`. The loop counts in the task's three
// registers, which wait in GPR RAM meanwhile. Its op node stands between `first_node` and the
// producers of that node, without their knowing.
class BoxLoopBeginBlockNode final : public BeginBlockNode {
 public:
  BoxLoopBeginBlockNode(GPRManager& gprs, OpNode& first_node);

 private:
  Status GenInstForBlock() override;
  bool BoxesComeFromHost() const;
  void GenBoxTableLoad(GprId line, GprId len);

  const OpNode& m_first_node;
};

class BoxLoopEndBlockNode final : public ControlBlockNode {
 public:
  // A null `begin` fails the generation.
  BoxLoopEndBlockNode(GPRManager& gprs, const BeginBlockNode* begin);

 private:
  Status GenInstForBlock() override;

  const BeginBlockNode* m_begin;
};

}  // namespace tarlen

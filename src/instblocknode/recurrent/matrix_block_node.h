// A matrix product C = A × Bᵀ of two feature maps, A of M rows and B of N rows of K values. The
// rows of B become the engines' kernels, a group at a time: each group is loaded into one half of
// the parameter RAM while the group before it is computed from the other half. The rows of A stream
// through the engines in blocks, and every block meets every group; one row of C is stored for
// each row of A.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>

#include "instblocknode/framework/op_block_node.h"
#include "instblocknode/recurrent/matrix_plan.h"

namespace tarlen {

class MatrixBlockNode : public OpBlockNode {
 public:
  // Never fails: a node that cannot be built is refused by its code generation.
  MatrixBlockNode(OpNode& op_node, GPRManager& gprs);

  void PrintInfo(std::ostream& os) const override;

  const MatrixPlan& GetPlan() const { return m_plan; }

 private:
  // The caller's registers of one block of rows of A.
  struct BlockRegs {
    GprId a_high, a_addr;  // DDR, of the block's first row of A
    GprId c_addr;          // DDR, of its first row of C
    GprId rows;
  };

  // The registers of a block, by their role.
  enum BodyReg : size_t {
    kLen,    // table lengths; the RAM and DDR addresses of the block's load and store
    kCond,   // comparisons, and the quotient of the bank step
    kReads,  // kernel reads so far
    kHigh,   // the high word of A's address; the store's width
    kCarry,  // the second destination of the group steps
    kBAddr,  // DDR, of the next row of B
    kRest,   // the length of a load of B, and remainders
    kBank,   // the half of the parameter RAM that the latest group went into
    kReadLen,
    kReadAddr0,
    kReadAddr1,  // the bank word of the kernel reads; the pad loads' RAM address
    kValidAddr,
    kCalcAddr,  // the half that the calculation reads; the pad words' address
    kCalcReadLen,
    kCalcLen,  // rows of B in the group computed
    kGroupsLeft,
    kKernelRounds,
    kReadsLeft,
    kBodyRegCount
  };
  using BodyRegs = std::array<GprId, kBodyRegCount>;

  // The group stages: the loop over the middle groups, the group before the last, the last.
  enum class GroupStage { kMiddle, kNextToLast, kLast };

  Status GenInstForBlock() override;
  Status SliceBlock();
  void SetDebugInfo();

  void GenInstForDataBatch(const BlockRegs& block);
  void GenPadLanes(const BodyRegs& s, GprId rows);
  // Loads the next rows of B, one engine each, into the half that kBank names.
  void GenGroupLoads(const BodyRegs& s, uint32_t engines);
  void GenGroupStage(const BodyRegs& s, GroupStage stage, GprId rows);

  MatrixPlan m_plan;
};

}  // namespace tarlen

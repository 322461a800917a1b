// A network input, or the data that a segment receives. The runtime keeps a list with the addresses
// of each picture; this node finds the current entry, and brings the picture through the vector
// unit into the temporary buffer, or straight into its consumer's input buffer.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "instblocknode/core/input_plan.h"
#include "instblocknode/core/picture_loader.h"
#include "instblocknode/framework/op_block_node.h"

namespace tarlen {

class ListBlockNode : public OpBlockNode {
 public:
  ListBlockNode(OpNode& op_node, GPRManager& gprs);

  void PrintInfo(std::ostream& os) const override;

  // The loaders hand the picture over.
  using OpBlockNode::GenConsumerLoads;
  using OpBlockNode::SetConvLoadParam;

 private:
  // r[1] to r[5] have no fixed role.
  using FrameRegs = std::array<ScopedGpr, 7>;

  Status GenInstForBlock() override;
  Status SliceBlock();
  void SetDebugInfo();

  void GenTableLoads(const FrameRegs& r);
  void GenEntryLoad(const FrameRegs& r);
  void GenSequenceLengthLoad(const FrameRegs& r);

  InputPlan m_plan;
  InputConversion m_conversion;
  bool m_is_m2m = false;
};

}  // namespace tarlen

// The space-to-depth rearrangement on the pooling unit: each offset within the block is a 1 x 1
// maximum pooling whose stride is the block, and its result is the next run of output channels.
#pragma once

#include <cstdint>

#include "instblocknode/framework/window_block_node.h"

namespace tarlen {

class PassThroughBlockNode : public WindowBlockNode {
 public:
  PassThroughBlockNode(OpNode& op_node, GPRManager& gprs);

 private:
  Status GenInstForBlock() override;
  Status AnalyseInputDataInfo() override;
  Status Initial();
  // A consumer in bonds of four takes them only when the channels fill them.
  void SettleOutputBond();
  DoutMivoParaTableItem PassThroughDoutRow() const;

  void GenBlock(bool last) override;
  // The stores and calculations of one offset, whose first word's RAM address is in `src`.
  // `final` marks the block's last offset.
  void GenOffset(GprId src, bool last, bool final);
};

}  // namespace tarlen

// Convolution and deconvolution. For each block of input rows all kernels stream through the two
// halves of the parameter RAM: one load arrives while the engines compute the one before.
#pragma once

#include <cstdint>

#include "instblocknode/core/conv_plan.h"
#include "instblocknode/framework/window_block_node.h"

namespace tarlen {

class ConvBlockNode : public WindowBlockNode {
 public:
  ConvBlockNode(OpNode& op_node, GPRManager& gprs);

  Status M2MDataLoad(const LoadRegs& regs, uint32_t count, bool last) override;

 private:
  struct KernelRegs {
    GprId index_base;            // DDR, of the layer's compress index
    GprId index_addr;            // DDR, of the next compress block
    GprId compress_blocks_left;  // still to be loaded
    GprId record;                // GPR RAM, of the next record
    GprId loads_left;            // in this compress block
    GprId write_addr;            // parameter RAM
    GprId read_addr;             // likewise
  };

  // Where in the layer a load of kernels is computed.
  struct LoadPlace {
    bool last_block;
    bool last_load = false;
  };

  Status GenInstForBlock() override;
  Status AnalyseInputDataInfo() override;
  Status Initial();
  DoutMivoParaTableItem ConvDoutRow() const;
  void AssignRegs(std::span<const ScopedGpr> gprs);
  Status GenConvNodeInst();

  void GenPlaneLoads(const PlaneLoad& load) override;
  void GenEngineSetUp() override;
  void GenConvMatrixSetInst(uint32_t channels);

  void GenBlock(bool last) override;
  void GenWaitForBlock();
  void GenConvNodeCompTableBlockInst(bool last);
  void GenAllButTwoLoads(bool last);
  void GenNormalGroupLoadCalcInst(WorkRegs work, bool last);
  void GenLoadAheadAndCalc(uint32_t groups, WorkRegs work, GprId count_carry, bool last);
  void GenKernelGroupLoadInst(uint32_t groups, WorkRegs work);

  void GenNextCompressBlock(WorkRegs work);
  void GenRecordLoad(uint32_t groups, WorkRegs work);
  void GenLoadCount(uint32_t groups);

  void GenCalcOneGroupKernelInst(uint32_t groups, WorkRegs work, LoadPlace place);
  void GenInnerGroups(uint32_t count, WorkRegs work, bool last_block);
  void GenGroupCalc(WorkRegs work, bool last_block, bool report);

  KernelPlan m_kernels{};
  KernelRegs m_kernel_regs{};
};

}  // namespace tarlen

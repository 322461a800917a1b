// Average and maximum pooling, and depthwise convolution, on the pooling unit. Within a block of
// rows the channels pass through the engines a few at a time, each pass stored as it completes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "instblocknode/framework/window_block_node.h"
#include "instblocknode/pooling/pool_plan.h"

namespace tarlen {

class PoolBlockNode : public WindowBlockNode {
 public:
  PoolBlockNode(OpNode& op_node, GPRManager& gprs);

  const PoolChunks& GetChunks() const { return m_chunks; }

 private:
  // The operands of a depthwise convolution's kernel reads, for one block.
  struct KernelRegs {
    GprId len, rows, first_row, valid_row, tiles;
  };

  // Where the next calculation and kernel read go; they restart with every block.
  struct Cursor {
    uint32_t calc_lane = 0;
    uint32_t read_lane = 0;
    uint32_t read_engine = 0;
  };

  // A group, and where it stands in the block.
  struct GroupPlace {
    bool last_block;
    bool last_chunk = false;
    bool final = false;  // of the block
  };

  Status GenInstForBlock() override;
  Status AnalyseInputDataInfo() override;
  Status RefuseKernel() const override;
  Status Initial();
  bool IsDepthwise() const { return m_pool_mode == CW_CONV; }
  uint32_t KernelRows() const;
  DoutMivoParaTableItem PoolDoutRow() const;
  Status GenPoolNodeInst();
  void GenKernelLoad();

  void GenEngineSetUp() override;
  void GenUnbufferedLoad(bool is_first_block) override;

  // W0 counts the chunks, W1 holds the calculation's RAM address, and W2 on are the transfers'.
  // Its store is the layer's last, unless the consumer's loads come after it.
  bool EndsLayer(const GroupPlace& place) const;

  void GenBlock(bool last) override;
  void GenKernelRegs(std::span<const ScopedGpr> gprs);
  void GenWaitForBlock(bool last);
  void GenPoolNodeBlockNormalInst(bool last);
  void GenPoolNodeBlockLastInst(bool last);
  void GenGroup(const GroupPlace& place);
  void GenKernelRead();

  PoolMode m_pool_mode = MAX_POOL;
  PoolChunks m_chunks{};
  KernelRegs m_kernel_regs{};
  Cursor m_cursor;
};

}  // namespace tarlen

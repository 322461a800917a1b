// The activation layers: ReLU, leaky ReLU, Abs, PReLU, sigmoid, tanh, ELU and BNLL. The vector unit
// has one instruction for the first ones; ELU and BNLL are chains of passes between the two halves
// of the input buffer, and so is PReLU with a slope for every element. PReLU with a slope for every
// plane keeps the slopes in GPR RAM and runs a generated loop over the planes.
#pragma once

#include <array>
#include <cstdint>

#include "instblocknode/framework/vector_block_node.h"

namespace tarlen {

inline constexpr Status kAfTooWide{0xB0701};
inline constexpr Status kAfBadLayout{0xB0702};
inline constexpr Status kAfBadAddressCount{0xB0704};
inline constexpr Status kAfNoRoad{0xB0705};
inline constexpr Status kAfBlockExceedsBuffer{0xB0706};

// The slope of V_RELU that computes the node's activation, in fixed point.
int32_t ReluSlopeOf(const OpNode& node);

// How a PReLU with a slope for every plane cuts one plane into blocks of whole rows.
struct PlaneBlocks {
  static PlaneBlocks Plan(uint32_t height, uint32_t width);

  uint32_t count;
  uint32_t rows;  // of every block but the last
  uint32_t last_rows;
};

class AFBlockNode final : public VectorBlockNode {
 public:
  using VectorBlockNode::VectorBlockNode;

  // Never takes a PReLU with a slope for every plane, which loads its planes one by one.
  Status IsM2M(BondType& bond) override;

 private:
  Status GenInstForBlock() override;
  Status GenInstForAfs(const VectorOp& op);
  Status GenInstForElu();
  Status GenInstForBnll();
  Status GenInstForPreluTensor(std::array<ScopedGpr, 15>& working_regs);
  void GenInstForPreluTensorByChannel(GprId label, GprId slope, GprId carry);
  // Waits for the store, then for the half of the input buffer that the last load fills.
  void GenStoreAndLoadWaits(GprId label);
  Status GenInstForPreluVector();

  void GenEluPasses(uint32_t rows);
  void GenBnllPasses(uint32_t rows);
  void GenPreluPasses(uint32_t rows, GprId slopes);
  // A pass of a chain from slice `src` on into slice `des` on. A block that overflows them fails
  // with this layer's own code.
  void GenInstForVvData(const VectorOp& op, uint32_t rows, uint32_t src, uint32_t des);
  // Loads the slopes of `rows` rows from `slopes` into the half being filled.
  void GenParaLoadForBlock(uint32_t rows, uint32_t first_slice, GprId slopes);

  // A pass that combines two slices, with the ReLU that the node has merged.
  VectorOp Pair(VectorOp::Kind kind) const;

  void GenLoadSetUp() override;
  void GenNextLoad(uint32_t rows) override;
  bool StoresVector(const VectorOp& op) override;
  void GenInstForConvM2M(const VectorOp& op, uint32_t rows) override;

  // The road of a PReLU with a slope for every element, which loads its slopes beside its data.
  bool m_slopes_beside_data = false;
};

}  // namespace tarlen

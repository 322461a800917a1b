// The rewrites before quantisation. None of them changes what the network computes.
#pragma once

#include <string>
#include <utility>

#include "optimize/common_optimize.h"
#include "optimize/extent.h"

namespace tarlen {

inline constexpr Status kNothingToOptimize{0x60001};
inline constexpr Status kSppKernelError{0x60004};
inline constexpr Status kSppPadError{0x60005};
inline constexpr Status kSppPoolTypeError{0x60008};
inline constexpr Status kSppInputTooLarge{0x60009};

class PreOptimize : public CommonOptimize {
 public:
  // With `high_precision` the nodes that the pass adds compute in 16 bit.
  PreOptimize(NodeList nodes, bool high_precision)
      : CommonOptimize(std::move(nodes), {}), m_high_precision(high_precision) {}

  Status OptimizePre();
  const NodeList& GetResultNodes() const { return m_nodes; }

 private:
  // concat_bridges.cc
  void AddPoolingToConcat();
  void AddPoolingBetweenConcatSplit();
  // Puts a bridge between the Concat and the producer of one of its bottoms. The caller lists it.
  OpNode& InsertBridge(OpNode& concat, size_t bottom, std::string name);

  // dim_trans.cc
  void OptimizeDimTrans();
  OpNode& NewDimTransPermute(const OpNode& node, Extent output, size_t number);

  // spp_expansion.cc
  Status ProcessSppPoolingNode();
  Status ExpandSpp(OpNode& spp);
  Status GeneratePoolingNodes(const OpNode& spp, int32_t level, NodeList& added);

  // large_permutes.cc
  void AdaptationPermute();
  void ReplaceLargePermute(OpNode& permute, size_t number);

  // pre_optimize.cc
  void UnifyNextBondType();

  // box_widths.cc
  Status AlignDecBboxOutputWidth();

  bool m_high_precision;
};

}  // namespace tarlen

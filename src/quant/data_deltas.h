// The scales in which the accelerator codes the data that a node reads. Each is the largest that
// any calibration input has called for so far, so they depend on the order of the inputs.
#pragma once

#include <cstdint>

#include "global/status.h"
#include "opgraph/op_node.h"
#include "reference/delta.h"

namespace tarlen {

inline CodeFormat CodeFormatOf(const OpNode& node) {
  return {node.m_quant_code_bits, node.m_quant_code_param};
}

// What an 8-bit delta is multiplied by to have the fraction bits of a 12-bit one.
inline constexpr int32_t kDeltaWidening = 1 << (kCodes12.frac_bits - kCodes8.frac_bits);

// Gives a node without input deltas an unset one for each input.
void InitDelta(OpNode& node);

// Right before the node's forward: raises its deltas to what its inputs need, and lets it see the
// inputs as the accelerator will, by replacing them with the values of their codes. Given
// `quantizes_maxima`, a max pooling whose maxima of codes are the codes of its maxima may leave its
// input exact and set it: then QuantizeMaxima must follow the pooling's forward.
Status SetUpDataDelta(const ForwardContext& context, OpNode& node,
                      bool* quantizes_maxima = nullptr);

// Replaces the maxima of such a pooling with the values of their codes, in its input's scale.
Status QuantizeMaxima(OpNode& node);

// Makes `delta` the node's data delta. An unpooling layer takes that of its data input instead,
// since its mask holds positions.
void SetDataDelta(OpNode& node, int32_t delta);

// After calibration, gives the deltas of an 8-bit node 7 fraction bits like all others.
void AlignDeltaFracBits(OpNode& node);

// A channel-last Permute hands codes on unchanged, so those that it reads must already be in the
// scale of the channel Concat behind it. Does nothing for other nodes.
void UpdatePermuteDelta(const ForwardContext& context, const OpNode& node);

}  // namespace tarlen

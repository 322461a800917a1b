// A BatchNorm and a Scale merged into a node, in either order, come to one transform
// y = a[c] * x + b[c] of each output channel. It is applied to the node's output or folded into its
// weights.
#pragma once

#include "global/status.h"
#include "opgraph/op_node.h"
#include "reference/forward.h"
#include "reference/forward_steps.h"

namespace tarlen {

struct ChannelTransform {
  ConstValues a;
  ConstValues b;
  bool has_addends = true;
};

// Refuses a transform that has fewer values than there are channels.
Status ApplyTransform(const OpNode& node, const ChannelTransform& transform, size_t channels,
                      size_t inner, const ForwardIo& io);

// Rewrites the node's variances into a and its means into b, so it must run only once.
Status BatchNormParamProcess(OpNode& node);

// What is merged into a convolution or deconvolution, for each of its output channels: empty
// arrays when nothing is, and no addends when the transform has none. The first calibration input
// rewrites the BatchNorm arrays.
Status MergedChannelTransform(const ForwardContext& context, OpNode& node,
                              ChannelTransform& transform);

// Fold what is merged into the weights and bias of a depthwise convolution, and of an inner
// product. The caller clears the merge marks.
Status DepthConvBnScaleProcessInterface(OpNode& node);
Status BnScaleProcessInterface(OpNode& node);

}  // namespace tarlen

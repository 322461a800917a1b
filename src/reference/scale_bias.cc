// The Scale and Bias layers. Their operand, a constant or a second input, covers a run of the
// bottom's axes and repeats over the others.
#include <cmath>

#include "global/log.h"
#include "opgraph/axes.h"
#include "reference/activation.h"
#include "reference/bn_scale_fold.h"
#include "reference/forward_steps.h"
#include "reference/forwards.h"

namespace tarlen {
namespace {

// How one of the two layers refuses an operand.
struct OperandErrors {
  // Returned for too many inputs and for each failure in CheckOperandShape; a single input without
  // a shape blob gives kNullObject instead.
  Status status;
  const char* too_many_inputs;
  ProducerGuard guard;
  const char* shape_name;
  const char* num_axes_too_low;
  const char* extends_past_bottom;
  const char* dimension_mismatch;
};

constexpr OperandErrors kScaleErrors{
    Status{0x8000E},
    "scale bottom size is greater than 2 error!\n",
    {Needs::kData, "proposal or matmul layer is before scale layer error!\n"},
    "scaleShape",
    "num_axes is less than -1 in scale layer!\n",
    "scale blob's shape extends past bottom[0]'s shape error!\n",
    "dimension mismatch between bottom[0]->shape and scale shape error!\n",
};

constexpr OperandErrors kBiasErrors{
    Status{0x80003},
    "Bias has more than 2 bottom blob.\n",
    kDefaultGuard,
    "biasShape",
    "num_axes is less than -1!\n",
    "bias blob's shape extends past bottom[0]'s shape when applied starting with bottom[0] axis.\n",
    "dimension mismatch between bottom and bias!\n",
};

// The lowest num_axes accepted. It skips the test against the bottom's rank; whatever num_axes is,
// the axes covered follow from the operand's own rank.
constexpr int32_t kAllAxes = -1;

// Filled by OpenBroadcast after its shape checks. For a 2 x 3 x 4 x 5 bottom and an operand of
// shape 3 at axis 1, channels is 3 and inner is 4 * 5 = 20.
struct Broadcast {
  ForwardIo io;
  ConstValues operand;
  size_t channels = 0;  // the values of the operand's shape
  size_t inner = 0;     // the run of elements that share one of them
};

Status CheckOperandShape(const Blob& bottom, const Blob& operand, int32_t axis, int32_t num_axes,
                         const OperandErrors& errors) {
  if (num_axes < kAllAxes) return LOG_FAILURE(errors.status, "%s", errors.num_axes_too_low);
  // The sum is taken in 64 bits so that a huge num_axes cannot wrap past the test. With axis 1,
  // num_axes 3 needs a bottom of rank 4 or more.
  if (num_axes != kAllAxes && bottom.Rank() < int64_t{axis} + num_axes) {
    return LOG_FAILURE(errors.status,
                       "input num axes should equal to or larger than axis + num_axes!\n");
  }
  // Has to come before the comparison below, which reads operand.Rank() dimensions of the bottom
  // from `axis` on. A rank 4 bottom and a rank 2 operand allow axis 0, 1 or 2.
  if (axis < 0 || axis > bottom.Rank() - operand.Rank())
    return LOG_FAILURE(errors.status, "%s", errors.extends_past_bottom);
  if (!std::equal(operand.Shape().begin(), operand.Shape().end(), bottom.Shape().begin() + axis))
    return LOG_FAILURE(errors.status, "%s", errors.dimension_mismatch);
  return kOk;
}

// `params` is the node's ScaleParams or BiasParams, and `constants` the operand of a single input.
template <typename Params>
Status OpenBroadcast(OpNode& node, const Params& params, ConstValues constants,
                     const OperandErrors& errors, Broadcast& broadcast) {
  if (node.m_prev_nodes.size() > 2) return LOG_FAILURE(errors.status, "%s", errors.too_many_inputs);
  RETURN_IF_FAILED(CheckProducers(node, errors.guard));
  RETURN_IF_FAILED(BlobsCheck(node, 1, 2, 1, kMaxBlobNum));
  // With one input the blob supplies the shape and is dereferenced below; with two, the second
  // input's blob does, and params.blob may be null.
  if (!node.HasMultipleInputs() && !params.blob)
    return LOG_FAILURE(kNullObject, "Object %s cannot be NULL", errors.shape_name);

  const Blob& bottom = node.m_input_blobs[0];
  const Blob& shape = node.HasMultipleInputs() ? node.m_input_blobs[1] : *params.blob;
  // A rank 0 operand has no axes to line up, so params.axis is ignored and inner becomes the
  // product of all the bottom's dimensions.
  const int32_t axis = shape.Rank() == 0 ? 0 : CanonicalAxis(params.axis, bottom);
  RETURN_IF_FAILED(CheckOperandShape(bottom, shape, axis, params.num_axes, errors));

  std::vector<Edge> edges;
  RETURN_IF_FAILED(InputEdges(node, edges));
  RETURN_IF_FAILED(AllocateOutput(node, node.m_output_blobs[0].Count()));
  broadcast = {
      .io = {edges[0].data, node.m_output_data[0]},
      .operand = node.HasMultipleInputs() ? edges[1].data : constants,
      .channels = static_cast<size_t>(shape.Count()),
      .inner = static_cast<size_t>(DimProduct(bottom, axis + shape.Rank(), bottom.Rank()))};
  RETURN_IF_FAILED(CheckAllocationSize(shape.Count()));
  RETURN_IF_FAILED(RequireValues(broadcast.operand, shape.Count()));
  return RequireValues(broadcast.io.input, std::ssize(broadcast.io.output));
}

// The output unit's form of the constants, made on the first calibration input and kept.
void MakeRoundedWords(ConstValues values, std::vector<int32_t>& words) {
  // Words already there win: a later call with other values changes nothing. Empty `values` leave
  // the list empty, so the next call tries again.
  if (!words.empty()) return;
  for (const double value : values)
    words.push_back(static_cast<int32_t>(std::llround(kFixedOne * value)));
}

}  // namespace

Status ScaleForward(ForwardContext& /*context*/, OpNode& node) {
  if (node.m_output_data.size() != 1)
    return LOG_FAILURE(kBlobCountError, "Scale layer expects one top blob.\n");
  const ScaleParams& params = node.m_scale;
  Broadcast broadcast;
  RETURN_IF_FAILED(OpenBroadcast(node, params, params.data, kScaleErrors, broadcast));
  const auto& [io, factors, channels, inner] = broadcast;

  const ChannelTransform transform{factors, params.bias_data, !params.bias_data.empty()};
  RETURN_IF_FAILED(ApplyTransform(node, transform, channels, inner, io));
  // With a second input and no constants, params.data is empty, the minimum is 0 and quant_scale
  // gets no words from the second input.
  MakeRoundedWords(factors.first(std::min(params.data.size(), factors.size())),
                   node.m_bn.quant_scale);
  MakeRoundedWords(params.bias_data, node.m_bn.quant_bias);
  return SingleInstActivate(node);
}

Status BiasForward(ForwardContext& /*context*/, OpNode& node) {
  Broadcast broadcast;
  // The shape comes from m_bias, but the constants of a single input are the bias_data of m_scale.
  RETURN_IF_FAILED(
      OpenBroadcast(node, node.m_bias, node.m_scale.bias_data, kBiasErrors, broadcast));
  const ConstValues addends = broadcast.operand.first(broadcast.channels);

  ChannelAffine({}, addends, broadcast.inner, broadcast.io.input, broadcast.io.output);
  // Words are kept across calls, so a second input, whose values can differ on each call, makes
  // none.
  if (!node.HasMultipleInputs()) MakeRoundedWords(addends, node.m_bn.quant_bias);
  return SingleInstActivate(node);
}

}  // namespace tarlen

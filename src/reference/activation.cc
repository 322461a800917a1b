/*
 * Computes the elementwise activations, both as layers of their own and as a last step merged into
 * another node. A layer's forward opens its input and output through OpenElementwiseForward, fills
 * the output and passes the node on to SingleInstActivate; ReLU stops before that last step, and
 * CReLU is refused outright. SingleInstActivate works in place on output 0, so it must run after
 * the output is filled.
 */
#include "reference/activation.h"

#include <cmath>

#include "global/log.h"
#include "reference/forward_steps.h"
#include "reference/forwards.h"
#include "reference/math/hot/hot_kernels.h"

namespace tarlen {
namespace {

constexpr Status kActivationTypeError{0x80020};
constexpr Status kPreluSlopeCountError{0x80029};
constexpr Status kCreluNotSplit{0x80064};

// Also guards the Abs, TanH, Sigmoid, ELU and BNLL layers, whose failures thus carry this ReLU
// message.
constexpr ProducerGuard kReluGuard{Needs::kData,
                                   "proposal or matmul layer is before relu layer error!\n"};
constexpr ProducerGuard kPreluGuard{Needs::kData,
                                    "proposal or matmul layer is before prelu layer error!\n"};

// A plain function with one signature can be passed to a template such as MappingForward, where
// the overloaded std::abs could not be deduced.
double Abs(double x) { return std::abs(x); }
double Tanh(double x) { return std::tanh(x); }
double Sigmoid(double x) { return 1 / (std::exp(-x) + 1); }

// Computes log(1 + e^x). The branch keeps the exponent at or below zero, so exp() cannot overflow:
// x = 1000 gives 1000 + log(1) = 1000, not infinity.
double Bnll(double x) { return x > 0 ? x + std::log(std::exp(-x) + 1) : std::log(std::exp(x) + 1); }

// Both halves are evaluated and one of them vanishes: with alpha 1, x = 2 gives 2 + 0, and x = -1
// gives 0 + (0.368 - 1) = -0.632.
double Elu(double x, double alpha) {
  return (x > 0 ? x : 0) + alpha * (std::exp(x < 0 ? x : 0) - 1);
}

// Returns the largest magnitude of y.
double Relu(double slope, ConstValues x, Values y) {
  return Hot().leaky_relu(y.size(), slope, x.first(y.size()).data(), y.data());
}

Status SlopeCountFailure(const OpNode& node) {
  return LOG_FAILURE(kPreluSlopeCountError, "Prelu parameter size[%zu] not equal channels[%d]\n",
                     node.m_relu.prelu_slopes.size(), node.m_output_channel);
}

// A single slope serves all channels, whether or not the layer says that it is shared.
Status Prelu(const OpNode& node, ConstValues x, Values y) {
  const std::vector<double>& slopes = node.m_relu.prelu_slopes;
  const bool shared = node.m_relu.channel_shared || slopes.size() == 1;
  const size_t channels = shared ? 1 : std::max(node.m_output_channel, 1);
  // Surplus slopes are accepted here. An empty list fails even for a shared slope, since one is
  // then needed.
  if (slopes.size() < channels) return SlopeCountFailure(node);
  // With three channels of 2 x 2 values, values 0 to 3 take slopes[0], 4 to 7 slopes[1] and 8 to
  // 11 slopes[2].
  ForEachChannelRun(channels, int64_t{node.m_output_height} * node.m_output_width, x, y,
                    [&](size_t c, ConstValues from, Values to) { Relu(slopes[c], from, to); });
  return kOk;
}

// A merged PReLU is held to a stricter count than the layer: for 64 channels, 65 slopes pass in
// Prelu but are refused here. Input and output are the same array.
Status PreluOp(const OpNode& node, Values data) {
  const ptrdiff_t slopes = std::ssize(node.m_relu.prelu_slopes);
  if (slopes != 1 && slopes != node.m_output_channel) return SlopeCountFailure(node);
  return Prelu(node, data, data);
}

template <typename Function>
Status MappingForward(OpNode& node, const ProducerGuard& guard, Function function) {
  ForwardIo io;
  RETURN_IF_FAILED(OpenElementwiseForward(node, guard, io));
  MapValues(io.input, io.output, function);
  return SingleInstActivate(node);
}

}  // namespace

Status SingleInstActivate(OpNode& node) {
  const Values data = node.m_output_data[0];
  switch (node.m_af_type) {
    case ActivationType::kNone:
      return kOk;
    case ActivationType::kReLU:
      // Only the ReLU kernel reports the largest magnitude that it wrote, so only this case hands
      // one over.
      KeepOutputMagnitude(node, Relu(node.m_relu.negative_slope, data, data));
      return kOk;
    case ActivationType::kPReLU:
      return PreluOp(node, data);
    case ActivationType::kAbs:
      MapValues(data, data, Abs);
      return kOk;
    case ActivationType::kSigmoid:
      MapValues(data, data, Sigmoid);
      return kOk;
    case ActivationType::kTanH:
      MapValues(data, data, Tanh);
      return kOk;
  }
  // Reached only by a value outside the enumerators above.
  return LOG_FAILURE(kActivationTypeError, "Unrecognized activation function.\n");
}

// Alone among the activations, a ReLU applies no merged one.
Status ReluForward(ForwardContext& /*context*/, OpNode& node) {
  ForwardIo io;
  RETURN_IF_FAILED(OpenElementwiseForward(node, kReluGuard, io));
  Relu(node.m_relu.negative_slope, io.input, io.output);
  return kOk;
}

Status PreluForward(ForwardContext& /*context*/, OpNode& node) {
  ForwardIo io;
  RETURN_IF_FAILED(OpenElementwiseForward(node, kPreluGuard, io));
  RETURN_IF_FAILED(Prelu(node, io.input, io.output));
  return SingleInstActivate(node);
}

Status AbsForward(ForwardContext& /*context*/, OpNode& node) {
  return MappingForward(node, kReluGuard, Abs);
}

Status TanhForward(ForwardContext& /*context*/, OpNode& node) {
  return MappingForward(node, kReluGuard, Tanh);
}

Status SigmoidForward(ForwardContext& /*context*/, OpNode& node) {
  return MappingForward(node, kReluGuard, Sigmoid);
}

Status EluForward(ForwardContext& /*context*/, OpNode& node) {
  return MappingForward(node, kReluGuard, [&](double x) { return Elu(x, node.m_elu.alpha); });
}

Status BnllForward(ForwardContext& /*context*/, OpNode& node) {
  return MappingForward(node, kReluGuard, Bnll);
}

Status ThresholdForward(ForwardContext& /*context*/, OpNode& node) {
  // The comparison is strict: with a threshold of 0.5, an input of 0.5 gives 0.
  return MappingForward(node, kDefaultGuard,
                        [&](double x) { return x > node.m_threshold.threshold ? 1.0 : 0.0; });
}

// Fails for every node, so no CReLU may be left in the graph when the forwards run.
Status CreluForward(ForwardContext& /*context*/, OpNode& /*node*/) { return kCreluNotSplit; }

}  // namespace tarlen

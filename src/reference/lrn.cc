// Local response normalisation across channels: y = x * (k + alpha / n * sum(x^2))^-beta.
#include <algorithm>

#include "global/log.h"
#include "reference/activation.h"
#include "reference/delta.h"
#include "reference/forward_steps.h"
#include "reference/forwards.h"
#include "reference/math/hot/hot_kernels.h"

namespace tarlen {
namespace {

constexpr ProducerGuard kLrnGuard{
    Needs::kFeatureMap, "innerproduct, spp, proposal or matmul layer is before lrn layer error!\n"};

// The largest magnitudes of the base of the power, of the input and of the output, measured on the
// way.
struct Magnitudes {
  double scale = 0;
  double input = 0;
  double output = 0;
};

// y = x * scale^-beta for one plane, in place of its scale.
void NormalizePlane(double beta, const double* input, double* scale, Magnitudes& magnitudes,
                    size_t plane) {
  magnitudes.output =
      std::max(magnitudes.output, Hot().scale_by_power(plane, beta, scale, input, scale));
}

// The base of the power for one image, and then y for it. The window slides from channel to
// channel, taking in the squares of one plane and giving up those of another, each square worked
// out where it is taken, rounded as a square; planes beyond either end of the image are a plane of
// zeros, whose squares are zeros. Each plane's power follows the sum of the next, which reads its
// scale, while the plane is still in the cache. `scratch` holds two planes.
void NormalizeImage(const LrnParams& params, size_t plane, ConstValues image, Values scratch,
                    Values output, Magnitudes& magnitudes) {
  if (plane == 0) return;
  const size_t window = params.local_size;
  const double factor = params.alpha / params.local_size;
  const size_t before = (window - 1) / 2, channels = image.size() / plane;
  const Values zeros = scratch.first(plane), squares = scratch.subspan(plane, plane);
  CnnSet(0, zeros);
  // Plane r of the image with `before` planes of zeros ahead of it and as many as needed behind.
  const auto padded = [&](size_t r) {
    return r < before || r - before >= channels ? zeros.data() : &image[(r - before) * plane];
  };

  const Values scale = output;
  CnnSet(params.k, scale.first(plane));
  for (size_t r = 0; r < window; ++r) {
    const double* values = padded(r);
    if (values == zeros.data()) {
      CnnAxpy(factor, zeros, scale.first(plane));
      continue;
    }
    magnitudes.input = std::max(magnitudes.input, Hot().square(plane, values, squares.data()));
    CnnAxpy(factor, squares, scale.first(plane));
  }
  magnitudes.scale = std::max(magnitudes.scale, Hot().abs_max(plane, scale.data()));
  size_t c = 1;
  for (; c < channels; ++c) {
    double entering = 0;
    const double largest =
        Hot().slide_sum_of_squares(plane, factor, &scale[(c - 1) * plane], padded(c + window - 1),
                                   padded(c - 1), &scale[c * plane], &entering);
    magnitudes.scale = std::max(magnitudes.scale, largest);
    magnitudes.input = std::max(magnitudes.input, entering);
    NormalizePlane(params.beta, image.data() + (c - 1) * plane, scale.data() + (c - 1) * plane,
                   magnitudes, plane);
  }
  NormalizePlane(params.beta, image.data() + (c - 1) * plane, scale.data() + (c - 1) * plane,
                 magnitudes, plane);
}

Status RaiseDelta(const ForwardContext& context, double magnitude, int32_t& recorded) {
  int32_t delta = 0;
  RETURN_IF_FAILED(DeltaOfMagnitude(context, kCodes12, magnitude, delta));
  recorded = std::max(recorded, delta);
  return kOk;
}

}  // namespace

Status LrnForward(ForwardContext& context, OpNode& node) {
  ForwardIo io;
  RETURN_IF_FAILED(OpenElementwiseForward(node, kLrnGuard, io));
  const size_t plane = int64_t{node.m_input_height} * node.m_input_width;
  const size_t image = plane * node.m_input_channel;
  if (image * node.m_input_num != io.output.size())
    return LOG_FAILURE(kShapeMismatch,
                       "LRN layer expects input and output shapes to be the same.\n");

  // The output holds each plane's scale until it has been measured and raised to the power; y is
  // measured on the way where nothing follows it in the layer.
  const Values scratch = context.m_scratch.Get(0, 2 * plane);
  Magnitudes magnitudes;
  for (int32_t n = 0; n < node.m_input_num; ++n) {
    NormalizeImage(node.m_lrn, plane, Row(io.input, n, image), scratch, Row(io.output, n, image),
                   magnitudes);
  }
  RETURN_IF_FAILED(RaiseDelta(context, magnitudes.scale, node.m_lrn.scale_delta));
  RETURN_IF_FAILED(RaiseDelta(context, magnitudes.input, node.m_lrn.input_delta));

  if (node.m_af_type == ActivationType::kNone) KeepOutputMagnitude(node, magnitudes.output);
  return SingleInstActivate(node);
}

}  // namespace tarlen

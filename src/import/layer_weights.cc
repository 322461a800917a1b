/*
 * Copies the trained blobs of one layer into the fields of a graph node. The constructor looks the
 * layer up once, and the readers share the result without changing it. A reader first returns
 * success if there are no weights at all, then fails if the layer was not found, then checks the
 * number of blobs before it touches them. Most values pass through ReadValues, which refuses empty
 * blobs. A reader that fails midway may leave the node partly filled, so its status has to be
 * passed on.
 */
#include "import/layer_weights.h"

#include <algorithm>

#include "netbuild/folding.h"
#include "netbuild/layer_checks.h"
#include "netbuild/status_codes.h"

namespace tarlen {
namespace {

constexpr Status kNormalizeWeightsError{0x40025};

// Because an empty blob is refused here, a caller may take the first value after a success, as
// ParsePreluSlopeParam does.
Status ReadValues(const WeightBlob& blob, std::vector<double>& data, double scale = 1.0) {
  if (blob.values.empty()) return RefuseEmptyArray();
  return OpNode::CopyBlobData(blob.values, data, scale);
}

Blob ShapeOf(const WeightBlob& blob) {
  return Blob(std::vector<int32_t>(blob.dims.begin(), blob.dims.end()));
}

Status RefuseMissingBlob(const OpNode& node) {
  return LAYER_FAILURE(kWeightsError, node, "error: blob is empty!\n");
}

// The values are later indexed by the shape, so they must never be fewer than it counts.
Status CheckShapeCount(const OpNode& node, const Blob& shape, const std::vector<double>& values,
                       bool exact) {
  const int count = static_cast<int>(values.size());
  // With 64 values, a shape that counts 64 passes either way, one that counts 32 passes only if
  // `exact` is false, and one that counts 128 never does.
  if (exact ? shape.Count() == count : shape.Count() <= count) return kOk;
  return LOG_FAILURE(kWeightsError, "Layer[%s]'s bolb shape size[%d] not match param size[%d].\n",
                     node.GetName().c_str(), shape.Count(), count);
}

// Only logs, and only the first bad value; the import goes on. It must see the variances after
// scaling. A sum of exactly zero draws no warning.
void WarnOfNegativeVariance(const OpNode& node) {
  const BatchNormParams& bn = node.m_bn;
  const auto invalid =
      std::ranges::find_if(bn.var_data, [&](double variance) { return variance + bn.eps < 0.0; });
  if (invalid == bn.var_data.end()) return;
  LOG_WARNING(
      "Batch norm layer[%s]'s variance value is invalid.\n"
      "variance[%.20f] + eps[%.20f] = [%.20f] < 0, it should be positive number!\n",
      node.GetName().c_str(), *invalid, bn.eps, *invalid + bn.eps);
}

// Needs bias_term to be set already, since it decides whether the second blob is read.
Status ReadScaleAndBias(const std::vector<WeightBlob>& blobs, OpNode& node) {
  ScaleParams& scale = node.m_scale;
  if (blobs.empty()) return RefuseMissingBlob(node);
  RETURN_IF_FAILED(ReadValues(blobs[0], scale.data));
  scale.blob = ShapeOf(blobs[0]);
  RETURN_IF_FAILED(CheckShapeCount(node, *scale.blob, scale.data, /*exact=*/false));
  if (!scale.bias_term) return kOk;

  if (blobs.size() < 2)
    return LAYER_FAILURE(kWeightsError, node, "error: there are no scale bias params!\n");
  RETURN_IF_FAILED(ReadValues(blobs[1], scale.bias_data));
  // Each factor is paired with one bias, so the two lists must be equally long.
  if (scale.bias_data.size() != scale.data.size())
    return LAYER_FAILURE(kWeightsError, node,
                         "error: scale data size and bias data size is not same!\n");
  return kOk;
}

}  // namespace

// For example, 0.25 gives 1024, and 0.1 gives 409 from 409.6.
int32_t ToFixed(float value) { return TruncateToInt32(float{kFixedOne} * value); }

// Keeps "no weights" apart from "layer not found": the first lets the readers succeed with nothing
// read, while the second makes them fail.
LayerWeights::LayerWeights(const WeightIndex* weights, std::string layer_name)
    : m_has_weights(weights != nullptr) {
  if (!weights) return;
  // The lookup wants the name without its flags. The parameter is a copy, so the description keeps
  // its own.
  RemoveFlagInName(layer_name);
  m_old_form = weights->IsOldForm();
  // The pointer is borrowed, so the index must outlive this object.
  m_layer = weights->Find(layer_name);
}

// To be called only once m_has_weights is known to be true; otherwise an import without weights
// would fail here.
Status LayerWeights::CheckFound(const OpNode& node) const {
  if (m_layer) return kOk;
  return LAYER_FAILURE(kWeightsError, node, "error: model file is not match the param file!\n");
}

Status LayerWeights::ParseWeightBiasParam(OpNode& node) const {
  if (!m_has_weights) return kOk;
  RETURN_IF_FAILED(CheckFound(node));
  const std::vector<WeightBlob>& blobs = m_layer->blobs;
  if (blobs.empty()) return RefuseMissingBlob(node);

  RETURN_IF_FAILED(ReadValues(blobs[0], node.m_weight_data));
  // The number of blobs in the weights decides whether there is a bias, not the description.
  node.m_has_bias = blobs.size() > 1;
  if (node.m_has_bias) RETURN_IF_FAILED(ReadValues(blobs[1], node.m_bias_data));
  node.m_weight_count = static_cast<int32_t>(node.m_weight_data.size());
  node.m_bias_count = static_cast<int32_t>(node.m_bias_data.size());
  return kOk;
}

// The blobs hold running sums of the means and variances, and the weight of those sums.
Status LayerWeights::ParseBnMeanVarParam(OpNode& node) const {
  if (!m_has_weights) return kOk;
  RETURN_IF_FAILED(CheckFound(node));
  const std::vector<WeightBlob>& blobs = m_layer->blobs;
  if (blobs.size() < 3)
    return LAYER_FAILURE(kWeightsError, node,
                         "error: batch norm layer mean or variance or scale factor not exist!\n");
  // Must precede the call to front() below, which needs a value to be there.
  if (blobs[0].values.empty() || blobs[1].values.empty() || blobs[2].values.empty())
    return LAYER_FAILURE(kWeightsError, node, "error: blob is empty in batch norm layer!\n");

  const float factor = blobs[2].values.front();
  // A sum of 6 with a factor of 4 is stored as 1.5. A factor of zero makes all means and variances
  // zero instead of dividing by it.
  const float scale = factor == 0 ? 0.0F : 1.0F / factor;
  RETURN_IF_FAILED(ReadValues(blobs[0], node.m_bn.mean_data, scale));
  RETURN_IF_FAILED(ReadValues(blobs[1], node.m_bn.var_data, scale));
  if (node.m_bn.mean_data.size() != node.m_bn.var_data.size())
    return LOG_FAILURE(kBatchNormError, "error: layer(%s) blob data size error!\n",
                       node.GetName().c_str());
  WarnOfNegativeVariance(node);
  return kOk;
}

// A second bottom supplies the factors, which leaves only the bias to be read.
Status LayerWeights::ParseScaleWeightBiasParam(OpNode& node) const {
  // With two bottoms and no bias nothing is to be read, so the layer may even be absent from the
  // weights.
  if (!m_has_weights || (node.HasTwoInputs() && !node.m_scale.bias_term)) return kOk;
  RETURN_IF_FAILED(CheckFound(node));
  if (!node.HasTwoInputs()) return ReadScaleAndBias(m_layer->blobs, node);

  if (m_layer->blobs.empty())
    return LAYER_FAILURE(kWeightsError, node, "error: there is no bias params!\n");
  // The bias is the first blob here, while ReadScaleAndBias finds it in the second, behind the
  // factors.
  return ReadValues(m_layer->blobs[0], node.m_scale.bias_data);
}

Status LayerWeights::ParseBiasBlobParam(OpNode& node) const {
  if (!m_has_weights || node.HasTwoInputs()) return kOk;
  RETURN_IF_FAILED(CheckFound(node));
  const std::vector<WeightBlob>& blobs = m_layer->blobs;
  if (blobs.empty()) return RefuseMissingBlob(node);
  if (blobs.size() > 1)
    return LOG_FAILURE(kWeightsError, "layer name: [%s] error:blob size is more than 1!\n",
                       node.GetName().c_str());

  // The values go where a Scale layer keeps its bias; only the shape goes into m_bias.
  RETURN_IF_FAILED(ReadValues(blobs[0], node.m_scale.bias_data));
  node.m_bias.blob = ShapeOf(blobs[0]);
  // Blobs of the old form usually come without a shape.
  return CheckShapeCount(node, *node.m_bias.blob, node.m_scale.bias_data, /*exact=*/!m_old_form);
}

Status LayerWeights::ParseNormalizeScaleParam(OpNode& node) const {
  if (!m_has_weights) return kOk;
  const char* name = node.GetName().c_str();
  if (!m_layer)
    return LOG_FAILURE(kNormalizeWeightsError, "layer(%s) is not found in caffemodel file!\n",
                       name);
  if (m_layer->blobs.empty())
    return LOG_FAILURE(kNormalizeWeightsError, "layer(%s): blob is empty!\n", name);
  // The values are handed over as they are, past ReadValues, so the node's method does the
  // copying.
  return node.CopyNormalizeScale(m_layer->blobs[0].values);
}

Status LayerWeights::ParseRecurrentBlobParam(size_t blob_count, OpNode& node) const {
  if (!m_has_weights) return kOk;
  RETURN_IF_FAILED(CheckFound(node));
  if (m_layer->blobs.size() != blob_count)
    return LAYER_FAILURE(kWeightsError, node, "error: recurrent layer blob size is wrong!\n");
  // Appends one list for each blob, in the order of the weights, so a position in blob_data is the
  // position of the blob.
  for (const WeightBlob& blob : m_layer->blobs)
    RETURN_IF_FAILED(ReadValues(blob, node.m_recurrent.blob_data.emplace_back()));
  return kOk;
}

Status LayerWeights::ParseParameterBlobParam(OpNode& node) const {
  if (!m_has_weights) return kOk;
  RETURN_IF_FAILED(CheckFound(node));
  if (m_layer->blobs.size() != 1)
    return LAYER_FAILURE(kWeightsError, node, "error: Parameter layer blob size is wrong!\n");
  // AppendTo adds to what is there, so earlier values have to go first.
  node.m_parameter.values.clear();
  m_layer->blobs[0].values.AppendTo(node.m_parameter.values);
  return kOk;
}

Status LayerWeights::ParsePreluSlopeParam(const OpNode& carrier, ReluParams& relu) const {
  if (!m_has_weights) return kOk;
  RETURN_IF_FAILED(CheckFound(carrier));
  if (m_layer->blobs.size() != 1)
    return LAYER_FAILURE(kWeightsError, carrier, "error: prelu blob size(%d) is not equal to 1!\n",
                         static_cast<int>(m_layer->blobs.size()));

  RETURN_IF_FAILED(ReadValues(m_layer->blobs[0], relu.prelu_slopes));
  const FloatValues slopes = m_layer->blobs[0].values;
  // Converts the blob's own floats and not the doubles just stored, as ToFixed works in single
  // precision.
  for (size_t i = 0; i < slopes.size(); ++i) relu.prelu_c_values.push_back(ToFixed(slopes[i]));
  // The first slope also serves as the single value.
  relu.negative_slope = relu.prelu_slopes.front();
  relu.prelu_c = relu.prelu_c_values.front();
  return kOk;
}

}  // namespace tarlen

/*
 * Runs one layer through OpenCV's dnn module and holds a forward function of this library to the
 * result. ExpectAgreement takes the first output of each producer as an input, and RunOutside
 * builds a net of that single layer and returns its outputs as tensors. Their shapes go back into
 * the tested layer before it runs, once for each accumulation order, and its values are then
 * compared with the engine's.
 */
#include "outside_engine.h"

#include <opencv2/dnn.hpp>

#include "random_values.h"
#include "reference/quant_kernels.h"

namespace tarlen {
namespace {

cv::Mat ToMat(const Tensor& tensor) {
  // The shape alone sizes the matrix, and the copy does not check it, so `values` must not hold
  // more numbers than the shape counts. Each number is narrowed to float here.
  cv::Mat mat(tensor.shape, CV_32F);
  std::ranges::copy(tensor.values, mat.ptr<float>());
  return mat;
}

Tensor ToTensor(const cv::Mat& mat) {
  // Reads total() floats in one run from the first element, so the matrix must be continuous and
  // of type CV_32F.
  return {{mat.size.p, mat.size.p + mat.dims}, {mat.ptr<float>(), mat.ptr<float>() + mat.total()}};
}

cv::dnn::DictValue ToDictValue(const OutsideLayer::Value& value) {
  // One overload for each alternative of the variant, so an int stays an integer parameter and is
  // not widened to a real one.
  struct {
    cv::dnn::DictValue operator()(int v) { return cv::dnn::DictValue(v); }
    cv::dnn::DictValue operator()(double v) { return cv::dnn::DictValue(v); }
    cv::dnn::DictValue operator()(const std::string& v) { return cv::dnn::DictValue(v); }
    cv::dnn::DictValue operator()(const std::vector<int>& v) {
      return cv::dnn::DictValue::arrayInt(v.data(), static_cast<int>(v.size()));
    }
    cv::dnn::DictValue operator()(const std::vector<double>& v) {
      return cv::dnn::DictValue::arrayReal(v.data(), static_cast<int>(v.size()));
    }
  } convert;
  return std::visit(convert, value);
}

}  // namespace

std::vector<Tensor> RunOutside(const OutsideLayer& layer, const std::vector<Tensor>& inputs) {
  cv::dnn::LayerParams params;
  for (const auto& [name, value] : layer.params) params.set(name, ToDictValue(value));
  for (const Tensor& blob : layer.blobs) params.blobs.push_back(ToMat(blob));

  cv::dnn::Net net;
  std::vector<std::string> names;
  for (size_t k = 0; k < inputs.size(); ++k) names.push_back("input" + std::to_string(k));
  net.setInputsNames(names);
  const int id = net.addLayer("layer", layer.type, params);
  for (size_t k = 0; k < inputs.size(); ++k) {
    // Layer 0 is the net's own input layer; its output k, named by setInputsNames, feeds input k
    // of the tested layer.
    net.connect(0, static_cast<int>(k), id, static_cast<int>(k));
    net.setInput(ToMat(inputs[k]), names[k]);
  }
  std::vector<cv::Mat> outputs;
  net.forward(outputs, "layer");
  std::vector<Tensor> tensors;
  tensors.reserve(outputs.size());
  for (const cv::Mat& output : outputs) tensors.push_back(ToTensor(output));
  return tensors;
}

Tensor RandomTensor(const std::vector<int32_t>& shape, unsigned seed) {
  return {shape, RandomValues(Blob(shape).Count(), seed)};
}

void ExpectAgreement(TestLayer& layer, ForwardFunction forward, const OutsideLayer& outside) {
  std::vector<Tensor> inputs;
  inputs.reserve(layer.producers.size());
  for (const OpNode& producer : layer.producers) {
    const OutputArray& values = producer.m_output_data[0];
    inputs.push_back({producer.m_output_blobs[0].Shape(), {values.begin(), values.end()}});
  }
  const std::vector<Tensor> expected = RunOutside(outside, inputs);
  std::vector<Blob> shapes;
  shapes.reserve(expected.size());
  for (const Tensor& tensor : expected) shapes.emplace_back(tensor.shape);
  layer.SetOutputs(shapes);
  // Both orders of the sums, the fast one and the plain one, agree with the engine.
  const bool kept = layer.context.m_plain_accumulation;
  // The shapes are set once, and both passes are held to the same expected values.
  for (const bool plain : {false, true}) {
    layer.context.m_plain_accumulation = plain;
    EXPECT_EQ(layer.Run(forward), kOk) << outside.type;
    ASSERT_EQ(layer.node.m_output_data.size(), expected.size()) << outside.type;
    for (size_t k = 0; k < expected.size(); ++k) {
      // The tolerance follows the largest expected magnitude of the output: a peak of 20 allows
      // 2e-4, for small values too.
      EXPECT_THAT(layer.node.m_output_data[k],
                  IsNear(expected[k].values, 1e-5 * kernel::GetAbsMax(expected[k].values)))
          << outside.type << " output " << k << (plain ? " in the plain order" : "");
    }
    // A magnitude measured on the way is what the readers of the output would measure.
    const std::vector<std::optional<double>>& magnitudes = layer.node.m_output_magnitudes;
    // The list of magnitudes may be shorter than the outputs, and an entry may be empty; neither
    // is an error.
    for (size_t k = 0; k < std::min(magnitudes.size(), expected.size()); ++k) {
      if (magnitudes[k]) {
        EXPECT_EQ(*magnitudes[k], kernel::GetAbsMax(layer.node.m_output_data[k]))
            << outside.type << " output " << k;
      }
    }
  }
  layer.context.m_plain_accumulation = kept;
}

}  // namespace tarlen

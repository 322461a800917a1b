#include "outside_engine.h"

#include <opencv2/dnn.hpp>

#include "random_values.h"
#include "reference/quant_kernels.h"

namespace tarlen {
namespace {

cv::Mat ToMat(const Tensor& tensor) {
  cv::Mat mat(tensor.shape, CV_32F);
  std::ranges::copy(tensor.values, mat.ptr<float>());
  return mat;
}

Tensor RunOutside(const OutsideLayer& layer, const Tensor& input) {
  cv::dnn::LayerParams params;
  for (const auto& entry : layer.params)
    std::visit([&](const auto& value) { params.set(entry.first, value); }, entry.second);
  for (const Tensor& blob : layer.blobs) params.blobs.push_back(ToMat(blob));

  cv::dnn::Net net;
  net.addLayerToPrev("layer", layer.type, params);
  net.setInput(ToMat(input));
  const cv::Mat output = net.forward();
  return {{output.size.p, output.size.p + output.dims},
          {output.ptr<float>(), output.ptr<float>() + output.total()}};
}

}  // namespace

Tensor RandomTensor(std::vector<int32_t> shape, unsigned seed) {
  return {shape, RandomValues(Blob(shape).Count(), seed)};
}

void ExpectAgreement(TestLayer& layer, ForwardFunction forward, const OutsideLayer& outside) {
  const OpNode& producer = layer.producers[0];
  const Tensor expected =
      RunOutside(outside, {producer.m_output_blobs[0].Shape(), producer.m_output_data[0]});
  layer.SetOutput(Blob(expected.shape));
  EXPECT_THAT(layer.Output(forward),
              IsNear(expected.values, 1e-5 * kernel::GetAbsMax(expected.values)))
      << outside.type;
}

}  // namespace tarlen

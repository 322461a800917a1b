/*
 * Turns image files into the normalized doubles of an input node. Prepare checks the node's shape
 * and the sample number, reads the means once, then decodes each wanted file and normalizes it
 * plane by plane into its own row of the output. The means stay in m_means from the first sample
 * on, and RoundMeanData hands them out negated, so it gives an empty list until a Prepare has read
 * them.
 */
#include "quant/image_input.h"

#include <algorithm>
#include <functional>

#include "global/log.h"
#include "quant/mean_file.h"
#include "reference/forward_steps.h"

namespace tarlen {
namespace {

constexpr Status kNoImages{0x50001};
constexpr Status kUnknownNormType{0x50006};
constexpr Status kImageSizeOutOfRange{0x80065};

constexpr int32_t kMinImageSide = 8;
constexpr int32_t kMaxImageSide = 4096;

Status CheckInputRange(const OpNode& node) {
  const auto [shorter, longer] = std::minmax(node.m_input_height, node.m_input_width);
  if (shorter >= kMinImageSide && longer <= kMaxImageSide) return kOk;
  return LOG_FAILURE(kImageSizeOutOfRange,
                     "Image[%s] height[%d] or width[%d] is out of range [8,4096]!\n",
                     node.GetName().c_str(), node.m_input_height, node.m_input_width);
}

Status GetImageDimension(const OpNode& node, ImageShape& shape) {
  shape = {node.m_input_channel, node.m_input_height, node.m_input_width};
  if (shape.channels == 1 || shape.channels == 3) return kOk;
  return LOG_FAILURE(kFailure, "input image should be 1 or 3 channels!\n");
}

}  // namespace

Status ImageInputData::Prepare(const OpNode& node, SampleIndex sample, OutputArray& values) {
  RETURN_IF_FAILED(CheckInputRange(node));
  if (m_paths.empty()) return LOG_FAILURE(kNoImages, "input image vector is empty ERROR!\n");
  if (sample && *sample >= m_paths.size()) return RefuseSampleIndex(*sample, m_paths.size());
  ImageShape shape;
  RETURN_IF_FAILED(GetImageDimension(node, shape));
  // Reading waits until here because the channel count comes from the node. Later samples skip it,
  // as m_means is no longer empty.
  if (m_means.empty()) RETURN_IF_FAILED(ReadMeans(shape.channels));

  // Without a sample number all files go into one array, image after image: 4 files of 3x8x8 take
  // 768 values, and image 2 starts at value 384.
  const std::span<const std::string> paths = sample ? m_paths.subspan(*sample, 1) : m_paths;
  RETURN_IF_FAILED(CheckAllocationSize(paths.size() * shape.Size()));
  values.resize(paths.size() * shape.Size());
  MarkUnwritten(values);
  for (size_t image = 0; image < paths.size(); ++image)
    RETURN_IF_FAILED(DataNormalization(paths[image], shape, Row(values, image, shape.Size())));
  return kOk;
}

std::vector<double> ImageInputData::RoundMeanData() const {
  std::vector<double> addends(m_means.size());
  MapValues(m_means, addends, std::negate());
  return addends;
}

Status ImageInputData::ReadMeans(int32_t channels) {
  switch (m_param.norm_type) {
    case NormType::kNone:
    case NormType::kScale:
      // Zero means still need one entry for each channel, since DataNormalization loops over
      // m_means and would write nothing for an empty one.
      m_means.assign(channels, 0.0);
      return kOk;
    case NormType::kMeanImage:
    case NormType::kMeanImageAndScale:
      return ReadMeanFile(m_param.mean_file, channels, m_means);
    case NormType::kChannelMeans:
    case NormType::kChannelMeansAndScale:
      return ReadChannelMeanFile(m_param.mean_file, channels, m_means);
  }
  return LOG_FAILURE(kUnknownNormType, "input data norm type not exist!\n");
}

Status ImageInputData::DataNormalization(const std::string& path, const ImageShape& shape,
                                         Values values) const {
  std::vector<uint8_t> planes;
  RETURN_IF_FAILED(DecodeImage(path, shape, m_param.rgb_order, planes));
  // Relies on the enum's order: the types that scale are 3 to 5, those that do not are 0 to 2.
  // With mean 104 and scale 0.5, a sample of 200 becomes 48.
  const double scale = m_param.norm_type >= NormType::kScale ? m_param.data_scale : 1.0;
  for (size_t channel = 0; channel < m_means.size(); ++channel) {
    const double mean = m_means[channel];
    std::ranges::transform(Row(planes, channel, shape.PlaneSize()),
                           Row(values, channel, shape.PlaneSize()).begin(),
                           [=](uint8_t sample) { return (sample - mean) * scale; });
  }
  return kOk;
}

}  // namespace tarlen

/*
 * Decodes images into planar bytes and averages float planes, both by way of OpenCV, which
 * interleaves channels. DecodeImage reads the file, converts its channels, resizes it and splits
 * it into the caller's vector; PlaneMeans merges planes into one image and takes its mean. Both
 * describe planar memory through ViewPlanes, which copies no samples.
 */
#include "quant/pixels.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>

#include "global/log.h"

namespace tarlen {
namespace {

constexpr Status kImageUndecodable{0x50005};

// Empty on failure. OpenCV throws for some broken files, such as one that claims an absurd size.
cv::Mat ReadImage(const std::string& path) {
  try {
    return cv::imread(path, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    return {};
  }
}

bool IsGreyOrColourBytes(const cv::Mat& image) {
  return image.type() == CV_8UC1 || image.type() == CV_8UC3 || image.type() == CV_8UC4;
}

// Empty means that the channels already fit. OpenCV decodes colour as blue, green, red, so a
// 3-channel file for a 3-channel input needs a swap only for kRgb; any other order counts as BGR.
std::optional<cv::ColorConversionCodes> ConversionOf(int from_channels, int to_channels,
                                                     RgbOrder order) {
  const bool is_rgb = order == RgbOrder::kRgb;
  if (to_channels == 1) {
    if (from_channels == 1) return std::nullopt;
    return from_channels == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY;
  }
  // Grey fills three equal channels, so the order makes no difference.
  if (from_channels == 1) return cv::COLOR_GRAY2BGR;
  if (from_channels == 4) return is_rgb ? cv::COLOR_BGRA2RGB : cv::COLOR_BGRA2BGR;
  return is_rgb ? std::optional(cv::COLOR_BGR2RGB) : std::nullopt;
}

template <typename Sample>
std::vector<cv::Mat> ViewPlanes(Sample* samples, const ImageShape& shape) {
  std::vector<cv::Mat> views;
  views.reserve(shape.channels);
  for (int32_t channel = 0; channel < shape.channels; ++channel) {
    views.emplace_back(shape.height, shape.width, cv::DataType<Sample>::type,
                       samples + channel * shape.PlaneSize());
  }
  return views;
}

}  // namespace

Status DecodeImage(const std::string& path, const ImageShape& shape, RgbOrder order,
                   std::vector<uint8_t>& planes) {
  cv::Mat image = ReadImage(path);
  if (image.empty() || !IsGreyOrColourBytes(image)) {
    return LOG_FAILURE(kImageUndecodable,
                       "image file %s decode ERROR, or file path is invalid,please check file path "
                       "exist and encoding charset is utf8(Linux) or ansi(Windows)!\n",
                       path.c_str());
  }
  if (const auto conversion = ConversionOf(image.channels(), shape.channels, order))
    cv::cvtColor(image, image, *conversion);
  // The aspect ratio is not kept: a 640x480 file for a 224x224 input is squeezed.
  if (const cv::Size size(shape.width, shape.height); image.size() != size)
    cv::resize(image, image, size, 0, 0, cv::INTER_LINEAR);

  planes.resize(shape.Size());
  // cv::split writes into a given Mat only if its size and type match, and allocates a new one
  // otherwise. After the conversion and the resize they match, so the bytes land in `planes`.
  cv::split(image, ViewPlanes(planes.data(), shape).data());
  return kOk;
}

std::vector<double> PlaneMeans(std::span<const float> planes, const ImageShape& shape) {
  // A cv::Mat has no read-only form; merging only reads.
  cv::Mat image;
  cv::merge(ViewPlanes(const_cast<float*>(planes.data()), shape), image);
  const cv::Scalar means = cv::mean(image);
  // cv::Scalar has four entries, of which only the first shape.channels belong to a plane.
  return {means.val, means.val + shape.channels};
}

}  // namespace tarlen

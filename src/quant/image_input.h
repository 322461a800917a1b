// An input that is fed from a list of image files. Each sample p of channel k becomes
// (p - mean[k]) * scale, with the means and the scale that the input's norm type selects.
#pragma once

#include <span>
#include <string>
#include <utility>

#include "global/compile_config.h"
#include "quant/input_data.h"
#include "quant/pixels.h"

namespace tarlen {

enum class NormType : uint32_t {
  kNone = 0,
  kMeanImage = 1,
  kChannelMeans = 2,
  kScale = 3,
  kMeanImageAndScale = 4,
  kChannelMeansAndScale = 5,
};

struct ProcessParam {
  NormType norm_type = NormType::kNone;
  std::string mean_file;
  double data_scale = 1.0;  // counts only for a norm type that scales
  RgbOrder rgb_order = RgbOrder::kNotConfigured;
};

class ImageInputData : public InputData {
 public:
  // Borrows `paths`.
  ImageInputData(std::span<const std::string> paths, ProcessParam param)
      : m_paths(paths), m_param(std::move(param)) {}

  Status Prepare(const OpNode& node, SampleIndex sample, OutputArray& values) override;
  std::vector<double> RoundMeanData() const override;

 private:
  Status ReadMeans(int32_t channels);
  Status DataNormalization(const std::string& path, const ImageShape& shape,
                           std::span<double> values) const;

  std::span<const std::string> m_paths;
  ProcessParam m_param;
  std::vector<double> m_means;  // read with the first image
};

}  // namespace tarlen

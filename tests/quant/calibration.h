// An imported network whose inputs are all feature maps, ready to be calibrated.
#pragma once

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "quant/quant_control.h"
#include "support/network.h"
#include "support/workspace.h"

namespace tarlen {

using Samples = std::vector<std::vector<double>>;

struct Calibration : ImportedNetwork {
  explicit Calibration(std::string_view text, const ImportSettings& settings = {})
      : ImportedNetwork(text, settings), lists(Inputs().size()) {
    EXPECT_EQ(status, kOk) << text;
    for (const OpNode* input : Inputs()) config.imageList.push_back(input->GetName() + ".txt");
    config.imageType.assign(lists.size(), kImageTypeFeatureMap);
    config.normType.resize(lists.size());
    config.meanFile.resize(lists.size());
    config.internalStride = settings.internal_stride;
  }

  QuantControl Control() const { return {config, lists, RgbOrder::kNotConfigured}; }

  // Every input gets the same samples.
  Status Run(const Samples& samples) {
    std::ostringstream text;
    text.precision(17);
    for (const std::vector<double>& sample : samples) {
      for (const double value : sample) text << value << ',';
      text << '\n';
    }
    for (const std::string& path : config.imageList) WriteFile(path, text.str());
    QuantControl control = Control();
    const Status result = control.InferenceForward(Nodes(), Inputs(), samples.size());
    round_mean_datas = control.RoundMeanDatas();
    return result;
  }

  CompileConfig config;
  ImageLists lists;
  Samples round_mean_datas;
};

// A sample of ones with `peak` in its last place.
inline std::vector<double> Peaking(size_t count, double peak) {
  std::vector<double> sample(count, 1.0);
  sample.back() = peak;
  return sample;
}

// The delta of 8-bit codes for that magnitude, with its own 4 fraction bits.
inline int32_t Delta8(double magnitude) { return std::floor(16 * std::log2(magnitude)) - 127; }

}  // namespace tarlen

// Where the values of one network input come from during calibration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "global/status.h"
#include "opgraph/output_array.h"

namespace tarlen {

class OpNode;

// The number of one calibration sample, or all of them one after another.
using SampleIndex = std::optional<uint32_t>;
inline constexpr SampleIndex kAllSamples;

class InputData {
 public:
  virtual ~InputData() = default;

  // Makes `values` the sample in the input shape of `node`. Samples are asked for in their order.
  virtual Status Prepare(const OpNode& node, SampleIndex sample, OutputArray& values) = 0;

  // What the accelerator adds to each channel: minus its mean. Known once a sample is prepared.
  virtual std::vector<double> RoundMeanData() const { return {}; }
};

// The refusals that all kinds of input share: a sample beyond the last, and `count` values in the
// list `path` where the node's whole batch holds `expected`.
Status RefuseSampleIndex(uint32_t sample, size_t sample_count);
Status RefuseBatchSize(const std::string& path, size_t count, const OpNode& node, size_t expected);

inline constexpr Status kInputSizeMismatch{0x70004};

}  // namespace tarlen

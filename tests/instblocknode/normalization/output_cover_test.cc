// Every element of a normalisation layer's output is stored once, laid out as its consumer reads
// it and in its consumer's width, on every road through the layer's schedule.

#include "support/output_cover.h"

#include <gmock/gmock.h>

#include <string>

#include "support/compile.h"

namespace tarlen {
namespace {

std::string Between(const std::string& shape, const std::string& layer) {
  const std::string channels = shape.substr(2, shape.find('x', 2) - 2);
  return "Input data " + shape + "; Convolution c num_output: " + channels + " kernel_size: 1; " +
         layer + "; Convolution b num_output: 2 kernel_size: 1";
}

TEST(NormalizationOutputs, EveryElementIsStoredOnce) {
  const std::string roads[] = {
      Between("1x6x65x64", "LRN a local_size: 5"),
      Between("1x21x4x4", "LRN a local_size: 5"),
      Between("1x4x2x4097", "LRN a local_size: 5"),
      Between("1x10x40x300", "LRN a local_size: 3"),
      Between("1x3x4x4", "LRN a local_size: 3"),
      Between("1x40x9x1000", "LRN a local_size: 7"),
      Between("1x5x3x4096", "LRN a local_size: 7"),
      Between("1x2x10x10", "MVN a eps: 1e-9"),
      Between("1x2x10x10", "MVN a normalize_variance: false"),
      Between("1x2x100x100", "MVN a across_channels: true"),
      Between("1x9x128x128", "MVN a across_channels: true"),
      Between("1x1x1000x100", "MVN a across_channels: true"),
      Between("1x16x17x16", "Normalize a across_spatial: false"),
      Between("1x16x300x16", "Normalize a across_spatial: false channel_shared: false"),
      Between("1x10x3x5", "Normalize a across_spatial: false"),
      Between("1x512x1x129", "Normalize a across_spatial: false"),
  };
  // What the reductions leave in their registers changes no address.
  const WalkOptions options{.unit_result = [](const Step&) -> Word { return 0; }};
  for (const std::string& road : roads) ExpectOutputStoredOnceOnBothRoads(road, "a", options);
}

}  // namespace
}  // namespace tarlen

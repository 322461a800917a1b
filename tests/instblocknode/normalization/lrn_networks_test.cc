// Whole networks with LRN layers, a row for each road through their generator. The lanes of each
// program are interpreted symbolically: every output channel of every slice must be stored once,
// from exactly the squares of its window.

#include <gmock/gmock.h>

#include <string>

#include "instblocknode/normalization/lrn_lanes.h"
#include "support/compile.h"

namespace tarlen {
namespace {

struct Road {
  std::string text;
  uint32_t slices;  // per channel
};

void ExpectRoad(const Road& road, const CompileSettings& settings = {}) {
  SCOPED_TRACE(road.text);
  const CompiledNetwork net(road.text, settings);
  ASSERT_NO_FATAL_FAILURE(net.ExpectSound());
  const LrnStores stores = RunLrnLanes(net, "a");
  ASSERT_EQ(stores.fault, "");
  const uint32_t channels = net.Node("a").m_input_channel;
  ASSERT_EQ(stores.count.size(), channels * road.slices);
  for (const auto& [place, count] : stores.count) {
    EXPECT_LT(place.first, channels);
    EXPECT_EQ(count, 1) << "channel " << place.first << " at " << place.second;
  }
}

TEST(LrnNetworks, StoreEveryChannelOnceFromItsWindow) {
  const struct {
    const char* local_size;
    uint32_t first_channels;
  } sizes[] = {{"5", 4}, {"3", 3}, {"7", 5}};
  for (const auto& size : sizes) {
    for (uint32_t channels = size.first_channels; channels <= 40; ++channels) {
      const std::string c = std::to_string(channels);
      ExpectRoad({"Input data 1x" + c + "x3x5; Convolution c num_output: " + c +
                      " kernel_size: 1; LRN a local_size: " + size.local_size +
                      " alpha: 0.0001 beta: 0.75; Convolution b num_output: 2 kernel_size: 1",
                  1});
    }
  }
}

TEST(LrnNetworks, CompileEveryPrecisionAndSlicing) {
  const Road roads[] = {
      {"Input data 1x5x4x4; LRN a local_size: 5 k: 2 beta: 0.5", 1},
      {"Input data 1x21x4x4; Convolution c num_output: 21 kernel_size: 1; LRN a local_size: 5", 1},
      {"Input data 1x6x65x64; Convolution c num_output: 6 kernel_size: 1; LRN a local_size: 5;"
       "Convolution b num_output: 2 kernel_size: 1",
       2},
      {"Input data 1x5x2x4097; LRN a local_size: 5", 4},
      {"Input data 1x3x4x4; LRN a local_size: 3", 1},
      {"Input data 1x10x40x300; Convolution c num_output: 10 kernel_size: 1;"
       "LRN a local_size: 3; Convolution b num_output: 2 kernel_size: 1",
       2},
      {"Input data 1x7x4x4; LRN a local_size: 7", 1},
      // One row a slice: 4096 elements of a channel at most.
      {"Input data 1x5x3x4096; LRN a local_size: 7", 3},
      {"Input data 1x40x9x1000; Convolution c num_output: 40 kernel_size: 1;"
       "LRN a local_size: 7; Convolution b num_output: 2 kernel_size: 1",
       3},
      {"Input data 1x6x2x8; LRN a local_size: 7;"
       "Pooling p pool: MAX kernel_size: 1 stride: 1",
       1},
      {"Input data 1x4x2x4097; LRN a local_size: 5;"
       "Pooling p pool: MAX kernel_size: 1 stride: 1",
       4},
  };
  for (const Road& road : roads) {
    ExpectRoad(road);
    ExpectRoad(road, {.batch_num = 2, .compile_mode = kCompileMode16Bit, .internal_stride = 32});
  }
}

}  // namespace
}  // namespace tarlen

// Whole networks with activation and element-wise layers, a row for each road through their
// generators.

#include <gmock/gmock.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/compile.h"

namespace tarlen {
namespace {

// Two maps of one shape, "p" and "q".
#define TWO_MAPS                                                    \
  "Input data 1x4x8x8; Convolution p num_output: 4 kernel_size: 1;" \
  "Convolution q data num_output: 4 kernel_size: 1;"

struct Road {
  const char* text;
  // The node that gets its input straight from its producer, if any. Otherwise "a" loads from DDR.
  const char* receiver = nullptr;
};

constexpr Road kRoads[] = {
    {"Input data 1x3x8x8; ReLU a"},
    {"Input data 1x2x300x300; ReLU a negative_slope: 0.25"},
    {"Input data 1x3x8x8; AbsVal a"},
    {"Input data 1x3x8x8; Sigmoid a"},
    {"Input data 1x3x8x8; TanH a"},
    {"Input data 1x3x8x8; ELU a alpha: 0.5"},
    {"Input data 1x3x200x200; BNLL a"},
    {"Input data 1x3x8x8; PReLU a channel_shared: true"},
    {"Input data 1x3x8x8; PReLU a"},
    // The ReLU goes into the PReLU's node, and becomes a node of its own again behind it.
    {"Input data 1x3x8x8; PReLU a; ReLU r inplace"},
    // The in-place ReLU goes into the slope of the ReLU node before it.
    {"Input data 1x3x8x8; ReLU a negative_slope: -0.5; ReLU r inplace"},
    {"Input data 1x2x40x1000; PReLU a"},
    {"Input data 1x260x2x3; PReLU a"},
    {"Input data 1x3x8x8; Convolution conv num_output: 4 kernel_size: 3; ReLU a", "a"},
    {"Input data 1x3x8x8; Convolution conv num_output: 4 kernel_size: 3; Sigmoid a", "a"},
    {"Input data 1x3x8x8; Convolution conv num_output: 4 kernel_size: 3; ELU a", "a"},
    {"Input data 1x3x8x8; InnerProduct fc num_output: 10; ReLU a"},
    {"Input data 1x3x8x8; InnerProduct fc num_output: 10; PReLU a"},
    // Its slopes come from the parameters, beside an input that the producer leaves in the buffer.
    {"Input data 1x20x1x1; InnerProduct p num_output: 10; InnerProduct q data num_output: 10;"
     "Eltwise e p q; PReLU a",
     "a"},
    {"Input data 1x3x8x8; InnerProduct fc num_output: 10; BNLL a"},
    // The activation that BNLL cannot apply becomes a node, which a vector reports as a vector:
    // stored as rows of one value each, it would leave its planned memory.
    {"Input data 1x28; BNLL a; ReLU r inplace"},
    {"Input data 1x3x8x8; ReLU a; Sigmoid b; TanH c", "c"},
    {"Input data 1x3x8x8; ReLU a; Convolution conv num_output: 4 kernel_size: 3", "conv"},
    {"Input data 1x3x8x8; ELU a; Convolution conv num_output: 4 kernel_size: 3", "conv"},
    {
        "Input data 1x3x8x8; InnerProduct fc num_output: 10; PReLU a; InnerProduct b num_output: "
        "3",
    },
    {"Input data 1x3x8x8; Log a base: 2 scale: 0.5 shift: 4"},
    {"Input data 1x3x10x4000; BatchNorm a"},
    {"Input data 1x3x16x16; Convolution conv num_output: 4 kernel_size: 3;"
     "Pooling pool pool: MAX kernel_size: 2 stride: 2; BatchNorm a"},
    {"Input data 1x3x16x16; Convolution conv num_output: 4 kernel_size: 3;"
     "Pooling pool pool: MAX kernel_size: 2 stride: 2; PReLU a"},
    {"Input data 1x3x8x8; Power a power: 2 scale: 0.5 shift: 1"},
    {"Input data 1x3x8x8; Power a power: 0"},
    {"Input data 1x3x8x8; Power a power: 1"},
    {"Input data 1x3x8x8; Power a power: -1"},
    {"Input data 1x3x8x8; Power a power: -2"},
    {"Input data 1x3x8x8; Power a power: 3"},
    {"Input data 1x3x8x8; Power a power: -3"},
    {"Input data 1x3x8x8; Power a power: 0.5 shift: 1"},
    {"Input data 1x3x8x8; Power a power: -0.5 shift: 1"},
    {"Input data 1x5x20x1000; Power a power: 2"},
    {"Input data 1x1x2x2; InnerProduct fc num_output: 16400; Power a power: 2"},
    {TWO_MAPS "Eltwise a p q"},
    {TWO_MAPS "Eltwise a p q operation: PROD"},
    {TWO_MAPS "Eltwise a p q operation: MAX; ReLU r inplace"},
    {TWO_MAPS "Eltwise a p q coeff: 1 coeff: -0.5"},
    {"Input data 1x4x100x100; Convolution p num_output: 4 kernel_size: 1;"
     "Convolution q data num_output: 4 kernel_size: 1; Eltwise a p q coeff: 2 coeff: 1"},
    {TWO_MAPS "Eltwise a p q; Exp x", "x"},
    {TWO_MAPS "Eltwise a p q; Convolution c num_output: 2 kernel_size: 3", "c"},
    {"Input data 1x20x1x1; InnerProduct p num_output: 10; InnerProduct q data num_output: 10;"
     "Eltwise a p q"},
    {"Input data 1x20x1x1; InnerProduct fc num_output: 10; Softmax a"},
    {"Input data 1x1x1x4; InnerProduct fc num_output: 16385; Softmax a"},
    {"Input data 1x3x8x8; Convolution conv num_output: 4 kernel_size: 1; Softmax a axis: 3"},
    {"Input data 1x5x4x4; Convolution conv num_output: 5 kernel_size: 1; Softmax a"},
    {TWO_MAPS "Eltwise e p q; Scale a bias_term: true"},
    {TWO_MAPS "Eltwise e p q; Scale a"},
    {TWO_MAPS "Eltwise e p q; Bias a"},
    {TWO_MAPS "Eltwise e p q; Scale a num_axes: -1"},
    {"Input data 1x20x1x1; InnerProduct p num_output: 10; InnerProduct q data num_output: 10;"
     "Eltwise e p q; Scale a bias_term: true"},
    // A vector of two slices, whose biases load into the other half, before a layer of its own.
    {"Input data 1x1x2x2; InnerProduct fc num_output: 16400; Scale a bias_term: true;"
     "Power b power: 2"},
    {TWO_MAPS "Threshold a threshold: 0.5; Convolution c num_output: 2 kernel_size: 1"},
    {"Input data 1x3x300x100; Convolution conv num_output: 2 kernel_size: 1;"
     "Threshold a threshold: -0.3; Convolution c num_output: 2 kernel_size: 1"},
};

TEST(ActivationNetworks, CompileOnEveryRoadInEitherPrecisionBatchAndAlignment) {
  const CompileSettings kSettings[] = {
      {}, {.batch_num = 2, .compile_mode = kCompileMode16Bit, .internal_stride = 32}};
  // The walker knows no vector results; a maximum of 0 takes the branches of a softmax.
  const WalkOptions zero_results{.unit_result = [](const Step&) -> Word { return 0; }};
  for (const Road& road : kRoads) {
    for (const CompileSettings& settings : kSettings) {
      SCOPED_TRACE(road.text);
      const CompiledNetwork net(road.text, settings);
      ASSERT_NO_FATAL_FAILURE(net.ExpectSound(zero_results));
      EXPECT_TRUE(net.Node(road.receiver ? road.receiver : "a").m_m2m_flag == !!road.receiver);
    }
  }
}

// A Softmax over few channels is folded by a Reshape, which reads the map as its writer stored it:
// in the width that all its readers take, which an inner product or a wider layer beside the
// Softmax makes wider than the one the writer reads in, and a picture after the other by the bytes
// of one stored picture. Beside a reader that widens the map or none, each row alignment, 8 and 16
// bits, maps that fold into one row or several, from 2 channels to the last that folds, and tops of
// three axes, which lie in rows of one element, also where the Softmax reads a part of one.
TEST(ActivationNetworks, AFoldedSoftmaxReadsEachPictureWhereItsProducerStoredIt) {
  constexpr const char* kNetworks[] = {
      "Input data 1x2x16x20; InnerProduct f data num_output: 1; Softmax s data",
      "Input data 1x8x6x8; Convolution c data num_output: 8 kernel_size: 1;"
      "InnerProduct f c num_output: 64; Softmax s c",
      "Input data 1x15x4x6; Convolution c data num_output: 15 kernel_size: 1;"
      "InnerProduct f c num_output: 8; Softmax s c",
      "Input data 1x3x8x8; Convolution c data num_output: 3 kernel_size: 1;"
      "Convolution d c num_output: 2 kernel_size: 3; Softmax s c",
      "Input data 1x4x10x10; Convolution c data num_output: 4 kernel_size: 1; Softmax s c",
      "Input data 1x2x262x252; Convolution c data num_output: 2 kernel_size: 1;"
      "InnerProduct f c num_output: 1; Softmax s c",
      "Input data 1x6x9; InnerProduct f data num_output: 4; Softmax s data",
      "Input data 1x13x9; Slice l data -> l l_b axis: 1 slice_point: 12; Softmax s l;"
      "InnerProduct f data num_output: 4",
  };
  const CompileSettings kSettings[] = {
      {.batch_num = 2},
      {.batch_num = 2, .internal_stride = 32},
      {.batch_num = 4, .compile_mode = kCompileMode16Bit},
      {.compile_mode = kCompileMode16Bit, .internal_stride = 32},
  };
  const WalkOptions zero_results{.unit_result = [](const Step&) -> Word { return 0; }};
  for (const char* text : kNetworks) {
    for (const CompileSettings& settings : kSettings) {
      SCOPED_TRACE(testing::Message()
                   << text << ", batch " << settings.batch_num << ", stride "
                   << settings.internal_stride << ", mode " << settings.compile_mode);
      const CompiledNetwork net(text, settings);
      ASSERT_NO_FATAL_FAILURE(net.ExpectSound(zero_results, ModelRun::kFull));
    }
  }
}

// A Reshape between a vector and a map reads one layout and writes the other. The activation that
// is merged into it becomes a node of its own again, which stores what the Reshape wrote: rows of
// the map, or the vector in one row, each in its consumer's codes (32 bits for a report).
TEST(ActivationNetworks, StoreAnActivationBehindAReshapeInTheLayoutThatTheReshapeWrites) {
  const struct {
    const char* text;
    uint32_t bytes;
  } kCases[] = {
      {"Input data 1x300; Reshape a 0x1x6x50; ReLU r inplace", 6 * 208},
      {"Input data 1x300; Reshape a 0x1x6x50; ReLU r inplace; Eltwise e a a operation: MAX",
       6 * 64},
      {"Input data 1x3x10x10; Reshape a 0x300; ReLU r inplace", 1200},
      {"Input data 1x3x10x10; Reshape a 0x300; ReLU r inplace; InnerProduct f a num_output: 5",
       304},
  };
  for (const auto& [text, bytes] : kCases) {
    SCOPED_TRACE(text);
    const CompiledNetwork net(text);
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound({}, ModelRun::kFull));
    uint32_t stored = 0;
    for (const Transfer& transfer : net.TransfersOf("aaf_0_0", net.WalkSegment()))
      if (transfer.is_store) stored += transfer.planes * transfer.bytes;
    EXPECT_EQ(stored, bytes);
  }
}

// A convolution hands its rows to the vector layer behind it through the FIFO, four channels to a
// line and the map's rows a group of lines for each four channels: a last group of fewer channels
// takes as many lines as a full one. Where all groups fit the 1024 lines of a half, the ReLU takes
// the rows straight; where they do not, it loads them from memory. Around that edge, for whole and
// part groups, behind a convolution of 8 bits, which hands over four channels a load, and of 16.
TEST(ActivationNetworks, TakeAConvolutionsRowsStraightOnlyWhereAllItsChannelGroupsFitAHalf) {
  const struct {
    uint32_t channels, rows;
    bool straight;  // 4 x ceil(channels / 4) x rows x 16 <= 65536
  } kCases[] = {
      {7, 300, true},  {7, 512, true},  {7, 513, false}, {7, 560, false},
      {5, 512, true},  {5, 513, false}, {8, 512, true},  {8, 513, false},
      {3, 1024, true}, {4, 1024, true}, {1, 1024, true}, {2, 1025, false},
  };
  for (const uint32_t compile_mode : {uint32_t{0}, kCompileMode16Bit}) {
    for (const auto& [channels, rows, straight] : kCases) {
      const std::string text = "Input data 1x1x" + std::to_string(rows) +
                               "x2; Convolution c data num_output: " + std::to_string(channels) +
                               " kernel_size: 1; ReLU a c";
      SCOPED_TRACE(text + ", compile mode " + std::to_string(compile_mode));
      const CompiledNetwork net(text, {.compile_mode = compile_mode});
      ASSERT_NO_FATAL_FAILURE(net.ExpectSound({}, ModelRun::kFull));
      EXPECT_EQ(net.Node("a").m_m2m_flag, straight);
    }
  }
}

// Its addends come from the weights, and must not be fewer than the factors of the second input.
TEST(ActivationNetworks, RefuseATwoInputScaleWithTooFewAddends) {
  ExpectRefused(TWO_MAPS "Scale a p q bias_term: true = [1] [0.5]", Status{0x40020},
                "scale data size and bias data size is not same!");
}

// A two-input Scale or Bias in a batch runs once a picture, and reads of each input what its
// producer stored for that picture: a layer that runs once a picture stores it in its run of
// that picture, and an inner product, which takes the whole batch at once, in the row of that
// picture. The map and the factors are of different sizes, so neither may move on by the other's.
// Without batch mode each pass is a picture of its own.
TEST(ActivationNetworks, EachPictureOfABatchIsScaledByItsOwnValues) {
  constexpr uint32_t kPictures = 4;
  const char* const kNetworks[] = {
      "Input data 1x4x6x6; ELU e data; InnerProduct f e num_output: 4; Scale s e f axis: 0",
      "Input data 1x4x6x6; Exp e data; InnerProduct f e num_output: 4; Scale s e f axis: 0",
      "Input data 1x4x6x6; TanH e data; InnerProduct f e num_output: 4; Scale s e f axis: 0",
      "Input data 1x4x6x6; AbsVal e data; InnerProduct f e num_output: 4; Scale s e f axis: 0",
      "Input data 1x4x6x6; BNLL e data; InnerProduct f e num_output: 4; Scale s e f axis: 0",
      "Input data 1x4x6x6; Power e data power: 2; InnerProduct f e num_output: 4;"
      "Scale s e f axis: 0",
      "Input data 1x4x6x6; ELU e data; InnerProduct f e num_output: 4; Bias s e f axis: 0",
      // A vector, and a whole map of factors that an inner product reads too.
      "Input data 1x16; Sigmoid e data; InnerProduct f e num_output: 16; Scale s e f axis: 0",
      "Input data 1x4x6x6; Input g 1x4x6x6; Sigmoid e data; InnerProduct f g num_output: 4;"
      "Scale s e g axis: 0",
  };
  for (const char* text : kNetworks) {
    for (const uint32_t batch_num : {kPictures, 1u}) {
      SCOPED_TRACE(testing::Message() << text << ", batch " << batch_num);
      const CompiledNetwork net(text, {.batch_num = batch_num});
      ASSERT_NO_FATAL_FAILURE(net.ExpectSound({}, ModelRun::kFull));
      const Walk walk = net.WalkSegment(0, kPictures);
      ASSERT_EQ(walk.fault, "");
      const OpNode& node = net.Node("s");
      const std::vector<std::vector<Transfer>> runs = net.RunsOf("s", walk);
      ASSERT_EQ(runs.size(), kPictures);
      for (const OpNode* producer : node.m_prev_nodes) {
        SCOPED_TRACE(producer->GetName());
        // What the producer stored for each picture, as [begin, end) ranges.
        std::vector<std::vector<std::pair<uint64_t, uint64_t>>> stored(kPictures);
        const std::vector<std::vector<Transfer>> producer_runs =
            net.RunsOf(producer->GetName(), walk);
        const bool whole_batch = producer->IsBatchNode() && batch_num > 1;
        for (uint32_t picture = 0; picture < kPictures; ++picture) {
          for (const Transfer& store :
               whole_batch ? producer_runs.at(0) : producer_runs.at(picture)) {
            if (!store.is_store) continue;
            const uint64_t row = whole_batch ? uint64_t{picture} * store.bytes : 0;
            stored[picture].emplace_back(store.address + row, store.End() + row);
          }
        }
        const uint64_t begin = producer->m_output_addrs.at(0);
        const uint64_t end = begin + producer->m_output_mem_size;
        for (uint32_t picture = 0; picture < kPictures; ++picture) {
          SCOPED_TRACE(picture);
          size_t reads = 0;
          for (const Transfer& load : runs[picture]) {
            if (load.is_store || load.address < begin || load.address >= end) continue;
            ++reads;
            EXPECT_TRUE(std::ranges::any_of(stored[picture],
                                            [&](const auto& range) {
                                              return load.address >= range.first &&
                                                     load.End() <= range.second;
                                            }))
                << load.bytes << " bytes at " << load.address;
          }
          EXPECT_GT(reads, 0u);
        }
      }
    }
  }
}

#undef TWO_MAPS

}  // namespace
}  // namespace tarlen

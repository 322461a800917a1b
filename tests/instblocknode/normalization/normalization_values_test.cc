// The steps of the normalisation layers on the model of the machine, against the reference
// forward of the same inputs: the mean and the variance that MVN reduces, and the outputs that
// follow from them, on each road through its slice schedule.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "instblocknode/activation/layer_between.h"
#include "instblocknode/normalization/mvn_block_node.h"
#include "instblocknode/normalization/norm_block_node.h"
#include "reference/forwards.h"
#include "support/layer_fixture.h"
#include "support/layer_values.h"

namespace tarlen {
namespace {

constexpr int32_t kOutDelta = -424;
constexpr double kFixedOne = 4096;

// Groups of `group` values around whole means, `step` times -`spread` to `spread` from them, in
// pairs on either side of the mean, shuffled within each slice of 16384 values that the layer
// sums apart. Groups of 256 in quarters, or of 65536 in whole steps whose squares add up to a
// multiple of 8 in each slice, whose eight factors of 1/N^(1/8) are 1/2 and 1/4, keep every
// scalar step of the layer exact: its sums, the mean and its square, the variance, and the mean
// times any word. The last group is flat where `flat_last`.
std::vector<double> ValuesAroundWholeMeans(std::mt19937& random, size_t count, size_t group,
                                           double step, int32_t spread, bool flat_last) {
  constexpr size_t kSliceValues = 16384;
  constexpr int32_t kSquaresModulus = 8;
  std::uniform_int_distribution<int32_t> mean(-2, 2), steps(-spread, spread);
  std::vector<double> values;
  for (size_t first = 0; first < count; first += group) {
    const double centre = mean(random);
    const bool flat = flat_last && first + group >= count;
    for (size_t slice = 0; slice < group; slice += kSliceValues) {
      std::vector<int32_t> offsets(std::min(kSliceValues, group - slice) / 2);
      int64_t squares = 0;
      for (int32_t& offset : offsets) {
        offset = flat ? 0 : steps(random);
        squares += int64_t{offset} * offset;
      }
      for (int32_t& offset : offsets) {
        if (squares % kSquaresModulus == 0) break;
        if (offset != 0) continue;
        offset = 1;
        ++squares;
      }
      std::vector<double> items;
      for (const int32_t offset : offsets) {
        items.push_back(centre + offset * step);
        items.push_back(centre - offset * step);
      }
      std::shuffle(items.begin(), items.end(), random);
      values.insert(values.end(), items.begin(), items.end());
    }
  }
  return values;
}

class NormalizationValues : public LayerFixture {
 protected:
  NormalizationValues() : LayerFixture(5) {}

  OpNode& MakeNode(OpType type, int32_t c, int32_t h, int32_t w, DataBitMode out) {
    return MakeLayerBetween(m_nodes, "norm", type, c, h, w, out, kOutDelta);
  }
};

// The square root's operand is the variance of the group (its inputs are scaled by 1 here), and
// the pass after the root yields the root of that operand; the output is then linear in the
// input, the mean and the root, and is compared as a value.
TEST_F(NormalizationValues, MvnNormalisesByTheMeanAndVarianceItReduces) {
  struct Case {
    int32_t c, h, w;
    bool across, variance;
    DataBitMode out;
    double step = 0.25;
    int32_t spread = 24;
    bool flat_last = false;
    bool zeros = false;
    int32_t align = 16;
  };
  // A group whose values are all equal has no variance: the layer divides by epsilon alone.
  const Case cases[] = {
      {2, 16, 16, false, true, DataBitMode::k32Bit},  // groups of 256, one slice each
      {1, 16, 16, true, true, DataBitMode::k8Bit},    // the same across channels
      {3, 16, 16, false, true, DataBitMode::k16Bit, 0.25, 24, true},  // the last without variance
      {2, 16, 16, false, false, DataBitMode::k32Bit},                 // the mean only
      {1, 256, 256, true, true, DataBitMode::k16Bit, 1, 1},  // four full slices, all resident
      // Groups of other sizes leave the scalar steps to the machine's rounding; of zeros they stay
      // exact, and every road through the slice schedule is walked.
      {2, 10, 10, false, true, DataBitMode::k16Bit, 0, 0, false, true},   // slices of no whole unit
      {2, 100, 100, true, true, DataBitMode::k8Bit, 0, 0, false, true},   // a slice and a remainder
      {7, 128, 128, true, true, DataBitMode::k32Bit, 0, 0, false, true},  // looped, read again
      {1, 1000, 100, true, false, DataBitMode::k8Bit, 0, 0, false, true},  // looped, a remainder
      // Output rows of 16 bytes aligned to 32 have a unit of rest, under which the results that
      // the layer passes back into the buffer run too.
      {2, 16, 16, false, true, DataBitMode::k8Bit, 0.25, 24, false, false, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.c << " x " << c.h << " x " << c.w << (c.across ? ", across" : "")
                 << (c.variance ? "" : ", the mean only"));
    OpNode& node = MakeNode(OpType::kMVN, c.c, c.h, c.w, c.out);
    node.m_align_bytes = c.align;
    node.m_mvn.across_channels = c.across;
    node.m_mvn.normalize_variance = c.variance;
    const MapInMemory in =
        MapInMemory::Rows(kLayerInputAddr, node.m_input_blobs[0], Format::kLinear32, 0, c.align);
    const size_t group = c.across ? in.Count() : static_cast<size_t>(c.h * c.w);
    const std::vector<LayerInput> inputs{
        {in, c.zeros ? std::vector<double>(in.Count())
                     : ValuesAroundWholeMeans(m_random, in.Count(), group, c.step, c.spread,
                                              c.flat_last)}};
    const std::vector<double> expected = ReferenceOutput(node, inputs, MvnForward);
    ASSERT_EQ(node.m_norm.sqrt_a, 1.0);

    // The variance of each group, by a naive loop.
    std::vector<double> variances;
    for (size_t first = 0; first < in.Count(); first += group) {
      double sum = 0, squares = 0;
      for (size_t k = first; k < first + group; ++k) {
        sum += inputs[0].values[k];
        squares += inputs[0].values[k] * inputs[0].values[k];
      }
      variances.push_back(squares / group - (sum / group) * (sum / group));
    }

    MvnBlockNode block(node, m_gprs);
    OpBlockNode* const blocks[] = {&block};
    Machine* running = nullptr;
    std::vector<Value> roots_taken, root_factors;
    const WalkOptions options{.unit_result = [&](const Step& step) -> Word {
      const Machine::Origin* root = running ? running->LastOrigin() : nullptr;
      if (!step.inst->As<VSumInst>() || !root || root->what != "a square root" ||
          !root->operands.at(0).IsKnown())
        return std::nullopt;
      // The sum takes the root after the steps that scale it.
      const Machine::Traced summed = running->Trace(running->LastReduced());
      if (summed.origin != root) return std::nullopt;
      roots_taken.push_back(root->operands[0]);
      root_factors.push_back(summed.factor);
      return static_cast<uint32_t>(std::lround(std::sqrt(root->operands[0].lo) * kFixedOne));
    }};
    const std::unique_ptr<Machine> machine = RunStrict(blocks, inputs, options, &running);
    ASSERT_TRUE(machine);

    // The root is taken of every group that has a variance, of that variance as a word.
    if (c.variance) {
      std::vector<double> positive;
      for (const double variance : variances)
        if (variance > 0) positive.push_back(variance);
      ASSERT_EQ(roots_taken.size(), positive.size());
      // The table's root is corrected by 0.603748083, a word of 12 fraction bits, before the sum
      // takes it.
      const double correction = std::trunc(0.603748083f * kFixedOne) / kFixedOne;
      for (size_t g = 0; g < positive.size(); ++g) {
        EXPECT_TRUE(roots_taken[g].IsExact()) << "group " << g;
        EXPECT_EQ(roots_taken[g].lo, std::round(positive[g] * kFixedOne) / kFixedOne)
            << "group " << g;
        EXPECT_TRUE(root_factors[g].IsExact() && root_factors[g].lo == correction)
            << "group " << g << ": the root times [" << root_factors[g].lo << ", "
            << root_factors[g].hi << "], not " << correction;
      }
    }
    const MapInMemory out = MapInMemory::Rows(kLayerOutputAddr, node.m_output_blobs[0],
                                              FormatOf(c.out), kOutDelta, c.align);
    ExpectMap(*machine, out, expected, 0.01);
  }
}

// The sum of the squares of each position's channels is what the square root takes, and the
// division after it gives the reciprocal that the scaling reads back through the GPR RAM and
// multiplies by 6784/4096 first. The table values are open: the walk is given, for each reciprocal
// that it reads, the word whose product with that factor is the reciprocal of the root of the sum
// that the chain began with, to a multiple of 32 words so that the product is exact. Each output
// is then its own input times its position's word and its channel's scale.
TEST_F(NormalizationValues, NormalizeScalesEachPositionByTheRootOfItsSumOfSquares) {
  constexpr uint32_t kExtraBuffer = 0x600000;
  constexpr double kRecipFactor = 6784;
  constexpr uint32_t kWordsOf32 = 32;
  struct Case {
    int32_t c, h, w;
    DataBitMode out;
    bool positions = false;  // the rows are too long for the buffer, and the map comes transposed
  };
  // One group of 16 channels and two; rows of more than 16 positions; a map in several row
  // slices; a map that comes with the channels of each position together, read position by
  // position.
  const Case cases[] = {
      {3, 2, 5, DataBitMode::k32Bit},          {20, 3, 4, DataBitMode::k8Bit},
      {4, 2, 19, DataBitMode::k16Bit},         {64, 100, 16, DataBitMode::k32Bit},
      {512, 1, 129, DataBitMode::k8Bit, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.c << " x " << c.h << " x " << c.w);
    OpNode& node = MakeNode(OpType::kNormalize, c.c, c.h, c.w, c.out);
    node.m_norm.across_spatial = false;
    node.m_norm.channel_shared = false;
    node.m_norm.scale.clear();
    for (int32_t k = 0; k < c.c; ++k) node.m_norm.scale.push_back((k % 7 + 1) / 8.0);
    node.m_extra_buffer_addr = kExtraBuffer;
    // The output holds the channels of each position together, one position after another.
    node.m_output_channel = c.h;
    node.m_output_height = c.w;
    node.m_output_width = c.c;
    node.m_output_blobs = {Blob(1, c.h, c.w, c.c)};
    node.m_calc_type = CalcType::kNone;

    // Multiples of 1/64, whose squares are words.
    const MapInMemory in =
        MapInMemory::Rows(kLayerInputAddr, node.m_input_blobs[0], Format::kLinear32, 0, 16);
    std::uniform_int_distribution<int32_t> sixtyfourths(-256, 256);
    std::vector<double> values(in.Count());
    for (double& value : values) value = sixtyfourths(m_random) / 64.0;
    const std::vector<double> reference =
        ReferenceOutput(node, std::vector<LayerInput>{{in, values}}, NormalizeForward);
    ASSERT_EQ(node.m_norm.sqrt_a, 1.0);

    // By a naive loop: each position's sum of squares, and the word that the walk is given.
    const size_t plane = static_cast<size_t>(c.h * c.w);
    const auto word_of = [&](double sum) {
      const double word = kFixedOne * kFixedOne / (kRecipFactor * std::sqrt(sum));
      return static_cast<uint32_t>(std::lround(word / kWordsOf32)) * kWordsOf32;
    };
    std::vector<double> sums(plane), expected(in.Count());
    for (size_t p = 0; p < plane; ++p)
      for (int32_t k = 0; k < c.c; ++k) sums[p] += values[k * plane + p] * values[k * plane + p];
    for (size_t i = 0; i < in.Count(); ++i) {
      const size_t p = i % plane, k = i / plane;
      // y = x scale / norm, so x scale is y times the norm.
      expected[p * c.c + k] = reference[i] * std::sqrt(sums[p]) * word_of(sums[p]) * kRecipFactor /
                              (kFixedOne * kFixedOne);
    }

    std::vector<LayerInput> inputs{{in, values}};
    if (c.positions) {
      inputs[0].map =
          MapInMemory::Rows(kLayerInputAddr, Blob(1, c.h, c.w, c.c), Format::kLinear32, 0, 16);
      for (size_t i = 0; i < in.Count(); ++i)
        inputs[0].values[i % plane * c.c + i / plane] = values[i];
    }
    NormBlockNode block(node, m_gprs);
    OpBlockNode* const blocks[] = {&block};
    Machine* running = nullptr;
    std::vector<double> sums_taken;
    WalkOptions options;
    options.load_word = [&](const Step&, Word address, uint32_t) -> Word {
      const Cell* cell = running && address ? running->At(*address) : nullptr;
      const Machine::Origin* division = cell ? running->OriginOf(cell->value) : nullptr;
      const Machine::Origin* root = division && division->what == "a division"
                                        ? running->OriginOf(division->operands.at(0))
                                        : nullptr;
      if (!root || root->what != "a square root" || !root->operands.at(0).IsExact())
        return std::nullopt;
      sums_taken.push_back(root->operands[0].lo);
      return word_of(root->operands[0].lo);
    };
    const std::unique_ptr<Machine> machine = RunStrict(blocks, inputs, options, &running);
    ASSERT_TRUE(machine);

    // The GPR RAM reads each reciprocal once, position after position.
    EXPECT_THAT(sums_taken, testing::ElementsAreArray(sums));
    const MapInMemory out =
        MapInMemory::Rows(kLayerOutputAddr, node.m_output_blobs[0], FormatOf(c.out), kOutDelta, 16);
    ExpectMap(*machine, out, expected, 1e-6);
  }
}

}  // namespace
}  // namespace tarlen

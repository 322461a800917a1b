// The steps of a Softmax on the model of the machine: every element of its output comes from the
// exponent of its own input less the maximum of its row or pixel, on each road, against the
// reference forward of the same inputs, times the reciprocal of the sum. The table's exponent stays
// open, so the sum is whatever the walk is given, and the reciprocal follows from it.
#include <gmock/gmock.h>

#include <cmath>
#include <set>
#include <vector>

#include "instblocknode/activation/layer_between.h"
#include "instblocknode/activation/softmax_block_node.h"
#include "reference/forwards.h"
#include "support/layer_fixture.h"
#include "support/layer_values.h"

namespace tarlen {
namespace {

constexpr int32_t kOutDelta = -424;
// The sum of the exponents is open: each reduction of a column of up to 16384 of them is 4.0, so
// that the reciprocal of the sum, which the scalar division gives as 2^24 over the sum's word, is
// not 1.0.
constexpr uint32_t kSomeSum = 4 * 4096;
constexpr uint32_t kColumn = 16384;

enum class Road { kTensor, kVector, kSmallChannel };

struct Case {
  Road road;
  int32_t c, h, w;
  DataBitMode out;
  bool negative = false;  // every input below zero
};

// The reciprocal that scales the exponents: the vector road adds the sums of its columns.
double ReciprocalOfTheSum(const Case& shape) {
  const uint32_t columns =
      shape.road == Road::kVector
          ? (static_cast<uint32_t>(shape.c * shape.h * shape.w) + kColumn - 1) / kColumn
          : 1;
  return static_cast<double>((uint32_t{1} << 24) / (columns * kSomeSum)) / 4096;
}

// Of each element, its input less the largest input along the axis, from the forward's output:
// y / max y along the axis is exp(x - max x).
std::vector<double> LessTheMaximum(std::span<const double> y, const Case& shape) {
  const auto c = static_cast<size_t>(shape.c), plane = static_cast<size_t>(shape.h * shape.w);
  const auto w = static_cast<size_t>(shape.w);
  std::vector<double> operands(y.size());
  if (shape.road == Road::kTensor) {
    for (size_t row = 0; row < y.size() / w; ++row) {
      const auto first = y.begin() + static_cast<ptrdiff_t>(row * w);
      const double most = *std::max_element(first, first + static_cast<ptrdiff_t>(w));
      for (size_t k = 0; k < w; ++k) operands[row * w + k] = std::log(y[row * w + k] / most);
    }
    return operands;
  }
  for (size_t p = 0; p < plane; ++p) {
    double most = 0;
    for (size_t k = 0; k < c; ++k) most = std::max(most, y[k * plane + p]);
    for (size_t k = 0; k < c; ++k) operands[k * plane + p] = std::log(y[k * plane + p] / most);
  }
  return operands;
}

// The exponents that `value` is made of, however deep, each by its unknown.
std::set<uint32_t> ExponentsOf(const Machine& machine, const Value& value) {
  std::set<uint32_t> exponents, seen;
  std::vector<Value> pending = {value};
  while (!pending.empty()) {
    const Value next = pending.back();
    pending.pop_back();
    const Machine::Origin* origin = machine.MadeBy(next);
    if (!origin || !seen.insert(next.unknown).second) continue;
    if (origin->what == "an exponent") {
      exponents.insert(next.unknown);
      continue;
    }
    pending.insert(pending.end(), origin->operands.begin(), origin->operands.end());
  }
  return exponents;
}

// In the lanes each output is its exponent times an open division of the sum (see the chain
// below): the sum of the exponents of every channel at the element's own pixel and of nothing
// else, wherever the slices and lanes put them.
void ExpectDivisionsOfTheirPixelsSum(const Machine& machine, const MapInMemory& out) {
  const uint32_t plane = out.height * out.width;
  std::vector<std::set<uint32_t>> exponents(out.Count()), sums(out.Count());
  for (uint32_t index = 0; index < out.Count(); ++index) {
    const Cell* cell = machine.At(out.AddressOf(index));
    ASSERT_TRUE(cell);
    const Machine::Origin* product = machine.MadeBy(cell->value);
    ASSERT_TRUE(product && product->operands.size() == 2) << index;
    exponents[index] = ExponentsOf(machine, product->operands[0]);
    sums[index] = ExponentsOf(machine, product->operands[1]);
    ASSERT_EQ(exponents[index].size(), 1u) << index;
  }
  for (uint32_t index = 0; index < out.Count(); ++index) {
    std::set<uint32_t> pixel;
    for (uint32_t k = 0; k < out.channels; ++k)
      pixel.insert(*exponents[k * plane + index % plane].begin());
    EXPECT_EQ(sums[index], pixel) << "the division of element " << index
                                  << " is not of the sum of its pixel's exponents";
  }
}

class SoftmaxValues : public LayerFixture {
 protected:
  SoftmaxValues() : LayerFixture(11) {}

  OpNode& MakeNode(const Case& shape) {
    OpNode& node = MakeLayerBetween(m_nodes, "softmax", OpType::kSoftmax, shape.c, shape.h, shape.w,
                                    shape.out, kOutDelta);
    node.m_output_mem_size = 1 << 26;
    node.m_softmax.axis = shape.road == Road::kTensor ? 3 : 1;
    node.m_softmax.dim_trans = shape.road == Road::kSmallChannel;
    if (shape.road == Road::kVector) MakeLayerVector(m_nodes);
    return node;
  }
};

// The exponent's operand is the input less the maximum, a linear step that the machine computes
// exactly; the exponent rectifies its result on the tensor road alone.
TEST_F(SoftmaxValues, EveryOutputIsTheExponentOfItsInputLessTheMaximum) {
  const Case cases[] = {
      // Rows of one line, of two lines of the buffer, and a block of one row, three times.
      {Road::kTensor, 1, 3, 16, DataBitMode::k8Bit},
      {Road::kTensor, 2, 5, 17, DataBitMode::k16Bit},
      {Road::kTensor, 3, 1, 16384, DataBitMode::k32Bit},
      // A column, and groups of columns whose maxima and sums are reduced one after the other.
      {Road::kVector, 10, 1, 1, DataBitMode::k8Bit},
      {Road::kVector, 16385, 1, 1, DataBitMode::k16Bit},
      {Road::kVector, 40000, 1, 1, DataBitMode::k32Bit},
      {Road::kVector, 16385, 1, 1, DataBitMode::k8Bit, true},
      // Channels in the lanes of one word, of two, and four words of lanes in slices of a row.
      {Road::kSmallChannel, 2, 2, 5, DataBitMode::k32Bit},
      {Road::kSmallChannel, 5, 1, 7, DataBitMode::k32Bit},
      {Road::kSmallChannel, 15, 2, 4, DataBitMode::k32Bit},
  };
  for (const Case& shape : cases) {
    SCOPED_TRACE(testing::Message() << "road " << static_cast<int>(shape.road) << ", " << shape.c
                                    << " x " << shape.h << " x " << shape.w);
    OpNode& node = MakeNode(shape);
    const MapInMemory in =
        node.m_bond_type == BondType::kBond0
            ? MapInMemory::Vector(kLayerInputAddr, node.m_input_blobs[0].Count(), Format::kLinear32,
                                  0, 16)
            : MapInMemory::Rows(kLayerInputAddr, node.m_input_blobs[0], Format::kLinear32, 0, 16);
    std::vector<LayerInput> inputs{{in, RandomValues(m_random, in.Count(), Format::kLinear32, 0)}};
    if (shape.negative)
      for (double& value : inputs[0].values) value = -std::abs(value);
    const std::vector<double> expected = ReferenceOutput(node, inputs, SoftmaxForward);

    SoftmaxBlockNode block(node, m_gprs);
    OpBlockNode* const blocks[] = {&block};
    const WalkOptions options{.unit_result = [](const Step&) -> Word { return kSomeSum; }};
    const std::unique_ptr<Machine> machine = RunStrict(blocks, inputs, options);
    ASSERT_TRUE(machine);

    const Format out_format = FormatOf(shape.out);
    const MapInMemory out =
        node.m_bond_type == BondType::kBond0
            ? MapInMemory::Vector(kLayerOutputAddr, in.Count(), out_format, kOutDelta, 16)
            : MapInMemory::Rows(kLayerOutputAddr, node.m_output_blobs[0], out_format, kOutDelta,
                                16);
    // In the lanes the reciprocal of the sum is an open result too, which multiplies the
    // exponent; elsewhere the last pass multiplies the exponent by the reciprocal of the sum.
    std::vector<OpenedStep> chain;
    if (shape.road == Road::kSmallChannel)
      chain.push_back({Machine::kTwoOpenResults, false, "a division"});
    chain.push_back({.what = "an exponent",
                     .relu = shape.road == Road::kTensor,
                     .factor = shape.road == Road::kSmallChannel ? 1 : ReciprocalOfTheSum(shape)});
    ExpectMapFrom(*machine, out, chain, LessTheMaximum(expected, shape), 1e-6);
    if (shape.road == Road::kSmallChannel) ExpectDivisionsOfTheirPixelsSum(*machine, out);
  }
}

}  // namespace
}  // namespace tarlen

// The values that a concat of long rows along the width stores, on the model of the machine,
// against the reference forward: every input row must come out once, in its place of the output
// row, in the consumer's code.
#include <gmock/gmock.h>

#include "instblocknode/movement/concat_block_node.h"
#include "opgraph/axes.h"
#include "reference/forwards.h"
#include "support/layer_fixture.h"
#include "support/layer_values.h"

namespace tarlen {
namespace {

constexpr uint32_t kFirstInputAddr = 0x10000, kInputStride = 0x1000000;
constexpr uint32_t kOutputAddr = 0x40000000;
constexpr int32_t kOutDelta = -424, kNodeDelta = -200;

struct Case {
  std::vector<int32_t> widths;
  int32_t channels, height;
  uint32_t align;
  DataBitMode out_bits;
};

class GiantConcatValues : public LayerFixture {
 protected:
  GiantConcatValues() : LayerFixture(5) {}

  // A 32-bit concat of inputs of these widths, read by one consumer.
  OpNode& MakeNode(const Case& test) {
    int32_t total = 0;
    for (const int32_t width : test.widths) total += width;
    const auto align = static_cast<int32_t>(test.align);
    OpNode& node = MakeLayer("node", OpType::kConcat, 100, DataBitMode::k32Bit, align);
    node.m_data_delta = kNodeDelta;
    node.m_concat.axis_index = kWidthAxis;
    node.m_concat.giant = true;
    for (size_t i = 0; i < test.widths.size(); ++i)
      AddProducer(node, {test.channels, test.height, test.widths[i]}, align,
                  kFirstInputAddr + i * kInputStride);
    SetShapes(node, {test.channels, test.height, test.widths[0]},
              {test.channels, test.height, total});
    AddConsumer(node, Blob(1, test.channels, test.height, total), kOutputAddr, test.out_bits,
                kOutDelta);
    return node;
  }
};

// Rows longer than the input buffer holds, short ones that a box decoder gives, a map of one row,
// and rows that end inside a unit of the alignment.
TEST_F(GiantConcatValues, PutsEachInputRowInItsPlaceOfTheOutputRow) {
  const Case kCases[] = {
      {{10000, 7000}, 1, 2, 16, DataBitMode::k8Bit}, {{16, 48, 32}, 3, 4, 16, DataBitMode::k8Bit},
      {{4, 12}, 2, 3, 16, DataBitMode::k32Bit},      {{64, 32}, 1, 1, 32, DataBitMode::k16Bit},
      {{20, 36, 12}, 2, 2, 16, DataBitMode::k32Bit},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(testing::Message()
                 << test.widths.size() << " inputs, " << test.channels << " x " << test.height
                 << " x " << test.widths[0] << ", rows of " << test.align);
    OpNode& node = MakeNode(test);
    std::vector<LayerInput> inputs;
    for (size_t i = 0; i < test.widths.size(); ++i) {
      const MapInMemory in = MapInMemory::Rows(node.m_input_addrs[i], node.m_input_blobs[i],
                                               Format::kLinear32, 0, test.align);
      inputs.push_back({in, RandomValues(m_random, in.Count(), in.format, in.delta)});
    }
    const std::vector<double> expected = ReferenceOutput(node, inputs, ConcatForward);
    ConcatBlockNode block(node, m_gprs);
    const std::unique_ptr<Machine> machine = RunOnMachine(block, inputs);
    ASSERT_TRUE(machine);
    const Format format = FormatOf(test.out_bits);
    const MapInMemory out =
        MapInMemory::Rows(kOutputAddr, node.m_output_blobs[0], format,
                          format == Format::kLinear32 ? 0 : kOutDelta, test.align);
    EXPECT_LE(ExpectMap(*machine, out, expected), 2u) << "the rounding spans too many codes";
    // The rows come in unconverted, which leaves their delta to no value; they still name the
    // concat's own.
    for (const auto& inst : block.GetInstList()) {
      if (const auto* load = inst->As<DataLoadInst>()) {
        EXPECT_EQ(load->quant_delta, kNodeDelta);
      }
    }
  }
}

}  // namespace
}  // namespace tarlen

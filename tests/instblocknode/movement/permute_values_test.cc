// The values that a permute moves, on the model of the machine: each output element must be
// stored once, and hold the input element that the permutation puts there.
#include <gmock/gmock.h>

#include <random>

#include "instblocknode/movement/permute_block_node.h"
#include "movement_chain.h"
#include "support/layer_values.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

struct Case {
  Shape3 in;
  DataBitMode bits;
  uint32_t align;
};

Format FormatOf(DataBitMode bits) {
  switch (bits) {
    case DataBitMode::k8Bit:
      return Format::kLog8;
    case DataBitMode::k16Bit:
      return Format::kLog16;
    default:
      return Format::kLinear32;
  }
}

class PermuteValues : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(m_gprs.GetGpr(m_loop_gpr), kOk); }

  Workspace m_workspace;
  GPRManager m_gprs;
  GprId m_loop_gpr = kNoGpr;
  std::mt19937 m_random{7};
};

// (N, C, H, W) becomes (N, H, W, C): output channel h, row w, column c is input (c, h, w). The
// cases take one window and one chunk, windows of rows in a loop, chunks of channels, a window
// that fills both halves of the buffer, a single column, and rows that need padding.
TEST_F(PermuteValues, Order0231PutsEachElementWhereTheOrderSends) {
  constexpr int32_t kDelta = -300;
  const Case kCases[] = {
      {{3, 2, 4}, DataBitMode::k8Bit, 16},      {{40, 3, 5}, DataBitMode::k8Bit, 16},
      {{4, 40, 1024}, DataBitMode::k32Bit, 16}, {{600, 2, 512}, DataBitMode::k8Bit, 16},
      {{17, 9, 1}, DataBitMode::k8Bit, 16},     {{16, 40, 640}, DataBitMode::k8Bit, 16},
      {{40, 3, 5}, DataBitMode::k8Bit, 64},     {{3, 7, 20}, DataBitMode::k16Bit, 16},
      {{20, 33, 9}, DataBitMode::k16Bit, 32},   {{6, 5, 18}, DataBitMode::k32Bit, 16},
  };
  for (const auto& [in, bits, align] : kCases) {
    SCOPED_TRACE(testing::Message() << in.c << " x " << in.h << " x " << in.w << ", "
                                    << BytesOf(FormatOf(bits)) << " bytes, rows of " << align);
    MovementChain chain(OpType::kPermute, in, {in.h, in.w, in.c});
    for (OpNode& node : chain.nodes) {
      node.m_data_bit_mode = bits;
      node.m_align_bytes = static_cast<int32_t>(align);
      node.m_data_delta = kDelta;
    }
    OpNode& node = chain.Node();
    node.m_permute.order = {0, 2, 3, 1};
    const Format format = FormatOf(bits);
    const MapInMemory map =
        MapInMemory::Rows(kChainInputAddr, node.m_input_blobs[0], format, kDelta, align);
    const std::vector<LayerInput> inputs = {
        {map, RandomValues(m_random, map.Count(), format, kDelta)}};
    std::vector<double> expected;
    for (int32_t h = 0; h < in.h; ++h)
      for (int32_t w = 0; w < in.w; ++w)
        for (int32_t c = 0; c < in.c; ++c)
          expected.push_back(inputs[0].values[(c * in.h + h) * in.w + w]);

    PermuteBlockNode block(node, m_gprs);
    const std::unique_ptr<Machine> machine = RunOnMachine(block, inputs);
    ASSERT_TRUE(machine);
    const MapInMemory out =
        MapInMemory::Rows(kChainOutputAddr, node.m_output_blobs[0], format, kDelta, align);
    EXPECT_EQ(ExpectMap(*machine, out, expected), 0u) << "a permute changes no code";
  }
}

}  // namespace
}  // namespace tarlen

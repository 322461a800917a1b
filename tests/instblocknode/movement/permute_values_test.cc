// The values that a permute moves, on the model of the machine: each output element must be
// stored once, and hold the input element that the permutation puts there.
#include <gmock/gmock.h>

#include <algorithm>
#include <random>

#include "instblocknode/movement/permute_block_node.h"
#include "movement_chain.h"
#include "support/block_walk.h"
#include "support/layer_values.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

struct Case {
  Shape3 in;
  DataBitMode bits;
  uint32_t align;
};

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
      {{4, 40, 1024}, DataBitMode::k32Bit, 16}, {{300, 1, 1024}, DataBitMode::k8Bit, 16},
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

// (N, C, H, W) becomes (N, W, C, H): the engines write output channel w, row c, column h. Whatever
// the engines that are on and the planes their stores reach, each output element is written
// once, and nothing past the output. The cases take whole maps in one window and in several, slices
// with and without a slice loop (and one that runs once, after two full slices), lanes whose last
// pass covers fewer channels than there are engines, windows that follow such a lane, and 16-bit
// data. A column store has a loop only for the passes before its last, where there are any: with
// two batch items, which take the roads between items, every pooling pass that the program holds
// runs.
TEST_F(PermuteValues, Order0312WritesEachOutputElementOnce) {
  const Case kCases[] = {
      {{10, 8, 16}, DataBitMode::k8Bit, 16},     {{2, 8, 10}, DataBitMode::k8Bit, 16},
      {{3, 40, 38}, DataBitMode::k8Bit, 16},     {{4, 2048, 16}, DataBitMode::k8Bit, 16},
      {{3, 2048, 100}, DataBitMode::k16Bit, 16}, {{2, 1500, 40}, DataBitMode::k8Bit, 16},
      {{2, 2048, 200}, DataBitMode::k8Bit, 16},  {{5, 8, 1}, DataBitMode::k8Bit, 32},
      {{3, 20, 5}, DataBitMode::k16Bit, 16},     {{40, 1024, 10}, DataBitMode::k8Bit, 16},
      {{2, 2048, 300}, DataBitMode::k8Bit, 16},  {{2, 2048, 150}, DataBitMode::k16Bit, 16},
  };
  for (const auto& [in, bits, align] : kCases) {
    SCOPED_TRACE(testing::Message() << in.c << " x " << in.h << " x " << in.w << ", "
                                    << BytesOf(FormatOf(bits)) << " bytes, rows of " << align);
    MovementChain chain(OpType::kPermute, in, {in.w, in.c, in.h});
    for (OpNode& node : chain.nodes) {
      node.m_data_bit_mode = bits;
      node.m_align_bytes = static_cast<int32_t>(align);
    }
    chain.Node().m_permute.order = {0, 3, 1, 2};
    chain.Node().m_report_flag = ReportFlag::kNone;
    PermuteBlockNode block(chain.Node(), m_gprs);
    const Walk walk = GenerateAndWalk(block, {.gprs = {{REG_FLX_BATCH_NUM, 1}}});
    ASSERT_EQ(walk.fault, "");
    const Walk walks[] = {walk, WalkBlock(block, {.gprs = {{REG_FLX_BATCH_NUM, 2}}})};
    EXPECT_THAT(NeverIssued<PoolCalcInst>(block, walks), testing::IsEmpty())
        << "pooling passes that never run";
    // Writes of each byte from the output address on; what lies before it counts as never written.
    uint64_t end = kChainOutputAddr;
    for (const Transfer& t : walk.transfers)
      if (t.is_store) end = std::max(end, t.End());
    std::vector<uint32_t> writes(end - kChainOutputAddr);
    for (const Transfer& t : walk.transfers) {
      if (!t.is_store || t.address < kChainOutputAddr) continue;
      for (uint32_t plane = 0; plane < t.planes; ++plane)
        for (uint32_t byte = 0; byte < t.bytes; ++byte)
          ++writes[t.address - kChainOutputAddr + uint64_t{plane} * t.plane_bytes + byte];
    }
    const auto written = [&](uint64_t address) {
      return address - kChainOutputAddr < writes.size() ? writes[address - kChainOutputAddr] : 0;
    };
    const MapInMemory out = MapInMemory::Rows(kChainOutputAddr, chain.Node().m_output_blobs[0],
                                              FormatOf(bits), 0, align);
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < out.Count(); ++i) {
      const uint64_t address = out.AddressOf(i);
      for (uint32_t byte = 0; byte < BytesOf(out.format); ++byte) {
        if (written(address + byte) == 1) continue;
        if (++wrong <= 5)
          ADD_FAILURE() << "output channel " << i / (out.width * out.height) << ", row "
                        << i / out.width % out.height << ", column " << i % out.width << " written "
                        << writes[address + byte] << " times";
      }
    }
    EXPECT_EQ(wrong, 0u);
    const uint64_t output_bytes = uint64_t{out.channels} * out.plane_pitch;
    EXPECT_TRUE(std::all_of(writes.begin() + std::min<uint64_t>(output_bytes, writes.size()),
                            writes.end(), [](uint32_t count) { return count == 0; }))
        << "a store writes past the output";
  }
}

}  // namespace
}  // namespace tarlen

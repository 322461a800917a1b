// The values that a permute moves, on the model of the machine: each output element must be
// stored once, and hold the input element that the permutation puts there.
#include <gmock/gmock.h>

#include <algorithm>
#include <optional>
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

std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << c.in.c << " x " << c.in.h << " x " << c.in.w << ", " << BytesOf(FormatOf(c.bits))
            << " bytes, rows of " << c.align;
}

// A permute of `order` between a producer and a consumer that share the case's data, with the
// output shape that the order makes of the input's.
class PermuteChain : public MovementChain {
 public:
  PermuteChain(const Case& c, std::vector<int32_t> order, int32_t delta = 0)
      : MovementChain(OpType::kPermute, c.in, Permuted(c.in, order)) {
    for (OpNode& node : nodes) {
      node.m_data_bit_mode = c.bits;
      node.m_align_bytes = static_cast<int32_t>(c.align);
      node.m_data_delta = delta;
    }
    Node().m_permute.order = std::move(order);
  }

 private:
  static Shape3 Permuted(const Shape3& in, const std::vector<int32_t>& order) {
    const int32_t dims[] = {in.c, in.h, in.w};
    return {dims[order[1] - 1], dims[order[2] - 1], dims[order[3] - 1]};
  }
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
// that fills both halves of the buffer, a single column, and rows that need padding. Between
// windows the next one's loads go between the last one's stores, in blocks whose sizes depend on
// the lanes and the width: lanes that divide the width, fewer that do not, more than the width,
// and blocks of positions that would pass the width. A window that fills both halves with rows
// of three lines has a row whose lines begin in one half and end in the other.
TEST_F(PermuteValues, Order0231PutsEachElementWhereTheOrderSends) {
  constexpr int32_t kDelta = -300;
  const Case kCases[] = {
      {{3, 2, 4}, DataBitMode::k8Bit, 16},      {{40, 3, 5}, DataBitMode::k8Bit, 16},
      {{4, 40, 1024}, DataBitMode::k32Bit, 16}, {{300, 1, 1024}, DataBitMode::k8Bit, 16},
      {{17, 9, 1}, DataBitMode::k8Bit, 16},     {{16, 40, 640}, DataBitMode::k8Bit, 16},
      {{40, 3, 5}, DataBitMode::k8Bit, 64},     {{3, 7, 20}, DataBitMode::k16Bit, 16},
      {{20, 33, 9}, DataBitMode::k16Bit, 32},   {{6, 5, 18}, DataBitMode::k32Bit, 16},
      {{20, 400, 40}, DataBitMode::k8Bit, 16},  {{40, 700, 5}, DataBitMode::k8Bit, 16},
      {{4, 2100, 6}, DataBitMode::k8Bit, 16},   {{6, 2100, 9}, DataBitMode::k16Bit, 16},
      {{40, 400, 5}, DataBitMode::k8Bit, 16},   {{17, 64, 64}, DataBitMode::k32Bit, 16},
      {{16, 64, 64}, DataBitMode::k32Bit, 16},  {{17, 48, 64}, DataBitMode::k32Bit, 16},
      {{700, 6, 10}, DataBitMode::k32Bit, 16},  {{2, 160, 160}, DataBitMode::k32Bit, 16},
      {{40, 100, 64}, DataBitMode::k8Bit, 16},  {{20, 100, 64}, DataBitMode::k16Bit, 16},
      {{27, 2, 2741}, DataBitMode::k32Bit, 32}, {{27, 2, 2741}, DataBitMode::k32Bit, 16},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test);
    const auto& [in, bits, align] = test;
    PermuteChain chain(test, {0, 2, 3, 1}, kDelta);
    OpNode& node = chain.Node();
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

// Order 0312 takes whole maps in one window and in several, slices with and without a slice loop
// (and one that runs once, after two full slices), lanes whose last pass covers fewer channels than
// there are engines, windows that follow such a lane, and 16-bit data.
const Case kOrder0312Cases[] = {
    {{10, 8, 16}, DataBitMode::k8Bit, 16},     {{2, 8, 10}, DataBitMode::k8Bit, 16},
    {{3, 40, 38}, DataBitMode::k8Bit, 16},     {{4, 2048, 16}, DataBitMode::k8Bit, 16},
    {{3, 2048, 100}, DataBitMode::k16Bit, 16}, {{2, 1500, 40}, DataBitMode::k8Bit, 16},
    {{2, 2048, 200}, DataBitMode::k8Bit, 16},  {{5, 8, 1}, DataBitMode::k8Bit, 32},
    {{3, 20, 5}, DataBitMode::k16Bit, 16},     {{40, 1024, 10}, DataBitMode::k8Bit, 16},
    {{2, 2048, 300}, DataBitMode::k8Bit, 16},  {{2, 2048, 150}, DataBitMode::k16Bit, 16},
};

// (N, C, H, W) becomes (N, W, C, H): the engines write output channel w, row c, column h. Whatever
// the engines that are on and the planes their stores reach, each output element is written
// once, and nothing past the output. A column store has a loop only for the passes before its
// last, where there are any: with two batch items, which take the roads between items, every
// pooling pass that the program holds runs. The layer runs its batch items itself, each into an
// output block of its own one after the other: with two and three items each item's block is
// written whole and once. Only the layer's very last store reports.
TEST_F(PermuteValues, Order0312WritesEachOutputElementOnce) {
  for (const Case& test : kOrder0312Cases) {
    SCOPED_TRACE(test);
    const auto& [in, bits, align] = test;
    PermuteChain chain(test, {0, 3, 1, 2});
    chain.Node().m_report_flag = ReportFlag::kNone;
    PermuteBlockNode block(chain.Node(), m_gprs);
    const Walk walk = GenerateAndWalk(block, {.gprs = {{REG_FLX_BATCH_NUM, 1}}});
    ASSERT_EQ(walk.fault, "");
    const MapInMemory out = MapInMemory::Rows(kChainOutputAddr, chain.Node().m_output_blobs[0],
                                              FormatOf(bits), 0, align);
    const uint64_t item_bytes = uint64_t{out.channels} * out.plane_pitch;
    std::vector<Walk> walks = {walk};
    ExpectWrittenOnce(walk, out, 1, item_bytes);
    for (const uint32_t items : {2u, 3u}) {
      SCOPED_TRACE(testing::Message() << items << " batch items");
      walks.push_back(WalkBlock(block, {.gprs = {{REG_FLX_BATCH_NUM, items}}}));
      ExpectWrittenOnce(walks.back(), out, items, item_bytes);
    }
    EXPECT_THAT(NeverIssued<PoolCalcInst>(block, walks), testing::IsEmpty())
        << "pooling passes that never run";
    for (const Walk& each : walks) ExpectOnlyTheLastStoreReports(each);
  }
}

// The engines make each output element of order 0312 by pooling a window of one position: output
// item b, channel w, row c, column h must be the maximum of input item b's cell (c, h, w) alone,
// read from the load that brought that very cell, and stored once in the consumer's format. Two
// batch items take every road of the program, the one between items included. A 32-bit input is
// narrowed into the codes of the node's calculation as it is loaded, each word into one code, and
// its rows lie in the buffer as rows of such codes would: the cell of each output element is then
// the word that was narrowed.
class Order0312Pooling : public PermuteValues {
 protected:
  void ExpectEachOutputPooledFromItsCell(const Case& test, std::optional<CalcType> narrowed) {
    constexpr uint32_t kItems = 2;
    const auto& [in, bits, align] = test;
    PermuteChain chain(test, {0, 3, 1, 2});
    OpNode& node = chain.Node();
    node.m_report_flag = ReportFlag::kNone;
    if (narrowed) {
      node.m_data_bit_mode = DataBitMode::k32Bit;
      node.m_calc_type = *narrowed;
      node.m_input_deltas = {-20};
    }
    const auto c = static_cast<uint32_t>(in.c), h = static_cast<uint32_t>(in.h),
               w = static_cast<uint32_t>(in.w);
    const Format in_format = FormatOf(node.m_data_bit_mode), out_format = FormatOf(bits);
    // The items lie one after the other, each its planes of whole rows: as one map of their
    // planes together.
    const MapInMemory input =
        MapInMemory::Rows(kChainInputAddr, kItems * c, h, w, in_format, 0, align);
    const MapInMemory output =
        MapInMemory::Rows(kChainOutputAddr, kItems * w, c, h, out_format, 0, align);
    const std::vector<LayerInput> inputs = {
        {input, RandomValues(m_random, input.Count(), in_format, 0)}};

    PermuteBlockNode block(node, m_gprs);
    OpBlockNode* const blocks[] = {&block};
    const std::unique_ptr<Machine> machine =
        RunOnMachine(blocks, inputs, {.gprs = {{REG_FLX_BATCH_NUM, kItems}}}, nullptr,
                     [](Machine& m) { m.strict = m.once_per_layer_run = true; });
    ASSERT_TRUE(machine);

    size_t failures = 0;
    for (uint32_t i = 0; i < output.Count() && failures < 5; ++i) {
      const uint32_t column = i % h, row = i / h % c, channel = i / (h * c) % w,
                     item = i / (h * c * w);
      const uint64_t picked = input.AddressOf(((item * c + row) * h + column) * w + channel);
      const Cell* cell = machine->At(output.AddressOf(i));
      const Origin* origin = cell ? machine->OriginOf(cell->value) : nullptr;
      if (cell && cell->writes == 1 && cell->format == out_format && origin &&
          origin->what == std::string_view(kPooledWindow) &&
          origin->numbers.at(0) == static_cast<int64_t>(MAX_POOL) && origin->cells.size() == 1 &&
          origin->cells[0] == picked)
        continue;
      ++failures;
      ADD_FAILURE() << "output " << item << ", " << channel << ", " << row << ", " << column << ": "
                    << (!cell     ? "never stored"
                        : !origin ? "stored as " + machine->Unknown(cell->value)
                        : cell->writes != 1
                            ? "stored " + std::to_string(cell->writes) + " times"
                            : "pooled from " + std::to_string(origin->cells.size()) +
                                  " cells, not " + std::to_string(picked) + " alone");
    }
  }
};

TEST_F(Order0312Pooling, PoolsEachOutputElementFromItsOneInputCell) {
  for (const Case& test : kOrder0312Cases) {
    SCOPED_TRACE(test);
    ExpectEachOutputPooledFromItsCell(test, std::nullopt);
  }
}

// The case's bits are those of the consumer and of the calculation; the input is 32-bit. Whole
// maps of one window and of several, rows of more than one line of codes, and slices.
TEST_F(Order0312Pooling, PoolsEachOutputElementFromTheWordNarrowedIntoItsCode) {
  const Case kCases[] = {
      {{8, 4, 4}, DataBitMode::k16Bit, 16},      {{16, 4, 4}, DataBitMode::k8Bit, 16},
      {{8, 11, 16}, DataBitMode::k16Bit, 16},    {{3, 40, 38}, DataBitMode::k8Bit, 16},
      {{40, 1024, 10}, DataBitMode::k8Bit, 16},  {{3, 20, 5}, DataBitMode::k16Bit, 32},
      {{3, 2048, 100}, DataBitMode::k16Bit, 16}, {{2, 1500, 40}, DataBitMode::k8Bit, 16},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test);
    ExpectEachOutputPooledFromItsCell(
        test, test.bits == DataBitMode::k8Bit ? CalcType::k8Bit : CalcType::k16Bit);
  }
}

}  // namespace
}  // namespace tarlen

// The weights that an inner product streams through the parameter RAM. The layer's index holds an
// entry of two words for each weight load, the address and the length of its weights, and the
// entries of each input block start on the alignment. Each pass of batch items must take every
// entry once, in order, as the address and length of one load, and compute each load once.
#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "instblocknode/core/fc_block_node.h"
#include "instblocknode/core/fc_layer.h"
#include "support/block_walk.h"
#include "support/kernel_reads.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

constexpr uint32_t kEntryBytes = 8;

struct Layer {
  uint32_t inputs, outputs;
  bool is_16bit;
  std::vector<uint32_t> loads;  // of each input block, worked out from the layer's slicing
  uint32_t batch_per_pass;
  std::vector<uint32_t> load_outputs = {};  // of each input block's loads but its last
};

OpNode MakeFc(const Layer& layer) {
  OpNode node("fc", OpType::kInnerProduct);
  MakeVectorFc(node, layer.inputs, layer.outputs, layer.is_16bit);
  return node;
}

using Load = std::pair<uint32_t, uint32_t>;  // address, bytes

// A block takes 1024 inputs in 8-bit calculation, 8192 in 16-bit.
uint32_t BlockInputs(const Layer& layer) { return layer.is_16bit ? 8192 : 1024; }

// A weight load of its own address and length for each entry, block after block.
struct Index {
  // Each load takes `base_bytes` and some more; each input block's entries start on `align`.
  explicit Index(const std::vector<uint32_t>& loads, uint32_t base_bytes = 0,
                 uint32_t align = kFcAlign) {
    uint32_t at = 0;
    for (size_t block = 0; block < loads.size(); ++block) {
      for (uint32_t k = 0; k < loads[block]; ++k) {
        const Load load{0x0100'0000 + static_cast<uint32_t>(order.size()) * 0x400,
                        base_bytes + 16 * (1 + (static_cast<uint32_t>(order.size()) * 7) % 11)};
        words[at + kEntryBytes * k] = load.first;
        words[at + kEntryBytes * k + 4] = load.second;
        order.push_back(load);
      }
      at += (loads[block] * kEntryBytes + align - 1) / align * align;
    }
  }

  std::map<uint32_t, uint32_t> words;  // by their offset in the index
  std::vector<Load> order;
};

// The walk of `items` batch items, with the index's words where the layer loads them.
Walk WalkWithIndex(FCBlockNode& block, const Index& index, uint32_t items) {
  return GenerateAndWalk(
      block, {.gprs = {{REG_FLX_BATCH_NUM, items}},
              .load_word = [&](const Step&, Word address, uint32_t) -> Word {
                const auto word = address ? index.words.find(*address) : index.words.end();
                return word == index.words.end() ? std::nullopt : std::optional(word->second);
              }});
}

TEST(FcWeightStream, EachPassLoadsEveryEntryOfTheIndexOnceInOrder) {
  const Layer layers[] = {
      {500, 1000, false, {14}, 256},           // one block, one index block
      {3000, 1000, false, {28, 28, 25}, 256},  // three blocks: 36 outputs to a load, 40 in the last
      {3000, 1000, true, {167}, 16},           // 6 outputs to a load: two index blocks
      // 36 outputs to a load in 8 bit, nine reads: two and three index blocks.
      {1024, 5000, false, {139}, 256},
      {1024, 10000, false, {278}, 256},
  };
  for (const Layer& layer : layers) {
    for (const uint32_t items : {1u, 20u, 300u}) {
      SCOPED_TRACE(testing::Message() << layer.inputs << " to " << layer.outputs << ", " << items);
      const Workspace workspace;
      OpNode node = MakeFc(layer);
      GPRManager gprs;
      FCBlockNode block(node, gprs);
      const Index index(layer.loads);
      const WalkOptions options{
          .gprs = {{REG_FLX_BATCH_NUM, items}},
          .load_word = [&](const Step& step, Word address, uint32_t) -> Word {
            if (step.inst->As<GPRLoadInst>()->base_type != INTER_BASE_TYPE || !address)
              return std::nullopt;
            const auto word = index.words.find(*address);
            return word == index.words.end() ? std::nullopt : std::optional(word->second);
          }};
      const Walk walk = GenerateAndWalk(block, options);
      ASSERT_EQ(walk.fault, "");

      std::vector<Load> loads;
      size_t calculations = 0;
      for (const Step& step : walk.steps) {
        if (const auto* load = step.inst->As<ParaLoadInst>())
          loads.emplace_back(step.gprs.Value(load->src_ddr_addr), step.gprs.Value(load->data_len));
        if (step.inst->As<IPCalcInst>()) ++calculations;
      }
      const uint32_t passes = (items + layer.batch_per_pass - 1) / layer.batch_per_pass;
      std::vector<Load> expected;
      for (uint32_t pass = 0; pass < passes; ++pass)
        expected.insert(expected.end(), index.order.begin(), index.order.end());
      EXPECT_EQ(loads, expected);
      EXPECT_EQ(calculations, expected.size());
    }
  }
}

// Each data batch fetches its input block's index into the GPR RAM a block of 128 entries at a
// time, from where the block's entries start: whole blocks of 1024 bytes, then the last one, whose
// entries are rounded up to the alignment. The cases put 1 to 5 and 128 entries in the last index
// block of an input block, under both alignments.
TEST(FcWeightStream, FetchesEachIndexBlockFromItsEntriesWithItsLength) {
  struct Case {
    Layer layer;
    uint32_t align;
  };
  // In 8 bit 500 inputs take 76 outputs to a load; 3000 take 36 in the full blocks and 40 in the
  // last. In 16 bit 3000 inputs take 6.
  std::vector<Case> cases;
  for (const uint32_t align : {16u, 32u}) {
    for (const uint32_t loads : {1u, 2u, 3u, 4u, 5u, 128u, 129u, 130u, 131u, 133u, 257u})
      cases.push_back({{500, 76 * (loads - 1) + 4, false, {loads}, 256}, align});
    cases.push_back({{3000, 84, false, {3, 3, 3}, 256}, align});
    cases.push_back({{3000, 164, false, {5, 5, 5}, 256}, align});
    cases.push_back({{3000, 4612, false, {129, 129, 116}, 256}, align});
    cases.push_back({{3000, 13, true, {3}, 16}, align});
    cases.push_back({{3000, 769, true, {129}, 16}, align});
  }
  for (const auto& [layer, align] : cases) {
    for (const uint32_t items : {13u, 300u}) {
      SCOPED_TRACE(testing::Message() << layer.inputs << " to " << layer.outputs << ", align "
                                      << align << ", " << items << " items");
      const Workspace workspace;
      OpNode node = MakeFc(layer);
      node.m_align_bytes = align;
      GPRManager gprs;
      FCBlockNode block(node, gprs);
      const Index index(layer.loads, 0, align);
      const Walk walk = WalkWithIndex(block, index, items);
      ASSERT_EQ(walk.fault, "");

      const uint32_t passes = (items + layer.batch_per_pass - 1) / layer.batch_per_pass;
      const std::vector<IndexFetch> pass = FcIndexFetches(layer.loads, align);
      std::vector<IndexFetch> expected;
      for (uint32_t k = 0; k < passes; ++k)
        expected.insert(expected.end(), pass.begin(), pass.end());
      EXPECT_EQ(WalkedIndexFetches(walk), expected);
      EXPECT_EQ(walk.StepsOf<ParaLoadInst>().size(), index.order.size() * passes)
          << "the loads do not match the index that the case works out";
    }
  }
}

// The loads go into the two parameter RAMs by turns, and the engine computes each one from the RAM
// that it went into, once that load's end is awaited, while the next one loads: the calculations
// follow the loads one to one and in order. In 8-bit calculation a read brings the weights of four
// outputs, in 16-bit one read brings those of the whole load; and each input block computes every
// output once. Each read takes the lines of the parameter RAM that the layout of the weights gives
// its outputs: a load is its bias area, in the last input block, then its weights, in lines of 64
// bytes, 16 from each bank. In 8 bit the rows of four outputs, one to a bank, take a line for each
// 16 inputs, a group of four after the other; the reads go through the banks of a row of the
// engine's kernels, and a row after each four. In 16 bit the load's rows lie one after the other
// across the banks. A read names the line where its data start, counted twice with the RAM in bit
// 0, and the line where they end.
TEST(FcWeightStream, ComputesEachLoadFromItsRamOnceItHasArrived) {
  const Layer layers[] = {
      {500, 1000, false, {14}, 256, {76}},
      {3000, 1000, false, {28, 28, 25}, 256, {36, 36, 40}},
      {3000, 1000, true, {167}, 16, {6}},
      {3000, 998, false, {28, 28, 25}, 256, {36, 36, 40}},  // outputs rounded up to four
      {1024, 10000, false, {278}, 256, {36}},
  };
  constexpr uint32_t kItems = 13;  // one pass
  for (const Layer& layer : layers) {
    SCOPED_TRACE(testing::Message() << layer.inputs << " to " << layer.outputs);
    const Workspace workspace;
    OpNode node = MakeFc(layer);
    GPRManager gprs;
    FCBlockNode block(node, gprs);
    const Index index(layer.loads);
    const Walk walk = WalkWithIndex(block, index, kItems);
    ASSERT_EQ(walk.fault, "");

    const std::vector<KernelCalc> calcs = KernelCalcs(walk);
    std::vector<uint32_t> load_rams;
    for (const Step& step : walk.StepsOf<ParaLoadInst>())
      load_rams.push_back(step.gprs.Value(step.inst->As<ParaLoadInst>()->des_ram_addr));
    for (const uint32_t ram : load_rams) ASSERT_LT(ram, 2u);
    ASSERT_EQ(calcs.size(), load_rams.size());
    const uint32_t outputs = layer.is_16bit ? layer.outputs : (layer.outputs + 3) / 4 * 4;
    size_t first = 0;
    for (uint32_t in_block = 0; in_block < layer.loads.size(); ++in_block) {
      const uint32_t loads = layer.loads[in_block];
      const bool is_last_block = in_block + 1 == layer.loads.size();
      const uint32_t inputs =
          std::min(BlockInputs(layer), layer.inputs - in_block * BlockInputs(layer));
      uint32_t computed = 0;
      for (size_t k = first; k < first + loads; ++k) {
        SCOPED_TRACE(k);
        if (k > 0) {
          EXPECT_NE(load_rams[k], load_rams[k - 1]) << "two loads into one RAM";
        }
        const KernelCalc& calc = calcs[k];
        EXPECT_TRUE(calc.arrived) << "load " << k << " read before it arrived";
        const uint32_t load_outputs = k + 1 < first + loads
                                          ? layer.load_outputs[in_block]
                                          : outputs - (loads - 1) * layer.load_outputs[in_block];
        EXPECT_EQ(calc.outputs, load_outputs);
        computed += calc.outputs;
        EXPECT_EQ(calc.reads, LoadReads(layer.is_16bit, inputs, load_outputs, is_last_block,
                                        load_rams[k], kItems));
      }
      EXPECT_EQ(computed, outputs) << "the outputs of an input block";
      first += loads;
    }
    // The layout reads the same cut from the node.
    const OpNode* const nodes[] = {&node};
    EXPECT_EQ(ExpectFcRuns(nodes, calcs, kItems).size(), 1u);
  }
}

// With binary or ternary weights in 8 bit, a load of the last input block begins with its bias in
// the raw form, ahead of the weights' stream: the bias area of 64 bytes for each 16 outputs and
// five bytes more has a load of its own into the load's RAM, and the weights, 256-byte units past
// the load's start in DDR, follow the bias area's lines in the RAM. The reads are those of any
// load.
TEST(FcWeightStream, LoadsTheBiasOfBinaryWeightsApartAheadOfTheWeights) {
  const Layer layers[] = {
      {500, 1000, false, {14}, 256, {76}},                   // one index block
      {3000, 1000, false, {28, 28, 25}, 256, {36, 36, 40}},  // only the last block's loads
      {1024, 5000, false, {139}, 256, {36}},                 // two index blocks
      {1024, 10000, false, {278}, 256, {36}},                // three
  };
  constexpr uint32_t kItems = 13, kBaseBytes = 0x2000;
  constexpr uint32_t kBiasLineBytes = 64, kBiasExtraBytes = 5, kUnitBytes = 256;
  struct Issued {
    uint32_t ram, bytes, address;
    bool report;
    bool operator==(const Issued&) const = default;
  };
  for (const Layer& layer : layers) {
    SCOPED_TRACE(testing::Message() << layer.inputs << " to " << layer.outputs);
    const Workspace workspace;
    OpNode node = MakeFc(layer);
    node.m_binary_ternary_weight = true;
    GPRManager gprs;
    FCBlockNode block(node, gprs);
    const Index index(layer.loads, kBaseBytes);
    const Walk walk = WalkWithIndex(block, index, kItems);
    ASSERT_EQ(walk.fault, "");

    std::vector<Issued> issued;
    for (const Step& step : walk.StepsOf<ParaLoadInst>()) {
      const auto* load = step.inst->As<ParaLoadInst>();
      issued.push_back({step.gprs.Value(load->des_ram_addr), step.gprs.Value(load->data_len),
                        step.gprs.Value(load->src_ddr_addr), load->report_flag});
    }
    std::vector<Issued> expected;
    size_t k = 0;
    for (uint32_t in_block = 0; in_block < layer.loads.size(); ++in_block) {
      const uint32_t loads = layer.loads[in_block];
      const uint32_t outputs = (layer.outputs + 3) / 4 * 4;
      for (uint32_t load = 0; load < loads; ++load, ++k) {
        const auto [address, bytes] = index.order[k];
        const uint32_t ram = k % 2;
        if (in_block + 1 < layer.loads.size()) {
          expected.push_back({ram, bytes, address, true});
          continue;
        }
        const uint32_t load_outputs = load + 1 < loads
                                          ? layer.load_outputs[in_block]
                                          : outputs - (loads - 1) * layer.load_outputs[in_block];
        const uint32_t bias_lines = (4 * load_outputs + kBiasLineBytes - 1) / kBiasLineBytes;
        const uint32_t bias_bytes = kBiasLineBytes * bias_lines + kBiasExtraBytes;
        const uint32_t skip = (bias_bytes + kUnitBytes - 1) / kUnitBytes * kUnitBytes;
        expected.push_back({ram, bias_bytes, address, false});
        expected.push_back({ram + 2 * bias_lines, bytes - skip, address + skip, true});
      }
    }
    EXPECT_EQ(issued, expected);

    const OpNode* const nodes[] = {&node};
    EXPECT_EQ(ExpectFcRuns(nodes, KernelCalcs(walk), kItems).size(), 1u);
  }
}

}  // namespace
}  // namespace tarlen

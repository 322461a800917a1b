// Whole networks with an inner product, a row for each road through its generator. Walking the
// program follows the partial sums of the input blocks through DDR.

#include <gmock/gmock.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "global/public_functions/ceil.h"
#include "instblocknode/core/fc_block_node.h"
#include "support/compile.h"
#include "support/kernel_reads.h"
#include "support/machine_model.h"
#include "support/segment_walk.h"

namespace tarlen {
namespace {

struct FcRoad {
  std::string text;
  CompileSettings settings;
  uint32_t data_blocks;
  uint32_t index_blocks;  // of the last input block
  uint32_t pictures = 1;  // that a walk feeds the network
  bool bias_first = false;
};

const FCBlockNode& FcBlock(const CompiledNetwork& net) {
  for (const auto& block : net.Program().blocks) {
    if (const auto* fc = dynamic_cast<const FCBlockNode*>(block.get())) return *fc;
  }
  throw std::out_of_range("no inner product");
}

// A range of DDR that a store of the node has written: `rows` rows of `row_bytes`, one after the
// other. A store in FC_MODE writes a row for each batch item that its register counts.
struct Written {
  uint32_t address, row_bytes, rows;

  uint32_t End() const { return address + row_bytes * rows; }
};

struct FcTraffic {
  std::vector<Written> stores;
  // The reads of the node's own output area, with the stores before each.
  std::vector<std::pair<Transfer, size_t>> own_reads;
  uint32_t items = 0;
};

FcTraffic TrafficOf(const CompiledNetwork& net, const Walk& walk) {
  const OpNode& node = net.Node("fc");
  const std::vector<const OpNode*> nodes = NodeOfEachPosition(net.Program());
  const uint32_t out = node.m_output_addrs.at(0), out_end = out + node.m_output_mem_size;
  FcTraffic traffic;
  for (const Step& step : walk.steps) {
    if (nodes[step.position] != &node) continue;
    if (traffic.items == 0) traffic.items = step.gprs[REG_FLX_BATCH_NUM].value_or(0);
    if (const auto* store = step.inst->As<DataStoreInst>()) {
      if (store->output_mode != OUT_INTER_TEMP_MODE) continue;
      const uint32_t rows = store->data_mode == FC_MODE ? step.gprs.Value(store->batch_num) : 1;
      traffic.stores.push_back(
          {step.gprs.Value(store->des_addr), step.gprs.Value(store->data_len) * 16, rows});
    }
    if (const auto* load = step.inst->As<DataLoadInst>()) {
      const uint32_t address = step.gprs.Value(load->src_ddr_addr0);
      if (load->in_mode != IN_INTER_TEMP_MODE || address < out || address >= out_end) continue;
      traffic.own_reads.push_back({{step.position, false, address, step.gprs.Value(load->data_len)},
                                   traffic.stores.size()});
    }
  }
  return traffic;
}

// Every read of partial sums finds bytes that an earlier store of the node wrote, and the row of
// the last batch item is the last that the node writes.
void ExpectSumsFlow(const CompiledNetwork& net, uint32_t pictures) {
  const Walk walk = net.WalkSegment(0, pictures);
  ASSERT_EQ(walk.fault, "");
  const FcTraffic traffic = TrafficOf(net, walk);
  ASSERT_FALSE(traffic.stores.empty());
  for (const auto& [read, stores_before] : traffic.own_reads) {
    const bool covered = std::any_of(
        traffic.stores.begin(), traffic.stores.begin() + stores_before, [&](const Written& w) {
          return read.address >= w.address && read.address + read.bytes <= w.End();
        });
    EXPECT_TRUE(covered) << "partial sums at " << read.address << " were never written";
  }

  const OpNode& node = net.Node("fc");
  const uint32_t row_pitch = FcBlock(net).GetPlan().data_addr_offset;
  const Written& last = traffic.stores.back();
  EXPECT_EQ(last.address + (last.rows - 1) * last.row_bytes,
            node.m_output_addrs.at(0) + uint64_t{traffic.items - 1} * row_pitch)
      << "the results of the last item are not where the consumer reads them";
}

// Each pass reads every entry of the parameter index once, in order: the weight loads of each
// input block in turn. A load whose bias comes ahead of its weights takes two transfers: the bias,
// which does not report, and the weights from the next 256 bytes on.
void ExpectIndexOrder(const CompiledNetwork& net, uint32_t pictures) {
  const Walk walk = net.WalkSegment(0, pictures);
  ASSERT_EQ(walk.fault, "");
  const OpNode& node = net.Node("fc");
  const std::vector<const OpNode*> nodes = NodeOfEachPosition(net.Program());
  std::vector<std::pair<uint32_t, uint32_t>> loads;
  uint32_t items = 0;
  std::optional<uint32_t> bias_at;
  for (const Step& step : walk.steps) {
    if (nodes[step.position] != &node) continue;
    if (items == 0) items = step.gprs[REG_FLX_BATCH_NUM].value_or(0);
    const auto* load = step.inst->As<ParaLoadInst>();
    if (!load) continue;
    const uint32_t address = step.gprs.Value(load->src_ddr_addr),
                   bytes = step.gprs.Value(load->data_len);
    if (!load->report_flag) {
      bias_at = address;
    } else if (bias_at) {
      loads.emplace_back(*bias_at, address - *bias_at + bytes);
      bias_at.reset();
    } else {
      loads.emplace_back(address, bytes);
    }
  }
  const std::vector<ParamSegment>& entries = node.m_param_segments;
  ASSERT_FALSE(loads.empty());
  const uint32_t base = loads.front().first - entries.front().offset;
  std::vector<std::pair<uint32_t, uint32_t>> expected;
  const uint32_t passes = CeilDiv(items, FcBlock(net).GetPlan().batch_per_load);
  for (uint32_t pass = 0; pass < passes; ++pass) {
    for (const ParamSegment& entry : entries)
      expected.emplace_back(base + entry.offset, entry.size);
  }
  EXPECT_TRUE(loads == expected) << loads.size() << " weight loads where the index has "
                                 << expected.size() << ", or in another order";

  // The index comes into the GPR RAM a block of entries at a time, each block as long as its
  // entries, from where the records of the node's compress index start.
  const std::vector<IndexFetch> fetches =
      WalkedIndexFetches(walk, [&](const Step& step) { return nodes[step.position] == &node; });
  ASSERT_FALSE(fetches.empty());
  std::vector<uint32_t> loads_per_block;
  for (const FcInputBlock& block : FcInputBlocks(node))
    loads_per_block.push_back(static_cast<uint32_t>(block.load_outputs.size()));
  std::vector<IndexFetch> pass = FcIndexFetches(loads_per_block, node.m_align_bytes);
  for (IndexFetch& fetch : pass) fetch.offset += fetches.front().offset;
  std::vector<IndexFetch> expected_fetches;
  for (uint32_t k = 0; k < passes; ++k)
    expected_fetches.insert(expected_fetches.end(), pass.begin(), pass.end());
  EXPECT_EQ(fetches, expected_fetches);
}

// Each pass of batch items loads each of its items' rows of every input block once, from the row's
// first byte, and computes the loads of every input block with the reads that the weights' layout
// gives them for the pass's items.
void ExpectPassesReadTheirOwnItems(const CompiledNetwork& net, uint32_t pictures) {
  const Walk walk = net.WalkSegment(0, pictures);
  ASSERT_EQ(walk.fault, "");
  const OpNode& node = net.Node("fc");
  const std::vector<const OpNode*> nodes = NodeOfEachPosition(net.Program());
  const auto is_own = [&](const Step& step) { return nodes[step.position] == &node; };
  const uint32_t out = node.m_output_addrs.at(0), out_end = out + node.m_output_mem_size;
  uint32_t items = 0;
  std::vector<uint32_t> item_loads;
  std::vector<std::vector<uint32_t>> ram_runs;  // where each block's item loads of a pass go
  for (const Step& step : walk.steps) {
    if (!is_own(step)) continue;
    if (items == 0) items = step.gprs[REG_FLX_BATCH_NUM].value_or(0);
    const auto* load = step.inst->As<DataLoadInst>();
    if (!load || load->data_mode != FC_MODE) continue;
    // The first byte that the load takes: its offset register may skip some past its address.
    const uint32_t address = step.gprs.Value(load->src_ddr_addr0) +
                             BytesSkippedByOffset(step.gprs.Value(load->ddr_addr_offset));
    if (address >= out && address < out_end) continue;
    item_loads.push_back(address);
    const uint32_t ram = step.gprs.Value(load->des_ram_addr);
    if (ram == 0 || ram_runs.empty()) ram_runs.emplace_back();
    ram_runs.back().push_back(ram);
  }
  // A tensor's items are rows of W elements, each row on the alignment, and its blocks whole
  // rows; a vector's items are aligned and its blocks follow one another.
  const std::vector<FcInputBlock> blocks = FcInputBlocks(node);
  const uint32_t e = node.m_data_bit_mode == DataBitMode::k8Bit ? 1 : 2, align = node.m_align_bytes;
  const bool is_tensor = node.m_bond_type == BondType::kBond1;
  const auto width = static_cast<uint32_t>(node.m_input_width);
  const uint32_t row_pitch = CeilAlign(width * e, align);
  const auto inputs = static_cast<uint32_t>(node.m_input_channel * node.m_input_height) * width;
  const uint32_t item_bytes = is_tensor ? inputs / width * row_pitch : CeilAlign(inputs * e, align);
  const uint32_t block_bytes =
      is_tensor ? blocks.front().inputs / width * row_pitch : blocks.front().inputs * e;
  std::vector<uint32_t> expected;
  for (uint32_t item = 0; item < items; ++item) {
    for (uint32_t b = 0; b < blocks.size(); ++b)
      expected.push_back(node.m_input_addrs.at(0) + item * item_bytes + b * block_bytes);
  }
  std::ranges::sort(item_loads);
  EXPECT_EQ(item_loads, expected) << "the item loads do not take each block of each item once";

  // Where a layer makes the items, each item's block was stored by it: the model does not follow
  // the inner product's loads, so this is where a producer that stores its pictures over one
  // another shows.
  if (!node.m_prev_nodes.empty() && !node.m_prev_nodes.front()->m_input_op) {
    const auto stored = [&](uint32_t address) {
      return std::ranges::any_of(walk.transfers, [&](const Transfer& t) {
        if (!t.is_store) return false;
        for (uint32_t p = 0; p < t.planes; ++p) {
          const uint64_t start = t.address + uint64_t{p} * t.plane_bytes;
          if (address >= start && address < start + t.bytes) return true;
        }
        return false;
      });
    };
    for (const uint32_t address : item_loads)
      EXPECT_TRUE(stored(address)) << "an item at " << address << " that nothing stored";
  }

  // A block's items of a pass lie two units apart in the input buffer, in groups of 16; a group
  // that more than one item follows leaves a gap of 32 units for each read row past the first.
  // The last item goes alone, after the others.
  const FcPlan& plan = FcBlock(net).GetPlan();
  for (size_t r = 0; r < ram_runs.size(); ++r) {
    const size_t b = r % blocks.size();
    const size_t column = b + 1 == blocks.size() ? 2 : b == 0 ? 0 : 1;
    const uint32_t gap = 32 * (plan.columns[column].ip_read_data_len - 1);
    std::vector<uint32_t> places;
    uint32_t left = static_cast<uint32_t>(ram_runs[r].size()), ram = 0;
    while (left > 1) {
      const uint32_t group = left > 16 ? 16 : left - 1;
      for (uint32_t k = 0; k < group; ++k, ram += 2) places.push_back(ram);
      if (left > 16) ram += gap;
      left -= group;
    }
    places.push_back(ram);
    EXPECT_EQ(ram_runs[r], places) << "block " << b << " of pass " << r / blocks.size();
  }

  const std::vector<KernelCalc> calcs = KernelCalcs(walk, is_own);
  size_t loads = 0;
  for (const FcInputBlock& block : blocks) loads += block.load_outputs.size();
  const uint32_t per_pass = FcBlock(net).GetPlan().batch_per_load;
  const OpNode* const runs[] = {&node};
  size_t at = 0;
  for (uint32_t first = 0; first < items; first += per_pass, at += loads) {
    SCOPED_TRACE(testing::Message() << "the pass from item " << first);
    ASSERT_LE(at + loads, calcs.size());
    EXPECT_EQ(
        ExpectFcRuns(runs, std::span(calcs).subspan(at, loads), std::min(per_pass, items - first))
            .size(),
        1u);
  }
  EXPECT_EQ(at, calcs.size()) << "calculations past the last pass";
}

const CompileSettings kBatch{.batch_num = 256};
const CompileSettings k16Bit{.compile_mode = kCompileMode16Bit};
const CompileSettings k16BitBatch{.batch_num = 256, .compile_mode = kCompileMode16Bit};

// An inner product whose weights take one magnitude, which the quantisation codes as binary or
// ternary: in 8 bit each weight load then begins with its bias.
std::string TernaryFc(uint32_t inputs, uint32_t outputs) {
  std::string text = "Input data 1x" + std::to_string(inputs) +
                     "x1x1; InnerProduct fc num_output: " + std::to_string(outputs) + " = [";
  for (uint32_t i = 0; i < inputs * outputs; ++i) {
    text += i ? "," : "";
    text += i % 3 == 0 ? "0" : i % 3 == 1 ? "0.5" : "-0.5";
  }
  text += "] [";
  for (uint32_t i = 0; i < outputs; ++i) text += (i ? "," : "") + std::to_string(i % 7 * 0.125);
  return text + "]";
}

// Over two input blocks the sums are added in groups of 16384 outputs, and the walk and the model
// follow every group, the last of the 4 outputs left, with the model run in full although the
// weights move more than it usually affords. From the second full group on, the loads' registers
// must hold what the group's head gives them, not what the group before left there; with an
// activation a full group's store reports in the last block, and that report must be seen before
// the next. Which sums the groups add is for the values test.
TEST(FcNetworks, AddsTheSumsOfInputBlocksInGroupsOfOutputs) {
  const struct {
    std::string text;
    uint32_t groups;
  } cases[] = {
      {"Input data 1x1025x1x1; InnerProduct fc num_output: 16388", 2},
      {"Input data 1x1025x1x1; InnerProduct fc num_output: 32772", 3},
      {"Input data 1x1025x1x1; InnerProduct fc num_output: 32772; Sigmoid sig inplace", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const CompiledNetwork net(c.text, kBatch);
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound({}, ModelRun::kFull));
    const FcPlan& plan = FcBlock(net).GetPlan();
    EXPECT_EQ(plan.data_blocks, 2u);
    EXPECT_EQ(plan.output_group_num, c.groups);
    EXPECT_EQ(plan.last_group_output_channel, 4u);
  }
}

// The last input block's sums overwrite the first partial sums, which they are made of, in the
// element size of the layer's consumer: a narrower consumer's elements lie closer than the 32-bit
// sums that they replace, so each is written where another sum was loaded back from.
TEST(FcNetworks, TheLastSumsOverwriteThePartialSumsInTheConsumersSize) {
  const struct {
    const char* text;
    CompileSettings settings;
  } cases[] = {
      {"Input data 1x2049x1x1; InnerProduct fc num_output: 30; Eltwise e fc fc", kBatch},
      {"Input data 1x25000x1x1; InnerProduct fc num_output: 30; Eltwise e fc fc", {}},
      {"Input data 1x25000x1x1; InnerProduct fc num_output: 30; Eltwise e fc fc", k16Bit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const CompiledNetwork net(c.text, c.settings);
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound({}, ModelRun::kFull));
    EXPECT_GE(FcBlock(net).GetPlan().data_blocks, 3u);
  }
}

TEST(FcNetworks, CompileInBlocksOfInputsAndOfWeights) {
  const FcRoad roads[] = {
      {"Input data 1x500x1x1; InnerProduct fc num_output: 100", {}, 1, 1},
      {"Input data 1x500x1x1; InnerProduct fc num_output: 100 bias_term: false", kBatch, 1, 1},
      {"Input data 1x1025x1x1; InnerProduct fc num_output: 300", kBatch, 2, 1},
      {"Input data 1x1025x1x1; InnerProduct fc num_output: 300 bias_term: false", kBatch, 2, 1},
      {"Input data 1x2049x1x1; InnerProduct fc num_output: 200; ReLU relu inplace", kBatch, 3, 1},
      {"Input data 1x2049x1x1; InnerProduct fc num_output: 40; Sigmoid sig inplace", kBatch, 3, 1},
      {"Input data 1x8192x1x1; InnerProduct fc num_output: 300", k16Bit, 1, 2},
      {"Input data 1x8192x1x1; InnerProduct fc num_output: 600 bias_term: false", k16Bit, 1, 3},
      {"Input data 1x16x12x12; Convolution conv num_output: 16 kernel_size: 1;"
       "InnerProduct fc num_output: 20",
       kBatch, 3, 1},
      // 20 items in a pass of 8-bit calculation: a group of 16, the gap, then the rest.
      {"Input data 1x1025x1x1; InnerProduct fc num_output: 30", kBatch, 2, 1, 20},
      // Passes of 16 items.
      {"Input data 1x9000x1x1; InnerProduct fc num_output: 20", k16BitBatch, 2, 1, 20},
      {"Input data 1x16x12x12; Convolution conv num_output: 16 kernel_size: 1;"
       "InnerProduct fc num_output: 20",
       k16BitBatch, 1, 1, 20},
      // Rows of 24 in 16 bit: two input blocks of 341 rows, the first of whole loads.
      {"Input data 1x16x24x24; Convolution conv num_output: 16 kernel_size: 1;"
       "InnerProduct fc num_output: 20",
       k16BitBatch, 2, 1, 20},
      // 36 outputs to a load in 8 bit: two index blocks.
      {"Input data 1x1024x1x1; InnerProduct fc num_output: 5000", {}, 1, 2},
      // Four weight loads with their biases ahead, in one input block or the last of two.
      {TernaryFc(2000, 80), {}, 1, 1, 1, true},
      {TernaryFc(2048, 112), kBatch, 2, 1, 3, true},
  };
  for (const FcRoad& road : roads) {
    SCOPED_TRACE(road.text.substr(0, 80));
    const CompiledNetwork net(road.text, road.settings);
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound());
    const FcPlan& plan = FcBlock(net).GetPlan();
    EXPECT_EQ(plan.data_blocks, road.data_blocks);
    EXPECT_EQ(plan.columns[kFcLastBlock].para_index_blocks, road.index_blocks);
    EXPECT_EQ(net.Node("fc").m_binary_ternary_weight, road.bias_first);
    ExpectSumsFlow(net, road.pictures);
    ExpectIndexOrder(net, road.pictures);
    ExpectPassesReadTheirOwnItems(net, road.pictures);
  }
}

// The inner product serves the whole batch in one run and leaves a row for each picture; each
// layer behind it runs once for each picture and must take that picture's row, and so must the
// report. The input that it reads keeps a map for each picture, and so a layer that reads the
// input beside it must take its picture's map. On the full model each row belongs to its batch
// item and each map to its picture's run, so a reader that takes another picture's data, or the
// first picture's in every run, hands over data that is not its picture's. Five pictures at
// batch 4: a full batch and a short one.
TEST(FcNetworks, EachPicturesLayersBesideAndBehindTheProductTakeItsOwnData) {
  const std::string product = "Input data 1x8x6x6; InnerProduct f data num_output: 24; ";
  const std::string readers[] = {
      "Eltwise a data data",
      "Scale a data bias_term: true",
      "TanH a data",
      "Softmax a data",
      "ReLU a f",
      "Threshold a f threshold: 0.2",
      "Softmax a f",
      "Scale a f bias_term: true",
      "Power a f power: 2 scale: 0.5",
      "Eltwise a f f",
      "Concat a f f axis: 1",
      "Slice a f -> a0 a1 axis: 1 slice_point: 8",
      "Sigmoid a f",
  };
  // The walker knows no vector results; a maximum of 0 takes the branches of a softmax.
  const WalkOptions zero_results{.unit_result = [](const Step&) -> Word { return 0; }};
  for (const std::string& reader : readers) {
    SCOPED_TRACE(reader);
    const CompiledNetwork net(product + reader, {.batch_num = 4});
    net.ExpectSound(zero_results, ModelRun::kFull);
  }
}

}  // namespace
}  // namespace tarlen

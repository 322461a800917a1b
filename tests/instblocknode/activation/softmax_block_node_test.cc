/*
 * Generates the instructions of a Softmax layer and checks them by walking them instead of running
 * hardware. For few channels in the lanes, a small interpreter computes the stored numbers and
 * they are compared with a softmax worked out in doubles. For long vectors and for rows along axis
 * 3, the tests look at masks, register values, transfer addresses, report flags and waits. Spoiled
 * layers must be refused with their code and message. The tests share a fixture that sets up a
 * one-layer chain, which each test adjusts before building its block.
 */
#include "instblocknode/activation/softmax_block_node.h"

#include <gmock/gmock.h>

#include <cmath>
#include <deque>
#include <map>

#include "support/block_walk.h"
#include "support/vector_layer_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAre;

// Runs the vector instructions of a walk on one value per lane of each buffer word, in doubles.
// Channel k comes in as `inputs[k]`; what a store takes from a lane goes to `stored`, by address.
class LaneMachine {
 public:
  // Goes through the steps in walk order, keeping state between them, because an indirect load or
  // store only names a target that a later vector result fills. The `at` lookups throw on an input
  // address or lane that was never given a value, so a wrong address or a read before its write
  // cannot pass unnoticed.
  std::map<uint32_t, double> Run(const Walk& walk, const std::map<uint32_t, double>& inputs) {
    std::map<uint32_t, double> stored;
    for (const Step& step : walk.steps) {
      const auto gpr = [&](GprId id) { return step.gprs.Value(id); };
      if (const auto* load = step.inst->As<DataLoadInst>()) {
        // The start mask counts bytes and a lane is four bytes wide, so a mask of 8 means lane 2.
        const Cell into{LoadKey(gpr(load->des_ram_addr)), load->mask_start.to_ulong() / 4};
        if (load->in_mode == IN_INTER_TEMP_MODE)
          m_cells[into] = inputs.at(gpr(load->src_ddr_addr0));
        else
          m_pending_load = into;
      }
      // Stores in other modes are passed over and leave no pending address.
      if (const auto* store = step.inst->As<DataStoreInst>();
          store && store->output_mode == OUT_INTER_TEMP_MODE)
        m_pending_store = gpr(store->des_addr);
      // A pending load wins over a pending store, and the exchange empties the slot, so each
      // target takes exactly one result. A result with no target pending is dropped.
      const auto put = [&](double value) {
        if (m_pending_load) {
          m_cells[*std::exchange(m_pending_load, std::nullopt)] = value;
        } else if (m_pending_store) {
          stored[*std::exchange(m_pending_store, std::nullopt)] = value;
        }
      };
      const auto one = [&](GprId src, Mask2 mask) {
        return m_cells.at({VectorKey(gpr(src)), mask.to_ulong()});
      };
      // The four-bit mask names two lanes of the same word: the high two bits give the first
      // operand, the low two the second. With mask 9 (binary 1001), b comes from lane 2 and a from
      // lane 1. The order matters for the subtraction, which is b - a.
      const auto two = [&](GprId src, Mask4 mask) {
        const uint32_t bits = mask.to_ulong();
        const uint32_t key = VectorKey(gpr(src));
        return std::pair{m_cells.at({key, bits >> 2}), m_cells.at({key, bits & 3})};
      };
      if (const auto* nop = step.inst->As<VNOPInst>())
        put(one(nop->m_src_ram_addr_reg, nop->m_mask));
      if (const auto* exp = step.inst->As<VEXPInst>())
        put(std::exp(one(exp->m_src_ram_addr_reg, exp->m_mask)));
      // The numerator is a register in fixed point with 12 fraction bits, so 4096 there stands for
      // 1.0.
      if (const auto* div = step.inst->As<VDIVInst>())
        put(gpr(div->m_src_reg) / 4096.0 / one(div->m_src_ram_addr_reg, div->m_mask));
      if (const auto* max = step.inst->As<VVGTMInst>()) {
        const auto [b, a] = two(max->m_src_ram_addr_reg, max->m_mask);
        put(std::max(b, a));
      }
      if (const auto* sum = step.inst->As<VVEAddInst>()) {
        const auto [b, a] = two(sum->m_src_ram_addr_reg, sum->m_mask);
        put(b + a);
      }
      if (const auto* sub = step.inst->As<VVESubInst>()) {
        const auto [b, a] = two(sub->m_src_ram_addr_reg, sub->m_mask);
        put(b - a);
      }
      if (const auto* mul = step.inst->As<VVEMulInst>()) {
        const auto [b, a] = two(mul->m_src_ram_addr_reg, mul->m_mask);
        put(b * a);
      }
    }
    return stored;
  }

 private:
  using Cell = std::pair<uint32_t, uint32_t>;  // half and line, lane
  // Loads and vector instructions step from line to line by different amounts. Both keys reduce an
  // address to bit 0 for the half and the line number above it, so a cell written through one form
  // is found through the other.
  static uint32_t LoadKey(uint32_t addr) { return (addr & 1) | (addr / kLoadLineStep) << 1; }
  static uint32_t VectorKey(uint32_t addr) { return (addr & 1) | (addr / kVectorLineStep) << 1; }

  std::map<Cell, double> m_cells;
  // At class level because the load and the instruction that produces its value are separate
  // steps.
  std::optional<Cell> m_pending_load;
  std::optional<uint32_t> m_pending_store;
};

class SoftmaxLayer : public testing::Test {
 protected:
  // Gives the layer 16 MiB of output memory, enough for the sizes generated here; the refusal
  // cases shrink it afterwards.
  OpNode& MakeNode(int32_t c, int32_t h, int32_t w) {
    MakeLayerChain(m_nodes, 1, OpType::kSoftmax, c, h, w);
    OpNode& node = m_nodes.front();
    node.m_output_mem_size = 1 << 24;
    return node;
  }

  Workspace m_workspace;
  GPRManager m_gprs;
  // A deque keeps references to its elements valid when a node is appended at the end, which the
  // tests with a consumer rely on.
  std::deque<OpNode> m_nodes;
};

TEST_F(SoftmaxLayer, FewChannelsAreNormalisedLaneByLaneInEverySlice) {
  // Width 8193 with 5 channels makes slices of 8192 and 1 columns.
  for (const auto& [c, h, w, align] :
       {std::tuple{2, 1, 3, 16}, {3, 2, 5, 32}, {4, 1, 7, 16}, {5, 1, 8193, 16}, {15, 2, 4, 32}}) {
    SCOPED_TRACE(testing::Message() << c << " x " << h << " x " << w << ", align " << align);
    OpNode& node = MakeNode(c, h, w);
    node.m_softmax.dim_trans = true;
    node.m_align_bytes = align;
    SoftmaxBlockNode block(node, m_gprs);
    const Walk walk = GenerateAndWalk(block);
    ASSERT_TRUE(walk.fault.empty()) << "the walk ends early";

    // Every slice of every row of channel k holds the value k / 3 - 1.
    const SmallChannelPlan plan = SmallChannelPlan::Make(c, w, align);
    // A row is padded up to the alignment and channels follow each other in memory. Width 5 at
    // alignment 32 takes 20 bytes and a pitch of 32; with 2 rows, channels are 64 bytes apart.
    const uint32_t pitch = (4 * w + align - 1) / align * align, stride = pitch * h;
    std::map<uint32_t, double> inputs;
    std::vector<uint32_t> slice_starts;
    for (int row = 0; row < h; ++row) {
      for (uint32_t slice = 0; slice < plan.slice_count; ++slice)
        slice_starts.push_back(row * pitch + 4 * plan.slice_width * slice);
    }
    double total = 0;
    for (int k = 0; k < c; ++k) {
      // The largest input is (c - 1) / 3 - 1, so this adds exp(x - max). With 2 channels the terms
      // are exp(-1/3) = 0.717 and 1, the total is 1.717, and channel 1 must come out as 0.583.
      total += std::exp(k / 3.0 - 1 - (c - 1) / 3.0 + 1);
      for (uint32_t start : slice_starts) inputs[kInputAddr + start + k * stride] = k / 3.0 - 1;
    }
    const std::map<uint32_t, double> stored = LaneMachine().Run(walk, inputs);
    // The map is keyed by address, so its size counts distinct targets: one for each channel in
    // each slice of each row.
    ASSERT_EQ(stored.size(), c * slice_starts.size());
    for (int k = 0; k < c; ++k) {
      for (uint32_t start : slice_starts) {
        EXPECT_NEAR(stored.at(kOutputAddr + start + k * stride),
                    std::exp((k - (c - 1)) / 3.0) / total, 1e-12)
            << "channel " << k;
      }
    }
    // The number of patches follows the slices and not the channels: two rows of one slice give 4,
    // for 3 channels as for 15.
    EXPECT_EQ(block.GetPatches().size(), 2 * slice_starts.size());
  }
}

// Width 8193 is one more than a slice of 8192 holds, which leaves a rest of 1. The slot offsets
// agree with 16 values to a line: 8192 / 16 = 512 for the second word, and 2 * 5456 / 16 = 682 for
// the third.
TEST_F(SoftmaxLayer, TheSlicesOfARowCoverItOnce) {
  const SmallChannelPlan plan = SmallChannelPlan::Make(5, 8193, 16);
  EXPECT_EQ(plan.slice_width, 8192u);
  EXPECT_EQ(plan.slice_count, 2u);
  EXPECT_EQ(plan.slice_rest, 1u);
  EXPECT_EQ(plan.slots.back().offset, 512u);
  const SmallChannelPlan eleven = SmallChannelPlan::Make(11, 5456, 16);
  EXPECT_EQ(eleven.slice_width, 5456u);
  EXPECT_EQ(eleven.slice_count, 1u);
  EXPECT_EQ(eleven.slots[10].offset, 682u);
  EXPECT_EQ(eleven.slots.back().offset, 682u);
  EXPECT_EQ(eleven.slots.back().lane, 3u);
}

TEST_F(SoftmaxLayer, AVectorIsReducedSliceBySliceWithTheRunningMaximumKeptOnlyIfLower) {
  // Each mask selects one column of 16384 elements, so a single element more, 16385, already needs
  // a second reduction.
  for (const auto& [size, masks] :
       {std::pair{16384u, std::vector<uint32_t>{0}}, {16385u, {0, 1}}, {65536u, {0, 1, 2, 3}}}) {
    SCOPED_TRACE(size);
    OpNode& node = MakeNode(size, 1, 1);
    node.m_bond_type = BondType::kBond0;
    SoftmaxBlockNode block(node, m_gprs);
    // A maximum returns its position in the walk, which grows from one to the next; other unit
    // results are 7.
    const Walk walk = GenerateAndWalk(block, {.unit_result = [](const Step& step) -> Word {
                                        return step.inst->As<VMaxInst>() ? step.position : 7;
                                      }});
    ASSERT_TRUE(walk.fault.empty()) << "the walk ends early";

    std::vector<uint32_t> max_masks, sum_masks;
    for (const Step& step : walk.StepsOf<VMaxInst>())
      max_masks.push_back(step.inst->As<VMaxInst>()->m_mask.to_ulong());
    for (const Step& step : walk.StepsOf<VSumInst>())
      sum_masks.push_back(step.inst->As<VSumInst>()->m_mask.to_ulong());
    EXPECT_EQ(max_masks, masks);
    EXPECT_EQ(sum_masks, masks);

    // The later maximum is the larger here, so every update runs; the negated maximum and the
    // reciprocal of the sum scale the passes.
    const auto maxima = walk.StepsOf<VMaxInst>();
    const auto emads = walk.StepsOf<VSEmadInst>();
    ASSERT_FALSE(maxima.empty());
    ASSERT_FALSE(emads.empty());
    const auto& first = *emads.front().inst->As<VSEmadInst>();
    // The first pass adds the negated maximum, compared as a 32-bit two's complement word.
    EXPECT_EQ(emads.front().gprs[first.m_src_reg0], static_cast<uint32_t>(-maxima.back().position));
    const auto& last = *emads.back().inst->As<VSEmadInst>();
    // Each column's sum is 7, and 2^24 over a 12-bit fixed-point sum gives a quotient in the same
    // format. Two columns give 16777216 / 14 = 1198372.
    EXPECT_EQ(emads.back().gprs[GprId{last.m_src_reg1.bits}], (1u << 24) / (7 * masks.size()));
    uint32_t load_end = kInputAddr;
    for (const Transfer& transfer : walk.transfers) {
      // Transfers must join without gap or overlap, so fetching any part of the input twice would
      // fail here.
      EXPECT_EQ(transfer.address, load_end);
      load_end += transfer.bytes;
    }
    EXPECT_EQ(load_end, kInputAddr + 4 * size);
  }
}

TEST_F(SoftmaxLayer, AReportConsumerTakesASmallVectorStraightFromTheBuffer) {
  for (const auto& [size, recurrent, handed_over] :
       {std::tuple{16384u, false, true}, {16385u, false, false}, {10u, true, false}}) {
    OpNode& node = MakeNode(size, 1, 1);
    node.m_bond_type = BondType::kBond0;
    OpNode& report = m_nodes.emplace_back("report", OpType::kReportop);
    // Starts out true, so the cases that are not handed over show that generation clears it.
    report.m_recurrent_input = recurrent;
    report.m_m2m_flag = true;
    node.m_next_nodes = {&report};
    SoftmaxBlockNode block(node, m_gprs);
    const Walk walk =
        GenerateAndWalk(block, {.unit_result = [](const Step&) -> Word { return 1; }});
    ASSERT_TRUE(walk.fault.empty()) << "the walk ends early";
    EXPECT_EQ(report.m_m2m_flag, handed_over);
    ASSERT_FALSE(walk.StepsOf<DataStoreInst>().empty());
    const auto& store = *walk.StepsOf<DataStoreInst>().back().inst->As<DataStoreInst>();
    EXPECT_EQ(store.output_mode, handed_over ? OUT_M2M_DIRECT_MODE : OUT_INTER_TEMP_MODE);
  }
}

TEST_F(SoftmaxLayer, TensorRowsAreStoredOnceInOrderAndOnlyTheLastReports) {
  // Width 17 needs two RAM lines a row, so 512 rows a block.
  for (const auto& [c, h, w] : {std::tuple{1, 3, 16}, {2, 512, 17}, {3, 300, 17}}) {
    SCOPED_TRACE(testing::Message() << c << " x " << h << " x " << w);
    OpNode& node = MakeNode(c, h, w);
    node.m_softmax.axis = 3;
    SoftmaxBlockNode block(node, m_gprs);
    const Walk walk = GenerateAndWalk(block);
    ASSERT_TRUE(walk.fault.empty()) << "the walk ends early";

    const uint32_t pitch = (4 * w + 15) / 16 * 16, rows = c * h;
    uint32_t load_end = kInputAddr, store_end = kOutputAddr, stores = 0, reports = 0;
    for (const Transfer& transfer : walk.transfers) {
      uint32_t& end = transfer.is_store ? store_end : load_end;
      EXPECT_EQ(transfer.address, end);
      // Continues from the address actually seen, so one gap gives one failure and not a string of
      // them.
      end = transfer.address + transfer.bytes;
    }
    for (const Step& step : walk.StepsOf<DataStoreInst>()) {
      const auto& store = *step.inst->As<DataStoreInst>();
      if (store.output_mode != OUT_INTER_TEMP_MODE) continue;
      ++stores;
      // Adds up the flags, so a second reporting store would show as 2.
      reports += store.report_flag;
    }
    EXPECT_EQ(load_end, kInputAddr + rows * pitch);
    EXPECT_EQ(store_end, kOutputAddr + rows * pitch);
    EXPECT_EQ(stores, rows);
    EXPECT_EQ(reports, 1u);

    // The layer ends with one wait for the store and one for the report.
    std::vector<uint32_t> waits;
    for (const Step& step : walk.StepsOf<WaitUntilInst>())
      waits.push_back(step.inst->As<WaitUntilInst>()->bit_list.to_ulong());
    // Guards the iterator arithmetic below, which needs at least two waits.
    ASSERT_GE(waits.size(), 2u);
    EXPECT_THAT(std::vector(waits.end() - 2, waits.end()), ElementsAre(0x1, 0x100));
  }
}

TEST_F(SoftmaxLayer, RefusesWhatItCannotGenerate) {
  // Each entry spoils one thing in a valid 3 x 2 x 4 layer. Its six rows take 16 bytes each, 96 in
  // all, so an output memory of 32 is too small.
  const std::tuple<void (*)(OpNode&), int32_t, const char*> kCases[] = {
      {[](OpNode& n) { n.m_output_width = 3; }, 0xB1008, "should be consistent with input"},
      {[](OpNode& n) { n.m_softmax.axis = 2; }, 0xB1006, "softmax with axis 2 should be optimized"},
      {[](OpNode& n) {
         n.m_softmax.axis = 3;
         n.m_bond_type = BondType::kBond0;
       },
       0xB1006, "softmax with axis 3 should get tensor input"},
      {[](OpNode& n) { n.m_input_addrs.push_back(0); }, 0xB1005, "number should be one"},
      {[](OpNode& n) { n.m_input_data_size = 65537; }, 0xB1001, "softmax input size exceeds"},
      {[](OpNode& n) { n.m_output_mem_size = 16 * 2; }, 0xB1007, "have enough output memory"},
      {[](OpNode& n) { n.m_bond_type = BondType::kBond0; }, 0xB1002, "map size of vector"},
      {[](OpNode& n) { n.m_bond_type = BondType::kBond4; }, 0xB1003, "not supported for softmax"},
      {[](OpNode& n) {
         n.m_softmax.axis = 3;
         n.m_output_mem_size = 16 * 2;
       },
       0xB1007, "have enough output memory"},
      {[](OpNode& n) {
         n.m_softmax.axis = 3;
         n.m_data_bit_mode = DataBitMode::k8Bit;
       },
       0xB1009, ""},
      {[](OpNode& n) {
         n.m_softmax.axis = 3;
         // Both widths change together, since a mismatch alone is refused earlier in this table
         // with 0xB1008. The channel cases below do the same.
         n.m_input_width = n.m_output_width = 16385;
       },
       0xB1001, ""},
      {[](OpNode& n) {
         n.m_softmax.dim_trans = true;
         n.m_input_channel = n.m_output_channel = 16;
       },
       0xB1002, "2 <= channel <=15, but real channel is 16"},
      {[](OpNode& n) {
         n.m_softmax.dim_trans = true;
         n.m_input_channel = n.m_output_channel = 1;
       },
       0xB1002, "real channel is 1"},
  };
  for (const auto& [spoil, code, message] : kCases) {
    OpNode& node = MakeNode(3, 2, 4);
    spoil(node);
    ExpectRefused(m_workspace, Status{code}, message,
                  [&] { return SoftmaxBlockNode(node, m_gprs).Generate(); });
  }
}

TEST_F(SoftmaxLayer, FewChannelsFeedOnlyA32BitConsumer) {
  OpNode& node = MakeNode(3, 2, 4);
  node.m_softmax.dim_trans = true;
  OpNode& consumer = m_nodes.emplace_back("next", OpType::kReshape);
  node.m_next_nodes = {&consumer};
  consumer.m_data_bit_mode = DataBitMode::k16Bit;
  EXPECT_EQ(SoftmaxBlockNode(node, m_gprs).Generate(), Status{0xB1009});
  // The node holds a pointer to the consumer, so the new width counts for the next block without
  // linking them again.
  consumer.m_data_bit_mode = DataBitMode::k32Bit;
  SoftmaxBlockNode block(node, m_gprs);
  GenerateAndWalk(block);
}

}  // namespace
}  // namespace tarlen

/*
 * Checks the programs generated for scale and bias layers, both by walking them and by reading
 * their instruction lists. The walk shows what is loaded, combined and stored, with parameter
 * words handed in from the block's own parameter vector where registers are filled from memory.
 * The list checks pin down the order of address arithmetic and which registers are reused, by
 * looking a fixed number of instructions back from a landmark, so a change in the emitted sequence
 * shows up there even if the results stay the same. Parameters are taken per channel, as a vector,
 * as a whole map or from a second input, and the remaining tests cover refusals and the cutting
 * plans.
 */
#include "instblocknode/activation/scale_bias_block_node.h"

#include <gmock/gmock.h>

#include <deque>
#include <set>

#include "instblocknode/activation/layer_between.h"
#include "support/block_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAreArray;
using testing::HasSubstr;

// Transfers are told apart by address alone: from kOutputAddr on they are output, from kInputAddr
// up to there input, and below that parameters. The input area therefore has to lie below the
// output area.
constexpr uint32_t kInputAddr = kLayerInputAddr;
constexpr uint32_t kOutputAddr = kLayerOutputAddr;

// A parameter word: the value times 4096, cut toward zero.
int32_t Fixed(double value) { return static_cast<int32_t>(value * 4096.0); }

class ScaleBiasLayer : public testing::Test {
 protected:
  // A producer, the node and a consumer, all of one shape.
  OpNode& MakeNode(OpType type, int32_t c, int32_t h, int32_t w) {
    // Tests reach the consumer as m_nodes[2], also after calling this again in a loop, so they
    // count on the three nodes being rebuilt from the front.
    OpNode& node = MakeLayerBetween(m_nodes, "s", type, c, h, w);
    // Each channel gets its own pair of values, so a mix-up of channels shows: channel 1 has 1.25
    // and -0.5, or 5120 and -2048 as words. Both lists are filled whatever the type; bias_term and
    // the type decide which are used.
    for (int k = 0; k < c; ++k) {
      node.m_scale.data.push_back(0.25 * k + 1);
      node.m_scale.bias_data.push_back(-0.5 * k);
    }
    return node;
  }

  // The words that GPR_LOAD brings from the parameter area, which lies at address 0 here.
  Walk WalkWithParams(ScaleBiasBlockNode& block) {
    // The block is captured by reference because its parameter vector is filled while generating,
    // before the walk asks for a word. Addresses count bytes and words have four, so address 8
    // reads word 2; at() throws if the program reads past the vector.
    return GenerateAndWalk(block, {.load_word = [&block](const Step&, Word address, uint32_t) {
                             return Word(block.GetParaVec().at(*address / 4));
                           }});
  }

  Workspace m_workspace;
  GPRManager m_gprs;
  // Tests keep a reference to a node while appending another one, which a deque allows without
  // moving the elements.
  std::deque<OpNode> m_nodes;
};

TEST_F(ScaleBiasLayer, EverySliceOfAChannelGetsThatChannelsValues) {
  // Batches of 128 channels with both values, 256 with one; a channel of 300 rows of 100 is two
  // slices.
  for (const auto& [type, bias_term, c, h, w] : {std::tuple{OpType::kScale, true, 300, 2, 5},
                                                 {OpType::kScale, false, 257, 1, 3},
                                                 {OpType::kBias, false, 3, 300, 100},
                                                 {OpType::kScale, true, 2, 300, 100}}) {
    SCOPED_TRACE(testing::Message() << c << " x " << h << " x " << w);
    OpNode& node = MakeNode(type, c, h, w);
    node.m_scale.bias_term = bias_term;
    ScaleBiasBlockNode block(node, m_gprs);
    const Walk walk = WalkWithParams(block);

    // Rows are padded to 16 bytes: a width of 5 takes 20 bytes and a pitch of 32, so a channel of
    // two rows fills 64. A width of 100 takes 400 bytes, which need no padding.
    const uint32_t pitch = (w * 4 + 15) / 16 * 16, plane = pitch * h;
    std::vector<uint32_t> stored_rows(c, 0);
    // Carries the channel from a store to the passes that follow it in the walk. The store has to
    // come first, since its address is what tells which channel's values the registers should
    // hold.
    std::optional<uint32_t> channel;
    for (const Step& step : walk.steps) {
      if (const auto* store = step.inst->As<DataStoreInst>()) {
        const uint32_t offset = step.gprs.Value(store->des_addr) - kOutputAddr;
        channel = offset / plane;
        // For 3 x 300 x 100 a slice holds 163 rows. The second slice of channel 1 starts at 120000
        // + 163 * 400 = 185200; modulo the plane that is 65200, or row 163, which is the number of
        // rows stored for the channel so far.
        EXPECT_EQ(offset % plane / pitch, stored_rows[*channel]) << "rows in order";
        stored_rows[*channel] += step.gprs.Value(store->data_h);
      }
      if (const auto* emad = step.inst->As<VSEmadInst>()) {
        ASSERT_TRUE(channel);
        const bool scales = type == OpType::kScale, adds = type == OpType::kBias || bias_term;
        // A missing factor is 1.0, thus 4096, and a missing addend is 0, so the same instruction
        // serves scale, bias and both. The second operand's bits are read as a register number
        // here.
        EXPECT_EQ(step.gprs.Value(GprId{emad->m_src_reg1.bits}),
                  static_cast<uint32_t>(scales ? Fixed(0.25 * *channel + 1) : 4096));
        EXPECT_EQ(step.gprs.Value(emad->m_src_reg0),
                  static_cast<uint32_t>(adds ? Fixed(-0.5 * *channel) : 0));
      }
    }
    // Each channel must end with exactly h rows, which catches slices left out as well as slices
    // stored twice.
    EXPECT_THAT(stored_rows, ElementsAreArray(std::vector<uint32_t>(c, h)));
  }
}

TEST_F(ScaleBiasLayer, AVectorIsCombinedWithItsParametersSliceBySlice) {
  // 20000 elements are two slices.
  for (const auto& [type, bias_term, c] : {std::tuple{OpType::kScale, true, 10},
                                           {OpType::kScale, true, 20000},
                                           {OpType::kBias, false, 20000},
                                           {OpType::kScale, false, 16384}}) {
    SCOPED_TRACE(c);
    OpNode& node = MakeNode(type, c, 1, 1);
    // Node and consumer both have to be switched to the vector layout, as MakeNode is used here
    // for a map of 1 x 1.
    node.m_bond_type = m_nodes[2].m_bond_type = BondType::kBond0;
    node.m_scale.bias_term = bias_term;
    node.m_align_bytes = 64;
    ScaleBiasBlockNode block(node, m_gprs);
    const Walk walk = GenerateAndWalk(block);

    // The stores cover the output in order; the data loads the input.
    uint32_t store_end = kOutputAddr, load_end = kInputAddr;
    // Each transfer must begin where the previous one of its kind ended, so gaps, overlaps and a
    // wrong order all fail. Parameter loads lie below kInputAddr and match neither branch.
    for (const Transfer& transfer : walk.transfers) {
      if (transfer.address >= kOutputAddr) {
        EXPECT_EQ(transfer.address, store_end);
        store_end = transfer.address + transfer.bytes;
      } else if (transfer.address >= kInputAddr) {
        EXPECT_EQ(transfer.address, load_end);
        load_end = transfer.address + transfer.bytes;
      }
    }
    // The input is read without padding, while the output is filled up to the alignment: 10
    // elements load 40 bytes and store 64.
    EXPECT_EQ(load_end, kInputAddr + 4 * c);
    EXPECT_EQ(store_end, kOutputAddr + (4 * c + 63) / 64 * 64);

    // Scales, then addends, each padded to the alignment.
    const uint32_t padded = (c + 15) / 16 * 16;
    // With both lists the addends start at word padded: 10 elements are padded to 16 words, so the
    // vector has 32 words and the addend of element 1 is word 17.
    const bool both = type == OpType::kScale && bias_term;
    EXPECT_EQ(block.GetParaVec().size(), both ? 2 * padded : padded);
    EXPECT_EQ(block.GetParaVec().at(1),
              static_cast<uint32_t>(Fixed(type == OpType::kScale ? 1.25 : -0.5)));
    if (both) {
      EXPECT_EQ(block.GetParaVec().at(padded + 1), static_cast<uint32_t>(Fixed(-0.5)));
    }
    // Factors cost one multiplication per slice, so 20000 elements need two, while a bias must not
    // multiply at all.
    EXPECT_EQ(walk.StepsOf<VVEMulInst>().size(),
              type == OpType::kScale ? (c > 16384 ? 2u : 1u) : 0u);
  }
}

// A parameter word is the value times 4096 in double, cut toward zero: also where a product in
// single precision would round up to the next step. 1.3833007665380632 is a factor of a BatchNorm
// folded behind an inner product.
TEST_F(ScaleBiasLayer, AParameterWordIsTheValueInTwelveFractionBitsCutTowardZero) {
  // 5000.00035 * 4096 is 20480001.43, which must give 20480001. In single precision neighbouring
  // values of that size are 2 apart, so the product would become 20480002. The negative entries
  // tell cutting toward zero from rounding down.
  const std::pair<double, int32_t> kWords[] = {{0.99999999999, 4095},
                                               {5000.00035, 20480001},
                                               {1.3833007665380632, 5665},
                                               {-0.99999999999, -4095},
                                               {-5000.00035, -20480001},
                                               {0x1p-12, 1},
                                               {-0.0002, 0},
                                               {-1.5, -6144}};
  OpNode& node = MakeNode(OpType::kScale, std::ssize(kWords), 1, 1);
  node.m_bond_type = m_nodes[2].m_bond_type = BondType::kBond0;
  node.m_scale.bias_term = false;
  // MakeNode has already put in one factor per channel, so these have to go before the listed
  // values are appended.
  node.m_scale.data.clear();
  for (const auto& [value, word] : kWords) node.m_scale.data.push_back(value);
  ScaleBiasBlockNode block(node, m_gprs);
  GenerateAndWalk(block);
  // The eight words are expected without any padding behind them, so the loop below can compare
  // index by index.
  ASSERT_EQ(block.GetParaVec().size(), std::size(kWords));
  for (size_t i = 0; i < std::size(kWords); ++i)
    EXPECT_EQ(static_cast<int32_t>(block.GetParaVec()[i]), kWords[i].second) << kWords[i].first;
}

TEST_F(ScaleBiasLayer, AWholeMapOfParametersIsPackedRowByRowAndReadBesideTheData) {
  OpNode& node = MakeNode(OpType::kBias, 2, 300, 10);
  // A bias node takes its axes from m_bias but its values from m_scale.bias_data; -1 asks for a
  // value per point of the map.
  node.m_bias.num_axes = -1;
  node.m_align_bytes = 64;
  node.m_scale.bias_data.assign(size_t{2} * 300 * 10, 0.5);
  ScaleBiasBlockNode block(node, m_gprs);
  const Walk walk = GenerateAndWalk(block);

  // Ten words are 40 bytes, padded to 64 or 16 words per row, over 2 * 300 rows. Words 10 to 15
  // are therefore zero and word 16 begins the second row with 0.5 * 4096 = 2048.
  EXPECT_EQ(block.GetParaVec().size(), 600u * 16);
  EXPECT_EQ(block.GetParaVec().at(10), 0u);
  EXPECT_EQ(block.GetParaVec().at(16), 2048u);
  uint32_t rows = 0;
  for (const Step& step : walk.StepsOf<DataStoreInst>())
    rows += step.gprs.Value(step.inst->As<DataStoreInst>()->data_h);
  EXPECT_EQ(rows, 600u);
  // Each stored slice needs one addition of two tensors, as the addends are no longer a single
  // value held in a register.
  EXPECT_EQ(walk.StepsOf<VVEAddInst>().size(), walk.StepsOf<DataStoreInst>().size());

  // 600 values for 6000 points must be refused instead of being spread over the rows.
  node.m_scale.bias_data.resize(size_t{2} * 300);
  EXPECT_EQ(ScaleBiasBlockNode(node, m_gprs).Generate(), Status{0xB1909});
  EXPECT_THAT(m_workspace.Errors(), HasSubstr("size of Parameter must be the same"));
}

// The instructions of the block's program.
using Program = InstEmitter::InstList;

// A slice's address is one statement, base + channel * plane + row * pitch: each product comes
// just before its addition, and the finished sum is moved into the register that the transfer
// names. So in both map modes, for the loads and the stores alike.
TEST_F(ScaleBiasLayer, ASlicesAddressIsSummedInTheOrderOfItsTerms) {
  // 400 bytes are a multiple of 16, so the pitch equals the row's plain size and can be written
  // without rounding.
  constexpr uint32_t kPitch = 100 * 4, kPlane = kPitch * 300;
  for (const bool per_channel : {true, false}) {
    SCOPED_TRACE(per_channel ? "per channel" : "both tensors");
    OpNode& node = MakeNode(OpType::kBias, 3, 300, 100);
    if (!per_channel) {
      node.m_bias.num_axes = -1;
      node.m_scale.bias_data.assign(size_t{3} * 300 * 100, 0.5);
    }
    ScaleBiasBlockNode block(node, m_gprs);
    // The list is examined here, not the results, so any parameter word will do.
    GenerateAndWalk(block, {.load_word = [](const Step&, Word, uint32_t) { return Word(0); }});
    const Program& insts = block.GetInstList();
    size_t transfers = 0;
    for (size_t at = 0; at < insts.size(); ++at) {
      const auto* load = insts[at]->As<DataLoadInst>();
      const auto* store = insts[at]->As<DataStoreInst>();
      if (!load && !store) continue;
      ++transfers;
      // The search goes back from the transfer to the last move into its address register; the
      // four instructions before that move must be the whole sum.
      const std::optional<size_t> moved =
          LastMoveInto(insts, at, load ? load->src_ddr_addr0 : store->des_addr);
      ASSERT_TRUE(moved && *moved >= 4) << at;
      const size_t m = *moved;
      const auto* move = insts[m]->As<GPRMoveInst>();
      const auto* sum = insts[m - 1]->As<SSAddInst>();
      const auto* by_row = insts[m - 2]->As<SSMulInst>();
      const auto* first = insts[m - 3]->As<SSAddInst>();
      const auto* by_plane = insts[m - 4]->As<SSMulInst>();
      // In program order these are channel * plane, its addition to the base, row * pitch, its
      // addition, and then the move at m. Any instruction scheduled in between breaks the fixed
      // distances.
      ASSERT_TRUE(sum && by_row && first && by_plane) << "before the move at " << m;
      EXPECT_EQ(move->mode_flag, GPR_TO_GPR);
      EXPECT_EQ(move->src_addr.bits, static_cast<uint32_t>(sum->m_des_reg0));
      EXPECT_EQ(sum->m_src_reg0, first->m_des_reg0);
      EXPECT_EQ(sum->m_src_reg1.bits, static_cast<uint32_t>(by_row->m_des_reg0));
      EXPECT_EQ(first->m_src_reg1.bits, static_cast<uint32_t>(by_plane->m_des_reg0));
      // The bits of an operand are a register number only if it is not immediate, so the two
      // comparisons above mean something only together with this check.
      EXPECT_FALSE(sum->m_src_reg1.is_immediate || first->m_src_reg1.is_immediate);
      EXPECT_EQ(by_row->m_src_reg1.bits, kPitch);
      EXPECT_EQ(by_plane->m_src_reg1.bits, kPlane);
    }
    // Counts instructions in the program, not transfers carried out: three channels of 300 rows at
    // 163 rows a slice make six slices, yet four instructions handle their loads and stores.
    // Parameters read beside the data add two loads.
    EXPECT_EQ(transfers, per_channel ? 4u : 6u) << "before, in and after the loop";
  }
}

// The partial results of a statement such as low = base + origin * 4 are given back when the
// statement ends, and the register manager hands out the lowest free register. So the variables
// assigned next take the registers of those partial results, the product's first, while every
// partial result of one statement keeps its own register until the statement's move.
TEST_F(ScaleBiasLayer, AStatementsPartialResultsAreGivenBackAtItsEnd) {
  for (const auto& [type, bias_term, c, h, w] : {std::tuple{OpType::kBias, false, 20000, 1, 1},
                                                 {OpType::kScale, true, 20000, 1, 1},
                                                 {OpType::kScale, true, 300, 2, 5}}) {
    SCOPED_TRACE(testing::Message() << c << " x " << h << " x " << w);
    OpNode& node = MakeNode(type, c, h, w);
    node.m_scale.bias_term = bias_term;
    const bool vector = h == 1;
    // The height tells the cases apart: the two vectors have h = 1, the map has 2. Data loads and
    // stores are examined for the vectors alone, GPR_LOADs in any case.
    if (vector) node.m_bond_type = m_nodes[2].m_bond_type = BondType::kBond0;
    ScaleBiasBlockNode block(node, m_gprs);
    WalkWithParams(block);
    const Program& insts = block.GetInstList();
    size_t loads = 0, stores = 0, channel_steps = 0;
    for (size_t at = 0; at < insts.size(); ++at) {
      // low = base + origin * bytes; high = 0; then offset = 0, or the length of a GPR_LOAD.
      const auto* load = insts[at]->As<DataLoadInst>();
      const auto* gpr_load = insts[at]->As<GPRLoadInst>();
      // Loads in direct mode between memories carry no address statement of this form and are
      // passed over.
      if ((load && vector && load->in_mode != IN_M2M_DIRECT_MODE) || gpr_load) {
        ++loads;
        const GprId low = load ? load->src_ddr_addr0 : gpr_load->src_ddr_addr_low;
        const std::optional<size_t> m = LastMoveInto(insts, at, low);
        ASSERT_TRUE(m && *m >= 2) << at;
        const auto* sum = insts[*m - 1]->As<SSAddInst>();
        const auto* step = insts[*m - 2]->As<SSMulInst>();
        ASSERT_TRUE(sum && step) << at;
        // If the product took register 7 and the sum register 8, both are free after the move, so
        // the high address assigned next gets 7 and the offset or length gets 8.
        EXPECT_EQ(load ? load->src_ddr_addr1 : gpr_load->src_ddr_addr_high, step->m_des_reg0);
        EXPECT_EQ(load ? load->ddr_addr_offset : gpr_load->data_len, sum->m_des_reg0);
      }
      // addr = base + origin * bytes; len = ((count * bytes - 1) / align + 1) * units; height = 1.
      const auto* store = insts[at]->As<DataStoreInst>();
      if (store && vector && store->output_mode != OUT_M2M_DIRECT_MODE) {
        ++stores;
        const std::optional<size_t> m_addr = LastMoveInto(insts, at, store->des_addr);
        const std::optional<size_t> m_len = LastMoveInto(insts, at, store->data_len);
        ASSERT_TRUE(m_addr && m_len && *m_addr >= 2 && *m_len >= 5) << at;
        const auto* step = insts[*m_addr - 2]->As<SSMulInst>();
        // The five steps before the move are count * bytes, - 1, / align, + 1 and * units. For the
        // last 3616 elements of four bytes at alignment 16 that is 14464, 14463, 903, 904 and then
        // the units. Subtracting first keeps an exact multiple from being rounded up once more.
        ASSERT_TRUE(step && insts[*m_len - 5]->As<SSMulInst>() &&
                    insts[*m_len - 4]->As<SSSubInst>() && insts[*m_len - 3]->As<SSDivInst>() &&
                    insts[*m_len - 2]->As<SSAddInst>() && insts[*m_len - 1]->As<SSMulInst>())
            << at;
        EXPECT_EQ(store->data_h, step->m_des_reg0);
        std::set<GprId> partial;
        for (size_t i = *m_len - 5; i < *m_len; ++i) partial.insert(WrittenGprs(*insts[i])[0]);
        // Were a partial result given back in the middle of the statement, a later step would take
        // its register and the set would hold fewer than five.
        EXPECT_EQ(partial.size(), 5u) << "before the store at " << at;
      }
      // condition = (ptr_c == origin_c) == 0; If (its test and jump); index += 1, whose scratch is
      // the first comparison's register.
      const auto* same = insts[at]->As<SSEqInst>();
      // A comparison that overwrites its own first operand is left out, as are those with an
      // immediate; what remains compares two registers, as the step to the next channel does.
      const bool label = same && GprId{same->m_des_reg.number} == same->m_src_reg0;
      if (same && !label && !same->m_src_reg1.is_immediate && at + 4 < insts.size()) {
        ++channel_steps;
        const auto* ends = insts[at + 1]->As<SSEqInst>();
        const auto* next = insts[at + 4]->As<SSAddInst>();
        ASSERT_TRUE(ends && insts[at + 3]->As<GotoConInst>() && next) << at;
        EXPECT_EQ(next->m_des_reg0, next->m_src_reg0);
        // The first comparison's register is free again once its statement has ended, so the
        // increment finds it as the lowest one for its second result.
        EXPECT_EQ(next->m_des_reg1, GprId{same->m_des_reg.number});
      }
    }
    // Each quantity is loaded at two places, before the loop and in it. A vector with both
    // parameters loads data, factors and addends, making 6; with addends alone it is 4. For the
    // map the data loads are not counted, which leaves 2 * 2 GPR_LOADs.
    EXPECT_EQ(loads, vector && bias_term ? 6u : 4u);
    EXPECT_EQ(stores, vector ? 2u : 0u);
    EXPECT_EQ(channel_steps, vector ? 0u : 2u);
  }
}

// The loop of a long vector resets the rest bytes from a variable of the loop, which keeps its
// register until the loop ends: nothing in the loop after the reset writes that register.
TEST_F(ScaleBiasLayer, TheLoopsRestBytesRegisterIsHeldToTheLoopsEnd) {
  for (const bool bias_term : {false, true}) {
    SCOPED_TRACE(bias_term);
    OpNode& node = MakeNode(OpType::kScale, 20000, 1, 1);
    node.m_bond_type = m_nodes[2].m_bond_type = BondType::kBond0;
    node.m_scale.bias_term = bias_term;
    ScaleBiasBlockNode block(node, m_gprs);
    GenerateAndWalk(block);
    const Program& insts = block.GetInstList();
    const auto is_reset = [](const auto& inst) {
      const auto* config = inst->template As<ConfigSetInst>();
      return config && config->reg_num == CONFIG_DOUT_REST_BYTE;
    };
    const auto reset = std::ranges::find_if(insts, is_reset);
    // Searching from the end finds the last unconditional jump, taken as the loop's jump back. A
    // reverse iterator's base() lies one past the element it refers to, hence the - 1 below.
    const auto back = std::ranges::find_if(insts.rbegin(), insts.rend(), [](const auto& inst) {
      return inst->template As<GotoInst>() != nullptr;
    });
    ASSERT_TRUE(reset != insts.end() && back != insts.rend());
    const auto loop_end = back.base() - 1;
    ASSERT_LT(reset, loop_end);
    // The next turn of the loop sets the rest bytes from this register again without reloading it,
    // so another value written there would carry over into the configuration.
    const GprId zero = (*reset)->As<ConfigSetInst>()->src_addr_reg;
    for (auto it = reset + 1; it != loop_end; ++it)
      EXPECT_THAT(WrittenGprs(**it), testing::Not(testing::Contains(zero)))
          << "at " << it - insts.begin();
  }
}

// Where a batch of channel values ends is assigned to a variable of its own, a copy of the sum,
// before it is held against the channel count to shorten the last batch.
TEST_F(ScaleBiasLayer, TheEndOfABatchIsCopiedBeforeItIsCompared) {
  OpNode& node = MakeNode(OpType::kScale, 300, 2, 5);
  node.m_scale.bias_term = true;
  ScaleBiasBlockNode block(node, m_gprs);
  WalkWithParams(block);
  const Program& insts = block.GetInstList();
  size_t compared = 0;
  // Starts at 2 because each match looks two instructions back.
  for (size_t at = 2; at < insts.size(); ++at) {
    const auto* past = insts[at]->As<SSGtInst>();
    // The channel count 300 as an immediate marks the comparison. Batches end at 128, 256 and 384;
    // the last exceeds 300 and is shortened, leaving 44 channels.
    if (!past || !past->m_src_reg1.is_immediate || past->m_src_reg1.bits != 300) continue;
    ++compared;
    const auto* move = insts[at - 1]->As<GPRMoveInst>();
    const auto* end = insts[at - 2]->As<SSAddInst>();
    ASSERT_TRUE(move && end) << at;
    EXPECT_EQ(move->mode_flag, GPR_TO_GPR);
    EXPECT_EQ(move->des_addr, past->m_src_reg0);
    EXPECT_EQ(move->src_addr.bits, static_cast<uint32_t>(end->m_des_reg0));
    // The sum and the variable must sit in different registers, otherwise the move would not be a
    // copy.
    EXPECT_NE(end->m_des_reg0, past->m_src_reg0);
    EXPECT_TRUE(end->m_src_reg1.is_immediate);
    EXPECT_EQ(end->m_src_reg1.bits, 128u) << "channels of a batch";
  }
  EXPECT_EQ(compared, 4u) << "for factors and addends, before the loop and in it";
}

TEST_F(ScaleBiasLayer, AnOnlineScaleReadsItsFactorsFromTheSecondInput) {
  constexpr uint32_t kSecondAddr = 0x400000;
  const auto make = [this](BondType bond, Blob param) -> OpNode& {
    OpNode& node = MakeNode(OpType::kScale, 4, 3, 5);
    node.m_scale.bias_term = true;
    node.m_scale.axis = 0;
    node.m_bond_type = bond;
    // Appending to the deque leaves the reference node valid. The producer, address and blob of
    // the second input are each appended behind those of the first, so all three share the same
    // index.
    OpNode& second = m_nodes.emplace_back("second", OpType::kConvolution);
    node.m_prev_nodes.push_back(&second);
    node.m_input_addrs.push_back(kSecondAddr);
    node.m_input_blobs.push_back(std::move(param));
    return node;
  };
  // Per channel: the factors come in batches from the second input, the addends from the weights.
  Blob per_channel(1, 4);
  per_channel.m_bond_type = BondType::kBond0;
  ScaleBiasBlockNode block(make(BondType::kBond1, per_channel), m_gprs);
  const Walk walk =
      GenerateAndWalk(block, {.load_word = [](const Step&, Word, uint32_t) { return Word(4096); }});
  std::vector<std::pair<BaseType, uint32_t>> loads;
  for (const Step& step : walk.StepsOf<GPRLoadInst>()) {
    const auto& load = *step.inst->As<GPRLoadInst>();
    loads.emplace_back(load.base_type, step.gprs.Value(load.src_ddr_addr_low));
  }
  // Four channels fit into one batch, so each kind of value is loaded once. The base type also
  // differs: factors come from the intermediate data at the second input's address, addends from
  // the parameter area at 0.
  EXPECT_THAT(loads, ElementsAreArray({std::pair{INTER_TEMP_TYPE, kSecondAddr},
                                       std::pair{INTER_BASE_TYPE, 0u}}));
  // Four words are the addends alone; the factors are not known while generating and so must not
  // appear among the parameters.
  EXPECT_EQ(block.GetParaVec().size(), 4u);

  // A second input of the map's own shape with addends is refused.
  EXPECT_EQ(ScaleBiasBlockNode(make(BondType::kBond1, Blob(1, 4, 3, 5)), m_gprs).Generate(),
            Status{0xB1907});
  EXPECT_THAT(m_workspace.Errors(), HasSubstr("both tensor \n"));
  OpNode& wrong = make(BondType::kBond1, Blob(2, 4, 3, 5));
  EXPECT_EQ(ScaleBiasBlockNode(wrong, m_gprs).Generate(), Status{0xB1909});
  EXPECT_THAT(m_workspace.Errors(), HasSubstr("Layer[s] only support n = 1 of param"));
}

TEST_F(ScaleBiasLayer, RefusesWhatItCannotGenerate) {
  // Each entry starts from a scale of 2 x 3 x 4 that MakeNode makes anew, so a case does not
  // inherit what the previous one spoiled.
  const std::tuple<void (*)(OpNode&), int32_t, const char*> kCases[] = {
      {[](OpNode& n) { n.m_scale.axis = 2; }, 0xB1907, "Only support axis = 0/-4 or 1/-3"},
      {[](OpNode& n) { n.m_input_op = true; }, 0xB1902, "Scale block node cannot be first input"},
      {[](OpNode& n) { n.m_output_addrs.clear(); }, 0xB1904, "Incerrect Output Number"},
      {[](OpNode& n) { n.m_prev_nodes.clear(); }, 0xB1905, "Incerrect Input Number"},
      {[](OpNode& n) { n.m_next_nodes[0]->m_bond_type = BondType::kBond4; }, 0xB1906,
       "only supprts BOND_0 and BOND_1"},
      {[](OpNode& n) { n.m_bond_type = BondType::kBond4; }, 0xB1906,
       "Layer[s]'s input type data of tensor must be BOND_1"},
      {[](OpNode& n) { n.m_input_blobs = {Blob(1, 2, 1, 16385)}; }, 0xB1909,
       "input width[16385] should be less than 16384"},
      {[](OpNode& n) { n.m_scale.num_axes = 4; }, 0xB190B, "ERROR: axes inputs wrong.\n"},
      {[](OpNode& n) {
         // Axis 0 with too many axes shares its code with the entry above but not its text, which
         // here has no full stop. The message, matched up to the line break, tells the two checks
         // apart.
         n.m_scale.axis = 0;
         n.m_scale.num_axes = 4;
       },
       0xB190B, "ERROR: axes inputs wrong\n"},
      {[](OpNode& n) {
         n.m_scale.axis = 0;
         n.m_scale.num_axes = 1;
       },
       0xB1907, "Only support num_axes = 2 or -1 at offline mode"},
      {[](OpNode& n) {
         n.m_scale.num_axes = -1;
         n.m_scale.bias_term = true;
       },
       0xB1907, "do not support bias_term is true when they are both tensor\n"},
      {[](OpNode& n) { n.m_input_deltas.clear(); }, 0xB1905, "ERROR:no delta"},
      {[](OpNode& n) { n.m_next_nodes.clear(); }, 0xB1903, "cannot be a final output node"},
      {[](OpNode& n) {
         // A whole map of factors does not accept 8-bit input, whereas factors per channel do, as
         // the case after the loop shows. The node still has two factors for 24 points, so the bit
         // mode must be what is reported.
         n.m_scale.num_axes = -1;
         n.m_data_bit_mode = DataBitMode::k8Bit;
       },
       0xB190A, "input data bit mode( 0 ) set wrong"},
  };
  for (const auto& [spoil, code, message] : kCases) {
    OpNode& node = MakeNode(OpType::kScale, 2, 3, 4);
    spoil(node);
    ExpectRefused(m_workspace, Status{code}, message,
                  [&] { return ScaleBiasBlockNode(node, m_gprs).Generate(); });
  }

  // The widest map passes, per channel also with 8-bit data.
  OpNode& widest = MakeNode(OpType::kScale, 2, 1, 16384);
  // 16384 points are exactly one slice; one more is refused above.
  widest.m_data_bit_mode = DataBitMode::k8Bit;
  ScaleBiasBlockNode block(widest, m_gprs);
  WalkWithParams(block);
}

TEST(ScaleBiasPlans, CutVectorsAndMapsAsTheAlignmentAsks) {
  EXPECT_EQ(ScaleBiasVectorPlan::Make(20000, 1, 16).last_rest_units, 0u);
  EXPECT_EQ(ScaleBiasVectorPlan::Make(20001, 2, 16).last_rest_units, 0u);
  // The last slice has 20001 - 16384 = 3617 elements, or 7234 bytes. Padded to 16 that is 7248 and
  // to 64 it is 7296; the 48 bytes between are 3 units. At alignment 16 both sizes agree, so the
  // rest is 0.
  EXPECT_EQ(ScaleBiasVectorPlan::Make(20001, 2, 64).last_rest_units, 3u);
  EXPECT_EQ(ScaleBiasVectorPlan::Make(20001, 2, 64).slice, 16384u);
  const ScaleBiasGeometry narrow = ScaleBiasGeometry::Make(10, 3, 4, 1, 64);
  EXPECT_EQ(narrow.out_row_stride, 64u);
  // Ten output bytes take 16 at the smallest padding and 64 at the one asked for, which again
  // leaves 48 bytes or 3 units.
  EXPECT_EQ(narrow.rest_units, 3u);
  // 16384 / 100 cut to whole rows is 163, so a channel of 300 rows takes two slices.
  EXPECT_EQ(ScaleBiasGeometry::Make(100, 300, 4, 4, 16).slice_rows, 163u);
}

}  // namespace
}  // namespace tarlen

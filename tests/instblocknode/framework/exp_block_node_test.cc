/*
 * Generates the code of Exp nodes, walks it, and checks the transfers, slices and register values
 * that the walk records. Tests first build a chain of nodes, then change the fields that matter,
 * and only then construct the block, which reads its node and the node's neighbours. Later tests
 * cover results handed straight to the next layer, where producer and consumer must agree on the
 * bond, the half of the RAM and the quantization. The last one checks how batching is recognised
 * from an input blob.
 */
#include "instblocknode/framework/exp_block_node.h"

#include <gmock/gmock.h>

#include <deque>

#include "support/block_walk.h"
#include "support/vector_layer_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::FieldsAre;

class ExpLayer : public testing::Test {
 protected:
  // A chain of Exp nodes that share one shape.
  void MakeChain(int length, int32_t c, int32_t h, int32_t w) {
    MakeLayerChain(m_nodes, length, OpType::kExp, c, h, w);
  }

  Workspace m_workspace;
  GPRManager m_gprs;
  // Nodes refer to one another by pointer, and a deque does not move its elements when more are
  // appended.
  std::deque<OpNode> m_nodes;
};

// A slice holds at most 16384 elements, and a block takes whole rows up to four slices. With rows
// of 100 that is 655 rows, or 65500 elements. Of 900 rows, 245 are left for a second block, whose
// 24500 elements make the two extra slices. A row of 40000 needs three slices by itself.
TEST_F(ExpLayer, EverySliceGoesThroughBothPassesAndEveryRowIsStoredOnce) {
  // Blocks of 655 rows are four slices; a width of 40000 makes blocks of one row and three slices.
  for (const auto& [c, h, w, slices] : {std::tuple{1, 1, 5, 1},
                                        {1, 128, 128, 1},
                                        {2, 300, 100, 4},
                                        {3, 300, 100, 4 + 2},
                                        {3, 1, 40000, 3 * 3}}) {
    SCOPED_TRACE(testing::Message() << c << " x " << h << " x " << w);
    MakeChain(2, c, h, w);
    // The consumer's bit mode decides the width of the stored elements: one byte here, against
    // four for each loaded element. Hence the two pitches below; for a width of 100 they are 416
    // and 128.
    m_nodes[1].m_data_bit_mode = DataBitMode::k8Bit;
    m_nodes[0].m_align_bytes = 32;
    ExpBlockNode block(m_nodes[0], m_gprs);
    const Walk walk = GenerateAndWalk(block);

    std::vector<std::string> expected;
    expected.reserve(slices);
    for (int i = 0; i < slices; ++i)
      expected.push_back("exp(mad4096,0(x" + std::to_string(i) + "))");
    EXPECT_THAT(StoredSlices(walk), ElementsAreArray(expected));

    uint32_t load_end = kInputAddr, store_end = kOutputAddr;
    const uint32_t in_pitch = (4 * w + 31) / 32 * 32, out_pitch = (w + 31) / 32 * 32;
    // Stores must follow one another without gap or overlap. Loads may overlap: with a width of
    // 100 the first slice ends 84 elements into row 163, so the second load starts again at 163 *
    // 416.
    for (const Transfer& transfer : walk.transfers) {
      uint32_t& end = transfer.is_store ? store_end : load_end;
      // A load goes back to the start of the row in which the one before it ended.
      EXPECT_EQ(transfer.address, transfer.is_store ? end : end - (end - kInputAddr) % in_pitch);
      end = transfer.address + transfer.bytes;
    }
    // The ends include the padding of the last row.
    EXPECT_EQ(load_end, kInputAddr + c * h * in_pitch);
    EXPECT_EQ(store_end, kOutputAddr + c * h * out_pitch);
    EXPECT_EQ(m_nodes[0].m_debug_infos.at(0).m_row_ddr_size, out_pitch);
  }
}

TEST(LineWalker, ALoadThatEndsInsideALineLeavesTheRestToTheNext) {
  // A line has ten 4-byte elements in a pitch of 48 bytes, or 12 words. The two calls cover 20000
  // elements, which are 2000 lines or 24000 words, and the second fields add up to just that:
  // 19632 + 4368.
  LineWalker lines(40, 48);
  EXPECT_THAT(lines.Advance(16384), FieldsAre(19656u, 19632u, 25u));
  EXPECT_THAT(lines.Advance(3616), FieldsAre(4368u, 4368u, 1u));
}

TEST_F(ExpLayer, AVectorIsStoredInOnePieceAtTheCurrentPicture) {
  MakeChain(2, 10, 1, 1);
  // The bond is set at both ends, on the producer and on the consumer's input blob.
  m_nodes[0].m_bond_type = m_nodes[1].m_input_blobs[0].m_bond_type = BondType::kBond0;
  m_nodes[0].m_aligned_output_data_size = 48;
  m_nodes[1].m_batch_num = kBatchModeNum;
  ExpBlockNode block(m_nodes[0], m_gprs);
  // The loop count register gives the current picture. With 3 in it the store moves by three
  // aligned results of 48 bytes, while the load stays at the input address.
  const Walk walk = GenerateAndWalk(block, {.gprs = {{REG_FLX_LOOP_COUNT, 3}}});

  using testing::_;
  EXPECT_THAT(walk.transfers, ElementsAre(FieldsAre(_, false, kInputAddr, 40u, 1u, _),
                                          FieldsAre(_, true, kOutputAddr + 3 * 48, 48u, 1u, _)));
  // The debug width counts the 10 elements, not the padded 48 bytes that are stored.
  EXPECT_EQ(m_nodes[0].m_debug_infos.at(0).m_result_w, 10u);
}

// A power of another base is computed as a power of e, so the scale and the shift are multiplied
// by ln(base) and put in fixed point, where 1.0 is 4096. For base 2 that gives 0.6931 * 4096 =
// 2839. For base 10 and scale 0.5 it gives 4715.7, which is cut to 4715 and not rounded.
TEST_F(ExpLayer, TheBaseScalesBothCoefficients) {
  for (const auto& [params, addend, factor] :
       {std::tuple{ExpLogParams{}, 0, 4096}, {{2, 1, -1}, -2839, 2839}, {{10, 0.5, 0}, 0, 4715}}) {
    MakeChain(1, 1, 1, 1);
    m_nodes[0].m_exp = params;
    ExpBlockNode block(m_nodes[0], m_gprs);
    const Step step = GenerateAndWalk(block).StepsOf<VSEmadInst>().at(0);
    const auto& emad = *step.inst->As<VSEmadInst>();
    EXPECT_EQ(step.gprs[emad.m_src_reg0], static_cast<uint32_t>(addend));
    EXPECT_EQ(step.gprs[GprId{emad.m_src_reg1.bits}], factor);
  }
}

TEST_F(ExpLayer, RefusesWhatItCannotGenerate) {
  // The lambdas capture nothing, so they convert to plain function pointers and fit in one table.
  // The width of 65537 is one more than the four slices of a block can hold.
  const std::tuple<void (*)(OpNode&), int32_t, const char*> kCases[] = {
      {[](OpNode& n) { n.m_exp.base = 0; }, 0xB0E05, "exp base should be a positive"},
      {[](OpNode& n) { n.m_input_addrs.clear(); }, 0xB0E06, "number should be one"},
      {[](OpNode& n) { n.m_input_width = n.m_output_width = 65537; }, 0xB0E08, "the width should"},
      {[](OpNode& n) { n.m_bond_type = BondType::kBond0; }, 0xB0E01, "stored in channel dim"},
      {[](OpNode& n) { n.m_bond_type = BondType::kBond4; }, 0xB0E01, "not supported for exp"},
      {[](OpNode& n) { n.m_data_bit_mode = DataBitMode::kHalfByte; }, 1, "data bit mode"},
      {[](OpNode& n) { n.m_report_flag = ReportFlag::kNone; }, 1, "we must report"},
  };
  for (const auto& [spoil, code, message] : kCases) {
    // A new chain for each case keeps one spoiled field from causing the next refusal.
    MakeChain(1, 4, 2, 1);
    spoil(m_nodes[0]);
    ExpectRefused(m_workspace, Status{code}, message,
                  [&] { return ExpBlockNode(m_nodes[0], m_gprs).Generate(); });
  }

  MakeChain(1, 4, 2, 1);
  // The registers stay taken for as long as `held` lives, although the block that took them is a
  // temporary. The 16 that remain are too few for the layer.
  const auto held = InstBlockNode(m_gprs).TakeGprs(13);
  EXPECT_EQ(ExpBlockNode(m_nodes[0], m_gprs).Generate(), kNoFreeGpr);
}

TEST_F(ExpLayer, AVectorConsumerReadsTheHalfThatItsProducerFilled) {
  MakeChain(2, 4, 64, 64);
  ExpBlockNode first(m_nodes[0], m_gprs), second(m_nodes[1], m_gprs);
  // The link has to exist before either block generates, because both sides depend on it: the
  // producer leaves out its store and the consumer its load.
  first.AddNextBlockNode(second);
  ASSERT_EQ(first.Generate(), kOk);
  ASSERT_EQ(second.Generate(), kOk);
  // Joins the two programs so that one walk follows the data through both layers. The single
  // stored slice shows that the first layer wrote nothing to external memory.
  first.TakeInsts(second);

  EXPECT_THAT(StoredSlices(WalkBlock(first)), ElementsAre("exp(mad4096,0(exp(mad4096,0(x0))))"));
  EXPECT_EQ(m_nodes[0].m_debug_infos.at(0).m_m2m_flag, 1);
}

TEST_F(ExpLayer, AConvolutionGetsTheConvertedResultThroughTheFifo) {
  MakeChain(2, 3, 4, 20);
  m_nodes[1].m_data_bit_mode = DataBitMode::k16Bit;
  m_nodes[1].m_data_delta = -9;
  ExpBlockNode block(m_nodes[0], m_gprs);
  FifoConsumer consumer(m_nodes[1], m_gprs);
  block.AddNextBlockNode(consumer);
  const Step step = GenerateAndWalk(block).StepsOf<DataStoreInst>().back();

  const auto& store = *step.inst->As<DataStoreInst>();
  EXPECT_EQ(store.output_mode, OUT_M2M_FIFO_MODE);
  EXPECT_EQ(store.quant_mode, OUT_LINEAR32_TO_NONLINEAR16);
  EXPECT_EQ(store.quant_delta, -9);
  // Three channels of four rows make 12 rows, and each row takes three units.
  EXPECT_EQ(step.gprs[store.data_len], 3u * 12u);
  EXPECT_EQ(block.GetIbdTable().at(block.GetPatches().back().row).m_din_width, 77u);
  // The conversion and the transfer are all in the producer's block.
  EXPECT_TRUE(consumer.GetInstList().empty());
}

TEST_F(ExpLayer, AcceptsAHandOverOnlyIfItFitsAndFollowsAtOnce) {
  // IsM2M returns kOk even when it declines; the answer is the flag on the node. It also rewrites
  // its argument, which comes back as kBond0 whatever was passed in.
  const auto accepts = [this](BondType bond) {
    EXPECT_EQ(ExpBlockNode(m_nodes[1], m_gprs).IsM2M(bond), kOk);
    EXPECT_EQ(bond, BondType::kBond0);
    return m_nodes[1].m_m2m_flag;
  };
  MakeChain(2, 16385, 1, 1);
  // The limit depends on the bond: 4097 elements still pass as kBond0 but not as kBond1, where
  // 4096 is the most. As kBond0, 16385 are too many.
  EXPECT_FALSE(accepts(BondType::kBond0));
  MakeChain(2, 4097, 1, 1);
  EXPECT_TRUE(accepts(BondType::kBond0));
  EXPECT_FALSE(accepts(BondType::kBond1));
  MakeChain(2, 4096, 1, 1);
  EXPECT_TRUE(accepts(BondType::kBond1));
  EXPECT_EQ(m_nodes[1].m_bond_type, BondType::kBond4);
  // The ids of the two nodes are no longer consecutive, which is enough to decline a size that has
  // just been accepted.
  m_nodes[1].m_id = 2;
  EXPECT_FALSE(accepts(BondType::kBond1));
}

TEST_F(ExpLayer, FifoLoadsFillFourSlicesBeforeMovingOn) {
  using Load = std::tuple<uint32_t, uint32_t, bool>;  // RAM address, first lane, report
  // With 16-bit calculation a load brings one channel, so four loads with first lanes 0, 4, 8 and
  // 12 share a RAM address and the fifth channel moves on to 192. With 8 bits a load brings four
  // channels, and two loads are enough for five.
  const std::pair<CalcType, std::vector<Load>> kCases[] = {
      {CalcType::k16Bit, {{0, 0, 0}, {0, 4, 0}, {0, 8, 0}, {0, 12, 0}, {192, 0, 1}}},
      {CalcType::k8Bit, {{0, 0, 0}, {192, 0, 1}}}};
  const LoadRegs regs{REG_FLX_00, REG_FLX_01, REG_FLX_02, REG_FLX_03, REG_FLX_04};
  for (const auto& [calc_type, expected] : kCases) {
    MakeChain(2, 5, 3, 20);
    // The type is set on the producer, although the block under test is the consumer's.
    m_nodes[0].m_calc_type = calc_type;
    ExpBlockNode block(m_nodes[1], m_gprs);
    IBDParaTableItem row;
    ASSERT_EQ(block.M2MSetIBDPara(row), kOk);
    EXPECT_EQ(row.m_din_width, calc_type == CalcType::k16Bit ? 80u : 320u);
    ASSERT_EQ(block.M2MDataLoad(regs, expected.size(), true), kOk);

    // The generated code advances the RAM address but does not initialise it, so the walk has to
    // supply the start value.
    const Walk walk = WalkBlock(block, {.gprs = {{regs.ram_addr, 0}}});
    std::vector<Load> loads;
    for (const Step& step : walk.StepsOf<DataLoadInst>()) {
      const auto& load = *step.inst->As<DataLoadInst>();
      loads.emplace_back(step.gprs.Value(regs.ram_addr), load.mask_start.to_ulong(),
                         load.report_flag);
    }
    EXPECT_EQ(loads, expected);
    // The address also moves on after the last load, although that group of four is not full.
    EXPECT_EQ(walk.gprs[regs.ram_addr], 2 * 192u);
    EXPECT_EQ(walk.gprs[regs.len], 3 * row.m_din_width);
  }
}

TEST_F(ExpLayer, BondedInputIsUnpackedRowByRowIntoTheOtherHalf) {
  constexpr uint32_t kHeight = 3, kWidth = 17;
  const auto driver_gpr = InstBlockNode(m_gprs).TakeGpr();
  for (const auto& [channels, in_ping] : {std::pair{1u, true}, {4u, false}, {9u, true}}) {
    MakeChain(1, channels, kHeight, kWidth);
    m_nodes[0].m_m2m_flag = true;
    m_nodes[0].m_bond_type = BondType::kBond4;
    m_nodes[0].SetM2MPingFlag(in_ping);
    ExpBlockNode block(m_nodes[0], m_gprs);
    const Walk walk = GenerateAndWalk(block);

    const auto reads = walk.StepsOf<VNOPInst>(), writes = walk.StepsOf<DataLoadInst>();
    ASSERT_EQ(reads.size(), channels * kHeight);
    for (uint32_t i = 0; i < reads.size(); ++i) {
      const uint32_t channel = i / kHeight, row = i % kHeight;
      const auto& read = *reads[i].inst->As<VNOPInst>();
      EXPECT_EQ(read.m_mask, channel % 4);
      // The lowest address bit selects the half, so reads and writes must differ in it. For
      // channel 5, row 2 of the nine-channel case the read has mask 1 and address 4 * (3 + 2) =
      // 20, and the write goes to 2 * 17 * 17 + 1 = 579.
      EXPECT_EQ(reads[i].gprs[read.m_src_ram_addr_reg],
                4 * (channel / 4 * kHeight + row) + !in_ping);
      EXPECT_EQ(writes[i].gprs[writes[i].inst->As<DataLoadInst>()->des_ram_addr],
                2 * i * kWidth + in_ping);
    }
    // The first pass must read the half into which the rows were unpacked, not the one in which
    // they arrived.
    const Step first_pass = walk.StepsOf<VSEmadInst>().at(0);
    EXPECT_EQ(first_pass.gprs[first_pass.inst->As<VSEmadInst>()->m_src_ram_addr], in_ping);
    EXPECT_EQ(m_nodes[0].m_bond_type, BondType::kBond1);
  }
}

TEST_F(ExpLayer, AnEltwiseConsumerHasADeltaForEachInput) {
  MakeChain(3, 1, 1, 20);
  m_nodes[2].SetOpType(OpType::kEltwise);
  // The position in this list picks the delta. The block under test belongs to the second input,
  // so it has to use 22.
  m_nodes[2].m_prev_nodes = {&m_nodes[0], &m_nodes[1]};
  m_nodes[2].m_input_deltas = {11, 22};
  ExpBlockNode block(m_nodes[1], m_gprs);
  const Step store = GenerateAndWalk(block).StepsOf<DataStoreInst>().back();
  EXPECT_EQ(store.inst->As<DataStoreInst>()->quant_delta, 22);
}

// The changes add up from step to step: the batched sibling stays among the consumers when the
// producer becomes an LSTM, and even so the answer turns false until the blob is marked as
// transposed.
TEST_F(ExpLayer, AnInputIsBatchedByItsProducerOrASiblingButARecurrentOneOnlyIfTransposed) {
  MakeChain(2, 1, 1, 1);
  const Blob& input = m_nodes[1].m_input_blobs[0];
  EXPECT_FALSE(IsPrevNodeBatch(input));
  OpNode sibling;
  sibling.m_batch_num = kBatchModeNum;
  m_nodes[0].m_output_blobs[0].m_consumer_nodes.push_back(&sibling);
  EXPECT_TRUE(IsPrevNodeBatch(input));

  m_nodes[0].SetOpType(OpType::kLSTM);
  m_nodes[0].m_batch_num = kBatchModeNum;
  EXPECT_FALSE(IsPrevNodeBatch(input));
  m_nodes[0].m_output_blobs[0].m_is_t = true;
  EXPECT_TRUE(IsPrevNodeBatch(input));

  m_nodes[0].SetOpType(OpType::kInnerProduct);
  // Without an output blob there are no siblings to ask, and the producer's own batch mode
  // decides.
  m_nodes[0].m_output_blobs.clear();
  EXPECT_TRUE(IsPrevNodeBatch(input));
}

}  // namespace
}  // namespace tarlen

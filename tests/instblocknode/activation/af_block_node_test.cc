/*
 * Generates the instructions of activation layers and walks them, to check what they compute,
 * which addresses they reach and when a layer takes its input straight from its producer. A walk
 * gives the stored slices as formulas in text over input slices x0, x1 and slopes p0, p1, so a
 * change in the computation shows as a different string. A test first makes its chain of nodes,
 * then sets their fields, and then builds and generates the blocks. Some decisions are left in the
 * nodes, where the tests read m_m2m_flag.
 */
#include "instblocknode/activation/af_block_node.h"

#include <gmock/gmock.h>

#include <deque>

#include "support/block_walk.h"
#include "support/vector_layer_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAreArray;

class ActivationLayer : public testing::Test {
 protected:
  // Alpha is set whatever the type. In the formulas 4096 stands for 1, so this 0.5 is the 2048 in
  // the expected ELU strings.
  void MakeChain(int length, OpType type, int32_t c, int32_t h, int32_t w) {
    MakeLayerChain(m_nodes, length, type, c, h, w);
    for (OpNode& node : m_nodes) node.m_elu.alpha = 0.5;
  }

  Workspace m_workspace;
  GPRManager m_gprs;
  // A deque that grows at its end leaves its elements in place, so references to earlier nodes
  // stay valid.
  std::deque<OpNode> m_nodes;
};

TEST_F(ActivationLayer, EveryBlockGoesThroughTheFunctionOfItsLayer) {
  // Blocks of whole rows fill the buffer, or half of it for a chain, and a store spells each slice.
  // What each layer makes of x, built from the formulas: relu<k> is max(x, 0) + k/4096 * min(x, 0),
  // mad<f,a> is f * x + a.
  const auto elu = [](const std::string& x) {
    // This is 0.5 * exp(min(x, 0)) - 0.5 + max(x, 0), where mad0,0 makes the zeros for the min.
    // For x = 2 the first part is 0.5 - 0.5 = 0 and the result 2; for x = -1 it is about -0.316.
    return "sum(mad2048,-2048(exp(min(mad0,0(" + x + "), nop(" + x + ")))), relu0(nop(" + x + ")))";
  };
  // Here relu-4096 gives |x|, so this is log(1 + exp(-|x|)) + max(x, 0), which equals log(1 +
  // exp(x)) but never takes exp of a positive number. For x = 3 it is 0.049 + 3.
  const auto bnll = [](const std::string& x) {
    return "sum(log(mad4096,4096(exp(mad-4096,0(relu-4096(" + x + "))))), relu0(" + x + "))";
  };
  // The slice counts follow from 16384 points a slice and 65536 in the buffer. Of 5 rows of 20000,
  // three fit, 60000 points in 4 slices, and the other two take 3. ELU has half the buffer, 32768
  // points, so each of its rows is a block of 2 slices.
  const std::tuple<OpType, int32_t, int32_t, int, std::function<std::string(std::string)>>
      kCases[] = {
          {OpType::kReLUAF, 5, 20000, 4 + 3, [](auto x) { return "relu0(" + x + ")"; }},
          {OpType::kAbsAF, 1, 100, 1, [](auto x) { return "relu-4096(" + x + ")"; }},
          {OpType::kSigmoidAF, 2, 40000, 3 + 3, [](auto x) { return "lut0(" + x + ")"; }},
          {OpType::kTanHAF, 1, 7, 1, [](auto x) { return "lut-4096(" + x + ")"; }},
          {OpType::kELU, 3, 20000, 2 + 2 + 2, elu},
          {OpType::kBNLL, 4, 10000, 2 + 1, bnll},
      };
  for (const auto& [type, rows, width, slices, function] : kCases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(type) << ": " << rows << " x " << width);
    MakeChain(1, type, 1, rows, width);
    AFBlockNode block(m_nodes[0], m_gprs);
    const Walk walk = GenerateAndWalk(block);
    std::vector<std::string> expected;
    expected.reserve(slices);
    // The numbers run on across blocks, so a block that loaded the wrong slice or stored out of
    // order would not match.
    for (int i = 0; i < slices; ++i) expected.push_back(function("x" + std::to_string(i)));
    EXPECT_THAT(StoredSlices(walk), ElementsAreArray(expected));
  }
}

TEST_F(ActivationLayer, AVectorPreluGivesEveryElementItsOwnSlope) {
  for (const auto& [channels, blocks] : {std::pair{10, 1}, {40000, 2}}) {
    MakeChain(1, OpType::kPReLUAF, channels, 1, 1);
    m_nodes[0].m_bond_type = BondType::kBond0;
    m_nodes[0].m_relu.prelu_c_values.assign(channels, 7);
    AFBlockNode block(m_nodes[0], m_gprs);
    const Walk walk = GenerateAndWalk(block);

    std::vector<std::string> expected;
    int slice = 0;
    for (int i = 0; i < blocks; ++i) {
      // A block before the last fills its half of the buffer with two slices. For 40000 channels
      // the last has 39999 / 16384 % 2 + 1 = 1, three slices in all.
      const int in_block = i + 1 < blocks ? 2 : (channels - 1) / kSlicePoints % 2 + 1;
      for (int j = 0; j < in_block; ++j, ++slice) {
        const std::string x = "x" + std::to_string(slice), p = "p" + std::to_string(slice);
        const std::string zeros = "mad0,0(" + x + ")";
        // This is max(x, 0) + min(x, 0) * p, with the slope slice p numbered like its data slice.
        expected.push_back("sum(nop(max(" + x + ", nop(" + zeros + "))), mul(min(" + x + ", nop(" +
                           zeros + ")), " + p + "))");
      }
    }
    EXPECT_THAT(StoredSlices(walk), ElementsAreArray(expected));
    // The slopes are padded to a multiple of four: 10 channels give 12 entries, while 40000 need
    // no padding.
    EXPECT_EQ(block.GetParaVec().size(), CeilAlign(channels, 4));
  }
}

// The slopes are words and the data here are bytes: the second block of data starts where the first
// ended, not where the slopes of the first did.
TEST_F(ActivationLayer, AVectorPreluOfBytesReadsItsDataApartFromItsSlopes) {
  constexpr uint32_t kPoints = 40000;  // two blocks
  MakeChain(1, OpType::kPReLUAF, kPoints, 1, 1);
  m_nodes[0].m_bond_type = BondType::kBond0;
  m_nodes[0].m_data_bit_mode = DataBitMode::k8Bit;
  m_nodes[0].m_relu.prelu_c_values.assign(kPoints, 7);
  AFBlockNode block(m_nodes[0], m_gprs);
  // One byte a point puts the end of the data 40000 bytes on. The second block must therefore
  // start 32768 bytes in, whatever the slopes of the first took up.
  EXPECT_EQ(BackToBackEnds(GenerateAndWalk(block)).first, kInputAddr + kPoints);
}

TEST_F(ActivationLayer, APlaneWisePreluTakesEachPlanesSlopeFromGprRam) {
  constexpr int32_t kChannels = 300, kHeight = 40, kWidth = 1000;  // three blocks of 16, 16, 8 rows
  MakeChain(2, OpType::kPReLUAF, kChannels, kHeight, kWidth);
  m_nodes[1].m_data_bit_mode = DataBitMode::k8Bit;
  m_nodes[0].m_align_bytes = 64;
  // A different slope for each plane, so that a register holding another plane's slope shows up.
  for (int32_t c = 0; c < kChannels; ++c) m_nodes[0].m_relu.prelu_c_values.push_back(100 + c);
  // The driver keeps a register of its own for the whole segment.
  const auto driver_gpr = InstBlockNode(m_gprs).TakeGpr();
  AFBlockNode block(m_nodes[0], m_gprs);
  // Answers a load from the table with the slope that belongs there: address 40 is entry 10 and
  // gives 110.
  const Walk walk = GenerateAndWalk(
      block, {.load_word = [](const Step&, Word address, uint32_t) -> Word {
        return 100 + *address / 4;  // the table lies at 0 until the model file is laid out
      }});

  EXPECT_EQ(block.GetParaVec().size(), 300u);
  std::vector<uint32_t> slopes, expected;
  // The register is read as it stood at that step, since a later load may put another slope into
  // it.
  for (const Step& step : walk.StepsOf<VReluInst>())
    slopes.push_back(step.gprs.Value(GprId{step.inst->As<VReluInst>()->m_src_reg.bits}));
  // Three blocks a plane make three uses of its slope in a row: 100, 100, 100, 101 and so on, 900
  // in all.
  for (int32_t c = 0; c < kChannels; ++c) expected.insert(expected.end(), 3, 100 + c);
  EXPECT_EQ(slopes, expected);

  // Rows are rounded up to 64 bytes: 1000 points of four bytes take 4000, stored as 4032, and the
  // 8-bit output that the second node asks for takes 1000, stored as 1024.
  const auto [load_end, store_end] = BackToBackEnds(walk);
  EXPECT_EQ(load_end, kInputAddr + kChannels * kHeight * 4032);
  EXPECT_EQ(store_end, kOutputAddr + kChannels * kHeight * 1024);
}

TEST_F(ActivationLayer, HandsTheLastBlockToAVectorConsumer) {
  for (const OpType type : {OpType::kReLUAF, OpType::kELU}) {
    MakeChain(2, type, 2, 30, 100);
    AFBlockNode first(m_nodes[0], m_gprs), second(m_nodes[1], m_gprs);
    // The blocks are linked before either generates, and the second's instructions are then moved
    // into the first, so that one walk runs through both layers.
    first.AddNextBlockNode(second);
    ASSERT_EQ(first.Generate(), kOk);
    ASSERT_EQ(second.Generate(), kOk);
    first.TakeInsts(second);
    const std::string relu = "relu0(relu0(x0))";
    const std::string elu_of_x =
        "sum(mad2048,-2048(exp(min(mad0,0(x0), nop(x0)))), relu0(nop(x0)))";
    const std::string elu = "sum(mad2048,-2048(exp(min(mad0,0(" + elu_of_x + "), nop(" + elu_of_x +
                            ")))), relu0(nop(" + elu_of_x + ")))";
    // The single stored slice nests one function in the other, so the result between the two
    // layers is not stored.
    EXPECT_THAT(StoredSlices(WalkBlock(first)),
                testing::ElementsAre(type == OpType::kReLUAF ? relu : elu));
    EXPECT_TRUE(m_nodes[1].m_m2m_flag);
  }
}

// The FIFO takes one slice per instruction, so the sum of a chain goes through the buffer first.
TEST_F(ActivationLayer, StreamsTheSumOfAChainIntoAFifoConsumer) {
  for (const OpType type : {OpType::kELU, OpType::kPReLUAF}) {
    SCOPED_TRACE(static_cast<int>(type));
    MakeChain(2, type, 10, 1, 1);
    m_nodes[0].m_bond_type = BondType::kBond0;
    m_nodes[0].m_relu.prelu_c_values.assign(10, 7);
    AFBlockNode block(m_nodes[0], m_gprs);
    FifoConsumer consumer(m_nodes[1], m_gprs);
    block.AddNextBlockNode(consumer);
    Walk walk = GenerateAndWalk(block);
    // Without the consumer's loads, what enters the FIFO counts as stored.
    std::erase_if(walk.steps, [](const Step& step) {
      const auto* load = step.inst->As<DataLoadInst>();
      return load && load->in_mode == IN_M2M_FIFO_MODE;
    });

    const std::string zeros = "mad0,0(x0)";
    const std::string sum =
        type == OpType::kELU
            ? "sum(mad2048,-2048(exp(min(" + zeros + ", nop(x0)))), relu0(nop(x0)))"
            : "sum(nop(max(x0, nop(" + zeros + "))), mul(min(x0, nop(" + zeros + ")), p0))";
    // The outer nop is the extra pass that copies the finished sum from the buffer into the FIFO.
    EXPECT_THAT(StoredSlices(walk), testing::ElementsAre("nop(" + sum + ")"));
    const auto stores = walk.StepsOf<DataStoreInst>();
    EXPECT_EQ(stores.back().inst->As<DataStoreInst>()->output_mode, OUT_M2M_FIFO_MODE);
    EXPECT_TRUE(m_nodes[1].m_m2m_flag);
  }
}

TEST_F(ActivationLayer, APlaneWisePreluTakesNothingStraightFromItsProducer) {
  for (const bool shared : {false, true}) {
    MakeChain(2, OpType::kPReLUAF, 1, 4, 4);
    m_nodes[1].m_relu.channel_shared = shared;
    BondType bond = BondType::kBond0;
    // Declining the direct path is no error: the status is kOk and the answer is in the flag.
    EXPECT_EQ(AFBlockNode(m_nodes[1], m_gprs).IsM2M(bond), kOk);
    EXPECT_FALSE(m_nodes[1].m_m2m_flag);
  }
  // The same small map with a ReLU does set the flag, so the refusals above come from the PReLU
  // and not from the shape.
  MakeChain(2, OpType::kReLUAF, 1, 4, 4);
  BondType bond = BondType::kBond0;
  EXPECT_EQ(AFBlockNode(m_nodes[1], m_gprs).IsM2M(bond), kOk);
  EXPECT_TRUE(m_nodes[1].m_m2m_flag);
}

TEST_F(ActivationLayer, RefusesWhatItCannotGenerate) {
  // Each case spoils one property of a small valid node. The widths lie one past a limit: 65536
  // points for the whole buffer, 32768 for half of it and 16384 for one column.
  const std::tuple<OpType, void (*)(OpNode&), int32_t, const char*> kCases[] = {
      {OpType::kReLUAF, [](OpNode& n) { n.m_output_addrs.push_back(0); }, 0xB0704,
       "number should be one"},
      {OpType::kPReLUAF, [](OpNode& n) { n.m_bond_type = BondType::kBond4; }, 0xB0705, ""},
      {OpType::kSigmoidAF, [](OpNode& n) { n.m_input_width = n.m_output_width = 65537; }, 0xB0701,
       "smaller than ibd total points"},
      {OpType::kELU, [](OpNode& n) { n.m_input_width = n.m_output_width = 32769; }, 0xB0701,
       "smaller than half ibd points"},
      {OpType::kPReLUAF, [](OpNode& n) { n.m_input_width = n.m_output_width = 16385; }, 0xB0701,
       "the width size should not exceed column size"},
      {OpType::kReLUAF, [](OpNode& n) { n.m_bond_type = BondType::kBond0; }, 0xB0702,
       "stored in channel dim"},
      // One slope for each channel is too few for a map.
      {OpType::kPReLUAF, [](OpNode& n) { n.m_bond_type = BondType::kBond0; }, 0xB0702,
       "stored in channel dim"},
      // Only a producer that knows no better leaves a chain more than half of the buffer.
      {OpType::kELU,
       [](OpNode& n) {
         // The four rows of 10000 points need three columns, but the chain writes its results from
         // column 2 on, so input and results would overlap.
         n.m_m2m_flag = true;
         n.m_input_width = n.m_output_width = 10000;
       },
       0xB0706, "src_mask_start = 0, des_mask_start = 2 while load to 3 columns"},
      {OpType::kBNLL, [](OpNode& n) { n.m_bond_type = BondType::kBond4; }, 0xB0702,
       "bond type not supported for af"},
  };
  for (const auto& [type, spoil, code, message] : kCases) {
    MakeChain(1, type, 2, 2, 3);
    spoil(m_nodes[0]);
    ExpectRefused(m_workspace, Status{code}, message,
                  [&] { return AFBlockNode(m_nodes[0], m_gprs).Generate(); });
  }
}

}  // namespace
}  // namespace tarlen

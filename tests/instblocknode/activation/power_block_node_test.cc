/*
 * Checks how power and log layers are cut into slices and turned into instructions. Typically a
 * case builds a chain of nodes, sets a few fields, constructs the block from its node, and walks
 * the generated program to compare what it computes and stores with a written formula. The cutting
 * is also checked directly through the two slicing functions, and refusals by status and message.
 * Node fields have to be set before the block generates, because the program is made from them.
 */
#include "instblocknode/activation/power_block_node.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <sstream>

#include "instblocknode/activation/log_block_node.h"
#include "support/block_walk.h"
#include "support/vector_layer_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::FieldsAre;
using testing::HasSubstr;

// The loops inside a test build all their cases in the same members, so a case sets what it needs
// on freshly made nodes instead of counting on the case before it.
class PowerLayer : public testing::Test {
 protected:
  Workspace m_workspace;
  GPRManager m_gprs;
  // Nodes point at their neighbours, and a deque keeps its elements where they are when more are
  // appended, which a vector would not.
  std::deque<OpNode> m_nodes;
};

TEST_F(PowerLayer, SlicesAVectorIntoRunsAndATensorIntoRowsOfOneSlice) {
  struct Case {
    int32_t c, h, w;
    bool vector;
    DataBitMode own, consumer;
    uint32_t align;
    // With a single block, first stays empty and the whole job lies in last, hence the {} in the
    // rows whose count is 1.
    PowerBlock first, last;
    // Steps are the bytes from one block to the next, 0 for a single block. In the last case 2 x
    // 20 rows of 1000 points are cut at 16 rows, as 16384 / 1000 = 16, into blocks of 16, 16 and
    // 8. A 16-bit row is 2000 bytes, so the input step is 32000; an 8-bit row is padded from 1000
    // to 1008, so the output step is 16128.
    uint32_t input_step, output_step, count;
    // The offset is the padded size of the whole output. 30 rows of 100 points at 16 bits need 200
    // bytes each: 208 at alignment 16, giving 6240, and 256 at alignment 64, giving 7680. The gap
    // from 208 to 256 is 48 bytes, which rest counts as 3 units of 16.
    uint32_t dout_offset, rest;
  };
  using enum DataBitMode;
  const Case kCases[] = {
      {16384, 1, 1, true, k8Bit, k32Bit, 16, {}, {16384, 1, 16384}, 0, 0, 1, 65536, 0},
      {40000,
       1,
       1,
       true,
       k8Bit,
       k32Bit,
       16,
       {16384, 1, 16384},
       {7232, 1, 7232},
       16384,
       65536,
       3,
       160000,
       0},
      {3, 10, 100, false, k8Bit, k16Bit, 16, {}, {3360, 30, 100}, 0, 0, 1, 6240, 0},
      {3, 10, 100, false, k8Bit, k16Bit, 64, {}, {3840, 30, 100}, 0, 0, 1, 7680, 3},
      {2,
       20,
       1000,
       false,
       k16Bit,
       k8Bit,
       16,
       {32000, 16, 1000},
       {16000, 8, 1000},
       32000,
       16128,
       3,
       40320,
       0},
  };
  for (const Case& c : kCases) {
    MakeLayerChain(m_nodes, 2, OpType::kPower, c.c, c.h, c.w);
    m_nodes[0].m_data_bit_mode = c.own;
    m_nodes[1].m_data_bit_mode = c.consumer;
    m_nodes[0].m_align_bytes = c.align;
    PowerSlices slices;
    ASSERT_EQ(c.vector ? SlicePowerVector(m_nodes[0], kSlicePoints, slices)
                       : SlicePowerTensor(m_nodes[0], kSlicePoints, slices),
              kOk);
    const auto block = [](const PowerBlock& b) { return std::tuple(b.ddr_bytes, b.rows, b.width); };
    EXPECT_EQ(block(slices.blocks[0]), block(c.first));
    EXPECT_EQ(block(slices.blocks[1]), block(c.last));
    // FieldsAre matches by position and needs one matcher per field, so adding or moving a field
    // of the slices means changing this line too.
    EXPECT_THAT(slices, FieldsAre(testing::_, c.input_step, c.output_step, c.count, c.count > 1,
                                  testing::_, testing::_));
    EXPECT_EQ(slices.dout_row.m_dout_c_addr_offset, c.dout_offset);
    EXPECT_EQ(slices.dout_row.m_rest_bytes, c.rest);
  }
}

TEST_F(PowerLayer, EveryPowerHasItsChain) {
  // z = scale * x + shift, in fixed point; sqrt with the exp table is 1 / 0.6035 too large.
  const std::string z = "mad2048,1024(x0)";
  // 4096 stands for 1.0: scale 0.5 becomes 2048, shift 0.25 becomes 1024 and the square root's
  // correction 0.6035 becomes 2472. A negative power divides 1.0 by the chain of the positive one;
  // power 0 multiplies the input by 0 and adds 1.0.
  const std::pair<double, std::string> kCases[] = {
      {0, "mad0,4096(x0)"},
      {1, z},
      {-1, "div4096(" + z + ")"},
      {2, "mul(" + z + ", " + z + ")"},
      {-2, "div4096(mul(" + z + ", " + z + "))"},
      {3, "mul(mul(" + z + ", " + z + "), nop(" + z + "))"},
      {-3, "div4096(mul(mul(" + z + ", " + z + "), nop(" + z + ")))"},
      {0.5, "mad2472,0(sqrt(" + z + "))"},
      {-0.5, "div4096(mad2472,0(sqrt(" + z + ")))"},
  };
  for (const auto& [power, expected] : kCases) {
    SCOPED_TRACE(power);
    MakeLayerChain(m_nodes, 2, OpType::kPower, 2, 3, 50);
    m_nodes[0].m_power = {.power = power, .scale = 0.5, .shift = 0.25};
    PowerBlockNode block(m_nodes[0], m_gprs);
    // Six rows of 50 points fit into one slice, so exactly one result is stored and x0 is its sole
    // input.
    EXPECT_THAT(StoredSlices(GenerateAndWalk(block)), ElementsAre(expected));
  }
}

TEST_F(PowerLayer, TheMiddleBlocksRunOneCopyOfTheBlock) {
  MakeLayerChain(m_nodes, 2, OpType::kPower, 5, 20, 1000);  // six blocks of 16 rows and one of 4
  m_nodes[0].m_power.power = 2;
  m_nodes[0].m_input_op = true;
  m_nodes[0].m_data_bit_mode = DataBitMode::k8Bit;
  m_nodes[0].m_data_delta = 3;
  m_nodes[1].m_data_bit_mode = DataBitMode::k8Bit;
  m_nodes[0].m_align_bytes = 64;
  PowerBlockNode block(m_nodes[0], m_gprs);
  const Walk walk = GenerateAndWalk(block);

  // One squaring is executed per block, so seven show that the loop runs the right number of
  // times.
  EXPECT_EQ(walk.StepsOf<VVEMulInst>().size(), 7u);
  const auto [load_end, store_end] = BackToBackEnds(walk);
  // At alignment 64 a row of 1000 one-byte points takes 1024 bytes, on the input side as on the
  // output side.
  EXPECT_EQ(load_end, kInputAddr + 100 * 1024);
  EXPECT_EQ(store_end, kOutputAddr + 100 * 1024);
  const auto& load = *walk.StepsOf<DataLoadInst>().at(0).inst->As<DataLoadInst>();
  EXPECT_EQ(load.quant_mode, IN_NONLINEAR8_TO_LINEAR32);
  EXPECT_EQ(load.quant_delta, 3);
  // This bounds the program as generated, not as executed: the walk above passes through the loop
  // body repeatedly, while the list holds it once.
  EXPECT_LT(block.GetInstList().size(), 300u);
}

TEST_F(PowerLayer, StartsFromTheHalfInWhichItsProducerLeftTheInput) {
  for (const bool ping : {true, false}) {
    MakeLayerChain(m_nodes, 3, OpType::kPower, 1, 2, 8);
    // With this flag the input counts as already in place, so no data load may appear. The ping
    // flag names the half: the first pass must find 0 in its source address register for ping and
    // 1 otherwise.
    m_nodes[1].m_m2m_flag = true;
    m_nodes[1].SetM2MPingFlag(ping);
    PowerBlockNode block(m_nodes[1], m_gprs);
    const Walk walk = GenerateAndWalk(block);

    EXPECT_TRUE(walk.StepsOf<DataLoadInst>().empty());
    EXPECT_EQ(walk.StepsOf<TableLoadInst>().size(), 1u);  // the output unit's row alone
    const Step pass = walk.StepsOf<VSEmadInst>().at(0);
    EXPECT_EQ(pass.gprs[pass.inst->As<VSEmadInst>()->m_src_ram_addr], ping ? 0u : 1u);
  }
}

TEST_F(PowerLayer, RefusesWhatItCannotGenerate) {
  // Each entry spoils one property of a node that is otherwise accepted. 2.0000001 has to be
  // refused although it is so close to 2, so a power is not rounded to a supported one; a width of
  // 16385 is one point more than a slice holds.
  const std::tuple<void (*)(OpNode&), int32_t, const char*> kCases[] = {
      {[](OpNode& n) { n.m_power.power = 2.0000001; }, 0xB1101, "power error, power = 2.0"},
      {[](OpNode& n) { n.m_power.power = 4; }, 0xB1101, "power error, power = 4.0"},
      {[](OpNode& n) { n.m_data_bit_mode = DataBitMode::kHalfByte; }, 0xB1102, "Return = 3"},
      {[](OpNode& n) { n.m_input_width = 16385; }, 0xB1103, "Return = 16385."},
      {[](OpNode& n) { n.m_next_nodes[0]->m_data_bit_mode = DataBitMode::kHalfByte; }, 0xB1104,
       "data bit mode set wrong, Return = 3"},
      {[](OpNode& n) { n.m_output_addrs.push_back(0); }, 0xB1105, "number should be one"},
      {[](OpNode& n) { n.m_bond_type = BondType::kBond4; }, 0xB1106, "bond = 4"},
      {[](OpNode& n) { n.m_next_nodes.clear(); }, 1,
       "ERROR: Layer[layer] has no next layer to store its result for.\n"},
  };
  for (const auto& [spoil, code, message] : kCases) {
    MakeLayerChain(m_nodes, 2, OpType::kPower, 2, 2, 3);
    m_nodes[0].m_power.power = 2;
    spoil(m_nodes[0]);
    PowerBlockNode block(m_nodes[0], m_gprs);
    ExpectRefused(m_workspace, Status{code}, message, [&] { return block.Generate(); });
    // A refusal normally leaves one debug record on the node; the one for the consumer's bit mode
    // leaves none.
    EXPECT_EQ(m_nodes[0].m_debug_infos.size(), code == 0xB1104 ? 0u : 1u) << message;
  }
}

TEST_F(PowerLayer, PrintsItsPlanOnOneLine) {
  MakeLayerChain(m_nodes, 2, OpType::kPower, 2, 20, 1000);
  m_nodes[0].m_power.power = 2;
  PowerBlockNode block(m_nodes[0], m_gprs);
  // The plan has to be generated before it is printed. Its 40 rows make blocks of 16, 16 and 8,
  // hence the 3 below.
  ASSERT_EQ(block.Generate(), kOk);
  std::ostringstream line;
  block.PrintInfo(line);
  EXPECT_THAT(line.str(), testing::StartsWith("PowerBlockNode-----[m_input_width : 1000 ] "
                                              "[m_input_height : 20 ] [m_input_channel : 2 ] "
                                              "[ m_is_vector : 0 ][ m_power : 2 ]"));
  EXPECT_THAT(line.str(), HasSubstr("[ m_data_blocks : 3 ][ m_is_slice_data : 1 ]"
                                    "[ m_first_block : 0 ][ m_last_block : 1 ]\n"));
}

TEST(LogLayer, ScalesShiftsAndDividesByTheLogarithmOfTheBase) {
  const Workspace workspace;
  GPRManager gprs;
  // The factor is 4096 / ln(base), cut toward zero: 4096 / 2.302585 = 1778.9 gives 1778 for base
  // 10, and a base below 1 turns the sign. Base -1 selects the natural logarithm, whose factor is
  // plain 1.0.
  for (const auto& [base, factor] :
       {std::pair{-1.0, 4096}, {10.0, 1778}, {2.0, 5909}, {0.5, -5909}}) {
    std::deque<OpNode> nodes;
    MakeLayerChain(nodes, 1, OpType::kLog, 2, 3, 40000);
    nodes[0].m_log = {.base = base, .scale = 0.5, .shift = 2};
    LogBlockNode block(nodes[0], gprs);
    // A row of 40000 points is cut into 16384, 16384 and 7232, and no slice spans two rows.
    constexpr int kSlices = 2 * 3 * 3;  // three slices to a row
    std::vector<std::string> expected;
    expected.reserve(kSlices);
    for (int i = 0; i < kSlices; ++i)
      expected.push_back("mad" + std::to_string(factor) + ",0(log(mad2048,8192(x" +
                         std::to_string(i) + ")))");
    EXPECT_THAT(StoredSlices(GenerateAndWalk(block)), ElementsAreArray(expected));
  }
}

TEST(LogLayer, RefusesWhatItCannotGenerate) {
  const Workspace workspace;
  GPRManager gprs;
  // Base -1 is valid, as the test above shows, so the check on the base must let it through while
  // refusing 0 and other negative values.
  const std::tuple<void (*)(OpNode&), int32_t, const char*> kCases[] = {
      {[](OpNode& n) { n.m_log.base = -2; }, 0xB0F05, "log base should be a positive number"},
      {[](OpNode& n) { n.m_log.base = 0; }, 0xB0F05, "log base should be a positive number"},
      {[](OpNode& n) { n.m_input_addrs.clear(); }, 0xB0F06, "number should be one"},
      {[](OpNode& n) { n.m_input_width = n.m_output_width = 65537; }, 0xB0F08,
       "smaller than ibd total points"},
      {[](OpNode& n) { n.m_bond_type = BondType::kBond0; }, 0xB0F01, "stored in channel dim"},
      {[](OpNode& n) { n.m_bond_type = BondType::kBond4; }, 0xB0F01,
       "bond type not supported for exp"},
  };
  for (const auto& [spoil, code, message] : kCases) {
    std::deque<OpNode> nodes;
    MakeLayerChain(nodes, 1, OpType::kLog, 2, 3, 4);
    spoil(nodes[0]);
    LogBlockNode block(nodes[0], gprs);
    ExpectRefused(workspace, Status{code}, message, [&] { return block.Generate(); });
    // The log table is loaded before any check.
    EXPECT_TRUE(std::ranges::any_of(block.GetInstList(), [](const auto& inst) {
      // The keyword template is needed because the type of inst depends on the lambda's auto
      // parameter.
      return inst->template As<TableLoadInst>() != nullptr;
    })) << message;
  }
}

}  // namespace
}  // namespace tarlen

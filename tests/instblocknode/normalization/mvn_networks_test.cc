// Whole networks with MVN layers, a row for each way through their slice schedule, and the numbers
// of the schedule.

#include <gmock/gmock.h>

#include <set>
#include <string>
#include <vector>

#include "instblocknode/framework/gpr_manager.h"
#include "instblocknode/normalization/mvn_block_node.h"
#include "support/compile.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

std::string Mvn(const std::string& shape, const std::string& params) {
  const std::string channels = shape.substr(2, shape.find('x', 2) - 2);
  return "Input data " + shape + "; Convolution c num_output: " + channels +
         " kernel_size: 1; MVN a " + params + "; Convolution b num_output: 2 kernel_size: 1";
}

TEST(MvnNetworks, CompileEveryRoadOfTheSchedule) {
  const std::string roads[] = {
      Mvn("1x2x10x10", "eps: 1e-9"),                  // one partial slice a channel
      Mvn("1x2x10x10", "normalize_variance: false"),  // the mean only
      Mvn("1x2x100x100", "across_channels: true"),    // a full slice and a remainder
      Mvn("1x6x128x128", "across_channels: true"),    // six full slices, all resident
      Mvn("1x9x128x128", "across_channels: true"),    // looped, four slices read twice
      Mvn("1x1x1000x100", "across_channels: true"),   // looped, ending in a remainder
      Mvn("1x9x128x128", "across_channels: true normalize_variance: false"),
  };
  // Sums of 0 leave no variance, so the layer divides by epsilon alone.
  const WalkOptions options{.unit_result = [](const Step&) -> Word { return 0; }};
  for (const std::string& road : roads) {
    SCOPED_TRACE(road);
    ASSERT_NO_FATAL_FAILURE(CompiledNetwork(road).ExpectSound(options));
    ASSERT_NO_FATAL_FAILURE(
        CompiledNetwork(road,
                        {.batch_num = 2, .compile_mode = kCompileMode16Bit, .internal_stride = 32})
            .ExpectSound(options));
  }
}

// Groups of 256 make the eight factors of 1/N exactly 1/2, so that the walk knows the variance:
// sums of 2^16 give a mean of 1/16 and a variance of 1/16 - 1/256, and the layer takes the root.
TEST(MvnNetworks, TakeTheRootOfAPositiveVariance) {
  const WalkOptions options{.unit_result = [](const Step&) -> Word { return 1u << 16; }};
  for (const std::string params : {"eps: 1e-9", "across_channels: true"}) {
    SCOPED_TRACE(params);
    const CompiledNetwork net(Mvn(params == "eps: 1e-9" ? "1x2x16x16" : "1x1x16x16", params));
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound(options));
    const Walk walk = net.WalkSegment(0, 1, options);
    ASSERT_EQ(walk.fault, "");
    EXPECT_EQ(walk.StepsOf<VSQRTInst>().size(), net.Node("a").m_input_channel);
  }
}

// A map of equal values has no variance, yet the sums, cut by the eight factors of 1/N, leave it
// to the rounding which side of the mean's square the variance falls on: the layer may take the
// root or divide by epsilon. Each road runs on the model, whatever the reductions leave; the sums
// of the 288 ones take one road when the walk rounds down and the other when it rounds up.
TEST(MvnNetworks, FollowTheRoadThatTheRoundingOfEqualValuesGives) {
  const CompiledNetwork net(
      "Input data 1x2x12x12; Power ones data power: 0 scale: 2; MVN a across_channels: true",
      {.compile_mode = kCompileMode16Bit});
  for (const uint32_t sum : {0u, 1000u}) {
    SCOPED_TRACE(sum);
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound(
        {.unit_result = [sum](const Step&) -> Word { return sum; }}, ModelRun::kFull));
  }
  std::set<size_t> roots;
  for (const Rounding rounding : {Rounding::kDown, Rounding::kUp}) {
    const WalkOptions options{.unit_result = [](const Step&) -> Word { return 288 << 12; },
                              .rounding = rounding};
    const Walk walk = net.WalkSegment(0, 1, options);
    ASSERT_EQ(walk.fault, "");
    roots.insert(walk.StepsOf<VSQRTInst>().size());
    EXPECT_EQ(net.RunOnModel(0, net.Pictures(), options), "");
  }
  EXPECT_EQ(roots, (std::set<size_t>{0, 1}));
}

TEST(MvnPlan, CutsGroupsIntoSlicesOfWholeRows) {
  struct Case {
    uint32_t group_size, width;
    uint32_t slice_size, full, loads, remainder;
    bool looped;
  };
  const Case cases[] = {
      {100, 10, 16380, 0, 1, 100, false},      {16384, 16384, 16384, 1, 1, 0, false},
      {3 * 5461, 3, 16383, 1, 1, 0, false},    {20000, 100, 16300, 1, 2, 3700, false},
      {6 * 16384, 128, 16384, 6, 6, 0, false}, {6 * 16384 + 128, 128, 16384, 6, 7, 128, true},
      {7 * 16384, 128, 16384, 7, 7, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.group_size << " in rows of " << c.width);
    const MvnSlices s = SliceMvn(c.group_size, c.width);
    EXPECT_EQ(s.slice_size, c.slice_size);
    EXPECT_EQ(s.full, c.full);
    EXPECT_EQ(s.loads, c.loads);
    EXPECT_EQ(s.remainder, c.remainder);
    EXPECT_EQ(s.no_remainder, c.remainder == 0);
    EXPECT_EQ(s.Looped(), c.looped);
  }
  // 256^(1/8) = 2.
  EXPECT_EQ(SliceMvn(256, 16).root8, 2.0f);
}

// An MVN node of one 2-row channel in 8 bits, before a convolution.
struct MvnLayer {
  explicit MvnLayer(int32_t width) {
    node.m_input_width = node.m_output_width = width;
    node.m_input_height = node.m_output_height = 2;
    node.m_input_channel = node.m_output_channel = 1;
    node.m_input_data_size = 2 * static_cast<uint32_t>(width);
    node.m_data_bit_mode = consumer.m_data_bit_mode = DataBitMode::k8Bit;
    node.m_input_deltas = {3};
    node.m_input_addrs = {0x10000};
    node.m_output_addrs = {0x90000};
    node.m_next_nodes = {&consumer};
  }

  OpNode consumer{"b", OpType::kConvolution};
  OpNode node{"a", OpType::kMVN};
};

TEST(MvnPlan, RefusesWhatItCannotGenerate) {
  struct Case {
    int32_t width;
    void (*change)(MvnLayer&);
    Status status;
    const char* message;
  };
  const Case cases[] = {
      {16385, nullptr, kMvnBadWidth, "Layer[a]'s input width[16385] should be less than 16384.\n"},
      {8, [](MvnLayer& l) { l.node.m_next_nodes.clear(); }, kMvnBadBitMode,
       "ERROR: unknown output bit mode\n"},
      {8, [](MvnLayer& l) { l.node.m_data_bit_mode = DataBitMode::kHalfByte; }, kMvnBadBitMode,
       "ERROR: input data bit mode( 3 ) set wrong.\n"},
      {8, [](MvnLayer& l) { l.consumer.m_data_bit_mode = DataBitMode::kHalfByte; }, kMvnBadBitMode,
       "ERROR: output data bit mode( 3 ) set wrong.\n"},
      {8, [](MvnLayer& l) { l.node.m_output_addrs.clear(); }, kMvnNoAddress,
       "ERROR: no input or output addr\n"},
      {8, [](MvnLayer& l) { l.node.m_bond_type = BondType::kBond0; }, kMvnNotATensor,
       "Mvn only support BOND_1 data type .\n"},
      {8, [](MvnLayer& l) { l.consumer.m_bond_type = BondType::kBond4; }, kMvnNotATensor,
       "Mvn only support BOND_1 data type .\n"},
      // Without a delta the loads take 0.
      {8, [](MvnLayer& l) { l.node.m_input_deltas.clear(); }, kOk, "ERROR:no delta\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Workspace workspace;
    MvnLayer layer(c.width);
    if (c.change) c.change(layer);
    GPRManager gprs;
    MvnBlockNode block(layer.node, gprs);
    EXPECT_EQ(block.Generate(), c.status);
    EXPECT_THAT(workspace.Errors(), testing::HasSubstr(c.message));
  }
}

// The offset -mean / (sigma + eps) and the carry of its product take their registers at one factory
// call, from the last operand to the first: the carry has the lower register.
TEST(MvnPlan, TakesTheCarryOfTheOffsetFirst) {
  MvnLayer layer(8);
  GPRManager gprs;
  MvnBlockNode block(layer.node, gprs);
  ASSERT_EQ(block.Generate(), kOk);
  std::vector<const SSSubInst*> negations;
  for (const auto& inst : block.GetInstList())
    if (const auto* sub = inst->As<SSSubInst>(); sub && sub->m_sign_flag) negations.push_back(sub);
  ASSERT_EQ(negations.size(), 1u);
  EXPECT_LT(negations[0]->m_des_reg1, negations[0]->m_des_reg0);
  EXPECT_EQ(negations[0]->m_src_reg1.bits, static_cast<uint32_t>(negations[0]->m_des_reg0));
}

// A row of 16384 is one slice; the block gives back every register it took.
TEST(MvnPlan, TakesTheWidestRowAndLeavesTheRegistersFree) {
  MvnLayer layer(16384);
  GPRManager gprs;
  MvnBlockNode block(layer.node, gprs);
  ASSERT_EQ(block.Generate(), kOk);
  EXPECT_EQ(block.GetPlan().slices.slice_size, 16384u);
  EXPECT_EQ(block.GetPlan().slices.full, 2u);
  std::vector<GprId> all;
  EXPECT_EQ(gprs.GetGpr(all, 29), kOk);
}

}  // namespace
}  // namespace tarlen

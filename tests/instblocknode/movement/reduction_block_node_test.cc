#include "instblocknode/movement/reduction_block_node.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <limits>
#include <string>

#include "movement_chain.h"
#include "support/block_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

// Rows of width `w`, reduced along `axis`, with the given operation.
MovementChain ReductionChain(int32_t c, int32_t h, int32_t w, int32_t axis,
                             ReductionOperation operation = ReductionOperation::kSum) {
  const bool rows = axis == 3;
  MovementChain chain(OpType::kReduction, {c, h, w}, {c, rows ? h : 1, 1});
  OpNode& node = chain.Node();
  node.m_data_bit_mode = DataBitMode::k32Bit;
  node.m_reduction = {.operation = operation, .axis = axis};
  node.m_output_blobs = {rows ? Blob({1, c, h}) : Blob(1, c)};
  return chain;
}

class ReductionLayer : public testing::Test {
 protected:
  // Every vector reduction gives `result`.
  Walk Generate(MovementChain& chain, uint32_t result = 0) {
    m_block = std::make_unique<ReductionBlockNode>(chain.Node(), m_gprs);
    return GenerateAndWalk(*m_block, {.unit_result = [=](const Step&) { return Word(result); }});
  }

  // The program's scalar arithmetic in order, each as its operator and its right operand: an
  // immediate, or "r" for a register.
  std::vector<std::string> Arithmetic() const {
    std::vector<std::string> found;
    const auto add = [&found](const char* op, const Operand& right) {
      found.push_back(std::string(op) + " " +
                      (right.is_immediate ? std::to_string(right.bits) : std::string("r")));
    };
    for (const auto& inst : m_block->GetInstList()) {
      if (const auto* i = inst->As<SSAddInst>()) add("+", i->m_src_reg1);
      if (const auto* i = inst->As<SSSubInst>()) add("-", i->m_src_reg1);
      if (const auto* i = inst->As<SSMulInst>()) add("*", i->m_src_reg1);
      if (const auto* i = inst->As<SSDivInst>()) add("/", i->m_src_reg1);
    }
    return found;
  }

  // Whether the program's arithmetic holds `run` as consecutive instructions.
  bool HasRun(const std::vector<std::string>& run) const {
    const std::vector<std::string> all = Arithmetic();
    return std::search(all.begin(), all.end(), run.begin(), run.end()) != all.end();
  }

  std::vector<uint32_t> GprStoreBytes(const Walk& walk) const {
    std::vector<uint32_t> bytes;
    for (const Step& step : walk.StepsOf<GPRStoreInst>())
      bytes.push_back(step.gprs.Value(step.inst->As<GPRStoreInst>()->data_len));
    return bytes;
  }

  Workspace m_workspace;
  GPRManager m_gprs;
  std::unique_ptr<ReductionBlockNode> m_block;
};

TEST_F(ReductionLayer, PiecesHoldWholeRowsOfAtMostSixtyFourKilobytes) {
  // C, H, W, axis -> rows per piece, buffer lines of a row, aligned row bytes.
  const std::tuple<Shape3, int32_t, std::array<uint32_t, 3>> kCases[] = {
      {{1, 2, 33}, 3, {341, 3, 144}},
      {{1, 2, 16384}, 3, {1, 1024, 65536}},
      {{2, 2, 100}, 2, {163, 0, 400}},
      {{1, 1, 5}, 3, {1024, 1, 32}},
  };
  for (const auto& [in, axis, expected] : kCases) {
    MovementChain chain = ReductionChain(in.c, in.h, in.w, axis);
    Generate(chain);
    const ReductionPlan& plan = m_block->GetPlan();
    EXPECT_EQ((std::array{plan.rows_per_piece, plan.ibd_lines, plan.aligned_row_bytes}), expected);
  }
  MovementChain chain = ReductionChain(1, 1, 5, 3);
  Generate(chain);
  EXPECT_EQ(m_block->GetIbdTable().at(0).m_din_width, 20u);
  EXPECT_EQ(m_block->GetIbdTable().at(0).m_align_bytes, 2u);
}

// Beyond the range of a word the coefficient saturates, and NaN gives 0, as every other immediate
// of 12 fractional bits does.
TEST_F(ReductionLayer, TheCoefficientIsTruncatedToFixedPoint) {
  const std::pair<double, int32_t> kCases[] = {
      {1.0, 4096},      {0.5, 2048},       {-0.3, -1228},
      {1e6, INT32_MAX}, {-1e6, INT32_MIN}, {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& [coeff, fixed] : kCases) {
    MovementChain chain = ReductionChain(1, 2, 8, 3);
    chain.Node().m_reduction.coeff = coeff;
    const Walk walk = Generate(chain, /*result=*/4096);
    EXPECT_EQ(m_block->GetPlan().coeff_fixed, fixed);
    EXPECT_EQ(walk.gpr_ram[0], static_cast<uint32_t>(fixed)) << coeff;
  }
}

TEST_F(ReductionLayer, ResultsGoToDdrWheneverTheGprRamIsFull) {
  // A hundred aligned rows of 16 bytes fill the GPR RAM once, and leave 36.
  MovementChain rows = ReductionChain(4, 25, 7, 3);
  EXPECT_EQ(GprStoreBytes(Generate(rows)), (std::vector<uint32_t>{1024, 576}));
  // 256 packed results fill it exactly; nothing is left for the end.
  MovementChain maps = ReductionChain(256, 2, 3, 2);
  EXPECT_EQ(GprStoreBytes(Generate(maps)), (std::vector<uint32_t>{1024}));
}

TEST_F(ReductionLayer, TheMeanRoundsTheMagnitudeAndMagnitudeSumsStayPositive) {
  const std::tuple<ReductionOperation, int32_t, uint32_t, uint32_t> kCases[] = {
      // operation, axis, each vector result, the first result in GPR RAM
      {ReductionOperation::kMean, 3, static_cast<uint32_t>(-5), static_cast<uint32_t>(-1)},
      {ReductionOperation::kMean, 3, 5, 2},
      // Three pieces of 0x60000000 pass the largest value, and stay there.
      {ReductionOperation::kSumSq, 2, 0x60000000, 0x7FFFFFFF},
      {ReductionOperation::kAsum, 2, 0x60000000, 0x7FFFFFFF},
      {ReductionOperation::kSum, 2, 0x60000000, 0x20000000},
  };
  for (const auto& [operation, axis, result, expected] : kCases) {
    MovementChain chain = axis == 3 ? ReductionChain(1, 1, 3, 3, operation)
                                    : ReductionChain(1, 400, 100, 2, operation);
    const Walk walk = Generate(chain, result);
    EXPECT_EQ(walk.gpr_ram[0], expected) << static_cast<int>(operation);
  }
}

// The row a result comes from lies count x lines x 2 into its half, and a map's run of points is
// padded as ((points + 16 - 1) / 16) x 16: each operator on a register is an instruction of its
// own, and no two constants are folded into one.
TEST_F(ReductionLayer, EmitsAnInstructionForEachOperatorOfItsAddressAndLengthExpressions) {
  // Rows of 33 points take 3 lines of the buffer: half + count x 3 x 2.
  MovementChain rows = ReductionChain(1, 2, 33, 3);
  Generate(rows);
  EXPECT_TRUE(HasRun({"* 3", "* 2", "+ r"})) << testing::PrintToString(Arithmetic());
  // Maps of 100 points: ((rows x 100 + 16 - 1) / 16) x 16.
  MovementChain maps = ReductionChain(2, 3, 100, 2, ReductionOperation::kAsum);
  Generate(maps);
  EXPECT_TRUE(HasRun({"* 100", "+ 16", "- 1", "/ 16", "* 16"}))
      << testing::PrintToString(Arithmetic());
}

TEST_F(ReductionLayer, RefusesWhatItCannotGenerate) {
  const std::tuple<void (*)(MovementChain&), int32_t, const char*> kCases[] = {
      {[](MovementChain& m) { m.Node().m_data_bit_mode = DataBitMode::k16Bit; }, 0xB2401,
       "must be BIT_32 mode"},
      {[](MovementChain& m) { m.Node().m_output_blobs = {Blob(1, 2, 3, 1)}; }, 0xB2402,
       "Width of output data must be 1 if ReductionAxis is 3"},
      {[](MovementChain& m) { m.Node().m_reduction.axis = 1; }, 0xB2403, "must be 2 or 3"},
      {[](MovementChain& m) { m.Node().m_m2m_flag = true; }, 0xB2404, "don't support m2m"},
      {[](MovementChain& m) { m.Node().m_input_addrs.push_back(0); }, 0xB2405, "should be one"},
      // A row wider than a piece would never advance the piece loop.
      {[](MovementChain& m) { m.Node().m_input_width = 16385; }, 1, "should not be greater than"},
      {[](MovementChain& m) { m.Node().m_input_width = 0; }, 1, "should not be 0"},
      {[](MovementChain& m) { m.Node().m_align_bytes = 48; }, 1, "should divide 1024"},
  };
  for (const auto& [spoil, code, message] : kCases) {
    MovementChain chain = ReductionChain(2, 3, 8, 3);
    spoil(chain);
    ExpectRefused(m_workspace, Status{code}, message,
                  [&] { return ReductionBlockNode(chain.Node(), m_gprs).Generate(); });
  }
  MovementChain maps = ReductionChain(2, 3, 0, 2);
  EXPECT_EQ(ReductionBlockNode(maps.Node(), m_gprs).Generate(), kFailure);
}

}  // namespace
}  // namespace tarlen

// Variables, control flow and vector templates, judged by what the generated program computes.
#include <gmock/gmock.h>

#include <sstream>

#include "instblocknode/framework/control.h"
#include "instblocknode/framework/vector_templates.h"
#include "support/block_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Tests write code into `m_block` through variables and then walk it with chosen start values. The
// three variables are bound to fixed registers outside the manager's pool, so with nothing else
// held the manager still counts 29 free ones.
class GeneratedCode : public testing::Test {
 protected:
  std::vector<InstOpCode> Opcodes() const {
    std::vector<InstOpCode> opcodes;
    for (const auto& inst : m_block.GetInstList()) opcodes.push_back(inst->GetOpcode());
    return opcodes;
  }

  Workspace m_workspace;
  GPRManager m_gprs;
  InstBlockNode m_block{m_gprs};
  GprVariable m_x{m_block, REG_FLX_LOOP_COUNT}, m_y{m_block, REG_FLX_BATCH_NUM};
  GprVariable m_result{m_block, REG_FLX_PIC_CNT};
};

// Every operator form, for variables and for plain integers alike.
void Mix(auto& sum, const auto& x, const auto& y) {
  // Multiplying by 3 before each term gives every form its own weight, so two wrong terms are
  // unlikely to cancel out. The remainder keeps the sum below 1000003, far from overflow at the
  // next step.
  const auto fold = [&sum](const auto& term) {
    sum *= 3;
    sum += term;
    sum = sum % 1000003;
  };
  // Starting at 1000 keeps the first sums positive although a term can be negative, as x - y is
  // for 0 and 1. The generated code and C++ then agree on the remainder.
  sum = 1000;
  fold(x + y), fold(x - y), fold(x * y), fold(x / y), fold(x % y), fold(x > y), fold(x == y);
  fold(x + 5), fold(x - 5), fold(x * 5), fold(x / 5), fold(x % 5), fold(x > 5), fold(x == 5);
  fold(90 - y), fold(90 / y), fold(6 > y), fold(x + true);
  sum += 100;
  sum -= 9;
  sum -= y;
  sum /= 2;
}

TEST_F(GeneratedCode, ExpressionsComputeWhatCppComputes) {
  Mix(m_result, m_x, m_y);
  // The temporaries of all these expressions have given their registers back.
  EXPECT_EQ(m_gprs.GetValidGprNum(), 29u);
  // The second value is never 0, because Mix divides by it.
  for (const auto& [a, b] : {std::pair{0, 1}, {5, 5}, {6, 7}, {83, 6}}) {
    int expected = 0;
    Mix(expected, a, b);
    EXPECT_EQ(WalkBlock(m_block, {.gprs = {{m_x, a}, {m_y, b}}}).gprs[m_result], expected)
        << a << " " << b;
  }
}

TEST_F(GeneratedCode, AssignmentMovesAndRebindingDoesNot) {
  // Neither variable has a register yet; each takes one when it is first used. The alias is copied
  // before that and still shares the register that `a` gets later.
  GprVariable a(m_block), b(m_block);
  const GprVariable alias = a;
  // Assigning a sum takes an add and a move into the variable's own register. Rebind takes over
  // the register of the sum instead and needs no move.
  a = m_x + 1;
  b.Rebind(m_x + 0);
  b = alias;
  a = -1.25f;
  EXPECT_THAT(Opcodes(), ElementsAre(InstOpCode::SS_ADD, InstOpCode::GPR_MOVE, InstOpCode::SS_ADD,
                                     InstOpCode::GPR_MOVE, InstOpCode::GPR_MOVE));
  // The sum had register 0 when `a` took its own, and `b` took over the next sum's.
  EXPECT_EQ(a.Id(), REG_FLX_01);
  EXPECT_EQ(b.Id(), REG_FLX_00);
  const Walk walk = WalkBlock(m_block, {.gprs = {{m_x, 41}}});
  EXPECT_EQ(walk.gprs[b], 42u);
  // A float is stored in fixed point with 12 fractional bits: -1.25 * 4096 = -5120. The alias
  // shows it because it shares the register of `a`.
  EXPECT_EQ(walk.gprs[alias], static_cast<uint32_t>(-5120));

  a.Release();
  b.Release();
  // The alias still holds register 1, so releasing `a` does not free it.
  EXPECT_THAT(m_gprs.GetAllUsedGpr(), ElementsAre(REG_FLX_01));
}

// The manager hands out the lowest free register, so the order in which operands, results and
// scratch registers are taken shows in the program.
TEST(GprVariable, TakesRegistersInTheOrderOfEachForm) {
  using Gen = void (*)(GprVariable & a, GprVariable & b, GprVariable & r);
  // The variables start without registers, so the numbers show the order of use. In a + b the
  // right operand comes first and gets $0, then the left one $1, the result $2 and the scratch
  // register $3. In a % 16 the remainder gets $1 before the unwanted quotient gets $2.
  const std::pair<Gen, std::string> cases[] = {
      {[](auto& a, auto& b, auto& r) { r.Rebind(a + b); },
       "SSAddInst       -----\t[m_des_reg0: $2] [m_des_reg1: $3] [m_src_reg0: $1] [m_src_reg1: $0] "
       "[m_sign_flag: 0] [m_mode_flag: 0] \n"},
      {[](auto& a, auto& b, auto& r) { r.Rebind(a > b); },
       "SSGtInst        -----\t[m_des_reg: $2] [m_src_reg0: $1] [m_src_reg1: $0] [m_addr_flag: 0] "
       "[m_mode_flag: 0] \n"},
      {[](auto& a, auto&, auto& r) { r.Rebind(a / 16); },
       "SSDivInst       -----\t[m_des_reg0: $1] [m_des_reg1: $2] [m_src_reg0: $0] [m_src_reg1: 16] "
       "[m_mode_flag: 1] \n"},
      {[](auto& a, auto&, auto& r) { r.Rebind(a % 16); },
       "SSDivInst       -----\t[m_des_reg0: $2] [m_des_reg1: $1] [m_src_reg0: $0] [m_src_reg1: 16] "
       "[m_mode_flag: 1] \n"},
      {[](auto&, auto& b, auto& r) { r.Rebind(7 - b); },
       "GPRMoveInst     -----\t[des_addr: $0] [src_addr: 7] [mode_flag: IMMED_TO_GPR] \n"
       "SSSubInst       -----\t[m_des_reg0: $2] [m_des_reg1: $3] [m_src_reg0: $0] [m_src_reg1: $1] "
       "[m_sign_flag: 0] [m_mode_flag: 0] \n"},
      {[](auto& a, auto& b, auto&) { a += b; },
       "SSAddInst       -----\t[m_des_reg0: $0] [m_des_reg1: $1] [m_src_reg0: $0] [m_src_reg1: $2] "
       "[m_sign_flag: 0] [m_mode_flag: 0] \n"},
      {[](auto& a, auto&, auto&) { a *= 5u; },
       "SSMulInst       -----\t[m_des_reg0: $0] [m_des_reg1: $1] [m_src_reg0: $0] [m_src_reg1: 5] "
       "[m_data_mode: 0] [m_mode_flag: 1] \n"},
      {[](auto& a, auto& b, auto&) { a = b; },
       "GPRMoveInst     -----\t[des_addr: $1] [src_addr: $0] [mode_flag: GPR_TO_GPR] \n"},
      {[](auto& a, auto& b, auto&) { a = b + 1; },
       "SSAddInst       -----\t[m_des_reg0: $1] [m_des_reg1: $2] [m_src_reg0: $0] [m_src_reg1: 1] "
       "[m_sign_flag: 0] [m_mode_flag: 1] \n"
       "GPRMoveInst     -----\t[des_addr: $2] [src_addr: $1] [mode_flag: GPR_TO_GPR] \n"},
      {[](auto& a, auto&, auto&) { a = 2.5f; },
       "GPRMoveInst     -----\t[des_addr: $0] [src_addr: 10240] [mode_flag: IMMED_TO_GPR] \n"},
      {[](auto& a, auto&, auto&) { a = REG_FLX_LOOP_COUNT; },
       "GPRMoveInst     -----\t[des_addr: $0] [src_addr: $29] [mode_flag: GPR_TO_GPR] \n"},
  };
  for (const auto& [gen, expected] : cases) {
    // A new manager for each case makes the numbering start at $0 again.
    GPRManager gprs;
    InstBlockNode block(gprs);
    {
      // The variables must be gone before the free registers are counted, while the block has to
      // outlive them to be printed.
      GprVariable a(block), b(block), r(block);
      gen(a, b, r);
    }
    std::ostringstream program;
    for (const auto& inst : block.GetInstList()) inst->Print(program);
    EXPECT_EQ(program.str(), expected);
    EXPECT_EQ(gprs.GetValidGprNum(), 29u);
  }
}

TEST_F(GeneratedCode, VariablesOfTwoBlocksAreAddedInTheLeftOnesBlock) {
  GPRManager other_gprs;
  InstBlockNode other(other_gprs);
  const GprVariable elsewhere(other);
  GprVariable sum(m_block);
  sum.Rebind(m_x + elsewhere);
  EXPECT_THAT(Opcodes(), ElementsAre(InstOpCode::SS_ADD));
  EXPECT_TRUE(other.GetInstList().empty());
  // Only the operand itself took a register from the other manager; the result and the scratch
  // register came from the left one.
  EXPECT_EQ(other_gprs.GetValidGprNum(), 28u);
  EXPECT_THAT(m_workspace.Errors(),
              HasSubstr("cannot add variables from different instruction blocks"));
}

TEST_F(GeneratedCode, RunningOutOfRegistersFailsTheBlockUnlessNoInstructionNamesTheRegister) {
  // One register is left, which is enough for the result of an operation but not for its scratch
  // register as well.
  const auto held = m_block.TakeGprs(28);
  m_result = m_x > 3;
  EXPECT_EQ(m_block.GetStatus(), kOk);
  // The comparison still asks for its scratch register, and the shortage is logged.
  EXPECT_THAT(m_workspace.Errors(),
              testing::AllOf(HasSubstr("No GPR is valid!"), HasSubstr("Get gpr failed.")));
  // An addition names its scratch register as second destination, so here the shortage cannot be
  // ignored as it was for the comparison.
  m_result = m_x + 3;
  EXPECT_EQ(m_block.GetStatus(), kNoFreeGpr);
  EXPECT_THAT(m_workspace.Errors(), HasSubstr("Get gpr failed."));
}

TEST_F(GeneratedCode, ALabelWithoutARegisterFailsTheBlock) {
  // With all 29 registers taken, the loop cannot get one for its label.
  const auto held = m_block.TakeGprs(29);
  Control(m_block).Do();
  EXPECT_EQ(m_block.GetStatus(), kNoFreeGpr);
  EXPECT_THAT(m_workspace.Errors(), HasSubstr("Control Run Time error."));
}

// The C++ twin of the program generated below. The two must be changed together.
int NestedLoops(int rows, int limit) {
  int sum = 0;
  for (int row = rows; row > 0; --row) {
    int column = 0;
    do {
      if (column > limit) break;
      sum += column % 2 ? row : 100;
    } while (row > ++column);
    if (sum > 700) break;
  }
  return sum;
}

TEST_F(GeneratedCode, NestedBranchesLoopsAndBreaksRunAsInCpp) {
  {
    GprVariable row(m_block), column(m_block);
    Control rows(m_block), columns(m_block), branch(m_block);
    m_result = 0;
    row = m_x;
    // InitWhile has to come before the condition is written. The instructions of `row > 0` are
    // generated while the argument is evaluated, and they must lie inside the loop to be computed
    // again on each pass.
    rows.InitWhile();
    rows.BeginWhile(row > 0);
    column = 0;
    columns.Do();
    columns.Break(column > m_y);
    // One Control object can serve several ifs in turn, as long as each is closed by Endif before
    // the next begins.
    branch.If(column % 2);
    m_result += row;
    branch.Else();
    m_result += 100;
    branch.Endif();
    column += 1;
    columns.While(row > column);
    branch.If(m_result > 700);
    // Leaves the outer loop from inside an if, so the jump has to cross the end of the branch as
    // well.
    rows.Break();
    branch.Endif();
    row -= 1;
    rows.EndWhile();
  }
  // Variables and labels returned their registers at the end of the scope above.
  EXPECT_EQ(m_gprs.GetValidGprNum(), 29u);
  // A limit of 0 breaks out of the inner loop at column 1, while 9 is never reached with fewer
  // than eight rows. Seven rows with limit 9 also take the outer break: 421 + 318 = 739 exceeds
  // 700.
  for (uint32_t rows = 0; rows < 8; ++rows) {
    for (uint32_t limit : {0, 2, 9})
      EXPECT_EQ(WalkBlock(m_block, {.gprs = {{m_x, rows}, {m_y, limit}}}).gprs[m_result],
                NestedLoops(rows, limit));
  }
}

// Deeper nesting: an if in the else-part of an if in the else-part of an if, two breaks out of
// each while loop, one of them from inside an if, and three loops after another on one object.
int SequentialLoops(int n, int limit) {
  int steps = 0, peak = n, threes = 0;
  while (n > 1) {
    if (steps > limit) break;
    if (n % 2) {
      n = n * 3 + 1;
    } else {
      n = n / 2;
      if (n % 3 == 0) {
        threes += 1;
      } else {
        if (n > 20) threes += 10;
      }
    }
    if (n > peak) peak = n;
    if (peak > 500) break;
    steps += 1;
  }
  int digits = 0;
  while (peak > 0) {
    peak = peak / 10;
    digits += 1;
    if (digits > 2) break;
  }
  int k = 0;
  do {
    k += 1;
    if (k == limit) break;
  } while (6 > k);
  // Packs four counters into one number. `digits` is at most 3 and `k` at most 6, so each keeps a
  // decimal digit to itself. For n = 6 and limit 50 there are 8 steps, one multiple of three, a
  // peak of 16 with 2 digits, and k = 6, which gives 80126.
  return ((steps * 100 + threes) * 10 + digits) * 10 + k;
}

TEST_F(GeneratedCode, SequentialLoopsOnOneObjectAndDeepBranchesRunAsInCpp) {
  {
    GprVariable n(m_block), steps(m_block), peak(m_block), threes(m_block), digits(m_block),
        k(m_block);
    Control loop(m_block), parity(m_block), by_three(m_block), big(m_block), branch(m_block);
    n = m_x;
    steps = 0;
    peak = m_x;
    threes = 0;
    loop.InitWhile();
    loop.BeginWhile(n > 1);
    loop.Break(steps > m_y);
    parity.If(n % 2);
    n = n * 3 + 1;
    parity.Else();
    n = n / 2;
    by_three.If(n % 3 == 0);
    threes += 1;
    by_three.Else();
    big.If(n > 20);
    threes += 10;
    big.Endif();
    by_three.Endif();
    parity.Endif();
    branch.If(n > peak);
    peak = n;
    branch.Endif();
    branch.If(peak > 500);
    loop.Break();
    branch.Endif();
    steps += 1;
    loop.EndWhile();

    digits = 0;
    // The object is used again after EndWhile. It must drop the label and the pending breaks of
    // the first loop, or the breaks below would lead to the wrong exit.
    loop.InitWhile();
    loop.BeginWhile(peak > 0);
    peak = peak / 10;
    digits += 1;
    loop.Break(digits > 2);
    loop.EndWhile();

    k = 0;
    loop.Do();
    k += 1;
    branch.If(k == m_y);
    loop.Break();
    branch.Endif();
    loop.While(6 > k);
    // This has to stand inside the scope, while the counters still own their registers.
    m_result = ((steps * 100 + threes) * 10 + digits) * 10 + k;
  }
  EXPECT_EQ(m_gprs.GetValidGprNum(), 29u);
  for (uint32_t n : {1, 2, 3, 6, 7, 9, 27, 97}) {
    // With limit 0 the first loop breaks after one step, but the last one never does, since k is
    // already 1 at the first comparison. With limit 3 the last loop stops at 3.
    for (uint32_t limit : {0, 3, 50})
      EXPECT_EQ(WalkBlock(m_block, {.gprs = {{m_x, n}, {m_y, limit}}}).gprs[m_result],
                SequentialLoops(n, limit))
          << n << " " << limit;
  }
}

TEST_F(GeneratedCode, ALentLabelRegisterServesItsOwnBlockOnly) {
  const auto label_of = [](const InstBlockNode& node) {
    // A loop begins with the comparison that sets its label, so the first instruction tells which
    // register was used.
    return node.GetInstList().front()->As<SSEqInst>()->m_src_reg0;
  };
  Control loop(m_block);
  // The register is lent before Do, which is where the label is generated.
  Control::SetSharedGpr(m_block, REG_FLX_09);
  loop.Do();
  loop.While(m_x);
  // The condition is already in a register, so the end of the loop is a single conditional jump.
  EXPECT_THAT(Opcodes(), ElementsAre(InstOpCode::SS_EQ, InstOpCode::GOTO_CON));
  EXPECT_EQ(label_of(m_block), REG_FLX_09);
  EXPECT_EQ(m_gprs.GetValidGprNum(), 29u);

  InstBlockNode next_block(m_gprs);
  Control(next_block).Do();
  EXPECT_EQ(label_of(next_block), REG_FLX_00);
}

TEST_F(GeneratedCode, AVectorTemplateAwaitsTheHalfThatItLoads) {
  const GprVariable &des = m_x, &count = m_y, &src = m_result;
  GprVariable pong(m_block), factor(m_block), addend(m_block);
  // Tells VVEAdd which half is loaded: an odd destination address means half 1. The other two
  // templates get no such variable and have to work it out from the address.
  pong = des % 2;
  factor = 2.0f;
  addend = 0;
  VNop({src, des, count}, 0, 5);
  VVEAdd({src, des, count, &pong}, PairMask(1, 2), 5);
  VSEmad({src, des, count}, 0, 5, factor, addend, EMAD_M20_N12);
  // Only `pong`, `factor` and `addend` still hold registers; the templates have returned theirs.
  EXPECT_EQ(m_gprs.GetValidGprNum(), 26u);

  // The walker faults on a wait for the other half.
  for (const auto& [address, points, units] :
       {std::tuple{32, 4, 1u}, {33, 5, 2u}, {34, 1, 1u}, {35, 8, 2u}}) {
    const Walk walk = WalkBlock(m_block, {.gprs = {{des, address}, {count, points}}});
    // A flag still set here would be a transfer that nothing waited for.
    EXPECT_TRUE(walk.flags.none());
    for (const Step& step : walk.StepsOf<DataStoreInst>())
      EXPECT_EQ(step.gprs[step.inst->As<DataStoreInst>()->data_len], units);
    for (const Step& step : walk.StepsOf<DataLoadInst>()) {
      EXPECT_EQ(step.gprs[step.inst->As<DataLoadInst>()->data_len], 4 * points);
      EXPECT_EQ(step.inst->As<DataLoadInst>()->mask_start, 4);
    }
    const Step emad = walk.StepsOf<VSEmadInst>().at(0);
    EXPECT_EQ(emad.gprs[emad.inst->As<VSEmadInst>()->m_src_reg0], 0u);
  }
}

TEST_F(GeneratedCode, TemplatesWithAKnownHalfAndReductionsHaveNoBranch) {
  // The run reads half 0 and its results come back into half 1, which the reductions read.
  VExp({m_y, m_x, m_y, /*pong=*/true}, 0, 0);
  VSum({m_x, m_y, m_result}, 0);
  VMax({m_x, m_y, m_result, /*wait=*/false}, 0);
  // The reduction that does not wait is one instruction shorter than the one that does.
  EXPECT_EQ(Opcodes().size(), 13u + 3u + 2u);
  // The source address 8 is even and the destination 1 is odd, which fits the half passed to VExp.
  // `m_y` is both the source address and the count.
  const Walk walk = WalkBlock(m_block, {.gprs = {{m_x, 1}, {m_y, 8}}});
  EXPECT_TRUE(walk.flags.none());

  // A reduction reads `count` elements at `src` into `result`.
  const Step sum = walk.StepsOf<VSumInst>().at(0);
  const auto& fields = *sum.inst->As<VSumInst>();
  EXPECT_EQ(sum.gprs[fields.m_src_ram_addr], 1u);
  EXPECT_EQ(sum.gprs[fields.m_read_data_len], 8u);
  EXPECT_EQ(fields.m_des_reg, m_result.Id());
}

}  // namespace
}  // namespace tarlen

// The gate schedules of an LSTM step, run in doubles on made-up products: a schedule is right when
// it leaves the textbook c and h where the state stores read them.

#include <gmock/gmock.h>

#include <cmath>
#include <map>
#include <tuple>

#include "instblocknode/recurrent/lstm_block_node.h"

namespace tarlen {
namespace {

using Position = std::tuple<uint32_t, uint32_t, bool>;

// A different value for each product of each gate, and for the cell state before the step.
double Product(uint32_t source) { return source >= 12 ? 0.7 : 0.1 * source - 0.45; }

constexpr uint32_t kInput = 0, kRecurrent = 4, kStatic = 8;

double Sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The input buffer; an operation reads the half that it does not write.
std::map<Position, double> RunSchedule(const std::vector<GateStep>& steps) {
  std::map<Position, double> ram;
  for (const GateStep& step : steps) {
    const Position des{step.des.depth, step.des.width, step.des.pong};
    if (step.kind == GateStep::kLoad) ram[des] = Product(step.source);
    if (step.kind != GateStep::kOp) continue;
    const double a = ram.at({step.source, step.src0, !step.des.pong});
    const double b = step.op == GateOp::kMul || step.op == GateOp::kAdd
                         ? ram.at({step.source, step.src1, !step.des.pong})
                         : 0.0;
    switch (step.op) {
      case GateOp::kAdd:
        ram[des] = a + b;
        break;
      case GateOp::kMul:
        ram[des] = a * b;
        break;
      case GateOp::kSigmoid:
        ram[des] = Sigmoid(a);
        break;
      case GateOp::kTanh:
        ram[des] = std::tanh(a);
        break;
      case GateOp::kCopy:
        ram[des] = a;
        break;
    }
  }
  return ram;
}

TEST(LstmSchedule, LeavesTheTextbookStatesWhereTheStoresReadThem) {
  for (const bool first : {true, false}) {
    for (const bool expose : {false, true}) {
      for (const bool static_input : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << "first " << first << ", expose " << expose << ", static " << static_input);
        // The first step without given states has neither h' nor c'.
        const bool recurrent = !first || expose;
        const auto pre = [&](uint32_t gate) {
          return Product(kInput + gate) + (recurrent ? Product(kRecurrent + gate) : 0.0) +
                 (static_input ? Product(kStatic + gate) : 0.0);
        };
        const double i = Sigmoid(pre(0)), f = Sigmoid(pre(1)), o = Sigmoid(pre(2));
        const double g = std::tanh(pre(3));
        const double c = i * g + (recurrent ? f * Product(12) : 0.0);

        const std::map<Position, double> ram =
            RunSchedule(LstmBlockNode::Schedule(first, expose, static_input));
        EXPECT_NEAR(ram.at({0, 0, true}), c, 1e-12);
        EXPECT_NEAR(ram.at({0, 1, true}), o * std::tanh(c), 1e-12);
      }
    }
  }
}

TEST(LstmSchedule, TheLoopKernelReadsTheStoredCellState) {
  for (const bool static_input : {false, true}) {
    int cell_loads = 0;
    for (const GateStep& step : LstmBlockNode::Schedule(false, false, static_input)) {
      if (step.kind == GateStep::kLoad && step.source >= 12) {
        EXPECT_EQ(step.source, 13u);
        ++cell_loads;
      }
    }
    EXPECT_EQ(cell_loads, 1);
  }
}

}  // namespace
}  // namespace tarlen

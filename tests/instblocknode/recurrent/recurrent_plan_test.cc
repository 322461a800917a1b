// The checks and numbers of an LSTM or RNN layer before any code, on nodes built by hand in the
// form that the optimiser leaves: input (c, 1, 1), output width the number of outputs.

#include "instblocknode/recurrent/recurrent_plan.h"

#include <gmock/gmock.h>

#include "opgraph/op_node.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::HasSubstr;

// The limits and message formats that both tests pass to PlanRecurrent. The `%d` fields are filled
// in the order the cases expect: width then limit, hidden then output, inputs then outputs.
constexpr RecurrentRules kLstm{
    .sub_code = 0x20,
    .max_dim = 5461,
    .output_too_wide = "output is out of max vector dimension. Dim: %d, max: %d.\n",
    .hidden_too_wide = "hidden is out of max vector dimension. Dim: %d, max: %d.\n",
    .hidden_not_output = "hidden dim( %d ) must be same as output dim( %d )\n",
    .missing_addr = "input or output addr error, %d, %d\n",
    .missing_static_addr = "inputaddr error, %d\n",
    .state_inputs = 2,
    .state_outputs = 3,
};

// Gives a node that plans without error when width equals hidden and both are within max_dim, so a
// case needs to change only what it wants refused. It has one input and one output address.
OpNode Layer(int32_t width, int32_t hidden) {
  OpNode node("lstm", OpType::kLSTM);
  node.m_input_channel = 4;
  node.m_input_height = node.m_input_width = 1;
  node.m_output_width = width;
  node.m_recurrent.hidden_c = hidden;
  node.m_recurrent.hidden_h = node.m_recurrent.hidden_w = 1;
  node.m_calc_type = CalcType::k8Bit;
  node.m_data_bit_mode = DataBitMode::k32Bit;
  node.m_input_addrs = {0x100};
  node.m_output_addrs = {0x200};
  return node;
}

TEST(RecurrentPlan, RefusesWhatTheStepCodeCannotHold) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and work only
    // on the node they are given.
    void (*change)(OpNode&);
    Status status;
    const char* message;
    const char* reporter = "";  // the record's function, which a lambda would misname
  };
  // The first two cases pin the limit from both sides: 5461 passes and 5462 fails. They move
  // hidden along with the output width, as a difference between the two is an error of its own,
  // shown by 64 against 65.
  const Case cases[] = {
      {"widest", [](OpNode& n) { n.m_output_width = n.m_recurrent.hidden_c = 5461; }, kOk, ""},
      {"too wide", [](OpNode& n) { n.m_output_width = n.m_recurrent.hidden_c = 5462; },
       Status{0xB2002}, "Dim: 5462, max: 5461"},
      {"hidden apart", [](OpNode& n) { n.m_recurrent.hidden_c = 64, n.m_output_width = 65; },
       Status{0xB2003}, "hidden dim( 64 ) must be same as output dim( 65 )"},
      {"calc type", [](OpNode& n) { n.m_calc_type = CalcType::kNone; }, Status{0xB2005}, ""},
      {"16 bit data", [](OpNode& n) { n.m_data_bit_mode = DataBitMode::k16Bit; }, Status{0xB2004},
       "data bit mode(1) does not match the calculate bit mode(0)", "func: PlanInputBytes line"},
      {"8 bit data in 16 bit",
       [](OpNode& n) {
         // Both modes must change here, since Layer starts from 32 bit data with 8 bit
         // calculation.
         n.m_data_bit_mode = DataBitMode::k8Bit;
         n.m_calc_type = CalcType::k16Bit;
       },
       Status{0xB2004}, "data bit mode(0) does not match the calculate bit mode(1)",
       "func: PlanInputBytes line"},
      {"no output", [](OpNode& n) { n.m_output_addrs.clear(); }, Status{0xB2007},
       "addr error, 1, 0", "func: PlanAddresses line"},
      {"no static address", [](OpNode& n) { n.m_recurrent.static_input = true; }, Status{0xB2007},
       "inputaddr error, 1", "func: PlanAddresses line"},
      {"no final states",
       [](OpNode& n) {
         n.m_recurrent.expose_hidden = true;
         // Three inputs are given, so the two outputs are what falls short of the rules'
         // state_outputs of 3.
         n.m_input_addrs = {1, 2, 3};
         n.m_output_addrs = {4, 5};
       },
       Status{0xB2007}, "addr error, 3, 2", "func: PlanAddresses line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace workspace;
    // Built anew for each case, so one case's change cannot leak into the next.
    OpNode node = Layer(5, 5);
    c.change(node);
    RecurrentPlan plan;
    // EXPECT rather than ASSERT, so a wrong status still lets the messages and the remaining cases
    // be checked.
    EXPECT_EQ(PlanRecurrent(node, kLstm, plan), c.status);
    EXPECT_THAT(workspace.Errors(), HasSubstr(c.message));
    EXPECT_THAT(workspace.Errors(), HasSubstr(c.reporter));
  }
}

TEST(RecurrentPlan, PadsRowsToTheAlignment) {
  OpNode node = Layer(10, 10);
  node.m_align_bytes = 64;
  // The node keeps only a pointer to this consumer, which must therefore outlive the planning
  // call.
  OpNode consumer("next", OpType::kReportop);
  consumer.m_data_bit_mode = DataBitMode::k8Bit;
  node.m_next_nodes = {&consumer};
  RecurrentPlan plan;
  // The checks below read the plan, which means nothing if planning failed, so the test stops
  // here.
  ASSERT_EQ(PlanRecurrent(node, kLstm, plan), kOk);
  // Ten outputs at one byte each take 10 bytes, rounded up to the 64 byte alignment.
  EXPECT_EQ(plan.output_row_bytes, 64u);
  EXPECT_EQ(plan.output_rest_units, 3u);  // 64 bytes are 4 units, of which 10 bytes use one
  EXPECT_EQ(plan.hidden_row_bytes, 64u);
  EXPECT_EQ(plan.output_quant_mode, OUT_LINEAR32_TO_NONLINEAR8);
}

}  // namespace
}  // namespace tarlen

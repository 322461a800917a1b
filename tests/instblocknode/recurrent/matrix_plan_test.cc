// The numbers, table rows, record and refusals of a matrix product, on nodes built by hand: A of
// M rows and B of N rows, both K wide.

#include "instblocknode/recurrent/matrix_plan.h"

#include <gmock/gmock.h>

#include <optional>
#include <stdexcept>

#include "instblocknode/recurrent/matrix_block_node.h"
#include "opgraph/op_node.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::Each;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;

// A product with its two producers and, if asked, a consumer.
struct Product {
  // Builds the smallest graph that a product needs: the row counts become the producers' output
  // heights and K their shared output width. The nodes point at one another inside this object, so
  // a copied or moved Product would still refer to the nodes of the old one.
  Product(uint32_t m, uint32_t n, uint32_t k, CalcType calc = CalcType::k8Bit,
          std::optional<DataBitMode> next = std::nullopt)
      : a("a", OpType::kPreprocess),
        b("b", OpType::kPreprocess),
        node("mm", OpType::kMatMul),
        consumer("next", OpType::kReportop) {
    a.m_output_height = static_cast<int32_t>(m);
    b.m_output_height = static_cast<int32_t>(n);
    a.m_output_width = b.m_output_width = static_cast<int32_t>(k);
    a.m_id = 0, b.m_id = 1, node.m_id = 2, consumer.m_id = 3;
    node.m_prev_nodes = {&a, &b};
    node.m_calc_type = calc;
    node.m_data_bit_mode = calc == CalcType::k16Bit ? DataBitMode::k16Bit : DataBitMode::k8Bit;
    // A lies above 4 GiB so that the high and low halves of its address differ: 0x1'0000'1000
    // splits into 1 and 0x1000.
    node.m_input_addrs = {0x1'0000'1000, 0x2000};
    node.m_output_addrs = {0x3000};
    // Without `next` the node has no consumer at all, which is a case of its own for the output
    // format. The delta of 5 is simply a value other than 0, so a test can tell that it was taken
    // over.
    if (next) {
      consumer.m_data_bit_mode = *next;
      consumer.m_data_delta = 5;
      node.m_next_nodes = {&consumer};
    }
  }

  // The code of the node, as the driver has it generated.
  Status Generate() {
    // The block is built here and not in the constructor, so whatever a test changes on the nodes
    // beforehand takes effect. A second call destroys the earlier block, and references obtained
    // from it with it.
    block.emplace(node, gprs);
    return block->Generate();
  }
  // The block of the last Generate(); reading it before any throws, which fails the test.
  const MatrixBlockNode& Block() const {
    if (!block) throw std::logic_error("the product has not been generated");
    return *block;
  }
  const MatrixPlan& Plan() const { return Block().GetPlan(); }

  // Members are destroyed in reverse order, so the block goes before the register manager and the
  // nodes it was built with; keep it last.
  Workspace workspace;
  OpNode a, b, node, consumer;
  GPRManager gprs;
  std::optional<MatrixBlockNode> block;
};

// The row length is K in bytes rounded up to 16: 13 values of 16 bit are 26 bytes, hence 32. In 8
// bit the block takes 16384 / length lines of 16 rows, capped at 256 rows: 1024 gives 16 lines and
// 256 rows, 10208 gives one line and 16 rows. This is a capacity, so it can exceed the 40 rows
// that A has.
TEST(MatrixPlan, CutsRowsOfAIntoBlocksThatFitTheInputBuffer) {
  struct Case {
    uint32_t k;
    CalcType calc;
    uint32_t data_len, rows_per_block, ddr_length;
  };
  const Case cases[] = {
      {64, CalcType::k8Bit, 64, 256, 64},  // 256 rows at most
      {1024, CalcType::k8Bit, 1024, 256, 1024},
      {2000, CalcType::k8Bit, 2000, 128, 2000},  // 16384 / 2000 = 8 lines of 16 rows
      {10208, CalcType::k8Bit, 10208, 16, 10208},
      {50, CalcType::k8Bit, 64, 256, 64},
      {5104, CalcType::k16Bit, 10208, 16, 10208},
      {13, CalcType::k16Bit, 32, 16, 32},  // 16 rows whatever the width
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    Product product(40, 4, c.k, c.calc);
    ASSERT_EQ(product.Generate(), kOk);
    const MatrixPlan& plan = product.Plan();
    EXPECT_EQ(plan.matrix_data_len, c.data_len);
    EXPECT_EQ(plan.rows_per_block, c.rows_per_block);
    // Both lengths count units of 16 bytes: 10208 bytes are 638.
    EXPECT_EQ(plan.matrix_valid_addr, c.data_len / 16);
    EXPECT_EQ(plan.ip_read_data_len, c.data_len / 16);
    EXPECT_EQ(plan.data_ddr_length, c.ddr_length);
    const IBDParaTableItem& row = product.Block().GetIbdTable().at(0);
    // The table keeps the width in bytes before rounding, 26 for the row whose padded length is
    // 32.
    EXPECT_EQ(row.m_din_width, c.k * (c.calc == CalcType::k16Bit ? 2 : 1));
    EXPECT_EQ(row.m_align_bytes, c.ddr_length / 16);
    EXPECT_EQ(row.m_width_step, 0);
  }
}

// N is rounded up to a multiple of 4 in either width, then divided by the group size: 5 rows
// become 8, which are 2 groups of 4 in 8 bit and 8 groups of 1 in 16 bit. After that rounding no
// group is left partly filled, so the last one is as large as the others.
TEST(MatrixPlan, GroupsRowsOfBFourToAnEngineSetIn8Bit) {
  struct Case {
    uint32_t n;
    CalcType calc;
    uint32_t output_channel, group, groups, last;
  };
  const Case cases[] = {
      {4, CalcType::k8Bit, 4, 4, 1, 4},   {5, CalcType::k8Bit, 8, 4, 2, 4},
      {12, CalcType::k8Bit, 12, 4, 3, 4}, {5, CalcType::k16Bit, 8, 1, 8, 1},
      {1, CalcType::k16Bit, 4, 1, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    Product product(8, c.n, 48, c.calc);
    ASSERT_EQ(product.Generate(), kOk);
    const MatrixPlan& plan = product.Plan();
    EXPECT_EQ(plan.output_channel, c.output_channel);
    EXPECT_EQ(plan.ip_data_len, c.group);
    EXPECT_EQ(plan.loop_matrix_load, c.groups);
    EXPECT_EQ(plan.last_ip_data_len, c.last);
    // The record keeps N as it is.
    EXPECT_EQ(product.node.m_debug_infos.at(0).m_result_w, c.n);
  }
}

// Padding depends on whether a row ends on a 16-byte boundary: 48 bytes and 40 values of 2 bytes
// do, while 50 bytes leave 2 over and 42 values of 2 bytes leave 4.
TEST(MatrixPlan, PadsTheLanesBeyondTheWidth) {
  struct Case {
    uint32_t k;
    CalcType calc;
    uint32_t words, word;
  };
  const Case cases[] = {
      {48, CalcType::k8Bit, 0, 0},
      {50, CalcType::k8Bit, 64, 0x80808080},
      {40, CalcType::k16Bit, 0, 0},
      {42, CalcType::k16Bit, 64, 0x80008000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    Product product(8, 4, c.k, c.calc);
    ASSERT_EQ(product.Generate(), kOk);
    // The size has to be checked as well, since Each holds for an empty table whatever the word
    // is.
    EXPECT_THAT(product.Block().GetParaVec(), SizeIs(c.words));
    EXPECT_THAT(product.Block().GetParaVec(), Each(c.word));
  }
}

// A row of C holds N = 8 values in the consumer's width, rounded up to the node's alignment: 8
// bytes become 16 for an 8-bit consumer. With no consumer the values stay 32 bit, as for a 32-bit
// one. The rest counts the unused 16-byte units: (64 - 32) / 16 = 2.
TEST(MatrixPlan, StoresRowsOfCInTheConsumersWidth) {
  struct Case {
    std::optional<DataBitMode> next;
    uint32_t align;
    uint32_t row_bytes, rest, data_width;
    OutQuantizationMode quant;
  };
  const Case cases[] = {
      {DataBitMode::k16Bit, 16, 16, 0, 2, OUT_LINEAR32_TO_NONLINEAR16},
      {DataBitMode::k8Bit, 16, 16, 0, 1, OUT_LINEAR32_TO_NONLINEAR8},
      {std::nullopt, 16, 32, 0, 4, OUT_NO_QUANT},
      {DataBitMode::k32Bit, 64, 64, 2, 4, OUT_NO_QUANT},  // 32 bytes in a row of 4 units
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row_bytes);
    Product product(8, 8, 48, CalcType::k8Bit, c.next);
    // Set before Generate(), which works out the row size from it.
    product.node.m_align_bytes = static_cast<int32_t>(c.align);
    ASSERT_EQ(product.Generate(), kOk);
    const MatrixPlan& plan = product.Plan();
    EXPECT_EQ(plan.output_row_bytes, c.row_bytes);
    EXPECT_EQ(plan.output_quant_mode, c.quant);
    const DoutMivoParaTableItem& row = product.Block().GetDoutTable().at(0);
    EXPECT_EQ(row.m_dout_c_addr_offset, c.row_bytes);
    EXPECT_EQ(row.m_rest_bytes, c.rest);
    EXPECT_EQ(row.m_dout_only_flag, 1);
    const DebugInfo& info = product.node.m_debug_infos.at(0);
    EXPECT_EQ(info.m_data_width, c.data_width);
    EXPECT_EQ(info.m_row_ddr_size, c.row_bytes);
    EXPECT_EQ(info.m_result_h, 8u);
    EXPECT_EQ(info.m_new_data_addr, 0x3000u);
    EXPECT_EQ(info.m_output_delta, c.next ? 5 : 0);
  }
}

TEST(MatrixPlan, ReadsTheAddressesOfBothInputs) {
  Product product(8, 4, 48);
  ASSERT_EQ(product.Generate(), kOk);
  const MatrixPlan& plan = product.Plan();
  EXPECT_EQ(plan.input_a_high, 1u);
  EXPECT_EQ(plan.input_a_low, 0x1000u);
  EXPECT_EQ(plan.input_b_low, 0x2000u);
  EXPECT_EQ(plan.output_addr, 0x3000u);
}

// The product is the second input of the consumer, so the second delta, 9, must win over the
// first, 3, and over the consumer's own delta of 5.
TEST(MatrixPlan, TakesTheDeltaOfItsInputOfAnEltwiseConsumer) {
  Product product(8, 4, 48, CalcType::k8Bit, DataBitMode::k8Bit);
  OpNode other("other", OpType::kPreprocess);
  other.m_id = 7;
  product.consumer.SetOpType(OpType::kEltwise);
  product.consumer.m_prev_nodes = {&other, &product.node};
  product.consumer.m_input_deltas = {3, 9};
  ASSERT_EQ(product.Generate(), kOk);
  EXPECT_EQ(product.Plan().output_delta, 9);
  EXPECT_EQ(product.node.m_debug_infos.at(0).m_output_delta, 9);
}

TEST(MatrixPlan, RefusesWhatTheEnginesCannotTake) {
  struct Case {
    const char* name;
    void (*change)(Product&);
    Status status;
    const char* message;
    // Where this is true, the test also expects the construction error in the log and an empty
    // instruction list.
    bool unbuilt = false;  // refused before any code
  };
  const Case cases[] = {
      {"widest in 8 bit", [](Product& p) { p.a.m_output_width = p.b.m_output_width = 10208; }, kOk,
       ""},
      {"too wide in 8 bit", [](Product& p) { p.a.m_output_width = p.b.m_output_width = 10209; },
       Status{0xB2804}, "more than size of para ram. Return = 10209"},
      {"too wide in 16 bit",
       [](Product& p) {
         // 5105 values of 2 bytes are 10210 bytes, just over the 10208 that the first row shows to
         // be accepted. The message still gives the width in values.
         p.node.m_calc_type = CalcType::k16Bit;
         p.a.m_output_width = p.b.m_output_width = 5105;
       },
       Status{0xB2804}, "Return = 5105"},
      {"32-bit inputs", [](Product& p) { p.node.m_data_bit_mode = DataBitMode::k32Bit; },
       Status{0xB2802}, "do not support other date types. Return = 2"},
      {"consumer of half bytes",
       [](Product& p) {
         // The product starts without a consumer, so it must be linked here for its width to
         // count.
         p.consumer.m_data_bit_mode = DataBitMode::kHalfByte;
         p.node.m_next_nodes = {&p.consumer};
       },
       Status{0xB2805}, "do not support other data types. Return = 0"},
      {"calculation type", [](Product& p) { p.node.m_calc_type = CalcType::kNone; },
       Status{0xB2805}, "Do not support such cal types!", true},
      {"widths apart", [](Product& p) { p.b.m_output_width = 47; }, Status{0xB2805},
       "Need two input address for matrix multiply!", true},
      {"one producer", [](Product& p) { p.node.m_prev_nodes.pop_back(); }, Status{0xB2805},
       "Need two input address for matrix multiply!", true},
      {"one input address", [](Product& p) { p.node.m_input_addrs.pop_back(); }, Status{0xB2805},
       "Need two input address for matrix multiply!", true},
      {"no output address", [](Product& p) { p.node.m_output_addrs.clear(); }, Status{0xB2805},
       "new addr is not set", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new product, so one change cannot carry over into the next.
    Product product(8, 4, 48);
    c.change(product);
    ExpectRefused(product.workspace, c.status, c.message, [&] { return product.Generate(); });
    if (c.unbuilt) {
      EXPECT_THAT(product.workspace.Errors(), HasSubstr("matrix construction error"));
      // Block() does not throw after a refusal, because Generate() stores the block before it
      // generates any code.
      EXPECT_THAT(product.Block().GetInstList(), IsEmpty());
    }
  }
}

// The comparison is exact, spaces and line order included. The inputs make rounded values differ
// from given ones: K = 50 prints as it is beside a length of 64 and 4 units, N = 5 shows as 8
// channels in 2 groups, and 12288 is the output address 0x3000.
TEST(MatrixPlan, PrintsItsMembers) {
  Product product(8, 5, 50);
  ASSERT_EQ(product.Generate(), kOk);
  std::ostringstream out;
  product.Block().PrintInfo(out);
  EXPECT_EQ(out.str(),
            "\nMatrixBlockNode-----\n"
            "[m_input_width : 50 ] \n"
            "[m_input_height : 8 ] \n"
            "[ m_calculate_type : 0 ]\n"
            "[ m_cal_type : 0 ]\n"
            "[ m_data_bit_mode : 0 ]\n"
            "[ m_output_addr : 12288 ]\n"
            "[ m_output_channel : 8 ]\n"
            "[ m_matrix_data_len : 64 ]\n"
            "[ m_matrix_valid_addr : 4 ]\n"
            "[ m_ip_read_data_len : 4 ]\n"
            "[ m_ip_data_len : 4 ]\n"
            "[ m_loop_matrix_load : 2 ]\n"
            "[ m_last_ip_data_len : 4 ]\n"
            "[ m_data_ddr_length : 64 ]\n");
}

}  // namespace
}  // namespace tarlen

#include <gmock/gmock.h>

#include <deque>
#include <memory>

#include "instblocknode/detection/filter_block_node.h"
#include "instblocknode/detection/nms_block_node.h"
#include "instblocknode/detection/sort_block_node.h"
#include "support/block_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

class BoxListLayer : public testing::Test {
 protected:
  // A layer of `type` between a producer of `producer_type` and a consumer.
  OpNode& MakeLayer(OpType type, OpType producer_type = OpType::kNMS) {
    OpNode& producer = m_nodes.emplace_back("producer", producer_type);
    OpNode& layer = m_nodes.emplace_back("layer", type);
    OpNode& consumer = m_nodes.emplace_back("consumer", OpType::kFilterBox);
    producer.SetVarLengthOutput(producer.IsDetectionOp() && producer_type != OpType::kDecBbox);
    layer.m_id = 1, consumer.m_id = 2;
    layer.m_input_addrs = {kInputAddr};
    layer.m_output_addrs = {kInputAddr};
    layer.m_extra_buffer_addr = kBufferAddr;
    layer.m_input_width = 300;
    layer.m_detection.top_k = 100;
    layer.m_detection.result_line_size = 1200;
    layer.m_output_blobs = {Blob(1, 1, 1, 300)};
    layer.m_prev_nodes = {&producer};
    layer.m_next_nodes = {&consumer};
    producer.m_next_nodes = {&layer};
    consumer.m_prev_nodes = {&layer};
    return layer;
  }

  static std::unique_ptr<OpBlockNode> MakeBlock(OpNode& layer, GPRManager& gprs) {
    switch (layer.GetOpType()) {
      case OpType::kSort:
        return std::make_unique<SortBlockNode>(layer, gprs);
      case OpType::kNMS:
        return std::make_unique<NmsBlockNode>(layer, gprs);
      default:
        return std::make_unique<FilterBlockNode>(layer, gprs);
    }
  }

  // Register 29 addresses the length word of the list, which holds `count`; the box unit keeps
  // `kept` boxes.
  static WalkOptions VarLengthInput(uint32_t count, uint32_t kept = 0, uint32_t offset = 0) {
    return {.gprs = {{REG_FLX_LOOP_COUNT, kLengthWord}},
            .gpr_ram = {{kLengthWord, count}, {gpr_ram::kBoxCount, offset}},
            .unit_result = [kept](const Step&) -> Word { return kept; }};
  }

  static constexpr uint32_t kLengthWord = 3;

  static constexpr uint32_t kInputAddr = 0x1000;
  static constexpr uint32_t kBufferAddr = 0x80000;
  Workspace m_workspace;
  GPRManager m_gprs;
  std::deque<OpNode> m_nodes;
};

// Each variable takes the lowest free register on first use and keeps it to the end of the layer,
// so the registers of the hand-over follow from the order of the program.
TEST_F(BoxListLayer, RegistersAreTakenInTheOrderOfFirstUseAndKeptToTheEnd) {
  const struct {
    const char* name;
    OpType type, producer;
    bool multi_class;
    GprId kept;         // the result register of the unit, or the count register of a sort
    GprId above;        // the destination of the top_k test, where there is one
    GprId carry, size;  // the second destination and the second source of the last addition
  } rows[] = {
      {"sort", OpType::kSort, OpType::kNMS, false, GprId{3}, kNoGpr, GprId{8}, GprId{9}},
      {"nms", OpType::kNMS, OpType::kSort, false, GprId{3}, GprId{9}, GprId{8}, GprId{10}},
      {"filter", OpType::kFilterBox, OpType::kNMS, false, GprId{7}, GprId{8}, GprId{6}, GprId{9}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    m_nodes.clear();
    auto block = MakeBlock(MakeLayer(row.type, row.producer), m_gprs);
    GenerateAndWalk(*block, VarLengthInput(50));
    const SSAddInst* last_add = nullptr;
    const SSGtInst* above = nullptr;
    GprId kept = kNoGpr;
    for (const auto& inst : block->GetInstList()) {
      if (const auto* add = inst->As<SSAddInst>()) last_add = add;
      if (const auto* gt = inst->As<SSGtInst>(); gt && !gt->m_des_reg.is_flag) above = gt;
      if (const auto* sort = inst->As<SortInst>()) kept = sort->top_num_reg;
      if (const auto* nms = inst->As<NmsInst>()) kept = nms->output_len_reg;
      if (const auto* filter = inst->As<FilterInst>()) kept = filter->output_len_reg;
    }
    EXPECT_EQ(kept, row.kept);
    if (row.above != kNoGpr) {
      EXPECT_EQ(above->m_des_reg.number, static_cast<uint32_t>(row.above));
    }
    EXPECT_EQ(last_add->m_des_reg0, REG_FLX_PIC_CNT);
    EXPECT_EQ(last_add->m_des_reg1, row.carry);
    EXPECT_EQ(last_add->m_src_reg1.bits, static_cast<uint32_t>(row.size));
  }
}

TEST_F(BoxListLayer, AMultiClassSortKeepsTheOffsetWordInItsRegisterToTheEnd) {
  OpNode& layer = MakeLayer(OpType::kSort, OpType::kDecBbox);
  layer.m_detection.multi_class_sorting = true;
  SortBlockNode block(layer, m_gprs);
  WalkOptions options = VarLengthInput(0, 7, 1200);
  const Walk walk = GenerateAndWalk(block, options);
  // The count comes from word 480 through $4; the filter's count goes to word 0 through $8.
  const auto& insts = block.GetInstList();
  const auto* filter = insts[insts.size() - 8]->As<FilterInst>();
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->output_len_reg, GprId{7});
  const auto* to_word0 = insts[insts.size() - 5]->As<GPRMoveInst>();
  const auto* to_word480 = insts[insts.size() - 3]->As<GPRMoveInst>();
  EXPECT_EQ(to_word0->des_addr, GprId{8});
  EXPECT_EQ(to_word0->src_addr.bits, 7u);
  EXPECT_EQ(to_word480->des_addr, GprId{4});
  EXPECT_EQ(to_word480->src_addr.bits, 8u);
  EXPECT_EQ(walk.gpr_ram[0], 7u);
  EXPECT_EQ(walk.gpr_ram[gpr_ram::kBoxCount], 0u);
}

// What the program leaves for the next layer: the kept count, cut to top_k, as the list's length,
// and in REG_FLX_PIC_CNT the running offset moved past this output.
TEST_F(BoxListLayer, HandsOnTheKeptCountAndTheOffsetPastItsOutput) {
  const struct {
    const char* name;
    OpType type;
    uint32_t count, kept, offset;
    bool multi_class_layout;
    int32_t align;
    uint32_t source, length, out_bytes;
  } rows[] = {
      {"sort of fewer than top_k", OpType::kSort, 50, 0, 0, false, 16, 0x1000, 50, 6000},
      {"sort of more", OpType::kSort, 300, 0, 48, false, 16, 0x1030, 100, 6000},
      {"sort rounds the source", OpType::kSort, 300, 0, 40, true, 16, 0x1030, 100, 400},
      {"nms above top_k", OpType::kNMS, 300, 150, 40, false, 16, 0x1028, 100, 6000},
      {"nms at top_k", OpType::kNMS, 300, 100, 0, true, 32, 0x1000, 100, 416},
      {"filter of three", OpType::kFilterBox, 300, 3, 40, true, 16, 0x1030, 3, 16},
      {"filter of three, 32", OpType::kFilterBox, 300, 3, 0, true, 32, 0x1000, 3, 32},
      {"filter of none", OpType::kFilterBox, 300, 0, 0, true, 32, 0x1000, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    m_nodes.clear();
    OpNode& layer = MakeLayer(row.type, OpType::kNMS);
    layer.m_detection.multi_class_output = row.multi_class_layout;
    layer.m_align_bytes = row.align;
    auto block = MakeBlock(layer, m_gprs);
    const Walk walk = GenerateAndWalk(*block, VarLengthInput(row.count, row.kept, row.offset));
    std::vector<Step> units = walk.StepsOf<SortInst>();
    for (const Step& step : walk.StepsOf<NmsInst>()) units.push_back(step);
    for (const Step& step : walk.StepsOf<FilterInst>()) units.push_back(step);
    ASSERT_EQ(units.size(), 1u);
    const InstructionBase& inst = *units[0].inst;
    const GprId source = inst.As<SortInst>()  ? inst.As<SortInst>()->src_ddr_addr_reg
                         : inst.As<NmsInst>() ? inst.As<NmsInst>()->src_ddr_addr_reg
                                              : inst.As<FilterInst>()->src_ddr_addr_reg;
    EXPECT_EQ(units[0].gprs[source], row.source);
    EXPECT_EQ(walk.gpr_ram[kLengthWord], row.length);
    EXPECT_EQ(walk.gprs[REG_FLX_PIC_CNT], row.offset + row.out_bytes);
  }
}

// The family decides which refusal a layer that lacks both an output and a consumer gets; the
// record names the function that refuses.
TEST_F(BoxListLayer, RefusesALayerWithoutOutputOrConsumerInTheFamilysOrder) {
  const struct {
    const char* name;
    OpType type;
    bool output, consumer;
    const char* message;
  } rows[] = {
      {"sort without output", OpType::kSort, false, true, "ERROR:output shape error"},
      {"sort without consumer", OpType::kSort, true, false, "ERROR:no next layer"},
      {"sort without both", OpType::kSort, false, false, "ERROR:output shape error"},
      {"filter without both", OpType::kFilterBox, false, false, "ERROR:output shape error"},
      {"nms without output", OpType::kNMS, false, true, "ERROR:output shape error"},
      {"nms without both", OpType::kNMS, false, false, "ERROR:no next layer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    m_nodes.clear();
    const Workspace workspace;
    GPRManager gprs;
    OpNode& layer = MakeLayer(row.type);
    if (!row.output) layer.m_output_blobs.clear();
    if (!row.consumer) layer.m_next_nodes.clear();
    auto block = MakeBlock(layer, gprs);
    EXPECT_EQ(block->Generate(), kFailure);
    EXPECT_THAT(workspace.Errors(),
                testing::ContainsRegex(std::string("func: SetDebugInfo line: ") + "[0-9]+\n" +
                                       row.message));
  }
}

}  // namespace
}  // namespace tarlen

// What every layer on the pooling unit owes the output unit and the engines, whatever it pools:
// the activation of its stores with the bounds and the lookup table that activation needs, and
// engines left off when the layer ends, so that the next layer starts from none.
#include <gmock/gmock.h>

#include <array>
#include <memory>
#include <optional>

#include "instblocknode/pooling/pass_through_block_node.h"
#include "instblocknode/pooling/pool_block_node.h"
#include "instblocknode/pooling/ps_roi_pooling_block_node.h"
#include "instblocknode/pooling/roi_pool_block_node.h"
#include "isa/visit.h"
#include "support/block_walk.h"
#include "support/layer_values.h"
#include "support/roi_host.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

constexpr uint32_t kInputAddr = 0x1000'0000, kOutputAddr = 0x4000'0000;
constexpr uint32_t kEngineCount = 4;
// Bounds of the output unit's lookup table, in words with 12 fraction bits.
constexpr int32_t kOne = 4096;
constexpr uint8_t kTableRange = 4;

enum class Family { kPooling, kRoi, kPassThrough, kPsRoi };

const char* NameOf(Family family) {
  switch (family) {
    case Family::kPooling:
      return "pooling";
    case Family::kRoi:
      return "ROI pooling";
    case Family::kPassThrough:
      return "pass-through";
    case Family::kPsRoi:
      return "position-sensitive ROI pooling";
  }
  return "";
}

void SetCommon(OpNode& node, int32_t channels, int32_t height, int32_t width) {
  node.m_input_channel = channels;
  node.m_input_height = height;
  node.m_input_width = width;
  node.m_calc_type = CalcType::k8Bit;
  node.m_data_bit_mode = DataBitMode::k8Bit;
  node.m_align_bytes = 16;
  node.m_input_addrs = {kInputAddr};
  node.m_output_addrs = {kOutputAddr};
}

// A small layer of each family with the activation merged into it, and a node behind it that only
// decides the format of its result.
OpType OpTypeOf(Family family) {
  switch (family) {
    case Family::kPooling:
      return OpType::kPoolingMax;
    case Family::kRoi:
      return OpType::kROIPooling;
    case Family::kPassThrough:
      return OpType::kPassthrough;
    case Family::kPsRoi:
      return OpType::kPSROI;
  }
  return OpType::kPoolingMax;
}

struct Layer {
  Layer(Family of, ActivationType activation);

  std::unique_ptr<OpBlockNode> Block(GPRManager& gprs) {
    switch (family) {
      case Family::kPooling:
        return std::make_unique<PoolBlockNode>(node, gprs);
      case Family::kRoi:
        return std::make_unique<ROIPoolBlockNode>(node, gprs);
      case Family::kPassThrough:
        return std::make_unique<PassThroughBlockNode>(node, gprs);
      case Family::kPsRoi:
        return std::make_unique<PSROIPoolingBlockNode>(node, gprs);
    }
    return nullptr;
  }

  Family family;
  OpNode node;
  OpNode next;
};

Layer::Layer(Family of, ActivationType activation)
    : family(of), node(NameOf(of), OpTypeOf(of)), next("next", OpType::kNop) {
  switch (family) {
    case Family::kPooling:
      SetCommon(node, 20, 30, 30);
      node.m_output_channel = 20;
      node.m_output_height = node.m_output_width = 15;
      node.m_kernel_h = node.m_kernel_w = node.m_dilated_kernel_h = node.m_dilated_kernel_w = 2;
      node.m_stride_h = node.m_stride_w = 2;
      break;
    case Family::kRoi:
      SetCommon(node, 64, 14, 14);
      node.m_output_channel = 64;
      node.m_output_height = node.m_output_width = 1;
      node.m_roi.pooled_h = node.m_roi.pooled_w = 1;
      node.m_roi.max_roi_frame_cnt = 300;
      break;
    case Family::kPassThrough:
      SetCommon(node, 16, 16, 16);
      node.m_pass_through = {64, 2, 2};
      node.m_output_channel = 64;
      node.m_output_height = node.m_output_width = 8;
      break;
    case Family::kPsRoi:
      SetCommon(node, 18, 8, 8);
      node.m_roi.output_dim = 2;
      node.m_roi.group_size = 3;
      node.m_roi.max_roi_frame_cnt = 300;
      node.m_output_channel = 2;
      node.m_output_height = node.m_output_width = 1;
      break;
  }
  node.m_af_type = activation;
  next.m_data_bit_mode = node.m_data_bit_mode;
  node.m_next_nodes = {&next};
  next.m_prev_nodes = {&node};
}

// The runtime's ROI information for the families that read it: windows of both lists.
WalkOptions OptionsFor(const Layer& layer, const OpBlockNode& block, std::vector<uint32_t>& info) {
  if (layer.family != Family::kRoi && layer.family != Family::kPsRoi) return {};
  const uint32_t bands =
      layer.family == Family::kRoi
          ? static_cast<const ROIPoolBlockNode&>(block).GetRowSlices().count
          : static_cast<const PSROIPoolingBlockNode&>(block).GetRowSlices().count;
  RoiLists lists{2, std::vector<uint32_t>(bands, 0)};
  lists.banded.back() = 3;
  const bool ps = layer.family == Family::kPsRoi;
  const uint32_t bins = ps ? layer.node.m_roi.group_size * layer.node.m_roi.group_size : 1;
  info = InfoBlock(lists, bins, roi_info::HeaderBytes(bands),
                   ps ? RoiTail::kRowFactors : RoiTail::kProposalIndices);
  return HostOptions(info, Polling::kEngineDoneFirst);
}

class PoolingFamily : public testing::Test {
  Workspace m_workspace;
};

// The output unit applies the merged activation on the way out: its row bounds a lookup table to
// [0, 1] for a sigmoid and to [-1, 1] otherwise, over a range of 4, and a sigmoid or tanh has its
// own table loaded before the first store. The ROI pooling has no slope for PReLU or Abs and rounds
// them up to a ReLU.
TEST_F(PoolingFamily, StoresWithTheActivationAndTheTableThatItMerged) {
  using enum ActivationType;
  struct Case {
    ActivationType activation;
    AfType stored, stored_by_roi;
  };
  for (const Family family : {Family::kPooling, Family::kRoi, Family::kPassThrough}) {
    for (const Case& c : std::vector<Case>{{kNone, ONLY_BATCH_NORM, ONLY_BATCH_NORM},
                                           {kReLU, BN_RELU, BN_RELU},
                                           {kPReLU, BN_PRELU, BN_RELU},
                                           {kAbs, BN_PRELU, BN_RELU},
                                           {kSigmoid, BN_SIG_TANH, BN_SIG_TANH},
                                           {kTanH, BN_SIG_TANH, BN_SIG_TANH}}) {
      SCOPED_TRACE(testing::Message()
                   << NameOf(family) << ", activation " << static_cast<int>(c.activation));
      Layer layer(family, c.activation);
      GPRManager gprs;
      const std::unique_ptr<OpBlockNode> block = layer.Block(gprs);
      ASSERT_EQ(block->Generate(), kOk);

      ASSERT_FALSE(block->GetDoutTable().empty());
      for (const DoutMivoParaTableItem& row : block->GetDoutTable()) {
        EXPECT_EQ(row.m_up_bound, kOne);
        EXPECT_EQ(row.m_lower_bound, c.activation == kSigmoid ? 0 : -kOne);
        EXPECT_EQ(row.m_range, kTableRange);
      }

      const AfType stored = family == Family::kRoi ? c.stored_by_roi : c.stored;
      size_t stores = 0, table_loads = 0;
      for (const auto& inst : block->GetInstList()) {
        if (const auto* store = inst->As<DataStoreInst>()) {
          ++stores;
          EXPECT_EQ(store->af_type, stored);
          EXPECT_EQ(table_loads, c.activation == kSigmoid || c.activation == kTanH ? 1u : 0u)
              << "a store before the table is loaded";
        }
        if (const auto* load = inst->As<TableLoadInst>(); load && load->type == AF_TABLE)
          ++table_loads;
      }
      EXPECT_GT(stores, 0u);

      std::vector<AddrKind> tables;
      for (const AddrPatch& patch : block->GetPatches())
        if (patch.kind == AddrKind::kSigmoidTable || patch.kind == AddrKind::kTanhTable)
          tables.push_back(patch.kind);
      if (c.activation == kSigmoid)
        EXPECT_THAT(tables, testing::ElementsAre(AddrKind::kSigmoidTable));
      else if (c.activation == kTanH)
        EXPECT_THAT(tables, testing::ElementsAre(AddrKind::kTanhTable));
      else
        EXPECT_THAT(tables, testing::IsEmpty());
    }
  }
}

// On the model of the machine, every result that the engines store passes through the output
// unit's activation with the fields of the row that the layer loaded: its own slope, the bounds 1.0
// and 0.0 for a sigmoid and 1.0 and -1.0 otherwise, and a range of 4; without an activation the
// results pass unchanged.
TEST_F(PoolingFamily, StoresEveryResultThroughTheActivationOfItsRow) {
  using enum ActivationType;
  constexpr int32_t kSlope = 1024;
  const struct Case {
    ActivationType activation;
    std::optional<OutputUnitActivation> expected;
  } cases[] = {
      {kNone, std::nullopt},
      {kReLU, OutputUnitActivation{BN_RELU, kSlope, kOne, -kOne, kTableRange}},
      {kPReLU, OutputUnitActivation{BN_PRELU, kSlope, kOne, -kOne, kTableRange}},
      {kAbs, OutputUnitActivation{BN_PRELU, kSlope, kOne, -kOne, kTableRange}},
      {kSigmoid, OutputUnitActivation{BN_SIG_TANH, kSlope, kOne, 0, kTableRange}},
      {kTanH, OutputUnitActivation{BN_SIG_TANH, kSlope, kOne, -kOne, kTableRange}},
  };
  // The families whose programs need nothing from the runtime.
  for (const Family family : {Family::kPooling, Family::kPassThrough}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << NameOf(family) << ", activation " << static_cast<int>(c.activation));
      Layer layer(family, c.activation);
      layer.node.m_relu.prelu_c = kSlope;
      GPRManager gprs;
      const std::unique_ptr<OpBlockNode> block = layer.Block(gprs);
      OpBlockNode* const blocks[] = {block.get()};
      const std::unique_ptr<Machine> machine = RunOnMachine(blocks, {}, WalkOptions{});
      ASSERT_TRUE(machine);
      const uint64_t output_bytes = static_cast<uint64_t>(layer.node.m_output_channel) *
                                    layer.node.m_output_height * layer.node.m_output_width;
      size_t stored = 0, wrong = 0;
      for (uint64_t address = kOutputAddr; address < kOutputAddr + 2 * output_bytes; ++address) {
        const Cell* cell = machine->At(address);
        if (!cell) continue;
        ++stored;
        const Machine::Origin* origin = machine->OriginOf(cell->value);
        const bool right = c.expected ? origin && origin->what == kOutputUnitActivation &&
                                            origin->numbers == c.expected->Numbers()
                                      : !origin;
        if (!right && ++wrong <= 3) {
          std::string numbers;
          for (const int64_t number : origin ? origin->numbers : std::vector<int64_t>{})
            numbers += " " + std::to_string(number);
          ADD_FAILURE() << "at " << address - kOutputAddr << ": "
                        << (origin ? origin->what + numbers : std::string("no activation"));
        }
      }
      EXPECT_GT(stored, 0u) << "the layer stores nothing";
    }
  }
}

// Whatever the engines were set to for the last calculation, the layer turns every one of them off
// with no lanes before it ends.
TEST_F(PoolingFamily, LeavesEveryEngineOffWhenItEnds) {
  for (const Family family :
       {Family::kPooling, Family::kRoi, Family::kPassThrough, Family::kPsRoi}) {
    SCOPED_TRACE(NameOf(family));
    Layer layer(family, ActivationType::kReLU);
    GPRManager gprs;
    const std::unique_ptr<OpBlockNode> block = layer.Block(gprs);
    ASSERT_EQ(block->Generate(), kOk);
    std::vector<uint32_t> info;
    const Walk walk = WalkBlock(*block, OptionsFor(layer, *block, info));
    ASSERT_EQ(walk.fault, "");

    struct Engine {
      bool valid = true;
      uint32_t lanes = ~0u;
    };
    std::array<Engine, kEngineCount> engines;
    size_t calcs = 0;
    for (const Step& step : walk.StepsOf<MatrixSetInst>()) {
      const auto& set = *step.inst->As<MatrixSetInst>();
      ASSERT_LT(set.engine, kEngineCount);
      engines[set.engine] = {set.engine_valid, static_cast<uint32_t>(set.bit_list.to_ulong())};
    }
    for (const Step& step : walk.steps)
      calcs += step.inst->As<PoolCalcInst>() || step.inst->As<ROIPoolCalcInst>();
    EXPECT_GT(calcs, 0u);
    for (uint32_t engine = 0; engine < kEngineCount; ++engine) {
      EXPECT_FALSE(engines[engine].valid) << "engine " << engine;
      EXPECT_EQ(engines[engine].lanes, 0u) << "engine " << engine;
    }
  }
}

}  // namespace
}  // namespace tarlen

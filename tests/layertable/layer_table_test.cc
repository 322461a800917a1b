// The layer table of the simulation road, read back by a reader of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "layer_table_reader.h"
#include "layertable/lbs_table.h"
#include "support/compile.h"

namespace tarlen {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

const CompileSettings kSimulation{.simulation = true};

// In a chain of layers each entry reads the address at which the entry before it writes.
void ExpectAddressesChain(const LayerTable& table) {
  for (const TableSegment& segment : table.segments)
    for (size_t i = 1; i < segment.entries.size(); ++i)
      EXPECT_EQ(segment.entries[i].input_address, segment.entries[i - 1].output_address)
          << "entry " << i;
}

TEST(LayerTable, EveryReachableFamilyIsWalkedWithSizesCrcBlocksAndAddressesInAgreement) {
  const char* const networks[] = {
      "Input data 1x3x8x8; Convolution conv num_output: 4 kernel_size: 3",
      "Input data 1x3x8x8; Convolution conv num_output: 4 kernel_size: 3 group: 1; ReLU a",
      "Input data 1x3x8x8; InnerProduct fc num_output: 10; PReLU a",
      "Input data 1x3x8x8; InnerProduct fc num_output: 10; BNLL a",
      "Input data 1x3x8x8; ReLU a; Sigmoid b; TanH c",
      "Input data 1x3x8x8; AbsVal a",
      "Input data 1x3x8x8; ELU a alpha: 0.5",
      "Input data 1x3x8x8; PReLU a channel_shared: true",
      "Input data 1x3x8x8; PReLU a",
      "Input data 1x3x8x8; Log a base: 2 scale: 0.5 shift: 4",
      "Input data 1x3x16x16; BatchNorm a",
      "Input data 1x3x8x8; Power a power: 2 scale: 0.5 shift: 1",
      "Input data 1x3x8x8; Convolution a num_output: 4 kernel_size: 3; PReLU slope inplace",
  };
  for (const char* text : networks) {
    SCOPED_TRACE(text);
    const CompiledNetwork net(text, kSimulation);
    ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
    const LayerTable table = ReadLayerTable(net.file);
    EXPECT_THAT(table.problems, IsEmpty());
    ASSERT_FALSE(table.segments.empty());
    EXPECT_EQ(table.segments[0].entries.front().type, static_cast<uint32_t>(OpType::kPreprocess));
    ExpectAddressesChain(table);
  }
}

// The output unit's factor over the data's delta: the real value of one weight step.
double OutputScale(const TableEntry& conv) {
  constexpr int kBetaShift[] = {8, 16, 31, 42};
  return conv.U32(5, 4) * std::ldexp(1.0, -kBetaShift[conv.U8(0, 1) & 3]);
}

double WeightFactor(const TableEntry& conv) {
  const int16_t data_delta = static_cast<int16_t>(conv.U16(3, 4));
  return OutputScale(conv) / std::exp2(data_delta / 128.0);
}

double DecodeWeight(uint32_t code, uint32_t unit, double factor) {
  if (unit == 1) {
    if (code == 0x80) return 0;
    const double value = factor * std::exp2((code & 0x7F) / 16.0);
    return code & 0x80 ? -value : value;
  }
  if (code == 0x8000) return 0;
  const double value = factor * std::exp2(((code >> 2) & 0x7FF) / 128.0);
  return code & 0x8000 ? -value : value;
}

TEST(LayerTable, ConvolutionWeightsAndBiasesComeBackWithinTheQuantisationStep) {
  for (const uint32_t compile_mode : {0u, 1u}) {
    SCOPED_TRACE(compile_mode);
    const CompiledNetwork net("Input data 1x3x8x8; Convolution conv num_output: 4 kernel_size: 3",
                              {.compile_mode = compile_mode, .simulation = true});
    ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
    const LayerTable table = ReadLayerTable(net.file);
    ASSERT_THAT(table.problems, IsEmpty());
    const TableEntry* conv = table.EntryOf(net.Node("conv").m_id);
    ASSERT_NE(conv, nullptr);
    ASSERT_EQ(conv->U8(3, 9), 0) << "merged";

    const std::vector<float>& weights = net.network.blobs.at("conv").at(0);
    const std::vector<float>& biases = net.network.blobs.at("conv").at(1);
    const uint32_t unit = conv->U32(6, 4) / weights.size();
    ASSERT_EQ(conv->U32(6, 4), unit * weights.size());
    ASSERT_EQ(conv->U32(6, 8), 4 * biases.size());
    const double factor = WeightFactor(*conv);
    const double relative = unit == 1 ? 0.045 : 0.006;
    const uint32_t start = *conv->param_offset;
    for (size_t i = 0; i < weights.size(); ++i) {
      const double decoded = DecodeWeight(table.params.Get(start + unit * i, unit), unit, factor);
      EXPECT_NEAR(decoded, weights[i], std::max(relative * std::fabs(weights[i]), 0.55 * factor))
          << "weight " << i;
    }
    const uint32_t bias_start = start + unit * weights.size();
    const double bias_step = OutputScale(*conv);
    for (size_t i = 0; i < biases.size(); ++i) {
      const int32_t code = static_cast<int32_t>(table.params.Get(bias_start + 4 * i, 4));
      // Delta A is a whole number too, so the step itself is off by up to one part in delta A.
      const double tolerance = 0.5 * bias_step + std::fabs(biases[i]) / conv->U32(5, 4);
      EXPECT_NEAR(code * bias_step, biases[i], tolerance) << "bias " << i;
    }
  }
}

// A hand-built segment: an input, one layer and a report.
struct TinySegment {
  explicit TinySegment(OpType type) : data("data", OpType::kPreprocess), layer("a", type) {
    data.m_output_names = {"data"};
    data.m_output_addrs = {0x100};
    data.m_next_nodes = {&layer};
    layer.m_prev_nodes = {&data};
    layer.m_input_addrs = {0x100};
    layer.m_output_addrs = {0x200};
    layer.m_next_nodes = {&report};
    layer.m_id = 1;
    report.SetOpType(OpType::kReportop);
    report.m_input_names = {"a"};
    report.m_report_flag = ReportFlag::kToHost;
    report.m_id = 2;
  }

  LbsTable Table(std::string name) const {
    return LbsTable({{.layers = layers, .inputs = inputs, .outputs = outputs, .norm_types = norms}},
                    {.model_name = std::move(name)});
  }

  OpNode data, layer, report;
  std::vector<OpNode*> layers{&data, &layer, &report}, inputs{&data}, outputs{&report};
  std::vector<uint32_t> norms{0};
};

TEST(LayerTable, TypeWithoutEntryOrUnwritableFileFailsAndLeavesNoTable) {
  const Workspace workspace;
  EXPECT_EQ(TinySegment(OpType::kReLUAF).Table("good").WriteOutLBSTable(), kOk);
  EXPECT_THAT(ReadLayerTable(ReadFile("good.zv")).problems, IsEmpty());

  EXPECT_EQ(TinySegment(OpType::kFlatten).Table("flat").WriteOutLBSTable(), Status{0xD0401});
  EXPECT_THAT(workspace.Errors(), HasSubstr("LBS:Unsupported layer type[34]!"));
  EXPECT_FALSE(std::filesystem::exists("flat.zv"));

  EXPECT_EQ(TinySegment(OpType::kReLUAF).Table("missing/inst").WriteOutLBSTable(), Status{0xD0100});
  std::filesystem::create_symlink("/dev/full", "full.zv");
  EXPECT_EQ(TinySegment(OpType::kReLUAF).Table("full").WriteOutLBSTable(), Status{0xD0100});
  EXPECT_THAT(workspace.Errors(), HasSubstr("[instruction_name] full invalid"));
}

TEST(LayerTable, TheEntryWritesTheTableAndFailsWhenItCannotBeWritten) {
  const Workspace workspace;
  const Network network = PrepareCompilation("Input data 1x3x8x8; ReLU a", kSimulation);
  EXPECT_TRUE(CallEntry(network)) << workspace.Errors();
  EXPECT_THAT(ReadLayerTable(ReadFile("inst.zv")).problems, IsEmpty());

  std::filesystem::remove("inst.zv");
  std::filesystem::create_symlink("/dev/full", "inst.zv");
  EXPECT_FALSE(CallEntry(network));
  EXPECT_THAT(workspace.Errors(), HasSubstr("create *.zv file failed"));
}

}  // namespace
}  // namespace tarlen

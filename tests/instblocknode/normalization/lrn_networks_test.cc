// Whole networks with LRN layers, a row for each road through their generator, run on the model
// of the machine from seeded inputs: every element of the output is stored once, and is what the
// layer computes of its own element and its window of channels, through the machine's non-linear
// form. That form is the machine's own, so each result is followed back through what made it: x
// put into the non-linear form with the input delta, less the power beta of k + alpha / n times
// the sum of the window's squares put into it with the scale delta, and brought out of it with the
// output shift.

#include <gmock/gmock.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <tuple>

#include "instblocknode/framework/input_buffer.h"
#include "instblocknode/normalization/lrn_block_node.h"
#include "instblocknode/normalization/lrn_plan.h"
#include "support/compile.h"
#include "support/layer_values.h"

namespace tarlen {
namespace {

constexpr double kWordOne = 4096;
constexpr double kFactorOne = 1 << 20;

bool Holds(const Value& value, double expected) {
  const double margin = 1e-9 * std::max(1.0, std::abs(expected));
  return value.IsKnown() && value.lo - margin <= expected && expected <= value.hi + margin;
}

// The numbers that the layer's parameters give the machine.
struct LrnNumbers {
  int64_t input_delta, scale_delta, beta_code, output_shift;
  double factor, k;  // sqrt(alpha / n) in 20 fraction bits, k in 12
};

LrnNumbers NumbersOf(const OpNode& node) {
  const LrnParams& lrn = node.m_lrn;
  const OpNode* consumer = node.m_next_nodes.empty() ? nullptr : node.m_next_nodes.front();
  const bool output_32_bit = !consumer || consumer->m_data_bit_mode == DataBitMode::k32Bit;
  return {.input_delta = lrn.input_delta,
          .scale_delta = lrn.scale_delta,
          .beta_code = FloatToFixedCode(16, lrn.beta),
          .output_shift = LrnOutputShift(lrn.input_delta, lrn.scale_delta, lrn.beta, output_32_bit,
                                         consumer ? consumer->m_data_delta : 0),
          .factor = std::floor(std::sqrt(lrn.alpha / lrn.local_size) * kFactorOne) / kFactorOne,
          .k = std::trunc(lrn.k * kWordOne) / kWordOne};
}

// What is wrong with `value` as the result of element x whose window's squares sum to `squares`,
// or nothing.
std::string WhatIsWrong(const Machine& machine, const Value& stored, const LrnNumbers& numbers,
                        double x, double squares) {
  const auto origin = [&](const Value& value, const char* what) -> const Origin* {
    // No linear step may come between the steps that the layer takes in the non-linear form.
    const Machine::Traced traced = machine.Trace(value);
    const bool plain = traced.factor.IsExact() && traced.factor.lo == 1 &&
                       traced.addend.IsExact() && traced.addend.lo == 0 && !traced.rectified;
    return plain && traced.origin && traced.origin->what == what ? traced.origin : nullptr;
  };
  Value value = stored;
  // A 32-bit result passes as a 16-bit code, read back with a delta of its own.
  if (const Origin* read = origin(value, kCodeReadWithOtherDelta)) value = read->operands.at(0);
  const Origin* out = origin(value, kOutOfNonLinearWord);
  if (!out) return "not brought out of the non-linear form";
  if (out->numbers.at(0) != numbers.output_shift) return "brought out with another shift";
  const Origin* difference = origin(out->operands.at(0), kNonLinearSubtraction);
  if (!difference) return "not a non-linear difference";
  const Origin* dividend = origin(difference->operands.at(0), kIntoNonLinearWord);
  if (!dividend || dividend->numbers.at(0) != numbers.input_delta)
    return "the first operand is not x put into the non-linear form with the input delta";
  if (!Holds(dividend->operands.at(0), x)) return "the first operand is not the element's x";
  const Origin* power = origin(difference->operands.at(1), kNonLinearMultiplyAdd);
  if (!power || power->numbers != std::vector<int64_t>{numbers.beta_code, 0})
    return "the second operand is not the power beta";
  const Origin* scale = origin(power->operands.at(0), kIntoNonLinearWord);
  if (!scale || scale->numbers.at(0) != numbers.scale_delta)
    return "the power is not of a scale put into the non-linear form with the scale delta";
  const Value& sum = scale->operands.at(0);
  const double expected = numbers.k + numbers.factor * numbers.factor * squares;
  if (!Holds(sum, expected)) {
    std::ostringstream text;
    text << "the scale " << expected << " outside [" << sum.lo << ", " << sum.hi << "]";
    return text.str();
  }
  return "";
}

// Runs the block of the LRN layer `node` on the machine, from seeded inputs in its input map, and
// expects each element of its output to be stored once, made as the layer makes it.
void ExpectValues(OpNode node) {
  const auto channels = static_cast<uint32_t>(node.m_input_channel);
  const auto height = static_cast<uint32_t>(node.m_input_height);
  const auto width = static_cast<uint32_t>(node.m_input_width);
  const Blob shape(1, static_cast<int32_t>(channels), static_cast<int32_t>(height),
                   static_cast<int32_t>(width));
  const Format in_format = FormatOf(node.m_data_bit_mode);
  std::mt19937 random(channels * 7919 + width);
  const LayerInput input{
      .map = MapInMemory::Rows(node.m_input_addrs.at(0), shape, in_format, node.m_data_delta,
                               node.m_align_bytes),
      .values = RandomValues(random, shape.Count(), in_format, node.m_data_delta)};
  GPRManager gprs;
  LrnBlockNode block(node, gprs);
  const std::unique_ptr<Machine> machine = RunOnMachine(block, {&input, 1});
  ASSERT_TRUE(machine);

  const OpNode* consumer = node.m_next_nodes.empty() ? nullptr : node.m_next_nodes.front();
  const DataBitMode out_mode = consumer ? consumer->m_data_bit_mode : DataBitMode::k32Bit;
  const Format out_format = FormatOf(out_mode);
  const MapInMemory output =
      MapInMemory::Rows(node.m_output_addrs.at(0), shape, out_format, 0,
                        node.IsReported() ? 16u : static_cast<uint32_t>(node.m_align_bytes));
  const LrnNumbers numbers = NumbersOf(node);
  const int half = node.m_lrn.local_size / 2;
  const uint32_t plane = height * width;
  size_t failures = 0;
  for (uint32_t i = 0; i < output.Count() && failures < 5; ++i) {
    const auto c = static_cast<int>(i / plane);
    double squares = 0;
    for (int j = std::max(0, c - half); j <= std::min<int>(channels - 1, c + half); ++j) {
      const double x = input.values[j * plane + i % plane];
      squares += x * x;
    }
    const Cell* cell = machine->At(output.AddressOf(i));
    std::string wrong = !cell                        ? "never stored"
                        : cell->writes != 1          ? "stored more than once"
                        : cell->format != out_format ? "stored in another format"
                                                     : "";
    if (wrong.empty())
      wrong = WhatIsWrong(*machine, cell->value, numbers, input.values[i], squares);
    if (wrong.empty()) continue;
    ++failures;
    ADD_FAILURE() << "element " << c << ", " << i % plane / width << ", " << i % width << ": "
                  << wrong;
  }
  EXPECT_EQ(machine->StoredCells(), output.Count()) << "stores beside the output";

  // The input buffer's rows of the layer, the one its loads read and the one that the schedules
  // of local sizes 3 and 7 lay down again and no load reads, describe the rows of the input map:
  // its width in bytes, one row every aligned width, one element after another.
  const uint32_t row_bytes = width * BytesOf(in_format);
  const auto align = static_cast<uint32_t>(node.m_align_bytes);
  for (const IBDParaTableItem& row : machine->IbdRowsNotLoaded()) {
    EXPECT_EQ(std::tuple(row.m_din_width, row.m_align_bytes, row.m_din_w_ram_offset,
                         row.m_din_h_ram_offset, row.m_width_step),
              std::tuple(row_bytes, (row_bytes + align - 1) / align * align / 16, 0u, 0u, 1))
        << "a row that no load reads";
  }
  // So does the output unit's row of the steps that pass their results back into the buffer: no
  // rest bytes, and nothing after the output unit's values.
  DoutMivoParaTableItem passed_back;
  passed_back.m_dout_only_flag = 1;
  std::ostringstream expected;
  passed_back.Print(expected);
  for (const DoutMivoParaTableItem& row : machine->DoutRowsNotLoaded()) {
    std::ostringstream text;
    row.Print(text);
    EXPECT_EQ(text.str(), expected.str()) << "a row that no load reads";
  }
}

struct Road {
  std::string text;
};

// How the machine widens the bytes of the network's own input is its own, so a layer that reads
// them is also run on the same road fed by a convolution, whose codes it reads.
std::string FedByConvolution(const std::string& text) {
  const size_t layers = text.find("; ") + 2;
  if (text.compare(layers, 4, "LRN ") != 0) return text;
  const std::string channels = text.substr(13, text.find('x', 13) - 13);
  return text.substr(0, layers) + "Convolution c num_output: " + channels + " kernel_size: 1; " +
         text.substr(layers);
}

void ExpectRoad(const std::string& text, const CompileSettings& settings = {}) {
  SCOPED_TRACE(testing::Message() << text << ", batch " << settings.batch_num);
  const CompiledNetwork net(text, settings);
  ASSERT_NO_FATAL_FAILURE(net.ExpectSound());
  if (!net.Node("a").m_input_op || settings.compile_mode == kCompileMode16Bit)
    return ExpectValues(net.Node("a"));
  const CompiledNetwork fed(FedByConvolution(text), settings);
  ASSERT_EQ(fed.status, kOk);
  ExpectValues(fed.Node("a"));
}

TEST(LrnNetworks, StoreEveryChannelOnceFromItsWindow) {
  const struct {
    const char* local_size;
    uint32_t first_channels;
  } sizes[] = {{"5", 4}, {"3", 3}, {"7", 5}};
  for (const auto& size : sizes) {
    for (uint32_t channels = size.first_channels; channels <= 40; ++channels) {
      const std::string c = std::to_string(channels);
      ExpectRoad("Input data 1x" + c + "x3x5; Convolution c num_output: " + c +
                 " kernel_size: 1; LRN a local_size: " + size.local_size +
                 " alpha: 0.5 beta: 0.75; Convolution b num_output: 2 kernel_size: 1");
    }
  }
}

TEST(LrnNetworks, CompileEveryPrecisionAndSlicing) {
  const std::string roads[] = {
      "Input data 1x5x4x4; LRN a local_size: 5 k: 2 beta: 0.5",
      "Input data 1x21x4x4; Convolution c num_output: 21 kernel_size: 1; LRN a local_size: 5",
      "Input data 1x6x65x64; Convolution c num_output: 6 kernel_size: 1; LRN a local_size: 5;"
      "Convolution b num_output: 2 kernel_size: 1",
      "Input data 1x5x2x4097; LRN a local_size: 5",
      "Input data 1x3x4x4; LRN a local_size: 3",
      "Input data 1x10x40x300; Convolution c num_output: 10 kernel_size: 1;"
      "LRN a local_size: 3; Convolution b num_output: 2 kernel_size: 1",
      "Input data 1x7x4x4; LRN a local_size: 7",
      // One row a slice: 4096 elements of a channel at most.
      "Input data 1x5x3x4096; LRN a local_size: 7",
      "Input data 1x40x9x1000; Convolution c num_output: 40 kernel_size: 1;"
      "LRN a local_size: 7; Convolution b num_output: 2 kernel_size: 1",
      "Input data 1x6x2x8; LRN a local_size: 7;"
      "Pooling p pool: MAX kernel_size: 1 stride: 1",
      "Input data 1x4x2x4097; LRN a local_size: 5;"
      "Pooling p pool: MAX kernel_size: 1 stride: 1",
      // Shapes of their own, with factors large enough for each square to count in the sum.
      "Input data 1x6x3x5; Convolution c num_output: 6 kernel_size: 1; LRN a local_size: 5 "
      "alpha: 1 beta: 0.75 k: 2; Convolution b num_output: 2 kernel_size: 1",
      "Input data 1x9x5x21; Convolution c num_output: 9 kernel_size: 1; LRN a local_size: 3 "
      "alpha: 0.6 beta: 0.5; Convolution b num_output: 2 kernel_size: 1",
      "Input data 1x12x2x33; Convolution c num_output: 12 kernel_size: 1; LRN a local_size: 7 "
      "alpha: 0.7; Convolution b num_output: 2 kernel_size: 1",
      // The last layer gives its result in 32 bits, through the FIFO.
      "Input data 1x6x3x5; Convolution c num_output: 6 kernel_size: 1; LRN a local_size: 5 "
      "alpha: 1",
      "Input data 1x5x3x9; Convolution c num_output: 5 kernel_size: 1; LRN a local_size: 7 "
      "alpha: 1",
      "Input data 1x3x4x4; Convolution c num_output: 3 kernel_size: 1; LRN a local_size: 3 "
      "alpha: 1",
      "Input data 1x3x4x5; Convolution c num_output: 3 kernel_size: 1; LRN a local_size: 3 "
      "alpha: 1",
      "Input data 1x7x4x5; Convolution c num_output: 7 kernel_size: 1; LRN a local_size: 7 "
      "alpha: 1",
  };
  for (const std::string& road : roads) {
    ExpectRoad(road);
    ExpectRoad(road, {.batch_num = 2, .compile_mode = kCompileMode16Bit, .internal_stride = 32});
  }
}

// A width slice moves the address of its loads by its bytes, and the offset register by those
// bytes modulo 16, so that it holds the slice's byte in its 16-byte unit. The configurations'
// alignments give slices of 4096 elements, which begin on a unit; a row alignment of 48 bytes cuts
// a row of 32-bit results into slices of 4092 elements, whose 8-bit and 16-bit inputs end inside a
// unit. One row each: the step to the next row counts the last slice's bytes aligned, and the
// slices before it whole, so it reaches the next row only where the slices' bytes are aligned.
TEST(LrnNetworks, WidthSlicesThatEndInsideAUnitLoadFromTheirOwnByte) {
  constexpr int32_t kAlign = 48;
  const struct {
    const char* text;
    CompileSettings settings;
  } roads[] = {
      // Three slices: the offset goes 0, 12 and 24, the bytes 0, 12 and 8 of their units.
      {"Input data 1x5x1x9000; Convolution c num_output: 5 kernel_size: 1; LRN a local_size: 5 "
       "alpha: 1",
       {}},
      {"Input data 1x4x1x5000; Convolution c num_output: 4 kernel_size: 1; LRN a local_size: 5 "
       "alpha: 1",
       {.compile_mode = kCompileMode16Bit}},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.text);
    const CompiledNetwork net(road.text, road.settings);
    ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
    OpNode node = net.Node("a");
    ASSERT_FALSE(node.m_next_nodes.empty());
    ASSERT_EQ(node.m_next_nodes.front()->m_data_bit_mode, DataBitMode::k32Bit);
    node.m_align_bytes = kAlign;
    node.m_report_flag = ReportFlag::kNone;
    // Apart, since their rows are longer than the memory plan made them.
    node.m_input_addrs = {0x100000};
    node.m_output_addrs = {0x400000};
    const uint32_t input_bytes = node.m_data_bit_mode == DataBitMode::k8Bit ? 1 : 2;
    LrnPlan plan;
    ASSERT_EQ(PlanLrn(node, plan), kOk);
    ASSERT_TRUE(plan.slices.width_sliced);
    ASSERT_EQ(plan.slices.slice_width, 4092u);
    ASSERT_NE(input_bytes * plan.slices.slice_width % kUnitBytes, 0u);
    ExpectValues(node);
  }
}

}  // namespace
}  // namespace tarlen

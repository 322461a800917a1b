// The max-pooling mask on the model of the machine: its comparisons, logic and stores run on
// values, and each window's four marks must come out where the first of its maxima lies.
#include <gmock/gmock.h>

#include <random>

#include "global/public_functions/ceil.h"
#include "instblocknode/pooling/pooling_mask_node.h"
#include "support/layer_values.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

constexpr uint32_t kInputAddr = 0x1000'0000, kOutputAddr = 0x4000'0000;
constexpr uint32_t kPositions = 4;  // of a 2 x 2 window

// The map as the mask node sees it: W channels along the width, C planes and H rows.
struct Shape {
  int32_t width, planes, rows;
  DataBitMode mode = DataBitMode::k8Bit;
  int32_t align = 16;
};

std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return os << s.width << " channels, " << s.planes << 'x' << s.rows << " mode "
            << static_cast<int>(s.mode) << " align " << s.align;
}

Format FormatOf(DataBitMode mode) {
  if (mode == DataBitMode::k8Bit) return Format::kLog8;
  return mode == DataBitMode::k16Bit ? Format::kLog16 : Format::kLinear32;
}

// Values that every format holds exactly, so that equal ones stay equal through the conversion of
// the load: zero and powers of two, of both signs, with many ties.
constexpr double kValues[] = {-2, 0, 1, 2, 4};
// In place of a seed: windows that hold every order of four values.
constexpr uint32_t kEveryWindow = 0;

void ExpectMarksFirstMaximum(const Shape& s, uint32_t seed) {
  SCOPED_TRACE(testing::Message() << s << ", seed " << seed);
  OpNode permute("permute", OpType::kPermute), node("mask", OpType::kMaxPoolingMask),
      upsample("upsample", OpType::kUpsample);
  node.m_input_width = s.width;
  node.m_input_channel = s.planes;
  node.m_input_height = s.rows;
  node.m_data_bit_mode = s.mode;
  node.m_align_bytes = s.align;
  node.m_input_addrs = {kInputAddr};
  node.m_output_addrs = {kOutputAddr};
  node.m_prev_nodes = {&permute};
  node.m_next_nodes = {&upsample};
  permute.m_next_nodes = {&node};
  upsample.m_prev_nodes = {&node};

  const Format format = FormatOf(s.mode);
  const auto width = static_cast<uint32_t>(s.width), planes = static_cast<uint32_t>(s.planes),
             rows = static_cast<uint32_t>(s.rows);
  const uint32_t input_pitch = CeilAlign(width * BytesOf(format), static_cast<uint32_t>(s.align));
  const MapInMemory input{.address = kInputAddr,
                          .channels = planes,
                          .height = rows,
                          .width = width,
                          .format = format,
                          .delta = 0,
                          .row_pitch = input_pitch,
                          .plane_pitch = input_pitch * rows};
  std::mt19937 random(seed);
  std::vector<double> values(input.Count());
  for (double& value : values) value = kValues[random() % std::size(kValues)];
  if (seed == kEveryWindow) {
    // Window w holds in position k digit k of w in base 4, so that 256 windows hold every order.
    for (uint32_t i = 0; i < input.Count(); ++i) {
      const uint32_t channel = i % width, row = i / width % rows, plane = i / (width * rows);
      const uint32_t window = row / 2 * width + channel, position = plane % 2 * 2 + row % 2;
      values[i] = kValues[1 + (window >> (2 * position) & 3)];
    }
  }

  // One block of marks for each position of the window, of the windows' planes and rows; each
  // mark is a byte, 1 where the position holds the first maximum of its window and 0 elsewhere.
  const uint32_t output_pitch = CeilAlign(width, static_cast<uint32_t>(s.align));
  const MapInMemory marks{.address = kOutputAddr,
                          .channels = kPositions * (planes / 2),
                          .height = rows / 2,
                          .width = width,
                          .format = Format::kLog8,
                          .delta = 0,
                          .row_pitch = output_pitch,
                          .plane_pitch = output_pitch * (rows / 2)};
  std::vector<double> expected(marks.Count());
  for (uint32_t plane = 0; plane < planes / 2; ++plane) {
    for (uint32_t row = 0; row < rows / 2; ++row) {
      for (uint32_t channel = 0; channel < width; ++channel) {
        uint32_t first = 0;
        double window[kPositions];
        for (uint32_t k = 0; k < kPositions; ++k) {
          const uint32_t at = ((2 * plane + k / 2) * rows + 2 * row + k % 2) * width + channel;
          window[k] = values[at];
          if (window[k] > window[first]) first = k;
        }
        const uint32_t block = plane * (rows / 2) + row;
        for (uint32_t k = 0; k < kPositions; ++k)
          expected[(k * (planes / 2) * (rows / 2) + block) * width + channel] = k == first;
      }
    }
  }

  GPRManager gprs;
  PoolingMaskNode block(node, gprs);
  const LayerInput inputs[] = {{input, values}};
  const std::unique_ptr<Machine> machine = RunOnMachine(block, inputs);
  ASSERT_TRUE(machine);
  EXPECT_EQ(ExpectMap(*machine, marks, expected), 0u);
  EXPECT_EQ(machine->StoredCells(), marks.Count()) << "stores beside the marks";
}

class PoolingMaskValues : public testing::Test {
  Workspace m_workspace;
};

TEST_F(PoolingMaskValues, MarkTheFirstMaximumOfEveryWindow) {
  ExpectMarksFirstMaximum({64, 2, 8}, kEveryWindow);
  for (const Shape& shape : std::vector<Shape>{
           {64, 2, 8},                           // a single block
           {200, 4, 80},                         // blocks of 38, 38 and 4 rows
           {20, 6, 6, DataBitMode::k16Bit, 32},  // a block for each pair of planes
           {4096, 2, 4},                         // two rows a block
           {30, 2, 2, DataBitMode::k32Bit},      // one block
       }) {
    for (const uint32_t seed : {1u, 2u}) ExpectMarksFirstMaximum(shape, seed);
  }
}

}  // namespace
}  // namespace tarlen

// What a report leaves in the host's report area, on the model of the machine: every element of
// the result once, at its place in the host's layout, with the value it has in the temporary
// buffer; and the write address that the host reads back, moved past what the run wrote.
#include <gmock/gmock.h>

#include "instblocknode/core/report/report_block_node.h"
#include "support/layer_fixture.h"
#include "support/layer_values.h"

namespace tarlen {
namespace {

constexpr uint32_t kInputAddr = 0x10000;
constexpr uint64_t kAreaAddr = 0x2'4000'0000;  // beyond 32 bits, so that the high word counts
constexpr uint32_t kAlign = 32;
constexpr uint32_t kElementBytes = 4;
constexpr uint32_t kSegmentElements = 16384;  // of a result whose length only the run knows

// The words of GPR RAM in which the host leaves a report's pitch and address, and the lengths of a
// result known only at run time.
constexpr uint32_t kPitchWord = 288, kAddrWord = 384;
constexpr uint32_t kElementCountWord = 29, kBoxCountWord = 480;
constexpr uint32_t kBoxValues = 5;

struct Shape {
  BondType bond;
  uint32_t c, h, w;
};

uint64_t CeilTo(uint64_t x, uint64_t unit) { return (x + unit - 1) / unit * unit; }

class ReportValues : public LayerFixture {
 protected:
  ReportValues() : LayerFixture(5) {}

  static constexpr int32_t kReportIndex = 2;

  OpNode& MakeReport(const Shape& shape) {
    OpNode& node = MakeLayer("report", OpType::kReportop, 1, DataBitMode::k32Bit, kAlign);
    node.m_input_index = kReportIndex;
    node.m_report_flag = ReportFlag::kToHost;
    node.m_bond_type = shape.bond;
    const Shape3 map = {static_cast<int32_t>(shape.c), static_cast<int32_t>(shape.h),
                        static_cast<int32_t>(shape.w)};
    SetInputShape(node, map);
    AddProducer(node, map, kAlign, kInputAddr);
    node.m_input_blobs[0].m_bond_type = shape.bond;
    return node;
  }

  // The input as the producer left it: rows padded to the alignment, or one vector.
  LayerInput Input(const OpNode& node) {
    const MapInMemory map =
        node.m_bond_type == BondType::kBond0
            ? MapInMemory::Vector(kInputAddr, node.m_input_channel, Format::kLinear32, 0, kAlign)
            : MapInMemory::Rows(kInputAddr, node.m_input_blobs[0], Format::kLinear32, 0, kAlign);
    return {map, RandomValues(m_random, map.Count(), map.format, 0)};
  }

  WalkOptions Host(uint32_t pitch) const {
    return {
        .gpr_ram = {{kPitchWord + kReportIndex, pitch},
                    {kAddrWord + 2 * kReportIndex, static_cast<uint32_t>(kAreaAddr)},
                    {kAddrWord + 2 * kReportIndex + 1, static_cast<uint32_t>(kAreaAddr >> 32)}}};
  }

  std::unique_ptr<Machine> Run(OpNode& node, const LayerInput& input, WalkOptions host,
                               Walk& walk) {
    ReportBlockNode block(node, m_gprs);
    OpBlockNode* const blocks[] = {&block};
    return RunOnMachine(blocks, std::span(&input, 1), std::move(host), &walk);
  }

  // The host reads the address of the next run back from GPR RAM.
  static void ExpectAdvance(const Walk& walk, uint64_t bytes) {
    const Word low = walk.gpr_ram[kAddrWord + 2 * kReportIndex];
    const Word high = walk.gpr_ram[kAddrWord + 2 * kReportIndex + 1];
    ASSERT_TRUE(low && high);
    EXPECT_EQ(*low + (uint64_t{*high} << 32), kAreaAddr + bytes);
  }
};

// A map's rows follow one another at the host's pitch, all channels' rows in turn, and the address
// moves on by all of them; a vector lies in one piece and the address moves on by one pitch. The
// output unit takes each slice's results as one channel, which spans the slice's rows at the pitch
// in the area, up to where the next slice begins; the last one's reaches the end of what the
// address moves past, so that the channels of the stores cover the area once.
TEST_F(ReportValues, PlainReportLaysOutTheResultAtTheHostsPitch) {
  struct Case {
    Shape shape;
    uint32_t pitch;
  };
  for (const auto& [shape, pitch] : {
           Case{{BondType::kBond1, 3, 5, 7}, 64},          // one slice
           Case{{BondType::kBond1, 2, 40, 300}, 1216},     // several slices, the last one short
           Case{{BondType::kBond1, 1, 27, 1024}, 4096},    // two slices
           Case{{BondType::kBond1, 6, 11, 100}, 400},      // no rest bytes
           Case{{BondType::kBond0, 1000, 1, 1}, 4096},     // one slice
           Case{{BondType::kBond0, 16384, 1, 1}, 65536},   // one whole slice
           Case{{BondType::kBond0, 40000, 1, 1}, 160000},  // three slices
           Case{{BondType::kBond0, 20000, 1, 1}, 81920},   // two slices
       }) {
    SCOPED_TRACE(testing::Message()
                 << shape.c << " x " << shape.h << " x " << shape.w << " at " << pitch);
    OpNode& node = MakeReport(shape);
    const LayerInput input = Input(node);
    Walk walk;
    const std::unique_ptr<Machine> machine = Run(node, input, Host(pitch), walk);
    ASSERT_TRUE(machine);
    MapInMemory area = input.map;
    area.address = kAreaAddr;
    if (shape.bond != BondType::kBond0) {
      area.row_pitch = pitch;
      area.plane_pitch = pitch * shape.h;
    }
    ExpectMap(*machine, area, input.values);
    const uint64_t area_bytes =
        shape.bond == BondType::kBond0 ? pitch : uint64_t{pitch} * shape.c * shape.h;
    ExpectAdvance(walk, area_bytes);
    uint64_t channel_begin = kAreaAddr;
    for (const Machine::StorePlace& store : machine->StorePlaces()) {
      EXPECT_EQ(store.address, channel_begin) << "a store's channel apart from the one before";
      channel_begin = store.address + store.channel_bytes;
    }
    EXPECT_EQ(channel_begin, kAreaAddr + area_bytes) << "the stores' channels end elsewhere";
  }
}

// A result whose length only the run knows: a vector goes in segments of up to 16384 elements,
// each from a multiple of the pitch on; each row of a map takes the run's count of elements and
// whole pitches. The address moves on by the whole pitches of one row's count, times the rows.
TEST_F(ReportValues, VariableLengthReportPadsEachSegmentToThePitch) {
  struct Case {
    Shape shape;
    uint32_t boxes;
    bool class_id;
    uint32_t pitch;
  };
  for (const auto& [shape, boxes, class_id, pitch] : {
           Case{{BondType::kBond0, 60000, 1, 1}, 7, false, 64},       // one segment
           Case{{BondType::kBond0, 60000, 1, 1}, 3000, true, 128},    // two segments
           Case{{BondType::kBond0, 60000, 1, 1}, 8000, false, 1024},  // three segments
           Case{{BondType::kBond0, 60000, 1, 1}, 6554, true, 256},    // the last segment has a rest
           Case{{BondType::kBond0, 90000, 1, 1}, 16384, false, 65536},  // whole segments
           Case{{BondType::kBond1, 1, 9, 400}, 50, false, 272},         // rows of a map
           Case{{BondType::kBond1, 1, 5, 320}, 64, false, 256},         // rows of whole pitches
           Case{{BondType::kBond1, 1, 100, 600}, 61, true, 2048},       // several segments of rows
       }) {
    const uint32_t count = boxes * (kBoxValues + class_id);
    SCOPED_TRACE(testing::Message() << shape.c << " x " << shape.h << " x " << shape.w << ", "
                                    << count << " at " << pitch);
    OpNode& node = MakeReport(shape);
    node.SetVarLengthOutput(true);
    node.m_detection.use_class_id = class_id;
    const LayerInput input = Input(node);
    WalkOptions host = Host(pitch);
    host.gpr_ram[kElementCountWord] = count;
    host.gpr_ram[kBoxCountWord] = boxes;
    Walk walk;
    const std::unique_ptr<Machine> machine = Run(node, input, std::move(host), walk);
    ASSERT_TRUE(machine);

    const uint64_t row_bytes = CeilTo(uint64_t{count} * kElementBytes, pitch);
    if (shape.bond == BondType::kBond0) {
      const uint64_t segment_bytes = CeilTo(uint64_t{kSegmentElements} * kElementBytes, pitch);
      for (uint32_t first = 0; first < count; first += kSegmentElements) {
        SCOPED_TRACE(first);
        const uint32_t length = std::min(kSegmentElements, count - first);
        const MapInMemory segment = MapInMemory::Vector(
            kAreaAddr + first / kSegmentElements * segment_bytes, length, Format::kLinear32, 0, 16);
        ExpectMap(*machine, segment, std::span(input.values).subspan(first, length));
      }
      ExpectAdvance(walk, row_bytes);
      continue;
    }
    ASSERT_LE(count, shape.w);
    for (uint32_t row = 0; row < shape.h; ++row) {
      SCOPED_TRACE(row);
      const MapInMemory line =
          MapInMemory::Vector(kAreaAddr + row * row_bytes, count, Format::kLinear32, 0, 16);
      ExpectMap(*machine, line, std::span(input.values).subspan(row * shape.w, count));
    }
    ExpectAdvance(walk, row_bytes * shape.h);
  }
}

// A report of boxes that an earlier layer left in GPR RAM, of a known count: the channel count's
// words from the start of the GPR RAM go to the start of the area, and the address moves on as
// for a plain report of the shape. The host reads the area once the task has ended, so the store
// must have ended before then.
TEST_F(ReportValues, BoxesInGprRamGoToTheStartOfTheArea) {
  constexpr uint32_t kPitch = 256;
  for (const Shape& shape : {Shape{BondType::kBond0, 6, 1, 1}, Shape{BondType::kBond1, 3, 2, 5}}) {
    SCOPED_TRACE(testing::Message() << shape.c << " x " << shape.h << " x " << shape.w);
    OpNode& node = MakeReport(shape);
    node.SetBboxReport(true);
    const LayerInput input = Input(node);
    WalkOptions host = Host(kPitch);
    // Words of 12 fraction bits, each apart from the next.
    const auto box_word = [](uint32_t word) {
      return static_cast<uint32_t>((word + 1) * WalkedAccelerator::kFixedOne + word);
    };
    for (uint32_t word = 0; word < shape.c; ++word) host.gpr_ram[word] = box_word(word);
    Walk walk;
    const std::unique_ptr<Machine> machine = Run(node, input, std::move(host), walk);
    ASSERT_TRUE(machine);
    for (uint32_t word = 0; word < shape.c; ++word) {
      const Cell* cell = machine->At(kAreaAddr + uint64_t{word} * kElementBytes);
      ASSERT_NE(cell, nullptr) << word;
      const double value = static_cast<double>(box_word(word)) / WalkedAccelerator::kFixedOne;
      EXPECT_TRUE(cell->value.IsExact() && cell->value.lo == value) << word;
    }
    EXPECT_EQ(machine->At(kAreaAddr + uint64_t{shape.c} * kElementBytes), nullptr);
    ExpectAdvance(walk, shape.bond == BondType::kBond0 ? kPitch : kPitch * shape.c * shape.h);
  }
}

// A batch of streams of a recurrent network reports a time step of every stream that still runs:
// the streams lie one after another in the area, each its length of rows at the pitch, and the
// address moves on by all their rows only behind the longest one's last step. Each store takes
// the vector of the whole batch from the stream's place on, of which the stream's own comes first,
// in a channel of the output unit of one row at the pitch.
TEST_F(ReportValues, StreamsOfABatchReportEachStepInTheirOwnRows) {
  constexpr uint32_t kLanes = 16, kChannels = 40, kPitch = 4096;
  constexpr uint32_t kLongestWord = 480, kStreamsWord = 481, kTotalStepsWord = 482;
  constexpr uint32_t kLengthWords = 484;
  const std::vector<uint32_t> lengths = {3, 1, 5, 2, 4, 1};
  const uint32_t lane_bytes = static_cast<uint32_t>(CeilTo(kChannels * kElementBytes, kAlign));
  uint32_t total = 0;
  for (const uint32_t length : lengths) total += length;
  for (const uint32_t step : {0u, 1u, 2u, 4u}) {
    SCOPED_TRACE(step);
    OpNode& node = MakeReport({BondType::kBond0, kLanes * kChannels, 1, 1});
    node.m_recurrent_input = true;
    node.m_batch_mode = kBatchModeNum;
    node.m_aligned_input_data_size = kLanes * lane_bytes;
    // The lanes of the batch, each its vector of the step, one after another.
    LayerInput input{MapInMemory::Vector(kInputAddr, kLanes * lane_bytes / kElementBytes,
                                         Format::kLinear32, 0, kAlign),
                     {}};
    input.values = RandomValues(m_random, input.map.Count(), input.map.format, 0);
    WalkOptions host = Host(kPitch);
    host.gprs[REG_FLX_LOOP_COUNT] = step;
    host.gpr_ram[kLongestWord] = 5;
    host.gpr_ram[kStreamsWord] = static_cast<uint32_t>(lengths.size());
    host.gpr_ram[kTotalStepsWord] = total;
    for (uint32_t lane = 0; lane < kLanes; ++lane)
      host.gpr_ram[kLengthWords + lane] = lane < lengths.size() ? lengths[lane] : 0;
    Walk walk;
    const std::unique_ptr<Machine> machine = Run(node, input, std::move(host), walk);
    ASSERT_TRUE(machine);

    uint32_t rows_before = 0;
    for (uint32_t lane = 0; lane < lengths.size(); ++lane) {
      SCOPED_TRACE(lane);
      const uint64_t row = kAreaAddr + uint64_t{rows_before + step} * kPitch;
      rows_before += lengths[lane];
      const MapInMemory place = MapInMemory::Vector(row, kChannels, Format::kLinear32, 0, 16);
      const auto values =
          std::span(input.values).subspan(lane * lane_bytes / kElementBytes, kChannels);
      if (step < lengths[lane]) {
        ExpectMap(*machine, place, values);
      } else {
        EXPECT_EQ(machine->At(row), nullptr) << "a stream reports beyond its length";
      }
    }
    ExpectAdvance(walk, step + 1 == 5 ? uint64_t{total} * kPitch : 0);
    for (const Machine::StorePlace& store : machine->StorePlaces())
      EXPECT_EQ(store.channel_bytes, kPitch) << "a row's channel apart from the pitch";
  }
}

}  // namespace
}  // namespace tarlen

// Whole networks through the data-movement nodes, a row for each road through their generators.

#include <gmock/gmock.h>

#include <algorithm>

#include "global/public_functions/ceil.h"
#include "instblocknode/framework/input_buffer.h"
#include "opgraph/axes.h"
#include "support/compile.h"
#include "support/mover_networks.h"

namespace tarlen {
namespace {

struct Road {
  const char* text;
  const char* node;    // the node whose road the row takes
  uint32_t items = 1;  // batch items walked, each stored apart where the node's consumers batch
  // The small maps of each road run on the model of the machine whatever their cost; the others
  // where it is affordable.
  ModelRun run = ModelRun::kWhereAffordable;
};

using Span = std::pair<uint32_t, uint32_t>;  // first byte, end

// Joins spans that touch. Spans that overlap fail the test.
std::vector<Span> Join(std::vector<Span> spans) {
  std::ranges::sort(spans);
  std::vector<Span> joined;
  for (const Span& span : spans) {
    if (!joined.empty()) {
      EXPECT_LE(joined.back().second, span.first) << "written twice";
    }
    if (!joined.empty() && joined.back().second == span.first)
      joined.back().second = span.second;
    else
      joined.push_back(span);
  }
  return joined;
}

// The stores of the node write each row of each output once, in the format of its consumer. Over
// a walk of `items` batch items whose consumers work once per picture, item i's output lies i
// aligned outputs of the node further on: the loop count times that size is its batch offset.
void ExpectStoresCoverOutputs(const CompiledNetwork& net, const OpNode& node, uint32_t items = 1) {
  std::vector<Span> written, expected;
  for (const Transfer& transfer : net.TransfersOf(node.GetName(), net.WalkSegment(0, items)))
    for (uint32_t plane = 0; transfer.is_store && plane < transfer.planes; ++plane) {
      const uint32_t start = transfer.address + plane * transfer.plane_bytes;
      written.emplace_back(start, start + transfer.bytes);
    }
  for (size_t i = 0; i < node.m_output_blobs.size(); ++i) {
    const Blob& blob = node.m_output_blobs[i];
    const OpNode& consumer = *blob.m_consumer_nodes.at(0);
    const uint32_t pitch =
        CeilAlign(blob.Dim(3) * BytesPerElement(consumer.m_data_bit_mode), node.m_align_bytes);
    const auto base = static_cast<uint32_t>(node.m_output_addrs.at(i));
    // A vector is one row of its channels, in whole units.
    const uint32_t bytes =
        blob.Rank() == 2
            ? CeilAlign(blob.Dim(1) * BytesPerElement(consumer.m_data_bit_mode), kUnitBytes)
            : blob.Dim(1) * blob.Dim(2) * pitch;
    for (uint32_t item = 0; item < items; ++item) {
      const uint32_t start = base + item * node.m_aligned_output_data_size;
      expected.emplace_back(start, start + bytes);
    }
  }
  EXPECT_EQ(Join(written), Join(expected));
}

void ExpectRoad(const Road& road, const CompileSettings& settings = {}) {
  SCOPED_TRACE(road.text);
  const CompiledNetwork net(road.text, settings);
  ASSERT_NO_FATAL_FAILURE(net.ExpectSound({}, road.run));
  const OpNode& node = net.Node(road.node);
  EXPECT_FALSE(node.m_debug_infos.empty());
  ExpectStoresCoverOutputs(net, node, road.items);
}

TEST(ConcatNetworks, CompileAlongEveryAxisAndMode) {
  const Road roads[] = {
      // Along the height: tensors, of one block and of several.
      {"Input data 1x3x8x8; Convolution a num_output: 4 kernel_size: 1;"
       "Convolution b data num_output: 4 kernel_size: 1; Concat cat a b axis: 2;"
       "Convolution c num_output: 2 kernel_size: 1",
       "cat", 1, ModelRun::kFull},
      {"Input data 1x2x40x1000; Convolution a num_output: 2 kernel_size: 1;"
       "Convolution b data num_output: 2 kernel_size: 1; Concat cat a b axis: 2;"
       "Convolution c num_output: 2 kernel_size: 1",
       "cat"},
      // Vectors, with a block loop in the first.
      {"Input data 1x1x1x1; InnerProduct fa num_output: 40000; InnerProduct fb data num_output: 10;"
       "Concat cat fa fb axis: 1; InnerProduct c num_output: 4",
       "cat"},
      {"Input data 1x1x1x1; InnerProduct fa num_output: 8192; InnerProduct fb data num_output: "
       "8192;"
       "Concat cat fa fb axis: 1; InnerProduct c num_output: 4",
       "cat"},
      {"Input data 1x1x1x1; InnerProduct fa num_output: 20; InnerProduct fb data num_output: 16364;"
       "InnerProduct fc data num_output: 30000; Concat cat fa fb fc axis: 1;"
       "InnerProduct c num_output: 4",
       "cat"},
      // Along the width, and for maps too wide for the buffer.
      {"Input data 1x3x8x8; Convolution a num_output: 4 kernel_size: 1;"
       "Convolution b data num_output: 4 kernel_size: 1; Concat cat a b axis: 3;"
       "Convolution c num_output: 2 kernel_size: 1",
       "cat", 1, ModelRun::kFull},
      // Two pieces of rows, and two groups of channels.
      {"Input data 1x8x40x500; Convolution a num_output: 8 kernel_size: 1;"
       "Convolution b data num_output: 8 kernel_size: 1; Concat cat a b axis: 3;"
       "Convolution c num_output: 2 kernel_size: 1",
       "cat"},
      // A last group of two channels and of one: the idle engines are off for its pass.
      {"Input data 1x6x4x8; Convolution a num_output: 6 kernel_size: 1;"
       "Convolution b data num_output: 6 kernel_size: 1; Concat cat a b axis: 3;"
       "Convolution c num_output: 2 kernel_size: 1",
       "cat", 1, ModelRun::kFull},
      {"Input data 1x5x4x8; Convolution a num_output: 5 kernel_size: 1;"
       "Convolution b data num_output: 5 kernel_size: 1; Concat cat a b axis: 3;"
       "Convolution c num_output: 2 kernel_size: 1",
       "cat"},
      {"Input data 1x1x2x10000; Convolution a num_output: 1 kernel_size: 1;"
       "Input other 1x1x2x7000; Convolution b other num_output: 1 kernel_size: 1;"
       "Concat cat a b axis: 3; Convolution c num_output: 1 kernel_size: 1",
       "cat"},
  };
  for (const Road& road : roads) {
    ExpectRoad(road);
    ExpectRoad(road, {.compile_mode = kCompileMode16Bit});
  }
}

// A vector's last piece is loaded from the unit that holds its next element, which the piece
// before it ended in, to the unit of its last element: with what the load skips of the first unit
// the units of the piece's own bytes would reach one unit past the vector, where the two units
// share no element. Rows at the edge: the next element 4 bytes into its unit and the last 12 (the
// load would pass the vector's end), 8 and 12, and 12 and 16 (it would not), in the last input and
// in one before it, and behind the host's Slice that found the fault.
TEST(ConcatNetworks, LoadNoUnitPastTheEndOfAVector) {
  // Vectors of the network's own inputs, whose memory ends with their last unit.
  const auto vectors = [](std::initializer_list<int> lengths) {
    std::string text, bottoms;
    for (int i = 0; const int length : lengths) {
      const std::string name = "v" + std::to_string(i++);
      text += "Input " + name + " 1x" + std::to_string(length) + ";";
      bottoms += " " + name;
    }
    return text + "Concat cat" + bottoms + " axis: 1";
  };
  const std::string texts[] = {
      vectors({7947, 21760}),
      vectors({7946, 21761}),
      vectors({1, 16387}),
      vectors({7947, 21760, 5}),
      vectors({7947, 21760 + 16384, 5}),
      "Input data 1x256x5x17; Flatten l1 data; Slice l2_cpu l1 -> l2 l2_b axis: 1 "
      "slice_point: 13813; Concat cat l2_b l1 axis: 1",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_NO_FATAL_FAILURE(CompiledNetwork(text).ExpectSound({}, ModelRun::kFull));
  }
  // Every place of the next element in its unit, behind a first vector of each length modulo 4,
  // with a last piece of each length modulo 4, in the last input and in one before it.
  constexpr int kBlock = 16384;  // the elements of a full input buffer
  for (int first = 8000; first < 8004; ++first) {
    for (int last = 1; last <= 4; ++last) {
      for (const bool followed : {false, true}) {
        const std::string text = followed ? vectors({first, kBlock - first + last, 3})
                                          : vectors({first, kBlock - first + last});
        SCOPED_TRACE(text);
        EXPECT_NO_FATAL_FAILURE(CompiledNetwork(text).ExpectSound({}, ModelRun::kFull));
      }
    }
  }
}

// A top of a host layer comes to the device as one input of its segment, placed once: a Concat
// that reads it at several places needs a copy for each. Rows: the top read twice at the start and
// in the middle, beside another input and alone, the Slice's other top so, and each top once, which
// needs no copy.
TEST(ConcatNetworks, ReadATopOfAHostLayerSeveralTimes) {
  const std::string host =
      "Input data 1x10x5x4; Split l0 data -> l0 l0_b; Slice l1_cpu l0_b -> l1 l1_b axis: 1 "
      "slice_point: 9; Split l2 l0_b -> l2 l2_b l2_c;";
  for (const char* const concat : {
           "Concat cat l1 l1 l2_b axis: 1",
           "Concat cat l1 l1 axis: 1",
           "Concat cat l2_b l1 l1 axis: 1",
           "Concat cat l1_b l1 l1_b axis: 1",
           "Concat cat l1 l2_b l1 l1_b l1 axis: 1",
           "Concat cat l1 l1_b axis: 1",
       }) {
    SCOPED_TRACE(concat);
    EXPECT_NO_FATAL_FAILURE(
        CompiledNetwork(host + std::string(concat)).ExpectSound({}, ModelRun::kFull));
  }
}

TEST(SliceNetworks, CutAlongTheHeightAndTheWidth) {
  const Road roads[] = {
      // Along the height: parts that fit one load, equal parts, and parts of several loads.
      {"Input data 1x3x8x8; Convolution a num_output: 4 kernel_size: 1;"
       "Slice cut a -> lo hi axis: 2 slice_point: 3; Convolution b lo num_output: 2 kernel_size: 1;"
       "Convolution c hi num_output: 2 kernel_size: 1; Concat cat b c axis: 2",
       "cut", 1, ModelRun::kFull},
      {"Input data 1x2x12x16; Convolution a num_output: 2 kernel_size: 1;"
       "Slice cut a -> p q r axis: 2; Concat cat p q r axis: 1;"
       "Convolution c num_output: 2 kernel_size: 1",
       "cut", 1, ModelRun::kFull},
      {"Input data 1x1x100x4096; Convolution a num_output: 2 kernel_size: 1;"
       "Slice cut a -> lo hi axis: 2 slice_point: 70; Concat cat lo hi axis: 2;"
       "Convolution c num_output: 2 kernel_size: 1",
       "cut"},
      // Along the width, and a vector.
      {"Input data 1x3x8x40; Convolution a num_output: 4 kernel_size: 1;"
       "Slice cut a -> lo hi axis: 3 slice_point: 10; Concat cat lo hi axis: 3;"
       "Convolution c num_output: 2 kernel_size: 1",
       "cut", 1, ModelRun::kFull},
      {"Input data 1x1x1x1; InnerProduct fa num_output: 300; Slice cut fa -> lo hi slice_point: "
       "100;"
       "InnerProduct b lo num_output: 4; InnerProduct c hi num_output: 4; Concat cat b c axis: 1",
       "cut", 1, ModelRun::kFull},
  };
  for (const Road& road : roads) {
    ExpectRoad(road);
    ExpectRoad(road, {.compile_mode = kCompileMode16Bit});
  }
}

// A top of three axes, n x c x h, lies as c x h rows of one element, as the input stores it and as
// every block reads it, and so does each part of it: one that nothing reads takes that room too,
// and the part after one that a Softmax folds begins that far on. An Extract keeps one part and
// leaves the others unread: from the first column, from inside to inside, to the last, along the
// last axis and along the channels, and on a top of four axes beside them. A channel Slice or
// Extract in front of a Softmax over few channels, the other part reported, begins each part at the
// bytes of the channels before it, which no walk can check: the report of the wrong channels reads
// bytes that were stored.
TEST(SliceNetworks, LayEachPartOfAThreeAxisTopOutInRowsOfOneElement) {
  const char* const kTexts[] = {
      "Input data 1x5x8; Extract e data axis: 2 slice_point_begin: 0 slice_point_end: 3; ReLU r e",
      "Input data 1x16x16; Extract e data axis: 2 slice_point_begin: 3 slice_point_end: 4;"
      "ReLU r e",
      "Input data 1x5x8; Extract e data axis: 2 slice_point_begin: 2 slice_point_end: 8; ReLU r e",
      "Input data 1x5x8; Extract e data axis: 2 slice_point_begin: 7 slice_point_end: 8; ReLU r e",
      "Input data 1x13x9; Extract e data axis: 1 slice_point_begin: 4 slice_point_end: 12;"
      "ReLU r e",
      "Input data 1x2x16x16; Extract e data axis: 2 slice_point_begin: 3 slice_point_end: 4;"
      "ReLU r e",
      "Input data 1x13x9; Slice s data -> p q axis: 1 slice_point: 12; Softmax m p",
      "Input data 1x13x9; Slice s data -> p q axis: 1 slice_point: 4; Softmax m q",
      "Input data 1x13x9; Extract s data axis: 1 slice_point_begin: 1 slice_point_end: 13;"
      "Softmax m s",
  };
  for (const char* text : kTexts) {
    for (const CompileSettings& settings :
         {CompileSettings{}, CompileSettings{.batch_num = 2},
          CompileSettings{.compile_mode = kCompileMode16Bit, .internal_stride = 32}}) {
      SCOPED_TRACE(testing::Message() << text << ", batch " << settings.batch_num << ", stride "
                                      << settings.internal_stride);
      const CompiledNetwork net(text, settings);
      ASSERT_NO_FATAL_FAILURE(net.ExpectSound({}, ModelRun::kFull));
      for (const auto& block : net.Program().blocks) {
        const OpNode& node = block->GetOpNode();
        if (node.GetOpType() != OpType::kSlice || node.m_slice.axis != kChannelAxis) continue;
        const Blob& input = node.m_input_blobs.front();
        const uint32_t row = CeilAlign(BytesPerElement(node.m_data_bit_mode) * input.Width(),
                                       static_cast<uint32_t>(node.m_align_bytes));
        // Only the parts that are read have an address.
        uint64_t channels_before = 0;
        size_t read = 0;
        for (const Blob& part : node.m_output_blobs) {
          if (!part.m_consumer_nodes.empty()) {
            EXPECT_EQ(node.m_output_addrs.at(read++) - node.m_input_addrs.front(),
                      channels_before * input.Height() * row);
          }
          channels_before += part.Channels();
        }
      }
    }
  }
}

// A part of a slice read as the map of a two-bottom Scale or Bias has the room of that map, not
// of the values that scale it, and its pictures lie that far apart (the model runs three pictures
// of a batch of two): along each axis, with the first part read or the second, the other reported.
TEST(SliceNetworks, GiveAPartTheRoomOfTheMapThatAScaleReads) {
  const std::string slice = "Input data 1x4x4x16; Slice cut data -> p q ";
  const std::string values = "InnerProduct f data num_output: 4;";
  const std::string texts[] = {
      slice + "axis: 3 slice_point: 3;" + values + "Scale s q f axis: 0",
      slice + "axis: 3 slice_point: 3;" + values + "Scale s p f axis: 0",
      slice + "axis: 2 slice_point: 1;" + values + "Bias s q f axis: 0",
  };
  for (const std::string& text : texts) {
    const Road road{text.c_str(), "cut", 1, ModelRun::kFull};
    ExpectRoad(road, {.batch_num = 2});
    ExpectRoad(road, {.compile_mode = kCompileMode16Bit});
  }
  // A part of the channels is a window of the map, which the Scale reads in place.
  const std::string channels =
      slice + "axis: 1 slice_point: 1; InnerProduct f data num_output: 3; Scale s q f axis: 0";
  for (const CompileSettings& settings :
       {CompileSettings{.batch_num = 2}, CompileSettings{.compile_mode = kCompileMode16Bit}})
    ASSERT_NO_FATAL_FAILURE(CompiledNetwork(channels, settings).ExpectSound({}, ModelRun::kFull));
}

// Where a neighbour works once per picture, the nodes address the picture's data: each of two
// items in turn.
TEST(MovementNetworks, AddressThePictureOfABatch) {
  const Road roads[] = {
      {"Input data 1x1x70x4096; Convolution a num_output: 1 kernel_size: 1;"
       "Slice cut a -> lo hi axis: 2 slice_point: 66; Concat cat lo hi axis: 2;"
       "Convolution c num_output: 1 kernel_size: 1; InnerProduct f a num_output: 1",
       "cut"},
      {"Input data 1x2x8x8; Convolution a num_output: 2 kernel_size: 1;"
       "Convolution b data num_output: 2 kernel_size: 1; Concat cat a b axis: 2;"
       "InnerProduct f num_output: 2",
       "cat", 2, ModelRun::kFull},
      {"Input data 1x2x8x8; Convolution a num_output: 2 kernel_size: 1;"
       "Convolution b data num_output: 2 kernel_size: 1; Concat cat a b axis: 3;"
       "InnerProduct f num_output: 2",
       "cat", 2, ModelRun::kFull},
  };
  for (const Road& road : roads) ExpectRoad(road, {.batch_num = 2});
}

// A Split, a channel Slice and a Permute of order 0231 store what they load unconverted, or not at
// all: their readers read their producer's memory in the mode in which it was written, through
// chains of them too.
TEST(MovementNetworks, ReadMapsThroughMoversInTheModeInWhichTheyWereWritten) {
  for (const std::string& text : NetworksThroughMovers()) {
    SCOPED_TRACE(text);
    EXPECT_NO_FATAL_FAILURE(CompiledNetwork(text).ExpectSound({}, ModelRun::kFull));
  }
}

// A Slice that feeds a Concat copies each part through a Nop: of one slice, two and three.
TEST(NopNetworks, CopyMapsOfOneSliceAndOfSeveral) {
  for (const char* shape : {"1x8x8x8", "1x8x200x400", "1x8x400x400"}) {
    const std::string text = std::string("Input data ") + shape +
                             ";Convolution a num_output: 8 kernel_size: 1;"
                             "Slice cut a -> lo hi slice_point: 4; Concat cat hi lo;"
                             "Convolution c num_output: 2 kernel_size: 1";
    SCOPED_TRACE(text);
    const CompiledNetwork net(text);
    // The smallest map on the model of the machine whatever its cost.
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound(
        {}, shape == std::string_view("1x8x8x8") ? ModelRun::kFull : ModelRun::kWhereAffordable));
    size_t nops = 0;
    for (const auto& block : net.Program().blocks) nops += block->GetOpNode().IsOneOf(OpType::kNop);
    EXPECT_EQ(nops, 2u);
  }
}

// Each Nop of the network loads and stores one vector of `values` elements: one row of them, in
// whole units.
void ExpectNopsCopyOneVector(const CompiledNetwork& net, uint32_t values) {
  const Walk walk = net.WalkSegment();
  size_t nops = 0;
  for (const auto& block : net.Program().blocks) {
    const OpNode& node = block->GetOpNode();
    if (!node.IsOneOf(OpType::kNop)) continue;
    ++nops;
    const uint32_t row = CeilAlign(values * BytesPerElement(node.m_data_bit_mode), kUnitBytes);
    uint32_t loaded = 0, stored = 0;
    for (const Transfer& transfer : net.TransfersOf(node.GetName(), walk))
      (transfer.is_store ? stored : loaded) += transfer.planes * transfer.bytes;
    EXPECT_EQ(loaded, row) << node.GetName();
    EXPECT_EQ(stored, row) << node.GetName();
  }
  EXPECT_GT(nops, 0u);
}

// A vector lies in one row of its channels. The Nops that a Split puts before its readers, and
// after an InnerProduct that feeds it, copy that row: the bytes that its producer stored, and none
// past them, for one reader, two and three, for vectors of a unit, a unit and a value, and of many
// units, and at the place of each picture of a batch.
TEST(NopNetworks, CopyVectorsAtASplit) {
  for (const uint32_t values : {16u, 17u, 64u, 1000u, 4096u}) {
    for (const uint32_t readers : {1u, 2u, 3u}) {
      std::string tops, after_input, after_fc;
      for (uint32_t i = 0; i < readers; ++i) {
        const std::string top = "t" + std::to_string(i);
        tops += " " + top;
        after_input += "; InnerProduct h" + std::to_string(i) + " " + top + " num_output: 3";
        after_fc += "; Sigmoid s" + std::to_string(i) + " " + top;
      }
      const std::string texts[] = {
          "Input data 1x" + std::to_string(values) + "; Split sp data ->" + tops + after_input,
          "Input data 1x8; InnerProduct f num_output: " + std::to_string(values) +
              "; Split sp f ->" + tops + after_fc,
      };
      for (const std::string& text : texts) {
        for (const uint32_t batch_num : {1u, 4u}) {
          SCOPED_TRACE(text + ", batch " + std::to_string(batch_num));
          const CompiledNetwork net(text, {.batch_num = batch_num});
          ASSERT_NO_FATAL_FAILURE(net.ExpectSound({}, ModelRun::kFull));
          ExpectNopsCopyOneVector(net, values);
        }
      }
    }
  }
}

// A permute of order 0312 whose input another layer reads too may take it as 32-bit words, which
// its loads narrow into the codes of its calculation; the engines then read only what those loads
// brought, whatever another layer's loads left in the half before. Behind a Split of three tops in
// a batch of four, beside a CReLU, and at 16 bits beside a Flatten and a depthwise convolution.
TEST(PermuteNetworks, Order0312BesideAnotherReaderOfItsInput) {
  const std::pair<const char*, CompileSettings> kNetworks[] = {
      {"Input data 1x8x4x4; Split sp1 data -> sp1t0 sp1t1 sp1t2;"
       "Permute pm sp1t0 order: 0 order: 3 order: 1 order: 2;"
       "Convolution c3 sp1t2 num_output: 2 kernel_size: 1",
       {.batch_num = 4, .compile_mode = kCompileMode16Bit}},
      {"Input data 1x8x4x4; Split sp1 data -> sp1t0 sp1t1 sp1t2;"
       "Permute pm sp1t0 order: 0 order: 3 order: 1 order: 2;"
       "Convolution c3 sp1t2 num_output: 2 kernel_size: 1",
       {.batch_num = 4}},
      {"Input data 1x16x4x4; CReLU cr3 data bias_term: true;"
       "Permute pm data order: 0 order: 3 order: 1 order: 2",
       {}},
      {"Input data 1x8x11x16; Permute pm data order: 0 order: 3 order: 1 order: 2;"
       "Flatten fl4 data; DepthwiseConv dw5 data num_output: 8 kernel_size: 3 pad: 1",
       {.compile_mode = kCompileMode16Bit}},
  };
  for (const auto& [text, settings] : kNetworks) {
    SCOPED_TRACE(testing::Message()
                 << text << ", batch " << settings.batch_num << ", mode " << settings.compile_mode);
    const CompiledNetwork net(text, settings);
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound({}, ModelRun::kFull));
    EXPECT_TRUE(net.Node("pm").IsPermute0312());
  }
}

// A window of the whole height that fills both halves of the buffer, its rows three lines each:
// the lines of one row begin at the last line of one half and go on in the other, where the
// loads put them.
TEST(PermuteNetworks, Order0231TakesARowWhoseLinesRunOnIntoTheOtherHalf) {
  const CompiledNetwork net(
      "Input data 1x40x400x5; Convolution c num_output: 40 kernel_size: 1;"
      "Permute pm order: 0 order: 2 order: 3 order: 1; Convolution d num_output: 2 kernel_size: 1");
  ASSERT_NO_FATAL_FAILURE(net.ExpectSound({}, ModelRun::kFull));
  EXPECT_TRUE(net.Node("pm").IsPermute0231());
}

}  // namespace
}  // namespace tarlen

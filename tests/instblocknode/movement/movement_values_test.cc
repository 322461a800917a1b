// The values that the movement layers store, on the model of the machine, against the reference
// forward of the same inputs: each must come out where the forward puts it, in its consumer's code.
#include <gmock/gmock.h>

#include <cmath>
#include <functional>

#include "instblocknode/movement/concat_block_node.h"
#include "instblocknode/movement/nop_block_node.h"
#include "instblocknode/movement/reduction_block_node.h"
#include "instblocknode/movement/reshape_block_node.h"
#include "instblocknode/movement/slice_block_node.h"
#include "instblocknode/movement/upsampling_block_node.h"
#include "opgraph/axes.h"
#include "reference/forwards.h"
#include "support/block_walk.h"
#include "support/layer_fixture.h"
#include "support/layer_values.h"
#include "support/node_shape.h"

namespace tarlen {
namespace {

constexpr uint32_t kFirstInputAddr = 0x10000, kInputStride = 0x100000;
constexpr uint32_t kOutputAddr = 0x1000000;
constexpr int32_t kOutDelta = -424;
constexpr uint32_t kAlign = 16;

class MovementValues : public LayerFixture {
 protected:
  MovementValues() : LayerFixture(11) {}

  // The node, its producers, of these shapes, and one consumer of 8-bit data.
  OpNode& MakeNode(OpType type, const std::vector<Shape3>& inputs, Shape3 out) {
    OpNode& node = MakeLayer("node", type, 100, DataBitMode::k32Bit, kAlign);
    for (size_t i = 0; i < inputs.size(); ++i)
      AddProducer(node, inputs[i], kAlign, kFirstInputAddr + i * kInputStride);
    SetShapes(node, inputs[0], out);
    AddConsumer(node, Blob(1, out.c, out.h, out.w), kOutputAddr, DataBitMode::k8Bit, kOutDelta);
    return node;
  }

  // The consumer of the node that MakeNode made, the last node it adds.
  OpNode& Consumer() { return m_nodes.back(); }

  // Puts the node and its neighbours into a batch loop at the loop count `picture`, or none at 0:
  // every input and the output of a picture lie that many pictures' bytes on, each by the size of
  // a picture that its own producer gives it, the output by the node's.
  static constexpr uint32_t kPictureBytes = 0x40000, kPictureStep = 0x8000;
  static constexpr uint32_t kOutPictureBytes = 0x50000;
  static uint32_t InputPictureBytes(size_t input) {
    return kPictureBytes + static_cast<uint32_t>(input) * kPictureStep;
  }
  void InBatch(OpNode& node, uint32_t picture) {
    m_picture = picture;
    if (picture == 0) return;
    for (size_t i = 0; i < node.m_prev_nodes.size(); ++i) {
      node.m_prev_nodes[i]->m_batch_num = kBatchModeNum;
      node.m_prev_nodes[i]->m_aligned_output_data_size = InputPictureBytes(i);
    }
    Consumer().m_batch_num = kBatchModeNum;
    node.m_aligned_output_data_size = kOutPictureBytes;
  }
  uint32_t m_picture = 0;

  // Runs the block on the machine with random 32-bit inputs, laid out row by row or as vectors,
  // and compares what it stores with the reference forward, or with what `expect` makes of them.
  void Check(OpBlockNode& block, OpNode& node, ForwardFunction forward,
             const std::function<std::vector<double>(std::span<const LayerInput>)>& expect = {}) {
    const auto map = [&](uint64_t address, const Blob& shape, Format format, int32_t delta) {
      return shape.m_bond_type == BondType::kBond0
                 ? MapInMemory::Vector(address, shape.Count(), format, delta, kAlign)
                 : MapInMemory::Rows(address, shape, format, delta, kAlign);
    };
    std::vector<LayerInput> inputs;
    for (size_t i = 0; i < node.m_prev_nodes.size(); ++i) {
      const uint64_t shift = uint64_t{m_picture} * InputPictureBytes(i);
      const MapInMemory in =
          map(node.m_input_addrs[i] + shift, node.m_input_blobs[i], Format::kLinear32, 0);
      inputs.push_back({in, RandomValues(m_random, in.Count(), in.format, in.delta)});
    }
    const std::vector<double> expected =
        expect ? expect(inputs) : ReferenceOutput(node, inputs, forward);
    OpBlockNode* const blocks[] = {&block};
    WalkOptions options;
    if (m_picture) options.gprs[REG_FLX_LOOP_COUNT] = m_picture;
    const std::unique_ptr<Machine> machine = RunOnMachine(blocks, inputs, std::move(options));
    ASSERT_TRUE(machine);
    const MapInMemory out = map(kOutputAddr + uint64_t{m_picture} * kOutPictureBytes,
                                node.m_output_blobs[0], Format::kLog8, kOutDelta);
    EXPECT_LE(ExpectMap(*machine, out, expected), 2u) << "the rounding spans too many codes";
  }
};

TEST_F(MovementValues, Concat) {
  struct Case {
    int32_t axis;
    std::vector<Shape3> inputs;
    Shape3 out;
    uint32_t picture = 0;  // the loop count of a batch, or none
  };
  for (const auto& [axis, inputs, out, picture] :
       {Case{kHeightAxis, {{2, 3, 5}, {2, 4, 5}}, {2, 7, 5}},
        Case{kHeightAxis, {{3, 100, 200}, {3, 30, 200}, {3, 1, 200}}, {3, 131, 200}},
        Case{kHeightAxis, {{1, 16, 1000}, {1, 40, 1000}}, {1, 56, 1000}},
        Case{kHeightAxis, {{2, 3, 5}, {2, 4, 5}}, {2, 7, 5}, 3}}) {
    SCOPED_TRACE(testing::Message() << axis << " " << out.c << " x " << out.h << " x " << out.w
                                    << ", picture " << picture);
    OpNode& node = MakeNode(OpType::kConcat, inputs, out);
    node.m_concat.axis_index = axis;
    InBatch(node, picture);
    ConcatBlockNode block(node, m_gprs);
    Check(block, node, ConcatForward);
  }
}

// Vectors follow one another.
TEST_F(MovementValues, ConcatOfVectors) {
  for (const std::vector<int32_t>& lengths :
       {std::vector{20, 30}, std::vector{8192, 8192}, std::vector{40000, 10, 300},
        std::vector{7947, 21760, 5}}) {
    SCOPED_TRACE(lengths.size());
    std::vector<Shape3> inputs;
    int32_t total = 0;
    for (const int32_t length : lengths) {
      inputs.push_back({length, 1, 1});
      total += length;
    }
    OpNode& node = MakeNode(OpType::kConcat, inputs, {total, 1, 1});
    node.m_bond_type = BondType::kBond0;
    for (Blob& blob : node.m_input_blobs) blob.m_bond_type = BondType::kBond0;
    node.m_output_blobs[0].m_bond_type = Consumer().m_input_blobs[0].m_bond_type = BondType::kBond0;
    node.m_concat.axis_index = kHeightAxis;
    ConcatBlockNode block(node, m_gprs);
    Check(block, node, nullptr, [](std::span<const LayerInput> parts) {
      std::vector<double> joined;
      for (const LayerInput& part : parts)
        joined.insert(joined.end(), part.values.begin(), part.values.end());
      return joined;
    });
  }
}

TEST_F(MovementValues, Reshape) {
  for (const auto& [in, dims] : {std::pair{Shape3{2, 3, 5}, std::vector{1, 1, 5, 6}},
                                 std::pair{Shape3{4, 8, 9}, std::vector{1, 2, 16, 9}},
                                 std::pair{Shape3{2, 300, 100}, std::vector{1, 1, 200, 300}},
                                 std::pair{Shape3{3, 4, 5}, std::vector{1, 60}}}) {
    SCOPED_TRACE(dims.size());
    const Shape3 out = {dims[1], dims.size() > 2 ? dims[2] : 1, dims.size() > 3 ? dims[3] : 1};
    OpNode& node = MakeNode(OpType::kReshape, {in}, out);
    node.m_reshape.dims = dims;
    if (dims.size() == 2) {
      node.m_output_blobs = Consumer().m_input_blobs = {Blob(std::vector{1, dims[1]})};
      node.m_output_blobs[0].m_bond_type = BondType::kBond0;
      Consumer().m_input_blobs[0].m_bond_type = BondType::kBond0;
      Consumer().m_input_blobs[0].m_producer_nodes = {&node};
    }
    ReshapeBlockNode block(node, m_gprs);
    Check(block, node, ReshapeForward);
  }
}

// A no-op copies the bytes of its input, whatever they hold.
TEST_F(MovementValues, Nop) {
  constexpr int32_t kDelta = -320;
  for (const Shape3 shape : {Shape3{3, 4, 5}, Shape3{4, 300, 300}, Shape3{2, 512, 256}}) {
    SCOPED_TRACE(shape.h);
    OpNode& node = MakeNode(OpType::kNop, {shape}, shape);
    node.m_data_bit_mode = DataBitMode::k8Bit;
    const MapInMemory in =
        MapInMemory::Rows(kFirstInputAddr, node.m_input_blobs[0], Format::kLog8, kDelta, kAlign);
    node.m_aligned_input_data_size = node.m_aligned_output_data_size = in.channels * in.plane_pitch;
    const std::vector<LayerInput> inputs = {
        {in, RandomValues(m_random, in.Count(), in.format, in.delta)}};
    NopBlockNode block(node, m_gprs);
    const std::unique_ptr<Machine> machine = RunOnMachine(block, inputs);
    ASSERT_TRUE(machine);
    MapInMemory out = in;
    out.address = kOutputAddr;
    ExpectMap(*machine, out, inputs[0].values);
  }
}

// Each part goes to its own consumer, in that consumer's code.
TEST_F(MovementValues, Slice) {
  constexpr int32_t kInDelta = -320;
  struct Case {
    int32_t axis;
    Shape3 in;
    std::vector<int32_t> points;
  };
  for (const auto& [axis, in, points] :
       {Case{kWidthAxis, {2, 4, 40}, {10}}, Case{kWidthAxis, {3, 5, 64}, {16, 40}},
        Case{kWidthAxis, {2, 300, 100}, {30}}, Case{kHeightAxis, {2, 12, 8}, {4}},
        Case{kHeightAxis, {3, 300, 70}, {100, 250}}}) {
    SCOPED_TRACE(testing::Message() << axis << " " << in.c << " x " << in.h << " x " << in.w);
    OpNode& node = MakeNode(OpType::kSlice, {in}, in);
    node.m_data_bit_mode = DataBitMode::k8Bit;
    node.m_data_delta = node.m_input_deltas[0] = kInDelta;
    node.m_slice.axis = axis;
    node.m_slice.points = points;
    // One consumer a part. Along the width each has a delta of its own, into which the part is
    // converted; along the height the parts are copied as they are, and calibration gives their
    // consumers the slice's delta.
    node.m_next_nodes.clear();
    node.m_output_blobs.clear();
    node.m_output_addrs.clear();
    std::vector<int32_t> ends = points;
    ends.push_back(axis == kWidthAxis ? in.w : in.h);
    int32_t begin = 0;
    for (size_t part = 0; part < ends.size(); ++part) {
      OpNode& consumer = m_nodes.emplace_back("next" + std::to_string(part), OpType::kConvolution);
      consumer.m_id = 200 + static_cast<int32_t>(part);
      consumer.m_data_bit_mode = DataBitMode::k8Bit;
      consumer.m_data_delta =
          axis == kWidthAxis ? kOutDelta + 8 * static_cast<int32_t>(part) : kInDelta;
      const int32_t extent = ends[part] - begin;
      begin = ends[part];
      Blob& top = node.m_output_blobs.emplace_back(1, in.c, axis == kHeightAxis ? extent : in.h,
                                                   axis == kWidthAxis ? extent : in.w);
      top.m_consumer_nodes = {&consumer};
      consumer.m_input_blobs = {top};
      consumer.m_input_blobs[0].m_producer_nodes = {&node};
      consumer.m_prev_nodes = {&node};
      node.m_next_nodes.push_back(&consumer);
      node.m_output_addrs.push_back(kOutputAddr + part * kInputStride);
    }
    const MapInMemory map =
        MapInMemory::Rows(kFirstInputAddr, node.m_input_blobs[0], Format::kLog8, kInDelta, kAlign);
    const std::vector<LayerInput> inputs = {
        {map, RandomValues(m_random, map.Count(), map.format, map.delta)}};
    const std::vector<std::vector<double>> expected = ReferenceOutputs(node, inputs, SliceForward);
    SliceBlockNode block(node, m_gprs);
    const std::unique_ptr<Machine> machine = RunOnMachine(block, inputs);
    ASSERT_TRUE(machine);
    for (size_t part = 0; part < ends.size(); ++part) {
      SCOPED_TRACE(part);
      const MapInMemory out =
          MapInMemory::Rows(node.m_output_addrs[part], node.m_output_blobs[part], Format::kLog8,
                            node.m_next_nodes[part]->m_data_delta, kAlign);
      EXPECT_LE(ExpectMap(*machine, out, expected.at(part)), 2u);
    }
  }
}

// Nearest upsampling by two of a map laid out channel last: output line 2h + dx of output channel
// 2c + dy is input line h of channel c, times the mask plane 2 dy + dx where there is a mask. The
// feature map, the mask and the results in the buffer each have lines of their own, which the
// program sets the input buffer to before it loads them: in the cases with padded lines or 16-bit
// features, a load under the row of other lines takes padding where the map has none.
TEST_F(MovementValues, Upsample) {
  constexpr int32_t kInDelta = -320;
  constexpr uint32_t kMaskAddr = 0x800000;
  struct Case {
    Shape3 in;
    DataBitMode bits;
  };
  for (const bool masked : {false, true}) {
    for (const auto& [in, bits] :
         {Case{{1, 5, 16}, DataBitMode::k8Bit}, Case{{2, 100, 16}, DataBitMode::k8Bit},
          Case{{3, 65, 40}, DataBitMode::k8Bit}, Case{{2, 20, 256}, DataBitMode::k8Bit},
          Case{{2, 20, 40}, DataBitMode::k16Bit}, Case{{1, 30, 24}, DataBitMode::k16Bit}}) {
      SCOPED_TRACE(testing::Message() << masked << " " << in.c << " x " << in.h << " x " << in.w
                                      << ", " << BytesOf(FormatOf(bits)) << " bytes");
      OpNode& node = MakeNode(OpType::kUpsample, {in}, {2 * in.c, 2 * in.h, in.w});
      node.m_data_bit_mode = bits;
      node.m_data_delta = node.m_input_deltas[0] = kInDelta;
      const MapInMemory map = MapInMemory::Rows(kFirstInputAddr, node.m_input_blobs[0],
                                                FormatOf(bits), kInDelta, kAlign);
      std::vector<LayerInput> inputs = {
          {map, RandomValues(m_random, map.Count(), map.format, map.delta)}};
      // The feature lines come from a permute, which keeps the values and so has the delta of
      // its consumer; the loads read with the producer's delta.
      OpNode& permute = *node.m_prev_nodes[0];
      permute.SetOpType(OpType::kPermute);
      permute.m_data_delta = kInDelta;
      // The four mask planes of a max pooling, ones and zeros, one after the other.
      OpNode& mask = m_nodes.emplace_back("mask", OpType::kMaxPoolingMask);
      if (masked) {
        mask.m_output_channel = 2 * in.c;
        mask.m_output_height = 2 * in.h;
        mask.m_output_width = in.w;
        mask.m_align_bytes = kAlign;
        node.m_prev_nodes.push_back(&mask);
        node.m_input_addrs.push_back(kMaskAddr);
        const Blob planes(1, 4 * in.c, in.h, in.w);
        LayerInput& ones = inputs.emplace_back(
            MapInMemory::Rows(kMaskAddr, planes, Format::kLog8, 0, kAlign), std::vector<double>());
        std::bernoulli_distribution one(0.5);
        for (uint32_t i = 0; i < ones.map.Count(); ++i) ones.values.push_back(one(m_random));
      }
      std::vector<double> expected;
      const uint32_t plane = in.c * in.h * in.w;
      for (int32_t c = 0; c < 2 * in.c; ++c) {
        for (int32_t h = 0; h < 2 * in.h; ++h) {
          for (int32_t w = 0; w < in.w; ++w) {
            const uint32_t source = ((c / 2) * in.h + h / 2) * in.w + w;
            const uint32_t place = 2 * (c % 2) + h % 2;
            expected.push_back(inputs[0].values[source] *
                               (masked ? inputs[1].values[place * plane + source] : 1));
          }
        }
      }
      UpsamplingBlockNode block(node, m_gprs);
      OpBlockNode* const blocks[] = {&block};
      Walk walk;
      const std::unique_ptr<Machine> machine = RunOnMachine(blocks, inputs, {}, &walk);
      ASSERT_TRUE(machine);
      const MapInMemory out =
          MapInMemory::Rows(kOutputAddr, node.m_output_blobs[0], Format::kLog8, kOutDelta, kAlign);
      EXPECT_LE(ExpectMap(*machine, out, expected), 2u);
      // A map of one piece has no piece loop, and every piece makes its products and copies.
      const Walk walks[] = {walk};
      EXPECT_THAT(NeverIssued<VVEMulInst>(block, walks), testing::IsEmpty());
      EXPECT_THAT(NeverIssued<VSEmadInst>(block, walks), testing::IsEmpty());
    }
  }
}

// Every row, or every channel's map, becomes one 32-bit value: the sum of its elements, of their
// magnitudes or of their squares, or their mean, times the coefficient.
TEST_F(MovementValues, Reduction) {
  constexpr double kWordStep = 1.0 / 4096;
  using enum ReductionOperation;
  struct Case {
    int32_t axis;
    ReductionOperation operation;
    double coeff;
    Shape3 in;
  };
  for (const auto& [axis, operation, coeff, in] :
       {Case{3, kSum, 1, {2, 5, 17}}, Case{3, kAsum, 1, {3, 70, 40}},
        Case{3, kSumSq, 2, {2, 6, 33}}, Case{3, kMean, 1, {2, 40, 20}},
        Case{2, kSum, 2, {3, 5, 17}}, Case{2, kAsum, 1, {2, 200, 100}},
        Case{2, kSumSq, 1, {3, 4, 9}}, Case{2, kMean, 1, {4, 30, 20}}}) {
    SCOPED_TRACE(testing::Message() << axis << " " << static_cast<int>(operation) << " " << in.c
                                    << " x " << in.h << " x " << in.w);
    OpNode& node = MakeNode(OpType::kReduction, {in}, {in.c, axis == 3 ? in.h : 1, 1});
    node.m_reduction = {.operation = operation, .axis = axis, .coeff = coeff};
    node.m_output_blobs = Consumer().m_input_blobs = {axis == 3 ? Blob(std::vector{1, in.c, in.h})
                                                                : Blob(std::vector{1, in.c})};
    const MapInMemory map =
        MapInMemory::Rows(kFirstInputAddr, node.m_input_blobs[0], Format::kLinear32, 0, kAlign);
    // On a grid of 1/64, so that the squares are words too.
    std::vector<double> values = RandomValues(m_random, map.Count(), map.format, 0);
    for (double& value : values) value = std::round(value * 64) / 64;
    const std::vector<LayerInput> inputs = {{map, values}};
    const std::vector<double> expected = ReferenceOutput(node, inputs, ReductionForward);
    ReductionBlockNode block(node, m_gprs);
    const std::unique_ptr<Machine> machine = RunOnMachine(block, inputs);
    ASSERT_TRUE(machine);
    // One result a row of the output, in the row's first word; or all of them one after another.
    const MapInMemory out = {.address = kOutputAddr,
                             .channels = static_cast<uint32_t>(in.c),
                             .height = static_cast<uint32_t>(axis == 3 ? in.h : 1),
                             .width = 1,
                             .format = Format::kLinear32,
                             .delta = 0,
                             .row_pitch = axis == 3 ? kAlign : 4,
                             .plane_pitch = axis == 3 ? kAlign * in.h : 4};
    // A mean adds half the divisor to the sum before it divides the magnitude, so that it misses
    // a negative mean by up to a word and a half.
    ExpectMap(*machine, out, expected, operation == kMean ? 1.5 * kWordStep : 0);
  }
}

}  // namespace
}  // namespace tarlen

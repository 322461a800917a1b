// What a concat along the width stores, on the model of the machine: the input buffer gathers the
// rows of a piece of every input at the input's columns of the output row, and the output unit
// passes the gathered rows as a pooling of 1x1 windows. The engines' pooling is the machine's own,
// so each output element is an unknown, but the cells that its window read are followed: each must
// be the one element of the inputs that a naive concat puts there, as the code that the layer's
// loads made of it.
#include <gmock/gmock.h>

#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "instblocknode/movement/concat_block_node.h"
#include "opgraph/axes.h"
#include "support/layer_fixture.h"
#include "support/layer_values.h"

namespace tarlen {
namespace {

constexpr uint32_t kFirstInputAddr = 0x10000, kInputStride = 0x1000000;
constexpr uint32_t kOutputAddr = 0x40000000;
constexpr int32_t kNodeDelta = -200, kOutDelta = -424;
constexpr int32_t kPreluSlope = -1229;
// A batch item's maps lie this many bytes after the one before: input i's kPictureBytes + i times
// kPictureStep (as its producer lays them out), the output's kOutPictureBytes.
constexpr uint32_t kPictureBytes = 0x400000, kPictureStep = 0x100000, kOutPictureBytes = 0x500000;

struct Case {
  std::vector<int32_t> widths;
  int32_t channels, height;
  DataBitMode bits, out_bits;
  ActivationType af = ActivationType::kNone;
  uint32_t picture = 0;  // the loop count of a batch, or none
  int32_t align = 16;
  // Of 32-bit inputs, the width of the codes into which the loads narrow them; 8-bit and 16-bit
  // inputs are codes of their own width.
  CalcType calc = CalcType::k8Bit;
};

// The calculation type of the pooling that passes the rows on: the width of the codes.
int64_t CalcTypeOf(const Case& c) {
  switch (c.bits) {
    case DataBitMode::k8Bit:
      return 0;
    case DataBitMode::k16Bit:
      return 1;
    default:
      return c.calc == CalcType::k16Bit ? 1 : 0;
  }
}

std::ostream& operator<<(std::ostream& os, const Case& c) {
  os << c.widths.size() << " inputs of width";
  for (const int32_t width : c.widths) os << ' ' << width;
  return os << ", " << c.channels << " x " << c.height << ", " << (8 << static_cast<int>(c.bits))
            << " bit in, " << (8 << static_cast<int>(c.out_bits)) << " bit out, activation "
            << static_cast<int>(c.af) << ", picture " << c.picture << ", rows of " << c.align
            << ", calculation type " << CalcTypeOf(c);
}

// The AF type with which the output unit passes the results on, where it activates.
std::optional<AfType> ActivationOf(ActivationType af) {
  switch (af) {
    case ActivationType::kReLU:
      return BN_RELU;
    case ActivationType::kPReLU:
      return BN_PRELU;
    case ActivationType::kSigmoid:
    case ActivationType::kTanH:
      return BN_SIG_TANH;
    default:
      return std::nullopt;
  }
}

uint32_t InputPictureBytes(size_t input) {
  return kPictureBytes + static_cast<uint32_t>(input) * kPictureStep;
}

class WidthConcatValues : public LayerFixture {
 protected:
  WidthConcatValues() : LayerFixture(17) {}

  OpNode& MakeNode(const Case& test) {
    const int32_t total = std::accumulate(test.widths.begin(), test.widths.end(), 0);
    OpNode& node = MakeLayer("node", OpType::kConcat, 100, test.bits, test.align);
    node.m_data_delta = kNodeDelta;
    node.m_calc_type = CalcTypeOf(test) == 0 ? CalcType::k8Bit : CalcType::k16Bit;
    node.m_af_type = test.af;
    node.m_relu.prelu_c = kPreluSlope;
    node.m_concat.axis_index = kWidthAxis;
    for (size_t i = 0; i < test.widths.size(); ++i)
      AddProducer(node, {test.channels, test.height, test.widths[i]}, test.align,
                  kFirstInputAddr + i * kInputStride);
    SetShapes(node, {test.channels, test.height, test.widths[0]},
              {test.channels, test.height, total});
    OpNode& consumer = AddConsumer(node, Blob(1, test.channels, test.height, total), kOutputAddr,
                                   test.out_bits, kOutDelta);
    if (test.picture) {
      for (size_t i = 0; i < node.m_prev_nodes.size(); ++i) {
        node.m_prev_nodes[i]->m_batch_num = kBatchModeNum;
        node.m_prev_nodes[i]->m_aligned_output_data_size = InputPictureBytes(i);
      }
      consumer.m_batch_num = kBatchModeNum;
      node.m_aligned_output_data_size = kOutPictureBytes;
    }
    return node;
  }

  // Runs the case and expects each output element to be stored once, in the consumer's format and,
  // as a code, with its delta, as the pooling of the one element of the inputs that a naive concat
  // puts there, passed on with the layer's activation; and nothing else to be stored.
  void ExpectConcatenates(const Case& test) {
    SCOPED_TRACE(testing::Message() << test);
    OpNode& node = MakeNode(test);
    const Format in_format = FormatOf(test.bits), out_format = FormatOf(test.out_bits);
    const auto align = static_cast<uint32_t>(test.align);
    std::vector<LayerInput> inputs;
    for (size_t i = 0; i < test.widths.size(); ++i) {
      const uint64_t shift = uint64_t{test.picture} * InputPictureBytes(i);
      const MapInMemory in = MapInMemory::Rows(node.m_input_addrs[i] + shift, node.m_input_blobs[i],
                                               in_format, kNodeDelta, align);
      inputs.push_back({in, RandomValues(m_random, in.Count(), in.format, in.delta)});
    }
    ConcatBlockNode block(node, m_gprs);
    OpBlockNode* const blocks[] = {&block};
    WalkOptions options;
    if (test.picture) options.gprs[REG_FLX_LOOP_COUNT] = test.picture;
    const std::unique_ptr<Machine> machine = RunStrict(blocks, inputs, std::move(options));
    ASSERT_TRUE(machine);
    EXPECT_TRUE(m_gprs.GetAllUsedGpr().empty());
    // The model follows no lookup table, so the one that a sigmoid or a tanh loads is checked here:
    // its address goes into a move of its own kind.
    std::vector<AddrKind> tables;
    for (const AddrPatch& patch : block.GetPatches())
      if (patch.kind == AddrKind::kSigmoidTable || patch.kind == AddrKind::kTanhTable)
        tables.push_back(patch.kind);
    if (test.af == ActivationType::kSigmoid)
      EXPECT_THAT(tables, testing::ElementsAre(AddrKind::kSigmoidTable));
    else if (test.af == ActivationType::kTanH)
      EXPECT_THAT(tables, testing::ElementsAre(AddrKind::kTanhTable));
    else
      EXPECT_THAT(tables, testing::IsEmpty());

    const MapInMemory out =
        MapInMemory::Rows(kOutputAddr + uint64_t{test.picture} * kOutPictureBytes,
                          node.m_output_blobs[0], out_format, kOutDelta, align);
    const std::optional<AfType> activation = ActivationOf(test.af);
    const int64_t calc_type = CalcTypeOf(test);
    size_t failures = 0;
    for (uint32_t i = 0; i < out.Count() && failures < 5; ++i) {
      const uint32_t channel = i / (out.width * out.height), row = i / out.width % out.height;
      uint32_t column = i % out.width, input = 0;
      while (column >= static_cast<uint32_t>(test.widths[input]))
        column -= static_cast<uint32_t>(test.widths[input++]);
      const MapInMemory& in = inputs[input].map;
      const uint32_t element = (channel * in.height + row) * in.width + column;
      const std::vector<uint64_t> cells{in.AddressOf(element)};
      // The code that the engines took there: the input's own code as it lies in memory, or, of
      // a 32-bit input, the code of the calculation's width that the load made of the word with
      // the layer's delta: one of the two codes around its value.
      const double value = inputs[input].values[element];
      Value code = Value::Exact(value);
      if (in.format == Format::kLinear32) {
        const LogCodes codes{calc_type ? Format::kLog16 : Format::kLog8, kNodeDelta};
        code = {codes.Down(value), codes.Up(value)};
      }

      const Cell* cell = machine->At(out.AddressOf(i));
      const Origin* origin = cell ? machine->MadeBy(cell->value) : nullptr;
      std::string wrong;
      if (!cell) {
        wrong = "never stored";
      } else if (cell->writes != 1 || cell->format != out_format) {
        wrong = "stored " + std::to_string(cell->writes) + " times, or in another format";
      } else if (out_format != Format::kLinear32 && cell->delta != kOutDelta) {
        wrong = "stored with the delta " + std::to_string(cell->delta) + ", not its consumer's";
      } else if (activation) {
        const std::vector<int64_t> numbers = OutputUnitActivation{.af_type = *activation,
                                                                  .prelu_c = kPreluSlope,
                                                                  .up_bound = 4096,
                                                                  .lower_bound = -4096,
                                                                  .range = 4}
                                                 .Numbers();
        if (!origin || origin->what != kOutputUnitActivation || origin->numbers != numbers)
          wrong = "not passed on with the layer's activation";
        else
          origin = machine->MadeBy(origin->operands.at(0));
      }
      if (wrong.empty()) {
        if (!origin || origin->what != kPooledWindow)
          wrong = "stored as " + machine->Unknown(cell->value);
        else if (origin->numbers.at(0) != static_cast<int64_t>(AVE_POOL) ||
                 origin->numbers.at(1) != calc_type)
          wrong = "pooled in another kind or calculation type";
        else if (origin->cells != cells)
          wrong = "pooled from " + std::to_string(origin->cells.size()) + " cells, not input " +
                  std::to_string(input) + "'s column " + std::to_string(column);
        else if (origin->operands.size() != 1 || origin->operands[0].lo != code.lo ||
                 origin->operands[0].hi != code.hi || !origin->operands[0].IsKnown())
          wrong = "pooled from another code than the input's";
      }
      if (wrong.empty()) continue;
      ++failures;
      ADD_FAILURE() << "output " << channel << ", " << row << ", " << i % out.width << ": "
                    << wrong;
    }
    // The stores write the rows of the output's planes, padding and all, and nothing else.
    EXPECT_EQ(machine->StoredCells(),
              size_t{out.channels} * out.height * (out.row_pitch / BytesOf(out_format)));
  }
};

// Two and three inputs of unlike widths, in 8, 16 and 32 bits; channels that leave engines of the
// last group idle; rows that take several pieces, the last of one row; a piece whose rows fill both
// halves of the buffer, before a short one; a batch item past the first; and the activations that
// the output unit applies.
TEST_F(WidthConcatValues, PutsEachInputColumnInItsPlaceOfTheOutputRow) {
  using enum DataBitMode;
  using enum ActivationType;
  const Case kCases[] = {
      {{3, 5}, 6, 4, k8Bit, k8Bit},
      {{20, 7, 33}, 3, 5, k16Bit, k16Bit, kReLU},
      {{900, 124}, 5, 65, k8Bit, k8Bit},
      {{3, 5}, 6, 4, k8Bit, k8Bit, kPReLU, 3},
      {{17, 16}, 8, 3, k16Bit, k8Bit, kSigmoid, 0, 32},
      {{1, 15, 16}, 16, 2, k8Bit, k32Bit},
      {{600, 424, 30}, 2, 70, k16Bit, k16Bit, kNone, 2},
      {{3, 5}, 2, 2100, k8Bit, k8Bit},
      {{3, 5}, 2, 2100, k16Bit, k16Bit, kNone, 1},
      {{9, 4}, 5, 3, k8Bit, k16Bit, kTanH},
      {{3, 5}, 6, 4, k32Bit, k8Bit},
      {{20, 7, 33}, 3, 5, k32Bit, k16Bit, kReLU, 0, 16, CalcType::k16Bit},
      {{17, 16}, 5, 3, k32Bit, k32Bit, kNone, 2, 32},
  };
  for (const Case& test : kCases) ExpectConcatenates(test);
}

}  // namespace
}  // namespace tarlen

// The weights of inner products in the model file, as the engine finds them through the compress
// index. The expected bytes are worked out from each byte's place in a block, the other way round
// from the layout, which walks the weights.
#include <gmock/gmock.h>

#include <string>

#include "memory/stored_stream.h"
#include "memory/weights/weight_codec.h"
#include "support/compile.h"

namespace tarlen {
namespace {

constexpr size_t kLine = 64, kColumn = 16, kColumns = 4;
constexpr uint8_t kAbsent = 0x80;

// Rounds up to a multiple, so Up(500, 16) is 512 and a count that is already a multiple stays as
// it is.
size_t Up(size_t count, size_t multiple) { return (count + multiple - 1) / multiple * multiple; }
// Rounds the quotient up. A block size of 0 stands for no division and gives one block, which also
// keeps the division from failing.
size_t Blocks(size_t count, size_t block) { return block ? (count + block - 1) / block : 1; }

// A line takes 16 bytes from each quarter of its area in turn: the place in the quarters of byte
// `at` of an area of `bytes`.
size_t Staged(size_t at, size_t bytes) {
  return at % kLine / kColumn * (bytes / kColumns) + at / kLine * kColumn + at % kColumn;
}

// Byte 0 is the lowest; the return type cuts off what lies above it.
uint8_t ByteOf(uint32_t value, size_t byte) { return value >> 8 * byte; }

struct Block {
  size_t first_output, outputs, first_input, inputs;
  bool bias;
};

struct Fc {
  const OpNode& node;
  // The leading size_t makes the whole product run in size_t. These initialisers read node, so it
  // has to stay declared before them.
  size_t inputs = size_t{1} * node.m_input_channel * node.m_input_height * node.m_input_width;
  size_t outputs = node.m_output_channel;
  bool wide = node.m_calc_type != CalcType::k8Bit;

  uint16_t Weight(const Block& block, size_t o, size_t i) const {
    const size_t output = block.first_output + o, input = block.first_input + i;
    return node.m_quant_weight.at(node.m_fc.transpose ? input * outputs + output
                                                      : output * inputs + input);
  }

  // In 8 bit each line holds four 4-byte biases from each quarter, so 100 outputs need 25 biases a
  // quarter, 7 lines and 448 bytes. In 16 bit the biases are consecutive, and 30 outputs take 120
  // bytes, rounded up to 128.
  size_t BiasBytes(const Block& block) const {
    if (!block.bias) return 0;
    return wide ? Up(4 * block.outputs, kLine) : kLine * Blocks(Blocks(block.outputs, 4), 4);
  }

  // In 8 bit quarter k holds the outputs k, k + 4, ...; in 16 bit they follow one another.
  std::vector<uint8_t> Expected(const Block& block) const {
    std::vector<uint8_t> bytes;
    const size_t bias_bytes = BiasBytes(block), bias_quarter = bias_bytes / kColumns;
    for (size_t at = 0; at < bias_bytes; ++at) {
      const size_t s = Staged(at, bias_bytes);
      // With 448 bias bytes a quarter is 112: s = 120 is in quarter 1 at its bias 2, which is
      // output 1 + 4 * 2 = 9. Rounding leaves places past the last output, and those are expected
      // to be 0.
      const size_t o = wide ? s / 4 : s / bias_quarter + 4 * (s % bias_quarter / 4);
      bytes.push_back(
          o < block.outputs ? ByteOf(node.m_quant_bias.at(block.first_output + o), s % 4) : 0);
    }
    if (wide) {
      // Each output's row is padded to 16 bytes and then the whole area to a line, so both o and i
      // can run past the block's real weights.
      const size_t row = Up(2 * block.inputs, kColumn), area = Up(block.outputs * row, kLine);
      for (size_t at = 0; at < area; ++at) {
        const size_t s = Staged(at, area), o = s / row, i = s % row / 2;
        const bool real = o < block.outputs && i < block.inputs;
        // An absent 16 bit weight has 0 in its low byte and the absent code in its high byte. Rows
        // have even length, so the parity of s tells the two apart.
        bytes.push_back(real ? ByteOf(Weight(block, o, i), s % 2) : s % 2 ? kAbsent : 0);
      }
    } else {
      const size_t row = Up(block.inputs, kColumn), quarter = Blocks(block.outputs, 4) * row;
      for (size_t at = 0; at < 4 * quarter; ++at) {
        const size_t s = Staged(at, 4 * quarter);
        // With 500 inputs and 100 outputs a row is 512 and a quarter 25 * 512 = 12800: s = 13315
        // is in quarter 1, row 1, giving output 4 * 1 + 1 = 5 and input 3. Taking s % row directly
        // works because a quarter is a whole number of rows.
        const size_t o = 4 * (s % quarter / row) + s / quarter, i = s % row;
        const bool real = o < block.outputs && i < block.inputs;
        bytes.push_back(real ? ByteOf(Weight(block, o, i), 0) : kAbsent);
      }
    }
    return bytes;
  }

  // A row for each block of inputs, with the biases in the last.
  std::vector<std::vector<Block>> Rows() const {
    const FcSlicing& cut = node.m_fc.slicing;
    const size_t row_count = Blocks(inputs, cut.data_per_block);
    std::vector<std::vector<Block>> rows(row_count);
    for (size_t r = 0; r < row_count; ++r) {
      // The last row has its own slicing fields, and a single row counts as the last.
      const bool last = r + 1 == row_count;
      const size_t block_outputs = last ? cut.lb_column_per_para : cut.column_per_para;
      const size_t count = Blocks(outputs, block_outputs);
      for (size_t t = 0; t < count; ++t) {
        // The final block of a row takes the tail count, even when it is the row's only block.
        const size_t tail = last ? cut.lb_last_column_per_para : cut.last_column_per_para;
        rows[r].push_back(
            {t * block_outputs, t + 1 < count ? block_outputs : tail, r * cut.data_per_block,
             size_t(last ? cut.last_data_per_block : cut.data_per_block), last && node.m_has_bias});
      }
    }
    return rows;
  }
};

// The blocks of a row cover every output once, and the rows every input once.
void ExpectCovers(const Fc& fc, const std::vector<std::vector<Block>>& rows) {
  // Comparing each start with the running sum rules out gaps, overlaps and a wrong order, which
  // the totals alone would miss.
  size_t inputs = 0;
  for (const auto& row : rows) {
    size_t outputs = 0;
    for (const Block& block : row) {
      EXPECT_EQ(block.first_output, outputs);
      EXPECT_EQ(block.first_input, inputs);
      outputs += block.outputs;
    }
    EXPECT_EQ(outputs, fc.outputs);
    // The blocks of a row share one input range, so the first stands for them all.
    inputs += row.front().inputs;
  }
  EXPECT_EQ(inputs, fc.inputs);
}

// Decodes one stored item. A ternary item brings its biases ahead of it, raw, in a head of whole
// units filled with the absent code.
std::vector<uint8_t> Decode(CompressContext& context, WeightDictionary& dictionary,
                            std::string_view item, size_t bias_bytes, bool ternary,
                            std::vector<DecodeResult>& forms) {
  const auto bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  };
  std::vector<uint8_t> block, head;
  if (ternary && bias_bytes > 0) {
    const size_t head_stream = bias_bytes + 5;
    forms.push_back(DecodeStored(context, dictionary, bytes(item.substr(0, head_stream)), head));
    // Biases of 64 bytes make a stream of 69, so the weights begin at 256 and the 187 bytes
    // between are filler.
    const size_t head_area = Up(head_stream, 256);
    EXPECT_EQ(item.substr(head_stream, head_area - head_stream),
              std::string(head_area - head_stream, char(kAbsent)));
    item.remove_prefix(head_area);
  }
  forms.push_back(DecodeStored(context, dictionary, bytes(item), block));
  // Biases first, then weights: the same sequence that Expected builds for a block.
  head.insert(head.end(), block.begin(), block.end());
  return head;
}

// Since 7 leaves 1 when divided by 3, the weights cycle through -1, 0, 1. Biases count up from -2,
// so they take both signs once there are more than three outputs.
std::string TernaryFc(int inputs, int outputs) {
  constexpr const char* kValues[] = {"-1", "0", "1"};
  std::string weights, biases;
  for (int i = 0; i < inputs * outputs; ++i)
    weights += std::string(i ? ", " : "") + kValues[i * 7 % 3];
  for (int o = 0; o < outputs; ++o) biases += std::string(o ? ", " : "") + std::to_string(o - 2);
  return "Input data 1x" + std::to_string(inputs) +
         "x1x1; InnerProduct fc num_output: " + std::to_string(outputs) + " = [" + weights + "] [" +
         biases + "]";
}

struct FcCase {
  std::string text;
  CompileSettings settings;
};

// Reads each block where the compression index points and decodes it, in the form that the
// compression mode asks for, into the block that the layout gives.
void ExpectBlocksWhereTheIndexPoints(const ModelFile& model, const Fc& fc,
                                     const std::vector<std::vector<Block>>& rows,
                                     int compress_mode) {
  const bool ternary = fc.node.m_binary_ternary_weight;
  const size_t group = model.internal_stride / 8;
  size_t entry = model.compress_index.offset + fc.node.m_compress_addr;
  CompressContext context;
  WeightDictionary dictionary{};
  for (const auto& row : rows) {
    // The entry advances in the loop header, so the padding entries skipped by continue are
    // stepped over too and the next row starts at its own group.
    for (size_t t = 0; t < Up(row.size(), group); ++t, entry += 8) {
      const uint64_t address = NumberAt(model.body, entry),
                     length = NumberAt(model.body, entry + 4);
      if (t >= row.size()) {
        EXPECT_EQ(address + length, 0u) << "a row is not padded";
        continue;
      }
      // A failed assertion leaves the function here, before substr is given a position outside the
      // body.
      ASSERT_TRUE(model.weights.Holds(model.weights.offset + address, length));
      std::vector<DecodeResult> forms;
      const std::string_view item =
          std::string_view(model.body).substr(model.weights.offset + address, length);
      const std::vector<uint8_t> block =
          Decode(context, dictionary, item, fc.BiasBytes(row[t]), ternary, forms);
      for (const DecodeResult form : forms) {
        // In raw mode this holds for the bias head as well as for the weights.
        EXPECT_TRUE(compress_mode ? form == DecodeResult::kRaw : IsDecoded(form));
      }
      const bool ternary_stream = ternary && compress_mode == 0;
      // The weights' stream is pushed last, after any head, so back() is the one that may be
      // ternary.
      EXPECT_EQ(forms.back() == DecodeResult::kTernary, ternary_stream);
      ASSERT_EQ(block, fc.Expected(row[t])) << "block " << t;
    }
  }
}

const CompileSettings kBatch{.batch_num = 256};
const CompileSettings k16Bit{.compile_mode = 1};

TEST(FcWeights, EachBlockHoldsItsWeightsWhereTheIndexPoints) {
  const FcCase cases[] = {
      {"Input data 1x500x1x1; InnerProduct fc num_output: 100", {}},
      {"Input data 1x1025x1x1; InnerProduct fc num_output: 300", kBatch},
      {"Input data 1x2049x1x1; InnerProduct fc num_output: 40 bias_term: false", kBatch},
      {"Input data 1x1025x1x1; InnerProduct fc num_output: 30 transpose: true", kBatch},
      {"Input data 1x16x12x12; Convolution conv num_output: 16 kernel_size: 1;"
       "InnerProduct fc num_output: 20",
       kBatch},
      {"Input data 1x8192x1x1; InnerProduct fc num_output: 300", k16Bit},
      {"Input data 1x3000x1x1; InnerProduct fc num_output: 70 transpose: true", k16Bit},
      {TernaryFc(40, 6), {}},
      {TernaryFc(1100, 9), kBatch},
  };
  for (const auto& [text, settings] : cases) {
    for (const int compress_mode : {0, 1}) {
      // The ternary texts list every weight, so the trace keeps only their beginning.
      SCOPED_TRACE(text.substr(0, 80) + (compress_mode ? ", raw" : ", compressed"));
      CompileSettings with_mode = settings;
      with_mode.config = "[compress_mode] " + std::to_string(compress_mode) + "\n";
      const CompiledNetwork net(text, with_mode);
      ASSERT_EQ(net.status, kOk);
      const ModelFile model(net.file);
      const Fc fc{net.Node("fc")};
      const bool ternary = fc.node.m_binary_ternary_weight;
      // Only the texts from TernaryFc spell out weights, so this checks both that those are
      // recognised as ternary and that the others are not.
      EXPECT_EQ(ternary, text.find(" = [") != std::string::npos);
      const auto rows = fc.Rows();
      ExpectCovers(fc, rows);

      ExpectBlocksWhereTheIndexPoints(model, fc, rows, compress_mode);
    }
  }
}

}  // namespace
}  // namespace tarlen

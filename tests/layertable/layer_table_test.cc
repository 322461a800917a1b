// The layer table of the simulation road, read back by a reader of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>

#include "layer_table_reader.h"
#include "layertable/lbs_table.h"
#include "support/compile.h"

namespace tarlen {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The other members keep their defaults, so a test that needs another compile mode builds its own
// settings. Without `simulation` the build gives a program instead, which the folded BatchNorm
// test compares with the table.
const CompileSettings kSimulation{.simulation = true};

// The reader keeps an entry's type as the raw number from the file, so the enum is cast to that
// number rather than the number to an enum that might have no such value.
bool HasEntryOf(const LayerTable& table, OpType type) {
  return std::ranges::any_of(table.segments, [&](const TableSegment& segment) {
    return std::ranges::any_of(segment.entries, [&](const TableEntry& entry) {
      return entry.type == static_cast<uint32_t>(type);
    });
  });
}

// Each entry reads its first input where an earlier entry of its segment, or one of the records
// of a split or slice, writes.
void ExpectInputsWritten(const LayerTable& table) {
  // `written` starts empty for each segment: an address that an earlier segment wrote does not
  // count for a later one. An entry's second and further inputs are not looked at here.
  for (const TableSegment& segment : table.segments) {
    std::set<uint32_t> written;
    for (const TableEntry& entry : segment.entries) {
      // An entry whose input address the reader left unset is passed over, but what it writes
      // still counts for the entries behind it.
      if (entry.input_address) {
        EXPECT_TRUE(written.contains(*entry.input_address))
            << "layer " << entry.id << " reads 0x" << std::hex << *entry.input_address;
      }
      // The entry's own outputs join the set after its input is checked. In the other order an
      // entry that reads the address it writes would satisfy itself, and a missing producer would
      // go unnoticed.
      if (entry.output_address) written.insert(*entry.output_address);
      written.insert(entry.exposed_addresses.begin(), entry.exposed_addresses.end());
      // A split or slice gives its parts' addresses in records of the parameter area, not in the
      // entry, so its consumers find their input in the set through these.
      for (const uint32_t address : table.RecordAddresses(entry)) written.insert(address);
    }
  }
}

constexpr uint32_t kLineBytes = 16;

// A field of an entry, or with `kInBlock` for its line, of the entry's first parameter block.
struct Field {
  // `width` is in bytes, and `value` is compared as an unsigned number of that width. A negative
  // value is therefore written as its two's complement: -4096 is 0xFFFFF000 in four bytes and
  // 0xF000 in two.
  uint32_t line, byte, width, value;
};
// Stands in `line` as a marker and must not be used in arithmetic. With it, `byte` counts from the
// start of the entry's first block.
constexpr uint32_t kInBlock = ~0u;

// Searches in table order. The pointer leads into `table` and is good for as long as that table
// lives unchanged. Null means no entry of the type, which the callers assert against before they
// use it.
const TableEntry* FirstEntryOf(const LayerTable& table, OpType type) {
  for (const TableSegment& segment : table.segments)
    for (const TableEntry& entry : segment.entries)
      if (entry.type == static_cast<uint32_t>(type)) return &entry;
  return nullptr;
}

// Returns void because ASSERT_FALSE needs that. A failed assertion leaves this helper alone, and
// the calling test goes on with its next statement.
void ExpectFields(const LayerTable& table, const TableEntry& entry, std::span<const Field> fields) {
  for (const Field& field : fields) {
    // The marker has to be caught before the line is multiplied: 16 x 0xFFFFFFFF wraps to
    // 0xFFFFFFF0 in 32 bits and would give a meaningless offset into the entry.
    if (field.line == kInBlock) {
      ASSERT_FALSE(entry.blocks.empty());
      // A block's offset counts from the start of the parameter area, so the read goes through
      // `table.params` and not through the entry's own bytes.
      EXPECT_EQ(table.params.Get(entry.blocks.front().offset + field.byte, field.width),
                field.value)
          << "block byte " << field.byte;
      continue;
    }
    EXPECT_EQ(entry.Get(kLineBytes * field.line + field.byte, field.width), field.value)
        << "line " << field.line << " byte " << field.byte;
  }
}

// Compiles one small network a row and checks the table at three depths: the reader's own findings
// on sizes, CRC and offsets, then the expected fields of one entry, then the flow of addresses
// from entry to entry. A new family needs a row whose network still holds that layer after the
// optimiser, since `family` must be found in the table.
TEST(LayerTable, EveryReachableFamilyIsWalkedWithSizesCrcBlocksAndAddressesInAgreement) {
  struct Row {
    const char* text;
    OpType family;              // has an entry in the table
    // May be empty. The row then tests that the family has an entry and that the table is
    // consistent, without fixing any of the entry's values.
    std::vector<Field> fields;  // of the family's first entry
  };
  // Most fractional values here have 12 fraction bits: 1 is 4096, 0.5 is 2048 and -0.25 is -1024,
  // or 0xFFFFFC00. For the Exp of base 2, ln 2 x 4096 = 2839.1 and half of it 1419.6, both cut to
  // whole numbers. For the LRN, sqrt(0.0001 / 5) x 2^20 = 4689.4, and beta is 0.75 x 128 = 96,
  // which shifted left by 2 is 0x180. The scale factor 1048576 x 4096 is 2^32, whose low 32 bits
  // are all zero.
  const Row rows[] = {
      {"Input data 1x3x8x8; Convolution conv num_output: 4 kernel_size: 3", OpType::kConvolution},
      {"Input data 1x3x8x8; Convolution conv num_output: 4 kernel_size: 3 group: 1; ReLU a",
       OpType::kReLUAF},
      {"Input data 1x3x8x8; InnerProduct fc num_output: 10; PReLU a", OpType::kPReLUAF},
      {"Input data 1x3x8x8; InnerProduct fc num_output: 10; BNLL a", OpType::kBNLL},
      {"Input data 1x3x8x8; ReLU a; Sigmoid b; TanH c", OpType::kTanHAF},
      {"Input data 1x3x8x8; AbsVal a", OpType::kAbsAF},
      {"Input data 1x3x8x8; ELU a alpha: 0.5", OpType::kELU},
      {"Input data 1x3x8x8; PReLU a channel_shared: true", OpType::kPReLUAF},
      {"Input data 1x3x8x8; PReLU a", OpType::kPReLUAF},
      {"Input data 1x3x8x8; Log a base: 2 scale: 0.5 shift: 4", OpType::kLog},
      // e^(ln 2 x + ln 2 / 2): slope and offset in single precision.
      {"Input data 1x3x8x8; Exp a base: 2 shift: 0.5",
       OpType::kExp,
       {{3, 4, 4, 2839}, {3, 8, 4, 1419}}},
      {"Input data 1x3x8x8; Exp a", OpType::kExp, {{3, 4, 4, 4096}, {3, 8, 4, 0}}},
      // Local size, k, sqrt(alpha / n) with 20 fraction bits, beta with 7 and a shift of 2.
      {"Input data 1x5x4x4; LRN a local_size: 5 alpha: 0.0001 beta: 0.75 k: 1",
       OpType::kLRN,
       {{3, 4, 2, 5}, {3, 6, 2, 0x1000}, {3, 8, 4, 4689}, {3, 12, 2, 0x0180}}},
      {"Input data 1x4x8x8; Convolution p num_output: 4 kernel_size: 1;"
       "Convolution q data num_output: 4 kernel_size: 1; Eltwise a p q coeff: 1 coeff: -1",
       OpType::kEltwise,
       {{0, 1, 1, 1}, {4, 12, 4, 4096}, {5, 0, 4, 0xFFFFF000}}},
      {"Input data 1x4x8x8; Convolution p num_output: 4 kernel_size: 1;"
       "Convolution q data num_output: 4 kernel_size: 1; Eltwise a p q operation: MAX",
       OpType::kEltwise,
       {{0, 1, 1, 2}, {4, 12, 4, 4096}, {5, 0, 4, 4096}}},
      // A factor whose code has no low bits set keeps the sign bit.
      {"Input data 1x3x8x8; Scale a = [0.5, -0.25, 1048576]",
       OpType::kScale,
       {{3, 4, 1, 0},
        {kInBlock, 0, 4, 2048},
        {kInBlock, 4, 4, 0xFFFFFC00},
        {kInBlock, 8, 4, 0x80000000}}},
      {"Input data 1x3x16x16; BatchNorm a", OpType::kBN},
      {"Input data 1x3x8x8; Power a power: 2 scale: 0.5 shift: 1", OpType::kPower},
      {"Input data 1x3x8x8; Convolution a num_output: 4 kernel_size: 3; PReLU slope inplace",
       OpType::kConvolution},
      // Pooling.
      {"Input data 1x3x8x8; Pooling a pool: AVE kernel_size: 2 stride: 2", OpType::kPoolingAve},
      {"Input data 1x3x8x8; Convolution c num_output: 4 kernel_size: 3;"
       "Pooling a pool: MAX kernel_size: 3 stride: 2 pad: 1; ReLU r",
       OpType::kPoolingMax},
      {"Input data 1x4x8x16; Convolution c num_output: 16 kernel_size: 1; Upsample a scale: 2;"
       "Convolution d num_output: 2 kernel_size: 1",
       OpType::kUpsample},
      // Data movement. A grouped convolution is sliced and joined along the channels.
      {"Input data 1x4x8x8; Convolution conv num_output: 4 kernel_size: 3 group: 2",
       OpType::kSlice},
      {"Input data 1x3x8x8; Convolution a num_output: 4 kernel_size: 1;"
       "Convolution b data num_output: 4 kernel_size: 1; Concat cat a b axis: 1;"
       "Convolution c num_output: 2 kernel_size: 1",
       OpType::kConcat},
      {"Input data 1x3x8x8; Convolution a num_output: 4 kernel_size: 1;"
       "Slice cut a -> lo hi axis: 2 slice_point: 3; Convolution b lo num_output: 2 kernel_size: 1;"
       "Convolution c hi num_output: 2 kernel_size: 1; Concat cat b c axis: 2",
       OpType::kSlice},
      {"Input data 1x4x8x8; Convolution a num_output: 8 kernel_size: 1;"
       "Slice cut a -> lo hi slice_point: 3; Convolution b lo num_output: 2 kernel_size: 1;"
       "Convolution c hi num_output: 2 kernel_size: 1",
       OpType::kSlice},
      {"Input data 1x4x8x8; Convolution a num_output: 4 kernel_size: 1;"
       "Slice cut a -> lo hi slice_point: 2; Concat cat hi lo axis: 1;"
       "Convolution c num_output: 2 kernel_size: 1",
       OpType::kNop},
      {"Input data 1x4x8x8; Convolution a num_output: 4 kernel_size: 1; Split sp a -> s t;"
       "Convolution b s num_output: 2 kernel_size: 1; Convolution c t num_output: 2 kernel_size: 1",
       OpType::kSplit},
      {"Input data 1x6x4x4; Convolution a num_output: 6 kernel_size: 1;"
       "Extract x slice_point_begin: 2 slice_point_end: 6; Convolution b num_output: 2 "
       "kernel_size: 1",
       OpType::kSlice},
      {"Input data 1x6x4x4; Convolution a num_output: 6 kernel_size: 1;"
       "Extract x slice_point_begin: 0 slice_point_end: 4; Convolution b num_output: 2 "
       "kernel_size: 1",
       OpType::kSlice},
      {"Input data 1x2x40x1000; Convolution c num_output: 2 kernel_size: 1; Reshape a 0x4x1000x20;"
       "Convolution d num_output: 2 kernel_size: 1",
       OpType::kReshape},
      {"Input data 1x3x2x4; Convolution c num_output: 3 kernel_size: 1;"
       "Permute a order: 0 order: 2 order: 3 order: 1; Convolution d num_output: 2 kernel_size: 1",
       OpType::kPermute},
      {"Input data 1x10x8x16; Convolution c num_output: 10 kernel_size: 1;"
       "Permute a order: 0 order: 3 order: 1 order: 2; Convolution d num_output: 2 kernel_size: 1",
       OpType::kPermute},
      {"Input data 1x3x8x8; Convolution c num_output: 4 kernel_size: 3; Flatten a;"
       "InnerProduct fc num_output: 10",
       OpType::kReshape},
      // Recurrent layers, with and without a static input and exposed states.
      {"Input data 3x1x4; LSTM lstm num_output: 5", OpType::kLSTM},
      {"Input data 1x1x4; Input s 1x1x4; LSTM lstm data s num_output: 5", OpType::kLSTM},
      {"Input data 1x1x4; Input s 1x1x4; Input h 1x1x5; Input c 1x1x5;"
       "LSTM lstm data s h c -> y hn cn num_output: 5 expose_hidden: true",
       OpType::kLSTM},
      {"Input data 3x1x4; RNN rnn num_output: 5", OpType::kRNN},
      {"Input data 1x1x4; Input s 1x1x4; RNN rnn data s num_output: 5", OpType::kRNN},
      {"Input data 1x1x4; Input s 1x1x4; Input h 1x1x5;"
       "RNN rnn data s h -> y hn num_output: 5 expose_hidden: true",
       OpType::kRNN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // `net` owns the file's bytes and the table holds views into them, so `net` must be declared
    // first and outlive `table`.
    const CompiledNetwork net(row.text, kSimulation);
    // Ends the whole test when a row does not compile, with the workspace's errors in the message.
    // The trace above names the row.
    ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
    const LayerTable table = ReadLayerTable(net.file);
    // An EXPECT, so that after a reported problem the checks below still run and help to place it.
    EXPECT_THAT(table.problems, IsEmpty());
    // Needed before `segments[0]` is read: indexing an empty vector would be undefined rather than
    // a failed test.
    ASSERT_FALSE(table.segments.empty());
    EXPECT_EQ(table.segments[0].entries.front().type, static_cast<uint32_t>(OpType::kPreprocess));
    const TableEntry* entry = FirstEntryOf(table, row.family);
    ASSERT_NE(entry, nullptr);
    // Runs on the first entry of the family in table order. In a network with several layers of
    // that type, `fields` must describe the earliest one.
    ExpectFields(table, *entry, row.fields);
    ExpectInputsWritten(table);
  }
}

// The output unit's factor over the data's delta: the real value of one weight step.
double OutputScale(const TableEntry& conv) {
  constexpr int kBetaShift[] = {8, 16, 31, 42};
  return conv.U32(5, 4) * std::ldexp(1.0, -kBetaShift[conv.U8(0, 1) & 3]);
}

// Takes the data's share out of the output scale, which leaves the real value that a weight code
// of magnitude 1 stands for. The data delta is a base-2 logarithm with 7 fraction bits: 256 stands
// for 2^2, so the output scale is divided by 4.
double WeightFactor(const TableEntry& conv) {
  // U16 gives an unsigned number. Without the cast a delta of -128, stored as 0xFF80, would read
  // as 65408 and the division would be by 2^511 in place of 2^-1.
  const auto data_delta = static_cast<int16_t>(conv.U16(3, 4));
  return OutputScale(conv) / std::exp2(data_delta / 128.0);
}

// A weight code is a sign bit and a base-2 logarithm of the magnitude, here turned back into a
// real number. `unit` is the code's size in bytes; whatever is not 1 is decoded as two bytes. Code
// 0 is not zero but the smallest magnitude, 2^0 x factor.
double DecodeWeight(uint32_t code, uint32_t unit, double factor) {
  if (unit == 1) {
    // The sign bit with a zero logarithm is set aside for zero. Without this check 0x80 would come
    // out as -factor. The other codes have 4 fraction bits: 0x10 is 2 x factor and 0x90 is -2 x
    // factor.
    if (code == 0x80) return 0;
    const double value = factor * std::exp2((code & 0x7F) / 16.0);
    return code & 0x80 ? -value : value;
  }
  // The same reserved pattern in two bytes. Here the logarithm stands in bits 2 to 12 with 7
  // fraction bits, so 0x0200 is 128 after the shift and gives 2 x factor. The two lowest bits play
  // no part in the decoded value.
  if (code == 0x8000) return 0;
  const double value = factor * std::exp2(((code >> 2) & 0x7FF) / 128.0);
  return code & 0x8000 ? -value : value;
}

// Goes the way back from the table to real numbers: the scale comes from the entry's fields, the
// codes from its block, and the result is held against the weights and biases of the source
// network. Both code widths are covered if the two compile modes differ in it, as `unit` is
// measured and not assumed.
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
    // The decoding below compares with the weights of the source network, which holds only while
    // no other layer's factors have been folded into them.
    ASSERT_EQ(conv->U8(3, 9), 0) << "merged";

    const std::vector<float>& weights = net.network.blobs.at("conv").at(0);
    const std::vector<float>& biases = net.network.blobs.at("conv").at(1);
    // Bytes of weight codes over the number of weights. The convolution has 4 x 3 x 3 x 3 = 108
    // weights, so 108 bytes give a unit of 1 and 216 a unit of 2.
    const uint32_t unit = conv->U32(6, 4) / weights.size();
    // The division above drops a remainder, so the product is checked as well; otherwise a size of
    // 110 bytes would pass for a unit of 1.
    ASSERT_EQ(conv->U32(6, 4), unit * weights.size());
    ASSERT_EQ(conv->U32(6, 8), 4 * biases.size());
    const double factor = WeightFactor(*conv);
    // About one whole step of the logarithmic code. A step is a factor of 2^(1/16) in one byte,
    // which is 4.4 per cent, and of 2^(1/128) in two, which is 0.54 per cent.
    const double relative = unit == 1 ? 0.045 : 0.006;
    // The weights and biases share a single block, and the offsets below are counted from its
    // start.
    ASSERT_EQ(conv->blocks.size(), 1u);
    const uint32_t start = conv->blocks.front().offset;
    for (size_t i = 0; i < weights.size(); ++i) {
      // The codes are compared in the order of the source blob, one after another with nothing
      // between them.
      const double decoded = DecodeWeight(table.params.Get(start + unit * i, unit), unit, factor);
      // The error is relative to the weight except near zero. There the nearest codes are 0 and a
      // magnitude of `factor`, so a weight between the two can be off by half of `factor`,
      // whatever its own size.
      EXPECT_NEAR(decoded, weights[i], std::max(relative * std::fabs(weights[i]), 0.55 * factor))
          << "weight " << i;
    }
    // Biases follow the last weight without alignment: with 108 one-byte weights they start at
    // byte 108 of the block.
    const uint32_t bias_start = start + unit * weights.size();
    // A bias is a linear number in units of the output scale. The data delta plays no part in it,
    // unlike in the weights.
    const double bias_step = OutputScale(*conv);
    for (size_t i = 0; i < biases.size(); ++i) {
      // Get returns an unsigned word; the cast restores the sign of a negative bias before it is
      // multiplied.
      const auto code = static_cast<int32_t>(table.params.Get(bias_start + 4 * i, 4));
      // Delta A is a whole number too, so the step itself is off by up to one part in delta A.
      const double tolerance = 0.5 * bias_step + std::fabs(biases[i]) / conv->U32(5, 4);
      EXPECT_NEAR(code * bias_step, biases[i], tolerance) << "bias " << i;
    }
  }
}

// The records of a slice: extent along the slice axis, output delta and output address.
struct SliceRecord {
  // Raw unsigned values, with the 16-bit delta not sign-extended. An expected delta must be cast
  // to uint16_t before it is compared: -5 is found here as 65531.
  uint32_t extent, delta, address;
};

// A record takes 16 bytes: the extent in the first two, the delta in the next two and the address
// in the four from byte 4. The loop expects each block to be a whole number of records, as a
// remainder would be read as one more. Records are returned in the order of the blocks, which the
// tests take as the order of the parts.
std::vector<SliceRecord> SliceRecords(const LayerTable& table, const TableEntry& slice) {
  std::vector<SliceRecord> records;
  for (const ParamBlock& block : slice.blocks)
    for (uint32_t at = block.offset; at < block.offset + block.bytes; at += 16)
      records.push_back(
          {table.params.Get(at, 2), table.params.Get(at + 2, 2), table.params.Get(at + 4, 4)});
  return records;
}

// Calibrated apart, the inputs of an Eltwise that reads both parts of a slice have deltas of their
// own: here a part of a map and a part of that map scaled by 16. Each part's record has its own.
TEST(LayerTable, PartsThatOneEltwiseReadsHaveTheDeltasOfItsInputs) {
  // Both orders are tried, because with "lo hi" alone a table that matched parts to inputs by
  // position would pass as well.
  for (const char* inputs : {"lo hi", "hi lo"}) {
    SCOPED_TRACE(inputs);
    const CompiledNetwork net(
        std::string("Input data 1x3x8x20; Convolution a num_output: 4 kernel_size: 1;"
                    "Power b a scale: 16; Concat c a b axis: 3;"
                    "Slice cut c -> lo hi axis: 3 slice_point: 20; Eltwise e ") +
            inputs,
        kSimulation);
    ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
    const LayerTable table = ReadLayerTable(net.file);
    ASSERT_THAT(table.problems, IsEmpty());
    const TableEntry* slice = table.EntryOf(net.Node("cut").m_id);
    ASSERT_NE(slice, nullptr);
    const std::vector<int32_t>& deltas = net.Node("e").m_input_deltas;
    ASSERT_EQ(deltas.size(), 2u);
    // A precondition of the test: with equal deltas a table that exchanged the two would still
    // match.
    ASSERT_NE(deltas[0], deltas[1]);
    // With "hi lo" input 0 of the Eltwise is the slice's second part.
    const bool swapped = inputs[0] == 'h';
    const std::vector<SliceRecord> records = SliceRecords(table, *slice);
    ASSERT_EQ(records.size(), 2u);
    // `part != swapped` is the index of the input that reads the part. Unswapped, parts 0 and 1
    // give inputs 0 and 1; swapped, part 0 gives 0 != 1, so input 1, and part 1 gives input 0. The
    // cast puts a negative delta into the record's unsigned form.
    for (size_t part = 0; part < 2; ++part)
      EXPECT_EQ(records[part].delta, static_cast<uint16_t>(deltas[part != swapped]))
          << "part " << part;
  }
}

// Takes the size of a part from the slice's own entry and asks that each part's address be the
// previous one plus exactly that size. Padding between parts, or a size counted for the wrong
// element width, shows up as a difference. The consumers are checked afterwards, as they must read
// at the same packed addresses.
TEST(LayerTable, ChannelSlicePartsLieBackToBackAtTheirUnalignedSize) {
  struct Row {
    const char* text;
    uint32_t compile_mode;
  };
  // The optimiser cuts a convolution over 576 channels into parts whose blobs have no owner; in
  // 16-bit data they are twice the size that such a blob counts.
  const Row rows[] = {
      {"Input data 1x576x16x16; Convolution conv num_output: 8 kernel_size: 3", 1},
      {"Input data 1x4x6x6; Convolution a num_output: 8 kernel_size: 1;"
       "Slice cut a -> lo hi slice_point: 3; Convolution b lo num_output: 2 kernel_size: 1;"
       "Convolution c hi num_output: 2 kernel_size: 1",
       1},
      // A top of three axes, whose rows are one element each.
      {"Input data 1x13x9; Slice cut data -> lo hi slice_point: 12; Softmax m lo", 0},
      {"Input data 1x13x9; Slice cut data -> lo hi slice_point: 12; ReLU r lo; ReLU s hi", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const CompiledNetwork net(row.text, {.compile_mode = row.compile_mode, .simulation = true});
    ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
    const LayerTable table = ReadLayerTable(net.file);
    ASSERT_THAT(table.problems, IsEmpty());
    // The loop has no break, so this ends as the last slice entry of the first segment. It stays
    // null when the optimiser leaves none there.
    const TableEntry* slice = nullptr;
    for (const TableEntry& entry : table.segments.front().entries)
      if (entry.type == static_cast<uint32_t>(OpType::kSlice)) slice = &entry;
    ASSERT_NE(slice, nullptr);
    // The size computed below is that of one channel, so it fits a slice along axis 1 and no
    // other.
    ASSERT_EQ(slice->U8(0, 1), 1u) << "axis";
    // The field is an exponent: 0 means one byte an element and 1 means two.
    const uint32_t element_bytes = 1u << slice->U8(2, 4);
    // The bytes of one step along the channels. For 6 x 6 at two bytes this is 72, so a first part
    // of 3 channels puts the second 216 bytes behind it.
    const uint32_t plane_bytes = slice->U32(0, 4) * slice->U32(0, 8) * element_bytes;
    const std::vector<SliceRecord> records = SliceRecords(table, *slice);
    // The entry's own count has to agree with its records before they are used in pairs.
    ASSERT_EQ(records.size(), slice->U16(0, 2));
    // Starts at 1 because each record is compared with the one before it. The first address is not
    // fixed here.
    for (size_t i = 1; i < records.size(); ++i)
      EXPECT_EQ(records[i].address - records[i - 1].address, records[i - 1].extent * plane_bytes)
          << "part " << i;
    ExpectInputsWritten(table);
  }
}

// Follows an Extract from its entry to its record and on to the layer that reads it. The range is
// half open: begin 2 and end 6 give the four channels 2 to 5.
TEST(LayerTable, AnExtractDescribesThePartThatIsRead) {
  struct Row {
    int begin, end;
  };
  // Over six channels these are the tail, the head, a middle part and the whole. The last one
  // drops nothing and must still keep its entry and its record.
  for (const Row row : {Row{2, 6}, Row{0, 4}, Row{1, 3}, Row{0, 6}}) {
    const std::string text =
        "Input data 1x6x4x4; Convolution a num_output: 6 kernel_size: 1;"
        "Extract x slice_point_begin: " +
        std::to_string(row.begin) + " slice_point_end: " + std::to_string(row.end) +
        "; Convolution b num_output: 2 kernel_size: 1";
    SCOPED_TRACE(text);
    const CompiledNetwork net(text, kSimulation);
    ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
    const LayerTable table = ReadLayerTable(net.file);
    ASSERT_THAT(table.problems, IsEmpty());
    const TableEntry* extract = table.EntryOf(net.Node("x").m_id);
    ASSERT_NE(extract, nullptr);
    EXPECT_EQ(extract->U8(3, 0), 1u);
    EXPECT_EQ(extract->U32(3, 4), static_cast<uint32_t>(row.begin));
    EXPECT_EQ(extract->U32(3, 8), static_cast<uint32_t>(row.end));
    // The entry's channels are those of the extracted part, not the six of the input.
    EXPECT_EQ(extract->U32(1, 8), static_cast<uint32_t>(row.end - row.begin)) << "channels";
    const std::vector<SliceRecord> records = SliceRecords(table, *extract);
    // An Extract has a record for the part that is read and none for the channels it leaves out.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].extent, static_cast<uint32_t>(row.end - row.begin));
    const TableEntry* reader = table.EntryOf(net.Node("b").m_id);
    ASSERT_NE(reader, nullptr);
    // The consumer must start at the part's own address. An entry without an input address fails
    // as well, since an empty optional equals no value.
    EXPECT_EQ(reader->input_address, records[0].address);
  }
}

// Walks the block with one running position and compares it, code by code, with the quantised
// values that the sub-nodes still hold after the build. Any gate out of order, gap or missing
// array shifts the rest, and the final size check catches what is left at the end.
TEST(LayerTable, AnLstmBlockHoldsItsGatesInTheTablesOrder) {
  const CompiledNetwork net("Input data 3x1x4; LSTM lstm num_output: 5", kSimulation);
  ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
  const LayerTable table = ReadLayerTable(net.file);
  ASSERT_THAT(table.problems, IsEmpty());
  const OpNode& lstm = net.Node("lstm");
  const TableEntry* entry = table.EntryOf(lstm.m_id);
  ASSERT_NE(entry, nullptr);
  // The order below uses indices 0 to 3 and 4 to 7, two sub-nodes for each gate.
  ASSERT_EQ(lstm.m_recurrent_sub_nodes.size(), 8u);
  const OpNode& first = *lstm.m_recurrent_sub_nodes[0];
  // Bytes of the first sub-node's weights over their number, which gives the code width. The check
  // below makes sure that the division left no remainder.
  const uint32_t unit = entry->U32(22, 8) / first.m_weight_count;
  ASSERT_EQ(entry->U32(22, 8), unit * first.m_weight_count);

  // Shared with the lambda by reference: every call goes on where the one before it stopped, so
  // the order of the calls is the order being tested.
  uint32_t at = entry->blocks.at(0).offset;
  // An ASSERT in here leaves the lambda and not the test. `at` then stays at the code that failed,
  // so the mismatches reported by later calls may only follow from the first.
  const auto expect_codes = [&](const OpNode& way, uint32_t width, bool bias) {
    const size_t count = bias ? way.m_quant_bias.size() : way.m_weight_count;
    for (size_t i = 0; i < count; ++i, at += width) {
      // A bias is compared as a whole word, a weight in its stored width alone: the mask is 0xFF
      // for one byte and 0xFFFF for two.
      const uint32_t expected = bias ? static_cast<uint32_t>(way.m_quant_bias[i])
                                     : way.m_quant_weight[i] & ((1ull << (8 * width)) - 1);
      ASSERT_EQ(table.params.Get(at, width), expected) << way.GetName() << " code " << i;
    }
  };
  // The table holds the last two gates in the opposite order to the sub-nodes. For each gate it
  // has the weights of sub-node `gate`, then those of sub-node 4 + `gate`, then one set of
  // four-byte biases, taken from the first of the two.
  for (const size_t gate : {0, 1, 3, 2}) {
    expect_codes(*lstm.m_recurrent_sub_nodes[gate], unit, false);
    expect_codes(*lstm.m_recurrent_sub_nodes[4 + gate], unit, false);
    expect_codes(*lstm.m_recurrent_sub_nodes[gate], 4, true);
  }
  // The position must end exactly at the size that the entry gives, so nothing stands behind the
  // last gate's biases.
  EXPECT_EQ(at - entry->blocks[0].offset, entry->U32(22, 4));
}

// Wraps the fields as one parameter message of the network text, so that a layer can carry several
// of them in a row.
std::string DetectionOutput(const std::string& fields) {
  return "detection_output_param {" + fields + "}";
}

// A detection layer as accelerator nodes: decoding, sort, NMS and filter.
std::string DetectionChain(const std::string& inputs, const std::string& layer,
                           const std::string& decode) {
  // The pieces are joined as they are, so `inputs` and `layer` must end in a space. The limits
  // fall from 8 to 6 to 4 along the chain, which keeps the stages apart.
  return inputs + layer + DetectionOutput(decode) + DetectionOutput("param_type: Sort top_k: 8") +
         DetectionOutput("param_type: Nms top_k: 6") +
         DetectionOutput("param_type: FilterBox top_k: 4 top: 'boxes_report'");
}

// Compiles the same chain with two kinds of decoding and finds the decoding entry by its type.
// That entry must give the mode and, through an offset into the parameter area, the variances.
TEST(LayerTable, DetectionChainsAreWalkedWithTheirDecodingModeAndVariances) {
  CompileSettings settings = kSimulation;
  // Asks for the layer as separate nodes, which the test then looks for one by one.
  settings.expand_detection = true;
  settings.detection.image_type = 0;
  settings.detection.image_size_set = true;
  settings.detection.image_width = 64;
  settings.detection.image_height = 32;
  struct Row {
    std::string network;
    uint32_t table_mode;
    // Expected words with 12 fraction bits: 0.1 x 4096 = 409.6 is listed as 409, 0.2 gives 819 and
    // 0.25 gives 1024. Empty where the layer has no variances, for which the entry must count 0.
    std::vector<uint32_t> variances;
  };
  const Row rows[] = {
      {DetectionChain("Input deltas 1x2x4x16; Input scores 1x2x1x16; ",
                      "Proposal p deltas scores | num_anchors: 16 num_classes: 2 num_coords: 4 ",
                      "calc_mode: 0"),
       0,
       {}},
      {DetectionChain("Input deltas 1x1x4x16; Input scores 1x2x1x16; ",
                      "DetectionOutput p deltas scores | num_anchors: 16 num_classes: 2 "
                      "num_coords: 4 ",
                      "calc_mode: 4 share_location: true share_variance: true "
                      "variance: [0.1, 0.1, 0.2, 0.25]"),
       4,
       {409, 409, 819, 1024}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.table_mode);
    const CompiledNetwork net(row.network, settings);
    ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
    const LayerTable table = ReadLayerTable(net.file);
    EXPECT_THAT(table.problems, IsEmpty());
    // All four stages need an entry of their own. As these are EXPECTs, one run lists every stage
    // that is missing.
    for (const OpType type : {OpType::kDecBbox, OpType::kSort, OpType::kNMS, OpType::kFilterBox})
      EXPECT_TRUE(HasEntryOf(table, type)) << static_cast<int>(type);
    ExpectInputsWritten(table);
    for (const TableSegment& segment : table.segments)
      for (const TableEntry& entry : segment.entries) {
        if (entry.type != static_cast<uint32_t>(OpType::kDecBbox)) continue;
        EXPECT_EQ(entry.U8(4, 8), row.table_mode);
        // Asserted first, because the loop below indexes the expected list and reads that many
        // words from the table.
        ASSERT_EQ(entry.U32(5, 4), row.variances.size());
        // The tolerance of 1 accepts a variance that is cut as well as one that is rounded: 409.6
        // may be 409 or 410.
        for (size_t i = 0; i < row.variances.size(); ++i)
          EXPECT_NEAR(table.params.Get(entry.U32(5, 0) + 4 * i, 4), row.variances[i], 1) << i;
      }
  }
}

// A hand-built segment: an input, one layer and a report.
struct TinySegment {
  // Links the nodes both ways and gives them matching addresses: the input writes 0x100, the layer
  // reads it there and writes 0x200. The nodes and lists hold pointers to members of this object,
  // so a copy would still point into the one it was made from; a segment is meant to be built and
  // used in place. The layer's id of 1 is what the tests pass to EntryOf.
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

  // Const for the segment's own members, yet the lists hold plain pointers to its nodes. Writing
  // the table can change those nodes, as the channel slice test expects of a consumer's input
  // address.
  LbsTable Table(std::string name) const {
    return LbsTable({{.layers = layers, .inputs = inputs, .outputs = outputs, .norm_types = norms}},
                    {.model_name = std::move(name)});
  }

  OpNode data, layer, report;
  // The nodes in the order they run. The report is listed both as a layer and as the segment's
  // output.
  std::vector<OpNode*> layers{&data, &layer, &report}, inputs{&data}, outputs{&report};
  // One norm type for the one input; the writer refuses lists of different lengths.
  std::vector<uint32_t> norms{0};
};

// Writes the segment's table and reads it back. The table's views point into the file's bytes,
// which therefore stay until the end of the test program.
LayerTable WrittenTable(const TinySegment& segment) {
  // A deque, because adding at its end leaves the earlier strings where they are. A vector would
  // move them when it grows, and views into a short string's inline bytes would then dangle.
  static std::deque<std::string> files;
  // An EXPECT, since an ASSERT cannot be used in a function that returns a value. After a failed
  // write the read below still takes place.
  EXPECT_EQ(segment.Table("hand").WriteOutLBSTable(), kOk);
  // Every call uses the same file name, so the bytes are copied into memory before a later call
  // overwrites the file.
  return ReadLayerTable(files.emplace_back(ReadFile("hand.zv")));
}

// Sets the deltas of an LRN's input, of its scale values and of its consumer, with 7 fraction bits.
std::function<void(TinySegment&)> LrnDeltas(int32_t input, int32_t scale, int32_t output) {
  // Captures by value, as the function runs long after the arguments are gone.
  return [=](TinySegment& segment) {
    segment.layer.m_lrn.input_delta = input;
    segment.layer.m_lrn.scale_delta = scale;
    // The output delta of the LRN is set on its consumer, not on the layer itself.
    segment.report.m_data_delta = output;
  };
}

// Layers that no network reaches, and values that only calibration could give.
TEST(LayerTable, HandBuiltLayersAreWalkedWithTheirFields) {
  struct Row {
    OpType type;
    std::function<void(TinySegment&)> set_up;
    std::vector<Field> fields;
  };
  const auto no_setup = [](TinySegment&) {};
  // For the shift that saturates, the deltas -5000, 0 and 8064 give (63 + 39.06) + 0 = 102.06,
  // which is held at 32, or 4096 with 7 fraction bits. With input and output exchanged it is
  // -102.06, held at -32, which in 16 bits is 0xF000.
  const Row rows[] = {
      {OpType::kROIPooling, no_setup, {}},
      {OpType::kPSROI, no_setup, {}},
      {OpType::kMaxPoolingMask, no_setup, {}},
      {OpType::kPassthrough, no_setup, {}},
      {OpType::kNop, no_setup, {}},
      // A Normalize has a channel-shared byte of the slopes, which only a PReLU sets.
      {OpType::kNormalize,
       [](TinySegment& t) { t.layer.m_relu.channel_shared = true; },
       {{1, 15, 1, 1}}},
      // A fully connected layer of the import has outputs of height and width 1.
      {OpType::kInnerProduct,
       [](TinySegment& t) {
         // The two sizes differ from each other and from 1, so a constant in the entry or an
         // exchange of height and width would show.
         t.layer.m_output_height = 2;
         t.layer.m_output_width = 3;
       },
       {{1, 0, 4, 2}, {1, 4, 4, 3}}},
      // The import gives a convolution the same pad on either side; the entry keeps four.
      {OpType::kConvolution,
       [](TinySegment& t) {
         // Four different values, so that no two sides can be exchanged unseen.
         t.layer.m_pad_up = 1;
         t.layer.m_pad_down = 2;
         t.layer.m_pad_left = 3;
         t.layer.m_pad_right = 4;
       },
       {{2, 6, 2, 1}, {2, 8, 2, 2}, {2, 10, 2, 3}, {2, 12, 2, 4}}},
      // The output shift brings (4.0 - 5.0) + 6.0 x 0.75 = 3.5 to 7 fraction bits.
      {OpType::kLRN, LrnDeltas(640, 768, 512), {{3, 14, 2, 640}, {4, 0, 2, 768}, {4, 2, 2, 448}}},
      // Shifts beyond 32 saturate at 4096 either way.
      {OpType::kLRN, LrnDeltas(-5000, 0, 8064), {{4, 2, 2, 4096}}},
      {OpType::kLRN, LrnDeltas(8064, 0, -5000), {{4, 2, 2, 0xF000}}},
  };
  const Workspace workspace;
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.type));
    // A new segment for every row, since `set_up` changes the nodes for good.
    TinySegment segment(row.type);
    row.set_up(segment);
    const LayerTable table = WrittenTable(segment);
    EXPECT_THAT(table.problems, IsEmpty());
    const TableEntry* entry = FirstEntryOf(table, row.type);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->input_address, 0x100u);
    EXPECT_EQ(entry->output_address, 0x200u);
    ExpectFields(table, *entry, row.fields);
  }
}

// A recurrent layer with the sub-nodes of its weights, a sequence input and outputs as `outputs`
// says: 'r' for one that is read, '-' for one that is not.
void MakeRecurrent(TinySegment& segment, size_t ways, bool exposed, std::string_view outputs) {
  // Adds to the lists of sub-nodes and outputs, so it is meant for a fresh segment and one call.
  // The input list is replaced, not extended.
  OpNode& layer = segment.layer;
  for (size_t i = 0; i < ways; ++i)
    layer.m_recurrent_sub_nodes.push_back(std::make_shared<OpNode>("way", OpType::kInnerProduct));
  layer.m_recurrent.expose_hidden = exposed;
  layer.m_input_blobs = {Blob(1, 4)};
  // One output blob for each character, in order: index 0 is the sequence, and the exposed states
  // follow it.
  for (const char output : outputs) {
    Blob& blob = layer.m_output_blobs.emplace_back(1, 5);
    // The reference from emplace_back is used at once; the next output may move the blobs and
    // leave it dangling.
    if (output == 'r') blob.m_consumer_nodes = {&segment.report};
  }
}

// Each row breaks one condition, or two where the order of the checks matters, and expects the
// status and message of the check that must fire. No file may be left behind. The last part shows
// a case close to the refused ones that must still be written.
TEST(LayerTable, LayersWithoutTheBlobsOrProducersTheirEntryReadsAreRefused) {
  struct Row {
    const char* what;
    OpType type;
    std::function<void(TinySegment&)> set_up;
    Status status;
    const char* message;
  };
  // Builds a valid layer and then removes both its input blob and its consumers, so two checks
  // could refuse it. The expected message shows which comes first: the input for an RNN, the
  // consumer for an LSTM.
  const auto without_input_or_consumer = [](size_t ways) {
    return [=](TinySegment& t) {
      MakeRecurrent(t, ways, false, "r");
      t.layer.m_input_blobs.clear();
      t.layer.m_next_nodes.clear();
    };
  };
  const Row rows[] = {
      {"an exposed RNN with one output", OpType::kRNN,
       [](TinySegment& t) { MakeRecurrent(t, 3, true, "r"); }, kFailure,
       "Check [curNode.outputShape.size() > 1] failed."},
      {"an exposed RNN whose state is not read", OpType::kRNN,
       [](TinySegment& t) { MakeRecurrent(t, 3, true, "r-"); }, kFailure,
       "Check [curNode.outputShape[1]->next.size() > 0] failed."},
      {"an RNN whose sequence is not read", OpType::kRNN,
       [](TinySegment& t) { MakeRecurrent(t, 3, false, "-"); }, kFailure,
       "Check [curNode.outputShape[0]->next.size() > 0] failed."},
      // The blobs are checked before the consumers.
      {"an RNN without input or consumer", OpType::kRNN, without_input_or_consumer(3), kFailure,
       "Check [curNode.inputShape.size() > 0] failed."},
      {"an RNN with too few sub-nodes", OpType::kRNN,
       [](TinySegment& t) { MakeRecurrent(t, 2, false, "r"); }, kFailure,
       "Check [curOpNode.m_recurrentNode.size() > itHo] failed."},
      {"an exposed LSTM with two outputs", OpType::kLSTM,
       [](TinySegment& t) { MakeRecurrent(t, 8, true, "rr"); }, kFailure,
       "Check [curNode.outputShape.size() > 2] failed."},
      {"an exposed LSTM whose cell state is not read", OpType::kLSTM,
       [](TinySegment& t) { MakeRecurrent(t, 8, true, "rr-"); }, kFailure,
       "Check [curNode.outputShape[2]->next.size() > 0] failed."},
      // The consumers are checked first.
      {"an LSTM without input or consumer", OpType::kLSTM, without_input_or_consumer(8),
       Status{0xD0204}, "we must report to user when there is no next layer."},
      // Without storage, so that nothing stale stands where a first producer would.
      {"an unpooling of two names without producers", OpType::kUpsample,
       [](TinySegment& t) {
         t.layer.m_input_names = {"data", "mask"};
         // Assigning a fresh vector also gives up the old storage. A clear() would keep the
         // buffer, with the pointer to the data node still in its first place.
         t.layer.m_prev_nodes = std::vector<OpNode*>();
       },
       kFailure, "Check [curNode.m_prev_nodes.size() > 1] failed."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Workspace workspace;
    TinySegment segment(row.type);
    row.set_up(segment);
    // The write happens in the lambda, so that the helper can run it and compare both the returned
    // status and the message.
    ExpectRefused(workspace, row.status, row.message,
                  [&] { return segment.Table("refused").WriteOutLBSTable(); });
    EXPECT_FALSE(std::filesystem::exists("refused.zv"));
  }

  // An exposed layer's sequence output need not be read: its fields fall back.
  const Workspace workspace;
  // Here the sequence output has no reader but the exposed state has one. The same unread sequence
  // is refused in a layer that does not expose its state.
  TinySegment segment(OpType::kRNN);
  MakeRecurrent(segment, 3, true, "-r");
  const LayerTable table = WrittenTable(segment);
  EXPECT_THAT(table.problems, IsEmpty());
  const TableEntry* entry = FirstEntryOf(table, OpType::kRNN);
  ASSERT_NE(entry, nullptr);
  // Without a reader for the sequence, this byte takes the fallback value of 7.
  ExpectFields(table, *entry, std::vector<Field>{{4, 14, 1, 7}});
}

// Two parts of 16 channels of 8 x 8, planned `spacing` bytes apart, the first at 0x1000.
TEST(LayerTable, AChannelSliceMovesItsSecondPartAndItsConsumersAfterTheFirst) {
  struct Row {
    const char* what;
    DataBitMode mode;
    bool owned;  // else cut by the optimiser, and spaced as its consumer reads it
    uint32_t spacing;
    uint32_t second;  // where the table puts the second part
  };
  // A part holds 16 x 8 x 8 = 0x400 bytes of 8-bit data, or 0x800 of 16-bit data, and its aligned
  // size is 16 x 8 x 32 = 0x1000. The expected address keeps the planned distance in items but
  // counts it in unaligned size: 0x2000 is two items and becomes 0x800, 0x1000 is one and becomes
  // 0x400, or 0x800 in 16 bits.
  const Row rows[] = {
      // Aligned to 32 bytes a row, an 8-bit part takes 0x1000 bytes, of which 0x400 are data.
      {"owned, 8-bit, two items apart", DataBitMode::k8Bit, true, 0x2000, 0x1800},
      {"owned, 8-bit, one item apart", DataBitMode::k8Bit, true, 0x1000, 0x1400},
      {"cut, 16-bit", DataBitMode::k16Bit, false, 0x1000, 0x1800},
  };
  const Workspace workspace;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TinySegment segment(OpType::kSlice);
    OpNode& slice = segment.layer;
    slice.m_data_bit_mode = row.mode;
    // Cuts the 32 input channels into two parts of 16.
    slice.m_slice.points = {16};
    slice.m_input_blobs = {Blob(1, 32, 8, 8)};
    for (int part = 0; part < 2; ++part) {
      Blob& blob = slice.m_output_blobs.emplace_back(1, 16, 8, 8);
      blob.m_align = 32;
      blob.m_consumer_nodes = {&segment.report};
      // The owner decides which size the planned spacing is measured by: the part's own aligned
      // size with one, the consumer's aligned input size without.
      if (row.owned) blob.m_owner = &slice;
    }
    slice.m_output_addrs = {0x1000, 0x1000 + row.spacing};
    // The consumer starts at the planned address of the second part, which is how the move can be
    // seen on it afterwards.
    segment.report.m_input_addrs = {0x1000 + row.spacing};
    segment.report.m_aligned_input_data_size = 0x1000;

    const LayerTable table = WrittenTable(segment);
    EXPECT_THAT(table.problems, IsEmpty());
    const TableEntry* entry = FirstEntryOf(table, OpType::kSlice);
    ASSERT_NE(entry, nullptr);
    EXPECT_THAT(table.RecordAddresses(*entry), ::testing::ElementsAre(0x1000u, row.second));
    // Writing the table changes the consumer's node: its input address must follow the part to the
    // packed position, or its entry would read where nothing is written.
    EXPECT_THAT(segment.report.m_input_addrs, ::testing::ElementsAre(row.second));
    // The slice's own list keeps the planned addresses. The packed ones stand in the table's
    // records and in the consumer.
    EXPECT_THAT(slice.m_output_addrs, ::testing::ElementsAre(0x1000u, 0x1000u + row.spacing));
  }
}

// Two hand-built segments, the second recurrent, with an ROI input and box decoding, whose heads
// hold what the settings and their parts give, each field apart from the others.
TEST(LayerTable, TheHeadsHoldTheSettingsAndTheSegmentsParts) {
  const Workspace workspace;
  // `pooling` lends its layer as the second segment's ROI input. Its other nodes are in neither
  // segment.
  TinySegment plain(OpType::kNop), recurrent(OpType::kNop), pooling(OpType::kROIPooling);
  for (TinySegment* segment : {&plain, &recurrent}) {
    OpNode& data = segment->data;
    data.m_input_height = 5, data.m_input_width = 6, data.m_input_channel = 7;
    data.m_bond_type = BondType::kBond0;
    data.m_id = 0;
    OpNode& report = segment->report;
    report.m_output_height = 9, report.m_output_width = 11, report.m_output_channel = 12;
    report.m_output_blobs.emplace_back(1, 12, 9, 11).m_is_t = true;
    report.m_format = ReportFormat::kTransposedTensor;
  }
  OpNode boxes("boxes", OpType::kPreprocess);
  // The name of the ROI layer's producer, which the segment head has to repeat.
  boxes.m_output_names = {"boxes"};
  OpNode& roi = pooling.layer;
  roi.m_prev_nodes = roi.m_source_nodes = {&boxes};
  roi.m_input_height = 13, roi.m_input_width = 14;
  roi.m_output_height = 3, roi.m_output_width = 4, roi.m_output_channel = 15;
  // Has 12 fraction bits in the head: 0.0625 x 4096 = 256.
  roi.m_roi.spatial_scale = 0.0625;
  roi.m_roi.max_roi_frame_cnt = 17;
  roi.m_calc_type = CalcType::k8Bit;
  std::vector<OpNode*> rois{&roi};
  const DetectionSettings detection{
      .flags = DetectionSettings::kDecBbox | DetectionSettings::kPriorBoxes,
      .box_num = 19,
      .variance_box_num = 21};
  // The ROI list, the net type and the detection settings are given to the second segment alone.
  // The first must show zeros for them, which tells a segment's own values from the table's. The
  // arch number 0x304 is split in the head into a high byte of 3 and a low byte of 4.
  LbsTable writer({{.layers = plain.layers,
                    .inputs = plain.inputs,
                    .outputs = plain.outputs,
                    .norm_types = plain.norms},
                   {.layers = recurrent.layers,
                    .inputs = recurrent.inputs,
                    .outputs = recurrent.outputs,
                    .rois = rois,
                    .norm_types = recurrent.norms,
                    .net_type = QarnNetType::kRecurrent,
                    .detection = detection}},
                  {.model_name = "heads",
                   .arch_num = 0x304,
                   .internal_stride = 32,
                   .recurrent_tmax = 23,
                   .tmp_buf_size = 0x1234});
  ASSERT_EQ(writer.WriteOutLBSTable(), kOk);
  // Kept in a named string, because the table's views point into it until the end of the test.
  const std::string file = ReadFile("heads.zv");
  const LayerTable table = ReadLayerTable(file);
  ASSERT_THAT(table.problems, IsEmpty());
  ASSERT_EQ(table.segments.size(), 2u);

  // Each segment head counts 16 bytes a line beyond its two fixed lines: 3 an input, 4 an
  // output, 6 an ROI input and 2 for box decoding. Each body holds a data and a no-op entry.
  const uint32_t variable[] = {16 * (3 + 4), 16 * (3 + 4 + 6 + 2)};
  // The variable parts are 16 x 7 = 112 and 16 x 15 = 240 bytes, and each body takes 128. The
  // segments are thus 32 + 112 + 128 = 272 and 32 + 240 + 128 = 400 bytes, 672 together. Behind
  // the 64 bytes of the table's head the parameter area starts at 736, and as it is empty that is
  // also the file's size.
  const uint32_t areas = (32 + variable[0] + 128) + (32 + variable[1] + 128);
  const std::map<std::string, uint32_t> head = {{"total parameter size", variable[0] + variable[1]},
                                                {"head size", 64},
                                                {"temporary buffer size", 0x1234},
                                                {"arch number high byte", 3},
                                                {"box decoding", 2},
                                                {"arch number high byte, again", 3},
                                                {"arch number low byte", 4},
                                                {"tool version 0", 1},
                                                {"tool version 1", 2},
                                                {"tool version 2", 3},
                                                {"tool version 3", 2},
                                                {"build number", 10},
                                                {"run mode", 1},
                                                {"segment count", 2},
                                                {"internal stride", 32},
                                                {"parameter area offset", 64 + areas},
                                                {"parameter area size", 0},
                                                {"file size", 64 + areas}};
  // The CRC and the build stamp are checked apart.
  const std::set<std::string> apart = {"CRC", "build date", "build date, end", "source revision",
                                       "source revision, end"};
  // A field that is neither expected nor set apart fails here, so a field added to the reader
  // needs a value in this test.
  for (const EntryField& field : table.head_fields) {
    SCOPED_TRACE(field.name);
    if (apart.contains(field.name)) continue;
    ASSERT_TRUE(head.contains(field.name)) << "no expected value";
    EXPECT_EQ(field.value, head.at(field.name));
  }
  // The other direction: a field that the reader no longer gives would go unnoticed in the loop
  // above.
  for (const auto& [name, value] : head) EXPECT_NE(FindField(table.head_fields, name), nullptr);
  // Fourteen characters from byte 32: six decimal digits of the date, then eight lower-case
  // hexadecimal digits of the revision. They change from build to build, so their form is checked
  // and not their value.
  const std::string_view stamp = table.head.bytes.substr(32, 14);
  EXPECT_EQ(stamp.substr(0, 6).find_first_not_of("0123456789"), std::string_view::npos) << stamp;
  EXPECT_EQ(stamp.substr(6).find_first_not_of("0123456789abcdef"), std::string_view::npos) << stamp;

  for (size_t s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    const bool second = s == 1;
    std::map<std::string, uint32_t> expected = {{"net type", second ? 2u : 0u},
                                                {"input count", 1},
                                                {"output count", 1},
                                                {"ROI count", second ? 1u : 0u},
                                                {"temporary buffer size", 0x1234},
                                                {"variable head size", variable[s]},
                                                {"layer count", 3},
                                                {"recurrent steps", second ? 23u : 0u},
                                                {"box decoding flags", second ? 0x11u : 0u},
                                                {"input 0 height", 5},
                                                {"input 0 width", 6},
                                                {"input 0 channels", 7},
                                                {"input 0 unbonded", 1},
                                                {"input 0 id", 0},
                                                {"output 0 height", 9},
                                                {"output 0 width", 11},
                                                {"output 0 channels", 12},
                                                {"output 0 transposed", 1},
                                                {"output 0 unbonded", 0},
                                                {"output 0 id", 2},
                                                {"output 0 data format", 3}};
    // Added for the second segment alone. In the first, any such field would fail the lookup below
    // as one without an expected value.
    if (second)
      expected.insert({{"ROI 0 input height", 13},
                       {"ROI 0 input width", 14},
                       {"ROI 0 spatial scale", 256},
                       {"ROI 0 high precision", 0},
                       {"ROI 0 position-sensitive", 0},
                       {"ROI 0 output height", 3},
                       {"ROI 0 output width", 4},
                       {"ROI 0 output channels", 15},
                       {"ROI 0 maximum ROI count", 17},
                       {"box decoding info 0", 19},
                       {"box decoding info 1", 21}});
    const std::map<std::string, std::string> names = {
        {"input 0 name", "data"}, {"output 0 name", "a"}, {"ROI 0 producer name", "boxes"}};
    // What an ROI layer's instructions leave in its node, which a hand-built node does not have;
    // and the input's normalisation, which the data entry's test compares.
    const std::set<std::string> unset = {
        "ROI 0 first-part flag",   "ROI 0 last-part flag",     "ROI 0 value 0",
        "ROI 0 value 1",           "ROI 0 first-part value 0", "ROI 0 first-part value 1",
        "ROI 0 last-part value 0", "ROI 0 last-part value 1",  "input 0 normalisation type"};
    const std::vector<EntryField>& fields = table.segments[s].head_fields;
    for (const auto& [name, value] : expected) EXPECT_NE(FindField(fields, name), nullptr) << name;
    // The input and output names must be in both heads, the ROI name in the second and nowhere
    // else.
    for (const auto& [name, text] : names)
      EXPECT_EQ(FindField(fields, name) != nullptr, second || !name.starts_with("ROI")) << name;
    for (const EntryField& field : fields) {
      SCOPED_TRACE(field.name);
      // Passed over before the lookup, since these fields have no expected value and would fail
      // it.
      if (unset.contains(field.name)) continue;
      // A name field holds text and leaves its value at 0, so it is compared by `text`.
      if (names.contains(field.name)) {
        EXPECT_EQ(field.text, names.at(field.name));
        continue;
      }
      ASSERT_TRUE(expected.contains(field.name)) << "no expected value";
      EXPECT_EQ(field.value, expected.at(field.name));
    }
  }
}

// Writes the same segment with either type and compares the raw bytes of the two entries. They may
// differ in the first two bytes, the type and the one behind it, and nowhere else.
TEST(LayerTable, RoiAndPsRoiEntriesDifferOnlyInTheirKind) {
  const Workspace workspace;
  std::string entries[2];
  for (int i = 0; const OpType type : {OpType::kROIPooling, OpType::kPSROI}) {
    TinySegment segment(type);
    segment.layer.m_roi.spatial_scale = 0.0625;
    const LayerTable table = WrittenTable(segment);
    ASSERT_THAT(table.problems, IsEmpty());
    EXPECT_EQ(table.EntryOf(1)->U32(2, 8), 256u) << "spatial scale";
    // Copies the bytes out of the table so that both entries can be compared after the loop.
    entries[i++] = std::string(table.EntryOf(1)->bytes);
  }
  // The length is given, so that exactly two bytes are compared whatever their values.
  EXPECT_EQ(entries[0].substr(0, 2), std::string("\x1e\x03", 2));
  EXPECT_EQ(entries[1].substr(0, 2), std::string("\x1d\x02", 2));
  EXPECT_EQ(entries[0].substr(2), entries[1].substr(2));
}

// The merged factors have to appear as one array behind the other, in channel order, and not in
// pairs for each channel.
TEST(LayerTable, PassThroughWithAMergedBatchNormAppendsMultipliersThenAddends) {
  const Workspace workspace;
  TinySegment segment(OpType::kPassthrough);
  // Must match the length of the two lists below, as there is a multiplier and an addend for each
  // channel.
  segment.layer.m_output_channel = 3;
  segment.layer.m_bn.merged = true;
  segment.layer.m_bn.quant_scale = {10, 20, 30};
  segment.layer.m_bn.quant_bias = {-1, -2, -3};
  segment.layer.m_dout_delta_a = 3000;
  segment.layer.m_dout_delta_b = -7;
  const LayerTable table = WrittenTable(segment);
  ASSERT_THAT(table.problems, IsEmpty());
  const TableEntry& entry = *table.EntryOf(1);
  EXPECT_EQ(entry.U8(3, 12), 1u);
  // Unlike a convolution's, the entry keeps the output unit's own deltas.
  EXPECT_EQ(entry.U32(3, 4), 3000u) << "output delta A";
  // The delta is signed and the reader's words are not: -7 is stored as 0xFFFFFFF9.
  EXPECT_EQ(entry.U32(3, 8), static_cast<uint32_t>(-7)) << "output delta B";
  ASSERT_EQ(entry.blocks.size(), 1u);
  // Three multipliers and three addends of four bytes each.
  ASSERT_EQ(entry.blocks[0].bytes, 24u);
  const int32_t expected[] = {10, 20, 30, -1, -2, -3};
  for (size_t i = 0; i < std::size(expected); ++i)
    EXPECT_EQ(static_cast<int32_t>(table.params.Get(entry.blocks[0].offset + 4 * i, 4)),
              expected[i]);
}

// A BatchNorm behind an inner product works on a vector and becomes a Scale, whose factors
// 1 / sqrt(var + eps) and addends -mean / sqrt(var + eps) the build computes in double. Each goes
// to the table and to the program as one word, the value times 4096 cut toward zero. The third
// addend and the fourth factor and addend lie just short of a step, which the product in single
// precision would reach.
TEST(LayerTable, AFoldedBatchNormGivesTheTableTheWordsOfTheProgram) {
  constexpr const char* kText =
      "Input data 1x3x8x8; InnerProduct fc num_output: 4;"
      "BatchNorm bn = [1.99, 0, 3.532, 0.5] [1, 0.3668, 1, 0.9341] [1]";
  // Cutting toward zero makes the words smaller in magnitude. With a variance of 1, eps keeps the
  // factor just under 1, and 4095.98 or so becomes 4095.
  const int32_t kFactors[] = {4095, 6762, 4095, 4237};
  // Negative values are cut toward zero too. A mean of 1.99 alone would give -8151.04, but with
  // eps the product ends just short of -8151 and becomes -8150.
  const int32_t kAddends[] = {-8150, 0, -14466, -2118};

  // The network is built twice from the same text: here for the table, and below with default
  // settings for the program.
  const CompiledNetwork simulated(kText, kSimulation);
  ASSERT_EQ(simulated.status, kOk) << simulated.workspace.Errors();
  const LayerTable table = ReadLayerTable(simulated.file);
  ASSERT_THAT(table.problems, IsEmpty());
  const TableEntry* entry = FirstEntryOf(table, OpType::kScale);
  ASSERT_NE(entry, nullptr);
  ASSERT_FALSE(entry->blocks.empty());
  // Words 0 to 3 of the block are the factors and 4 to 7 the addends, one for each channel.
  const auto table_word = [&](size_t i) {
    return static_cast<int32_t>(table.params.Get(entry->blocks.front().offset + 4 * i, 4));
  };

  const CompiledNetwork compiled(kText);
  ASSERT_EQ(compiled.status, kOk) << compiled.workspace.Errors();
  const auto& blocks = compiled.Program().blocks;
  // Looks for the Scale by its type, as the position of a block in the program is not fixed here.
  // The result is checked against the end before it is used.
  const auto scale = std::ranges::find_if(
      blocks, [](const auto& block) { return block->GetOpType() == OpType::kScale; });
  ASSERT_NE(scale, blocks.end());
  const std::vector<uint32_t>& words = (*scale)->GetParaVec();
  // Both lists must have the same layout, or the indices below would compare a factor with an
  // addend.
  ASSERT_EQ(words.size(), 8u) << "four factors, then four addends, each 16 bytes";

  for (size_t c = 0; c < 4; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(table_word(c), kFactors[c]);
    EXPECT_EQ(table_word(4 + c), kAddends[c]);
    EXPECT_EQ(static_cast<int32_t>(words[c]), kFactors[c]);
    EXPECT_EQ(static_cast<int32_t>(words[4 + c]), kAddends[c]);
  }
}

// Two inputs but one input delta: the first takes its own 5, the second falls back to the node's
// 9. The entry's records are read byte by byte to see both.
TEST(LayerTable, ConcatInputsWithoutTheirOwnDeltaTakeTheNodesDelta) {
  const Workspace workspace;
  TinySegment segment(OpType::kConcat);
  OpNode& concat = segment.layer;
  concat.m_prev_nodes = {&segment.data, &segment.data};
  // Two different addresses, so that the records cannot be taken for one another although both
  // inputs come from the same node.
  concat.m_input_addrs = {0x100, 0x140};
  concat.m_input_blobs = {Blob(1, 4, 2, 2), Blob(1, 4, 2, 2)};
  concat.m_concat.axis_index = 1;
  concat.m_input_deltas = {5};
  concat.m_data_delta = 9;
  const LayerTable table = WrittenTable(segment);
  ASSERT_THAT(table.problems, IsEmpty());
  const TableEntry& entry = *table.EntryOf(1);
  ASSERT_EQ(entry.blocks.size(), 1u);
  // A record takes 10 bytes, with the address in the first four and the delta in the last two. The
  // second therefore starts at byte 10, its delta is at byte 18, and the extents follow from byte
  // 20.
  const uint32_t records = entry.blocks[0].offset;
  EXPECT_EQ(table.params.Get(records + 0, 4), 0x100u);
  EXPECT_EQ(table.params.Get(records + 8, 2), 5u);
  EXPECT_EQ(table.params.Get(records + 10, 4), 0x140u);
  EXPECT_EQ(table.params.Get(records + 18, 2), 9u);
  EXPECT_EQ(table.params.Get(records + 20, 4), 4u) << "extent of input 0";
}

// The extents that a concat or slice gives along its axis are dims at that axis of a blob: a
// negative axis counts from the end, and an axis outside the blob, on either side, gives 1. A
// concat's axis of 2 over two-dimensional inputs reads their channels. The rows put the axis at
// the blob's first and last dims, just past the last, at the first counted from the end and just
// before that.
TEST(LayerTable, ExtentsAlongAnAxisCountFromTheEndAndAreOneOutsideTheBlob) {
  using Shape = std::vector<int32_t>;
  struct Row {
    OpType type;
    Shape first, second;  // the inputs of a concat; a slice cuts the first in two at 1
    int32_t axis;
    // Two numbers for each row. A concat gives the dims of its two inputs, a slice the sizes of
    // its two parts.
    std::vector<uint32_t> extents;
  };
  // No shape repeats a number, and the two of a pair differ at every axis, so an extent tells
  // which dim of which input it came from.
  const Shape a4{2, 3, 5, 7}, b4{6, 4, 9, 11}, a3{2, 3, 5}, b3{6, 4, 9}, a2{2, 3}, b2{6, 4};
  // In a slice cut at 1 the first part is 1 and the second is the extent less 1: along axis 3 of
  // {2, 3, 5, 7} that is 7 - 1 = 6. Outside the blob the extent counts as 1, which leaves 1 - 1 =
  // 0.
  const Row rows[] = {
      {OpType::kConcat, a4, b4, 0, {2, 6}},
      {OpType::kConcat, a4, b4, 1, {3, 4}},
      {OpType::kConcat, a4, b4, 3, {7, 11}},
      {OpType::kConcat, a4, b4, 4, {1, 1}},
      {OpType::kConcat, a4, b4, 5, {1, 1}},
      {OpType::kConcat, a4, b4, -1, {7, 11}},
      {OpType::kConcat, a4, b4, -4, {2, 6}},
      {OpType::kConcat, a4, b4, -5, {1, 1}},
      {OpType::kConcat, a3, b3, 2, {5, 9}},
      {OpType::kConcat, a3, b3, 3, {1, 1}},
      {OpType::kConcat, a3, b3, -3, {2, 6}},
      {OpType::kConcat, a3, b3, -4, {1, 1}},
      {OpType::kConcat, a2, b2, 1, {3, 4}},
      {OpType::kConcat, a2, b2, 2, {3, 4}},
      {OpType::kConcat, a2, b2, 3, {1, 1}},
      {OpType::kConcat, a2, b2, -2, {2, 6}},
      {OpType::kConcat, a2, b2, -3, {1, 1}},
      // Each input by its own dims.
      {OpType::kConcat, a4, b2, 3, {7, 1}},
      {OpType::kConcat, a4, b2, -1, {7, 4}},
      {OpType::kConcat, a4, b2, -3, {3, 1}},
      // The second part of a slice ends at the input's extent.
      {OpType::kSlice, a4, {}, 0, {1, 1}},
      {OpType::kSlice, a4, {}, 3, {1, 6}},
      {OpType::kSlice, a4, {}, 4, {1, 0}},
      {OpType::kSlice, a4, {}, -1, {1, 6}},
      {OpType::kSlice, a4, {}, -4, {1, 1}},
      {OpType::kSlice, a4, {}, -5, {1, 0}},
      {OpType::kSlice, a3, {}, 2, {1, 4}},
      {OpType::kSlice, a3, {}, 3, {1, 0}},
      {OpType::kSlice, a3, {}, -3, {1, 1}},
      {OpType::kSlice, a3, {}, -4, {1, 0}},
      {OpType::kSlice, a2, {}, -1, {1, 2}},
      {OpType::kSlice, a2, {}, 2, {1, 0}},
      {OpType::kSlice, a2, {}, -2, {1, 1}},
      {OpType::kSlice, a2, {}, -3, {1, 0}},
  };
  const Workspace workspace;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(row.type) << " of rank " << row.first.size()
                                    << " along " << row.axis);
    TinySegment segment(row.type);
    OpNode& layer = segment.layer;
    layer.m_input_blobs = {Blob(row.first)};
    // The producer's output gets the same shape as the layer's first input, so the two sides of
    // the link agree.
    segment.data.m_output_blobs = {Blob(row.first)};
    uint32_t extents_at = 0;
    if (row.type == OpType::kConcat) {
      layer.m_input_blobs.emplace_back(row.second);
      layer.m_prev_nodes = {&segment.data, &segment.data};
      layer.m_input_addrs = {0x100, 0x140};
      layer.m_concat.axis_index = row.axis;
      extents_at = 20;  // behind two records of 10 bytes
    } else {
      layer.m_slice.axis = row.axis;
      layer.m_slice.points = {1};
      // Each part is given the shape of the whole input. The expected extents thus come from the
      // slice point and the input's dim, not from the parts' blobs.
      for (int part = 0; part < 2; ++part)
        layer.m_output_blobs.emplace_back(row.first).m_consumer_nodes = {&segment.report};
      layer.m_output_addrs = {0x200, 0x300};
    }
    const LayerTable table = WrittenTable(segment);
    const TableEntry* entry = FirstEntryOf(table, row.type);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->blocks.size(), 1u);
    const uint32_t start = entry->blocks[0].offset + extents_at;
    // A concat packs its extents as four-byte words behind the records. A slice has its extent in
    // the first two bytes of each 16-byte record, so both the distance and the width depend on the
    // type.
    const uint32_t step = row.type == OpType::kConcat ? 4 : 16;  // an extent, or a slice record
    const uint32_t width = row.type == OpType::kConcat ? 4 : 2;
    for (size_t i = 0; i < row.extents.size(); ++i)
      EXPECT_EQ(table.params.Get(start + step * i, width), row.extents[i]) << "extent " << i;
  }
}

// The shared variances stand before the biases in the parameter area, so the offset of the biases
// depends on whether there are any. Both cases are written from the same values.
TEST(LayerTable, YoloDecodingAppendsItsAnchorBiasesBehindTheSharedVariances) {
  const Workspace workspace;
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    TinySegment segment(OpType::kDecBbox);
    OpNode& decode = segment.layer;
    decode.m_decbbox.calc_mode = DecBboxCalcMode::kYoloV3;
    decode.m_decbbox.share_variance = shared;
    decode.m_decbbox.variance = {1, 2, 3, 4};
    // One more than the entry takes: three boxes with two biases each use six, and the seventh
    // must be left out.
    decode.m_decbbox.biases = {10, 11, 12, 13, 14, 15, 16};
    decode.m_detection.num_coords = 4;
    decode.m_detection.bboxes_per_grid = 3;
    const LayerTable table = WrittenTable(segment);
    ASSERT_THAT(table.problems, IsEmpty());
    const TableEntry& entry = *table.EntryOf(1);
    EXPECT_EQ(entry.U8(4, 8), 3u) << "table mode";
    EXPECT_EQ(entry.U32(1, 0), 0u) << "no second input";
    // Four shared variances of four bytes put the biases at 16. Without sharing they come first.
    EXPECT_EQ(entry.U32(5, 8), shared ? 16u : 0u) << "bias offset";
    EXPECT_EQ(entry.U32(5, 12), 6u);
    for (uint32_t i = 0; i < 6; ++i)
      EXPECT_EQ(table.params.Get(entry.U32(5, 8) + 4 * i, 4), 10 + i);
    // The area is filled up to whole 16-byte lines: 16 + 24 = 40 bytes become 48, and 24 become
    // 32.
    EXPECT_EQ(table.params.bytes.size(), shared ? 48u : 32u);
  }
}

// A written table comes first, to show that the segment itself is good. The failures that follow
// are then due to the changed type or file name alone.
TEST(LayerTable, TypeWithoutEntryOrUnwritableFileFailsAndLeavesNoTable) {
  const Workspace workspace;
  // The temporary segment lives until the end of the whole expression, so its nodes are still
  // there when the table is written.
  EXPECT_EQ(TinySegment(OpType::kReLUAF).Table("good").WriteOutLBSTable(), kOk);
  EXPECT_THAT(ReadLayerTable(ReadFile("good.zv")).problems, IsEmpty());

  EXPECT_EQ(TinySegment(OpType::kFlatten).Table("flat").WriteOutLBSTable(), Status{0xD0401});
  EXPECT_THAT(workspace.Errors(), HasSubstr("LBS:Unsupported layer type[34]!"));
  EXPECT_FALSE(std::filesystem::exists("flat.zv"));

  // The directory does not exist, so the file cannot be created at all.
  EXPECT_EQ(TinySegment(OpType::kReLUAF).Table("missing/inst").WriteOutLBSTable(), Status{0xD0100});
  // On Linux /dev/full can be opened, but every write to it fails for lack of space. This reaches
  // the failure after a successful open, which the row above does not.
  std::filesystem::create_symlink("/dev/full", "full.zv");
  EXPECT_EQ(TinySegment(OpType::kReLUAF).Table("full").WriteOutLBSTable(), Status{0xD0100});
  EXPECT_THAT(workspace.Errors(), HasSubstr("[instruction_name] full invalid"));
}

// A segment must list a norm type for each of its inputs, and have a head to write; a table whose
// lists do not fit is refused before anything is written.
TEST(LayerTable, SegmentListsThatDisagreeAreRefused) {
  const Workspace workspace;
  const TinySegment tiny(OpType::kReLUAF);
  const LbsSegment good{.layers = tiny.layers,
                        .inputs = tiny.inputs,
                        .outputs = tiny.outputs,
                        .norm_types = tiny.norms};
  const std::vector<uint32_t> none, two{0, 0};
  struct Row {
    std::vector<LbsSegment> segments;
    const char* error;
  };
  // Copies of the good segment with one thing wrong in each, so that the message can be tied to a
  // single cause.
  LbsSegment short_list = good, long_list = good, headless = good, negative = good;
  short_list.norm_types = none;
  long_list.norm_types = two;
  // Inputs and norm types are emptied together. The two lists still agree, and what is left to
  // refuse is a head with nothing in it.
  headless.inputs = {};
  headless.outputs = {};
  headless.norm_types = none;
  negative.net_type = static_cast<QarnNetType>(-1);
  const Row rows[] = {
      {{short_list}, "LBS: index[0] size of Preprocess[1] and normtype[0] is not match!"},
      {{good, long_list}, "LBS: index[1] size of Preprocess[1] and normtype[2] is not match!"},
      {{headless}, "LBS:seghead size has not been prepared."},
      {{negative}, "Converting a negative integer to unsigned !"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    // All rows return the same status, so the message is what tells one refusal from another.
    EXPECT_EQ(LbsTable(row.segments, {.model_name = "lists"}).WriteOutLBSTable(), Status{0xD0400});
    EXPECT_THAT(workspace.Errors(), HasSubstr(row.error));
    EXPECT_FALSE(std::filesystem::exists("lists.zv"));
  }
}

// Each segment takes one of the simulator's 32 box-decoding records, and a table of more segments
// is refused before its ROI lists are looked at.
TEST(LayerTable, MoreSegmentsThanBoxDecodingRecordsAreRefusedFirst) {
  const Workspace workspace;
  TinySegment tiny(OpType::kReLUAF);
  const std::vector<OpNode*> rois(17, &tiny.layer);
  const LbsSegment segment{.layers = tiny.layers,
                           .inputs = tiny.inputs,
                           .outputs = tiny.outputs,
                           .norm_types = tiny.norms};
  LbsSegment with_rois = segment;
  with_rois.rois = rois;

  EXPECT_EQ(LbsTable(std::vector(32, segment), {.model_name = "full"}).WriteOutLBSTable(), kOk);
  const std::string file = ReadFile("full.zv");
  EXPECT_EQ(ReadLayerTable(file).segments.size(), 32u);

  std::vector segments(33, segment);
  // Breaks both rules at once, with 33 segments and 17 ROI inputs in the last. The status must be
  // that of the segment count.
  segments.back() = with_rois;
  EXPECT_EQ(LbsTable(segments, {.model_name = "over"}).WriteOutLBSTable(), Status{0xB000F});
  EXPECT_THAT(workspace.Errors(), HasSubstr("allocDecbbox number 33 exceeds 32!"));
  EXPECT_FALSE(std::filesystem::exists("over.zv"));

  // Back to 32 segments, with the ROI list again in the last. The different status shows that this
  // list is refused as well once the count is within its limit.
  segments.pop_back();
  segments.back() = with_rois;
  EXPECT_EQ(LbsTable(segments, {.model_name = "rois"}).WriteOutLBSTable(), Status{0xD0200});
}

// Goes through the entry that callers use instead of the table writer, and checks that its result
// follows the file: true with a readable table, false when the table cannot be written.
TEST(LayerTable, TheEntryWritesTheTableAndFailsWhenItCannotBeWritten) {
  const Workspace workspace;
  const Network network = PrepareCompilation("Input data 1x3x8x8; ReLU a", kSimulation);
  EXPECT_TRUE(CallEntry(network)) << workspace.Errors();
  EXPECT_THAT(ReadLayerTable(ReadFile("inst.zv")).problems, IsEmpty());

  // The first call left a file of this name, and create_symlink fails if the name exists.
  std::filesystem::remove("inst.zv");
  std::filesystem::create_symlink("/dev/full", "inst.zv");
  EXPECT_FALSE(CallEntry(network));
  EXPECT_THAT(workspace.Errors(), HasSubstr("create *.zv file failed"));
}

}  // namespace
}  // namespace tarlen

// Whole networks through the data-movement nodes, a row for each road through their generators.

#include <gmock/gmock.h>

#include <string>

#include "netbuild/net_builder.h"
#include "support/compile.h"

namespace tarlen {
namespace {

TEST(ShapeNetworks, CompileEveryRoad) {
  const char* const kRoads[] = {
      // A map that becomes a vector, read by a fully connected layer.
      "Input data 1x3x8x8; Convolution c num_output: 4 kernel_size: 3; Flatten a;"
      "InnerProduct fc num_output: 10",
      // Wide rows: blocks of a few rows, several passes through the halves.
      "Input data 1x2x40x1000; Convolution c num_output: 2 kernel_size: 1; Reshape a 0x4x1000x20;"
      "Convolution d num_output: 2 kernel_size: 1",
      // Order 0231: one window of the whole height; a window loop; chunks of channels.
      "Input data 1x3x2x4; Convolution c num_output: 3 kernel_size: 1;"
      "Permute a order: 0 order: 2 order: 3 order: 1; Convolution d num_output: 2 kernel_size: 1",
      "Input data 1x64x300x32; Convolution c num_output: 64 kernel_size: 1;"
      "Permute a order: 0 order: 2 order: 3 order: 1; Convolution d num_output: 2 kernel_size: 1",
      "Input data 1x1024x2x512; Convolution c num_output: 1024 kernel_size: 1;"
      "Permute a order: 0 order: 2 order: 3 order: 1; Convolution d num_output: 2 kernel_size: 1",
      // Order 0312: the whole map in windows of channels, and in slices of columns.
      "Input data 1x10x8x16; Convolution c num_output: 10 kernel_size: 1;"
      "Permute a order: 0 order: 3 order: 1 order: 2; Convolution d num_output: 2 kernel_size: 1",
      "Input data 1x40x4096x64; Convolution c num_output: 40 kernel_size: 1;"
      "Permute a order: 0 order: 3 order: 1 order: 2; Convolution d num_output: 2 kernel_size: 1",
      "Input data 1x3x2048x200; Convolution c num_output: 3 kernel_size: 1;"
      "Permute a order: 0 order: 3 order: 1 order: 2; Convolution d num_output: 2 kernel_size: 1",
      // Upsampling of one input: a single piece; pieces of 64 lines in two channels.
      "Input data 1x4x8x16; Convolution c num_output: 16 kernel_size: 1; Upsample a scale: 2;"
      "Convolution d num_output: 2 kernel_size: 1",
      "Input data 1x4x2x100; Convolution c num_output: 16 kernel_size: 1; Upsample a scale: 2;"
      "Convolution d num_output: 2 kernel_size: 1",
      // Lines of 5 elements: the copies take whole groups of 16, the stores the elements.
      "Input data 1x4x3x6; Convolution c num_output: 5 kernel_size: 1; Upsample a scale: 2;"
      "Convolution d num_output: 2 kernel_size: 1",
      // Order 0312 of a 32-bit map from the host, narrowed to codes as it is loaded.
      "Input data 1x6x4x8; Convolution c num_output: 6 kernel_size: 1;"
      "MVN m_cpu c normalize_variance: false; Permute a m order: 0 order: 3 order: 1 order: 2;"
      "Convolution d num_output: 2 kernel_size: 1",
      // Reduction of rows, in one piece and in several with ASUM; of whole maps, with the mean.
      "Input data 1x2x5x33; Convolution c num_output: 2 kernel_size: 1; Reduction a axis: 3",
      "Input data 1x4x300x33; Convolution c num_output: 4 kernel_size: 1;"
      "Reduction a axis: 3 operation: ASUM coeff: 0.5",
      "Input data 1x3x400x100; Convolution c num_output: 3 kernel_size: 1;"
      "Reduction a axis: 2 operation: MEAN",
      "Input data 1x3x8x8; Convolution c num_output: 3 kernel_size: 1;"
      "Reduction a axis: 2 operation: SUMSQ coeff: -0.3",
  };
  for (const char* road : kRoads) {
    SCOPED_TRACE(road);
    const CompiledNetwork net(road);
    // A reduction's result decides the branches of its mean and its coefficient.
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound({.unit_result = [](const Step&) { return Word(-5); }}));
    EXPECT_EQ(net.Node("a").m_debug_infos.size(), 1u);
  }
}

// Order 0231 takes the whole height in one window where half the rows fit a half of the buffer,
// and the window's lines then run on into the other half, a position's lines too. Around the edge:
// 17 channels of 32 bits take 5 lines a position, so 64 rows of 64 columns need 1280 lines where
// 16 channels need 1024 and 48 rows 960; 8-bit codes of 40 channels take 3 lines a position, so
// 100 rows need 1200 and 80 rows 960; 16-bit codes of 20 channels too; a long position of 700
// channels; and a softmax, whose permute is its own. Rows of 2741 columns are cut into chunks of
// 20 channels, and with rows aligned to 32 bytes the last chunk, which begins inside a unit of
// the alignment, stores the padding of the row as well.
TEST(ShapeNetworks, RunOrder0231WindowsAndChunksAroundTheBufferOnTheModel) {
  const struct {
    const char* map;
    // Of convolutions before and after the permute, so that it moves codes; 0 for 32-bit words
    // from the input to the report.
    int channels_in_codes;
    uint32_t compile_mode;
    uint32_t internal_stride = 16;
  } kMaps[] = {
      {"1x17x64x64", 0, 0},      {"1x16x64x64", 0, 0},  {"1x17x48x64", 0, 0},
      {"1x17x60x60", 0, 0},      {"1x2x160x160", 0, 0}, {"1x700x6x10", 0, 0},
      {"1x40x100x64", 40, 0},    {"1x40x80x64", 40, 0}, {"1x20x100x64", 20, kCompileMode16Bit},
      {"1x27x2x2741", 0, 0, 32}, {"1x27x2x2741", 0, 0},
  };
  for (const auto& [map, channels_in_codes, compile_mode, internal_stride] : kMaps) {
    std::string text = std::string("Input data ") + map + "; ";
    if (channels_in_codes) {
      text += "Convolution c num_output: " + std::to_string(channels_in_codes) +
              " kernel_size: 1; Permute p c";
    } else {
      text += "Permute p data";
    }
    text += " order: 0 order: 2 order: 3 order: 1";
    if (channels_in_codes) text += "; Convolution d p num_output: 2 kernel_size: 1";
    SCOPED_TRACE(testing::Message() << text << ", rows aligned to " << internal_stride);
    const CompiledNetwork net(text,
                              {.compile_mode = compile_mode, .internal_stride = internal_stride});
    EXPECT_NO_FATAL_FAILURE(net.ExpectSound({}, ModelRun::kFull));
  }
  EXPECT_NO_FATAL_FAILURE(
      CompiledNetwork("Input data 1x17x64x64; Softmax s data").ExpectSound({}, ModelRun::kFull));
}

// Two Permutes, or Reshapes, that leave the data as it was go after the bit modes are settled, and
// their reader reads their source in their place. The source stores its map once, in one mode for
// all its readers, and a source that only moves data stores it in the mode in which it loads it:
// the pair goes only where its reader reads that mode, and every map is then read in the mode in
// which it is stored. Around the edge: a reader and a sibling of 8 and of 32 bits, a single
// reader, a reported source, a source that only moves data, and batches whose pictures lie one
// aligned size apart.
TEST(ShapeNetworks, TakeOutAPairThatChangesNothingOnlyWhereItsReaderReadsTheSourcesMode) {
  const std::string pair =
      "Input data 1x2x8x8; Exp ex1 data; Permute pm6 ex1 order: 0 order: 3 order: 1 order: 2;"
      "Permute pm7 pm6 order: 0 order: 2 order: 3 order: 1;";
  const std::string flatten =
      "Input data2 1x256; InnerProduct f2 data2 num_output: 128; Reshape rs3 f2 0x4x2x16;"
      "Flatten fl4 rs3; InnerProduct f5 fl4 num_output: 1000;";
  const struct {
    std::string text;
    const char* pair_end;  // the second of the pair
    bool taken_out;
    CompileSettings settings = {};
  } kCases[] = {
      {pair + "ReLU cc8 pm7; Convolution cv ex1 num_output: 2 kernel_size: 1", "pm7", false},
      {pair + "Convolution cc8 pm7 num_output: 2 kernel_size: 1;"
              "Convolution cv ex1 num_output: 2 kernel_size: 1",
       "pm7", true},
      {pair + "ReLU cc8 pm7; Softmax sm ex1", "pm7", true},
      {pair + "Convolution cc8 pm7 num_output: 2 kernel_size: 1; Softmax sm ex1", "pm7", false},
      {pair + "ReLU cc8 pm7", "pm7", true},
      {flatten + "Concat cc6 data2 f2 axis: 1",
       "fl4",
       false,
       {.batch_num = 2, .internal_stride = 32}},
      {flatten + "Concat cc6 data2 f2 axis: 1", "fl4", false, {.batch_num = 4}},
      {flatten + "Concat cc6 data2 f2 axis: 1", "fl4", false},
      // The Reshape widens the source's map to 32 bits for every reader.
      {flatten + "InnerProduct f6 f2 num_output: 8", "fl4", false, {.batch_num = 2}},
      {"Input data2 1x256; InnerProduct f2 data2 num_output: 128; Reshape rs3 f2 0x4x2x16;"
       "Flatten fl4 rs3; Sigmoid sg fl4; InnerProduct f6 f2 num_output: 8",
       "fl4",
       true,
       {.batch_num = 2}},
      {flatten, "fl4", true, {.batch_num = 2, .internal_stride = 32}},
      // A reported map goes to the host in 32 bits, and its report is a reader beside the pair.
      {"Input data 1x2x8x8; Convolution ex1 data -> e_report num_output: 2 kernel_size: 1;"
       "Permute pm6 e order: 0 order: 3 order: 1 order: 2;"
       "Permute pm7 pm6 order: 0 order: 2 order: 3 order: 1;"
       "Convolution cc8 pm7 num_output: 2 kernel_size: 1",
       "pm7",
       false,
       {.batch_num = 2}},
      // A Slice or a Split writes as it reads, in the 32 bits that the Reshape reads.
      {"Input data 1x8x4x4; Convolution c num_output: 8 kernel_size: 1; Slice s c -> x y;"
       "Reshape r1 x 0x2x8x4; Reshape r2 r1 0x4x4x4; Convolution d r2 num_output: 2 kernel_size: 1;"
       "Softmax m y",
       "r2", false},
      {"Input data 1x8x4x4; Convolution c num_output: 8 kernel_size: 1; Split s c -> x;"
       "Reshape r1 x 0x4x8x4; Reshape r2 r1 0x8x4x4; Convolution d r2 num_output: 2 kernel_size: 1",
       "r2", false},
  };
  for (const auto& [text, pair_end, taken_out, settings] : kCases) {
    SCOPED_TRACE(testing::Message() << text << " at batch " << settings.batch_num
                                    << ", rows aligned to " << settings.internal_stride);
    const CompiledNetwork net(text, settings);
    EXPECT_NO_FATAL_FAILURE(net.ExpectSound({}, ModelRun::kFull));
    bool kept = false;
    for (const auto& block : net.Program().blocks) {
      const OpNode& node = block->GetOpNode();
      kept = kept || node.GetName() == pair_end;
      if (node.m_next_nodes.empty()) continue;
      const bool moves_data = node.IsOneOf(OpType::kSlice, OpType::kSplit) ||
                              (node.IsOneOf(OpType::kPermute) && !node.IsPermute0312());
      const DataBitMode stored =
          moves_data ? node.m_data_bit_mode : node.m_next_nodes.front()->m_data_bit_mode;
      for (const OpNode* reader : node.m_next_nodes)
        EXPECT_EQ(reader->m_data_bit_mode, stored)
            << reader->GetName() << " reads " << node.GetName();
    }
    EXPECT_EQ(kept, !taken_out);
  }
}

}  // namespace
}  // namespace tarlen

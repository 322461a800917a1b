// Whole networks of inputs and convolutions, a row for each road through their generators.

#include <gmock/gmock.h>

#include <algorithm>
#include <string>

#include "netbuild/net_builder.h"
#include "support/compile.h"

namespace tarlen {
namespace {

struct Road {
  const char* text;
  // Whether the node "a" gets its input straight from its producer.
  bool handed_over;
  StrideMode folds = StrideMode::kNone;  // of "a", in 8 bit; a 16-bit layer folds nothing
  bool in_16bit = true;                  // whether the buffers take the shape in 16 bit too
  // A fold keeps the input in the buffer of its own producer; without one it may be handed over.
  bool handed_over_16bit = handed_over;
};

// A node with weights finds them through one address of the compress index, and no other node
// asks for one.
void ExpectOneIndexAddressPerWeightedNode(const SegmentProgram& program) {
  for (const auto& block : program.blocks) {
    const bool weighted = block->GetOpNode().IsOneOf(OpType::kConvolution, OpType::kDeconvolution,
                                                     OpType::kInnerProduct);
    const auto moves = std::ranges::count_if(block->GetPatches(), [](const AddrPatch& patch) {
      return patch.kind == AddrKind::kCompressIndex;
    });
    EXPECT_EQ(moves, weighted ? 1 : 0) << block->GetName();
  }
}

void ExpectRoad(const Road& road, const CompileSettings& settings) {
  SCOPED_TRACE(road.text);
  const CompiledNetwork net(road.text, settings);
  ASSERT_NO_FATAL_FAILURE(net.ExpectSound());
  const bool is_16bit = settings.compile_mode == kCompileMode16Bit;
  EXPECT_EQ(net.Node("a").m_m2m_flag, is_16bit ? road.handed_over_16bit : road.handed_over);
  EXPECT_EQ(net.Node("a").m_stride_mode, is_16bit ? StrideMode::kNone : road.folds);
  ExpectOneIndexAddressPerWeightedNode(net.Program());
}

TEST(ConvolutionNetworks, CompileInEveryPrecisionBatchAndAlignment) {
  const Road roads[] = {
      {"Input data 1x16x16x16; Convolution first num_output: 18 kernel_size: 3 pad: 1;"
       "ReLU relu inplace; Convolution a num_output: 6 kernel_size: 3; TanH tanh inplace",
       true},
      {"Input data 1x3x32x32; Convolution a num_output: 4 kernel_size: 3; PReLU slope inplace",
       true},
      {"Input data 1x40x200x64; Convolution a num_output: 2 kernel_size: 3 pad: 1", false},
      {"Input data 1x8x2x9; Convolution a num_output: 900 kernel_size: 1", true},
      {"Input data 1x3x100x100; Convolution a num_output: 4 kernel_size: 3 stride: 2 pad: 1", false,
       StrideMode::kH},
      // Four blocks that take the halves in turn, the next one's planes loading in slices.
      {"Input data 1x64x200x64; Convolution a num_output: 4 kernel_size: 3 pad: 1", false},
      // Rows so long that a block fills the buffer, and the next waits for the calculation.
      {"Input data 1x256x8x512; Convolution a num_output: 4 kernel_size: 3 pad: 1", false,
       StrideMode::kNone, /*in_16bit=*/false},
      {"Input data 1x128x16x512; Convolution a num_output: 4 kernel_size: 3 pad: 1", false},
      // Two and three blocks of the compress index.
      {"Input data 1x8x2x9; Convolution a num_output: 400 kernel_size: 1", true},
      {"Input data 1x8x2x9; Convolution a num_output: 800 kernel_size: 1", true},
      // The first layer of most networks: both strides fold, or with a side pad the H stride.
      {"Input data 1x3x64x64; Convolution a num_output: 8 kernel_size: 2 stride: 2", false,
       StrideMode::kBoth, true, /*handed_over_16bit=*/true},
      {"Input data 1x3x64x64; Convolution a num_output: 8 kernel_size: 3 stride: 2 pad: 1", false,
       StrideMode::kH, true, /*handed_over_16bit=*/true},
      {"Input data 1x4x20x20; Convolution a num_output: 4 kernel_size: 2 stride: 2", true,
       StrideMode::kW},
      {"Input data 1x4x20x20; Convolution a num_output: 4 kernel_size: 3 dilation: 2", true},
      {"Input data 1x17x90x100; Deconvolution a num_output: 2 kernel_size: 4 stride: 2 pad: 1",
       false},
      {"Input data 1x4x9x9; Convolution first num_output: 8 kernel_size: 1;"
       "Convolution a num_output: 4 kernel_size: 3; Convolution b first num_output: 4 kernel_size: "
       "1",
       false},
  };
  for (const Road& road : roads) {
    ExpectRoad(road, {});
    ExpectRoad(road, {.batch_num = 3, .internal_stride = 32});
    if (road.in_16bit)
      ExpectRoad(road, {.batch_num = 2, .compile_mode = kCompileMode16Bit, .internal_stride = 32});
  }
}

// A fold of the width stride reads each row in whole strides: a row of an odd width, or one that
// is no multiple of the stride, is read into its padding, from memory and handed over through the
// FIFO alike, from the input node and from the vector unit.
TEST(ConvolutionNetworks, FoldTheWidthStrideOverThePaddingOfTheirRows) {
  const Road roads[] = {
      {"Input data 1x2x4x19; Convolution a num_output: 32 kernel_size: 1 stride: 2", true,
       StrideMode::kW},
      {"Input data 1x2x4x19; Convolution a num_output: 32 kernel_size: 1 stride: 2;"
       "Convolution b data num_output: 2 kernel_size: 1",
       false, StrideMode::kW},
      {"Input data 1x2x4x19; Sigmoid s; Convolution a num_output: 32 kernel_size: 1 stride: 2",
       true, StrideMode::kW},
      {"Input data 1x4x5x21; Convolution a num_output: 4 kernel_size: 3 stride: 2", true,
       StrideMode::kW},
      {"Input data 1x3x6x35; Convolution a num_output: 4 kernel_size: 3 stride: 4", true,
       StrideMode::kW},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.text);
    const CompiledNetwork net(road.text);
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound({}, ModelRun::kFull));
    EXPECT_EQ(net.Node("a").m_m2m_flag, road.handed_over);
    EXPECT_EQ(net.Node("a").m_stride_mode, road.folds);
  }
}

// A kernel taller than the padded map: the window of the only output row reaches past the bottom
// pad, where the recalculation of the pads leaves them as the layer gives them at these strides.
TEST(ConvolutionNetworks, LoadNoRowPastAMapThatIsShorterThanTheirKernel) {
  const char* const texts[] = {
      "Input data 1x8x2x3780; Convolution c num_output: 9 kernel_size: 7 stride: 3 pad: 2",
      "Input data 1x8x2x20; Convolution c num_output: 9 kernel_size: 7 stride: 3 pad: 2",
      "Input data 1x8x2x20; Convolution c num_output: 9 kernel_size: 7 stride: 2 pad: 2",
      "Input data 1x8x2x20; Convolution c num_output: 9 kernel_size: 6 stride: 3 pad: 2",
      "Input data 1x3x2x300; Convolution c num_output: 4 kernel_size: 7 stride: 3 pad: 2",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const CompiledNetwork net(text);
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound({}, ModelRun::kFull));
  }
}

// A deconvolution's kernel reaches over the gaps between its rows. At stride 2 a kernel of 2 needs
// two rows in the buffer, so rows of 257 channels and 1024 columns are cut into 256 channels.
TEST(DeconvolutionNetworks, CutTheChannelsSoThatTheRowsOfAKernelFit) {
  const CompiledNetwork net(
      "Input data 1x257x2x1024; Deconvolution d num_output: 4 kernel_size: 2 stride: 2");
  ASSERT_NO_FATAL_FAILURE(net.ExpectSound());
  EXPECT_EQ(net.Node("d_slice_1").m_input_channel, 256);
}

// Two rows of 256 channels and 1024 columns fill the buffer, and a map of two rows is computed in
// one block: a kernel of 4 at stride 2 needs no third row, and the layer is not cut.
TEST(DeconvolutionNetworks, HoldAMapOfNoMoreRowsThanTheKernelCoversWhole) {
  const CompiledNetwork net(
      "Input data 1x256x2x1024; Deconvolution d num_output: 4 kernel_size: 4 stride: 2");
  ASSERT_NO_FATAL_FAILURE(net.ExpectSound());
  EXPECT_EQ(net.Node("d").m_input_channel, 256);
}

// Behind an average pooling a deconvolution loads four lanes to an element, and on a map 2000 or
// more wide the lines of its block run on into the other half of the buffer; behind a ReLU it
// loads otherwise.
TEST(DeconvolutionNetworks, LoadRowsWhoseLinesRunIntoTheOtherHalf) {
  for (const int width : {1000, 2000}) {
    for (const char* producer :
         {"Pooling p data pool: AVE kernel_size: 1 stride: 1 pad: 0", "ReLU p data"}) {
      const std::string text = "Input data 1x27x6x" + std::to_string(width) + "; " + producer +
                               "; Deconvolution d p num_output: 15 kernel_size: 3 stride: 1 pad: 1";
      SCOPED_TRACE(text);
      EXPECT_NO_FATAL_FAILURE(CompiledNetwork(text).ExpectSound({}, ModelRun::kFull));
    }
  }
}

// A pad beyond the kernel's reach leaves the engine a negative top pad, and the first block of
// rows would compute none.
TEST(DeconvolutionNetworks, RefuseAPadThatLeavesTheFirstBlockWithoutOutput) {
  ExpectRefused("Input data 1x80x40x960; Deconvolution d num_output: 4 kernel_size: 3 pad: 3",
                Status{0xB0007}, "Layer[d] pad_up = 3 is larger than kernel_h - 1 = 2");
}

// A layer that computes in 16 bits does so on one engine, a channel at a time, and cannot write
// four channels interleaved. In the mixed precision a layer of 8-bit codes computes in 16 bits
// where a Slice or a Split hands it a map that a 16-bit reader widened, which the layouts chosen
// before the modes cannot see: its readers then take plain rows, and so do the readers that share
// their layout. Each network runs on the model of the machine, at 8 and at 16 bits too.
TEST(ConvolutionNetworks, WriteNoInterleavedChannelsFromA16BitCalculation) {
  const char* const kNetworks[] = {
      // The parts of a grouped convolution, behind the Slice that cuts its input, and a Concat
      // that joins them and that a pooling reads.
      "Input data 1x2x6x6; Convolution dw2_hp data -> dw2 num_output: 2 kernel_size: 1;"
      "Convolution c3 data num_output: 8 kernel_size: 3 stride: 2 group: 2;"
      "Pooling p4 c3 pool: AVE kernel_size: 2 stride: 2",
      "Input data 1x8x9x9; Convolution h_hp data -> h num_output: 4 kernel_size: 1;"
      "Convolution c data num_output: 16 kernel_size: 3 pad: 1 group: 4;"
      "Convolution d c num_output: 4 kernel_size: 1",
      "Input data 1x4x5x40; Convolution h_hp data -> h num_output: 4 kernel_size: 3;"
      "Convolution c data num_output: 12 kernel_size: 1 group: 2;"
      "Pooling p c pool: MAX kernel_size: 3 stride: 2",
      // Parts whose channels do not fill groups of four keep plain rows at any width.
      "Input data 1x2x6x6; Convolution h_hp data -> h num_output: 2 kernel_size: 1;"
      "Convolution c data num_output: 6 kernel_size: 3 group: 2;"
      "Pooling p c pool: AVE kernel_size: 2 stride: 2",
      // A pooling and a convolution behind the two parts of a Slice, each with two readers, so
      // that neither hands its output straight to a reader.
      "Input data 1x8x6x6; Convolution h_hp data -> h num_output: 8 kernel_size: 1;"
      "Slice s data -> x y; Pooling p x pool: MAX kernel_size: 2 stride: 2;"
      "Convolution c p num_output: 4 kernel_size: 1; Pooling g p pool: AVE kernel_size: 1;"
      "Convolution e y num_output: 8 kernel_size: 1;"
      "Convolution f e num_output: 4 kernel_size: 3 pad: 1;"
      "Convolution k e num_output: 4 kernel_size: 1",
      // A Concat of a 16-bit part and of an 8-bit one that another layer reads too.
      "Input data 1x8x6x6; Input more 1x4x6x6;"
      "Convolution h_hp data -> h num_output: 8 kernel_size: 1; Slice s data -> x y;"
      "Convolution a x num_output: 4 kernel_size: 1; Convolution b y num_output: 4 kernel_size: 1;"
      "Convolution q0 more num_output: 4 kernel_size: 1;"
      "Convolution q q0 num_output: 4 kernel_size: 1; Concat j a q;"
      "Convolution k j num_output: 4 kernel_size: 1; Convolution r q num_output: 4 kernel_size: 1",
      // The reader of a convolution behind a Split shares its producer with a second reader.
      "Input data 1x4x8x8; Convolution h_hp data -> h num_output: 4 kernel_size: 1;"
      "Split s data -> x; Convolution c x num_output: 8 kernel_size: 1;"
      "Convolution d c num_output: 4 kernel_size: 1; Pooling p c pool: MAX kernel_size: 2 stride: "
      "2",
      // A depthwise convolution and a deconvolution behind the parts of a Slice.
      "Input data 1x8x6x6; Convolution h_hp data -> h num_output: 8 kernel_size: 1;"
      "Slice s data -> x y; DepthwiseConv w x num_output: 4 kernel_size: 3 pad: 1;"
      "Convolution d w num_output: 4 kernel_size: 1; Pooling g w pool: MAX kernel_size: 1;"
      "Deconvolution u y num_output: 4 kernel_size: 2 stride: 2;"
      "Convolution e u num_output: 4 kernel_size: 1; Pooling k u pool: AVE kernel_size: 1",
  };
  const CompileSettings kSettings[] = {
      {.compile_mode = kCompileModeMixed},
      {.batch_num = 2, .compile_mode = kCompileModeMixed, .internal_stride = 32},
      {.compile_mode = kCompileMode8Bit},
      {.compile_mode = kCompileMode16Bit},
  };
  for (const std::string network : kNetworks) {
    for (const CompileSettings& settings : kSettings) {
      // Outside the mixed precision no layer is marked.
      const bool mixed = settings.compile_mode == kCompileModeMixed;
      std::string text = network;
      for (size_t at; !mixed && (at = text.find("_hp")) != text.npos;) text.erase(at, 3);
      SCOPED_TRACE(text + " in mode " + std::to_string(settings.compile_mode) + " at batch " +
                   std::to_string(settings.batch_num));
      const CompiledNetwork net(text, settings);
      EXPECT_NO_FATAL_FAILURE(net.ExpectSound({}, ModelRun::kFull));
      // A map has one layout and one size for all its readers, and the parts of a Concat write into
      // its buffer in the layout of its readers. The model reads bytes, not layouts, and batch
      // items here are whole segments apart, so these are held here.
      for (const auto& block : net.Program().blocks) {
        const OpNode& node = block->GetOpNode();
        const bool window_layer =
            node.IsOneOf(OpType::kConvolution, OpType::kDeconvolution, OpType::kDepthwiseConv,
                         OpType::kPoolingMax, OpType::kPoolingAve);
        for (const OpNode* reader : node.m_next_nodes) {
          if (reader->IsOneOf(OpType::kReportop)) continue;
          EXPECT_EQ(reader->m_bond_type, node.m_next_nodes.front()->m_bond_type)
              << reader->GetName() << " reads " << node.GetName();
          if (reader->m_prev_nodes.front() == &node && !node.IsOneOf(OpType::kSlice)) {
            EXPECT_EQ(reader->m_aligned_input_data_size, node.m_aligned_output_data_size)
                << reader->GetName();
          }
          if (node.IsOneOf(OpType::kConcat)) {
            EXPECT_EQ(reader->m_bond_type, node.m_bond_type) << reader->GetName();
          }
          if (window_layer && node.m_calc_type == CalcType::k16Bit) {
            EXPECT_NE(reader->m_bond_type, BondType::kBond4) << reader->GetName();
          }
        }
      }
    }
  }
}

TEST(ImageNetworks, CompileThroughDdrAndStraightIntoTheConsumer) {
  for (const uint32_t image_type : {1, 2, 5, 6, 9}) {
    SCOPED_TRACE(image_type);
    const CompileSettings settings{.batch_num = 2, .image_type = image_type, .norm_type = 2};
    ExpectRoad({"Input data 1x3x32x32; Convolution a num_output: 4 kernel_size: 3", true},
               settings);
    ExpectRoad({"Input data 1x3x120x300; Convolution a num_output: 1 kernel_size: 1", false},
               settings);
    // Four passes a plane.
    ExpectRoad({"Input data 1x3x224x224; Convolution a num_output: 4 kernel_size: 2 stride: 2",
                false, StrideMode::kBoth},
               settings);
  }
}

}  // namespace
}  // namespace tarlen

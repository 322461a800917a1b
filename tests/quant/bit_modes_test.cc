#include "quant/bit_modes.h"

#include "quant/calibration.h"
#include "support/mover_networks.h"

namespace tarlen {
namespace {

class BitModesTest : public testing::Test, public Workspace {};

// "name:bits/calculation type" of each layer, after a calibration without samples.
std::string Widths(const std::string& layers, const std::string& inputs = "Input data 1x8x6x6;") {
  Calibration net(inputs + layers, {.compile_mode = kCompileModeMixed});
  EXPECT_EQ(net.Run({}), kOk);
  std::string widths;
  for (const OpNode* node : net.Nodes()) {
    widths += (widths.empty() ? "" : " ") + node->GetName() + ":" +
              std::to_string(8 * BytesPerElement(node->m_data_bit_mode)) + "/" +
              std::to_string(static_cast<int>(node->m_calc_type));
  }
  return widths;
}

std::string Conv(const std::string& name_and_bottom) {
  return "Convolution " + name_and_bottom + " num_output: 8 kernel_size: 1;";
}

TEST_F(BitModesTest, ReadersOfOneOutputShareTheWidestMode) {
  EXPECT_EQ(Widths(Conv("a") + Conv("b") + "Softmax c"), "a:8/0 b:8/0 c:32/2");
  EXPECT_EQ(Widths(Conv("a") + Conv("b") + Conv("c_hp a")), "a:8/0 b:16/1 c:16/1");
  EXPECT_EQ(Widths(Conv("a") + Conv("b") + "Sigmoid c a"), "a:8/0 b:32/0 c:32/2");
}

TEST_F(BitModesTest, LayersThatMoveDataTakeTheModeOfTheirReaders) {
  EXPECT_EQ(Widths("Slice s -> x y;" + Conv("a x") + Conv("b_hp y")), "s:16/1 a:16/1 b:16/1");
  EXPECT_EQ(Widths("Slice s -> x y axis: 2;" + Conv("a x") + Conv("b y")), "s:32/2 a:32/0 b:32/0");
  const std::string branches = Conv("a") + Conv("b data");
  EXPECT_EQ(Widths(branches + "Concat j a b;" + Conv("c")), "a:8/0 b:8/0 j:8/0 c:8/0");
  EXPECT_EQ(Widths(branches + "Concat j a b"), "a:8/0 b:8/0 j:32/2");
  EXPECT_EQ(Widths(branches + "Concat j a b axis: 2;" + Conv("c")), "a:8/0 b:8/0 j:32/2 c:8/0");
}

// Each rule that picks a mode or a calculation type, in the order the pass applies them: the
// layers that move data take the widest mode of their readers, walking from the last layer to the
// first, and a reader then takes the mode of an output that another reader widened.
TEST_F(BitModesTest, EachRuleOfTheModesHolds) {
  const std::string branches = Conv("a") + Conv("b data");
  const std::string two_maps = "Input p 1x1x2x8200; Input q 1x1x2x8200;";
  const std::pair<std::string, std::string> cases[] = {
      // A layer of 12-bit codes computes in 16 bits whatever width its data takes.
      {Conv("a_hp") + "Softmax m data", "a:32/1 m:32/2"},
      // A chain of layers that move data hands the reader's mode back to its start.
      {"Split a; Split b; Split c;" + Conv("k_hp"), "a:16/1 b:16/1 c:16/1 k:16/1"},
      {"Split s -> x y;" + Conv("b x"), "s:32/2 b:32/0"},
      // The Split sees the mode that its reader took from another producer's wide output.
      {"Split s;" + Conv("w data") + "Eltwise e s w; Softmax m w", "s:32/2 w:32/0 e:32/0 m:32/2"},
      {"Permute p order: [0, 2, 3, 1];" + Conv("c_hp"), "p:16/1 c:16/1"},
      {"Permute p order: [0, 3, 1, 2];" + Conv("c"), "p:8/0 c:8/0"},
      // A layer that only moves data, widened by a sibling reader, moves it in its new mode.
      {"Permute p order: [0, 2, 3, 1];" + Conv("c") + "Softmax m data", "p:32/2 c:32/0 m:32/2"},
      {"Split s -> x y;" + Conv("a x") + Conv("b_hp y") + "Softmax m data",
       "s:32/2 a:32/0 b:32/1 m:32/2"},
      // A Slice or channel Concat widened by a sibling reader computes in its new mode.
      {branches + "Concat j a b;" + Conv("c") + "Softmax s a", "a:8/0 b:8/0 j:32/2 c:32/0 s:32/2"},
      {"Slice s -> x y;" + Conv("a x") + Conv("b y") + "Softmax m data",
       "s:32/2 a:32/0 b:32/0 m:32/2"},
      {"Slice s -> x y axis: 3;" + Conv("a x") + Conv("b y") + "Softmax m data",
       "s:32/2 a:32/0 b:32/0 m:32/2"},
      {"InnerProduct f num_output: 4; InnerProduct g data num_output: 4; Concat j f g;"
       "InnerProduct h num_output: 2",
       "f:8/0 g:8/0 j:32/2 h:32/0"},
      {branches + "Concat j_hp a b axis: 3;" + Conv("c"), "a:8/0 b:8/0 j:16/1 c:8/0"},
      // A width Concat of 16400 columns only copies.
      {"Concat j p q axis: 3; Exp e", "j:32/2 e:32/2"},
  };
  for (const auto& [layers, widths] : cases) {
    const bool maps = layers.find(" p q ") != std::string::npos;
    EXPECT_EQ(maps ? Widths(layers, two_maps) : Widths(layers), widths) << layers;
  }
}

// Every reader of an output reads it in one mode, the widest among them: also where a reader takes
// a wider mode from another of its producers after this output's mode was settled. A sum of these
// networks reads the Concat, which its channels widen to 32 bits, only once the product that reads
// both the sum and the Concat has settled on 8 bits; the product then takes the Concat's 32 bits,
// and the sum must write them for it and for its other readers. A Split, a Slice, a Permute that
// only moves and a channel Concat store what they load unconverted, so their readers read them in
// the mode that they read: also where such a layer is widened only in those later rounds.
TEST_F(BitModesTest, EveryReaderOfAnOutputReadsItInOneMode) {
  const auto moves_data = [](const OpNode& node) {
    return node.IsOneOf(OpType::kSplit, OpType::kSlice) ||
           (node.IsOneOf(OpType::kPermute) && !node.IsPermute0312()) ||
           (node.IsOneOf(OpType::kConcat) && node.m_concat.axis_index == 1);
  };
  for (const std::string& text : NetworksThroughMovers()) {
    SCOPED_TRACE(text);
    Calibration net(text, {.compile_mode = kCompileModeMixed});
    ASSERT_EQ(net.Run({}), kOk);
    for (const OpNode* node : net.Nodes()) {
      if (moves_data(*node)) {
        EXPECT_EQ(static_cast<int>(node->m_calc_type), static_cast<int>(node->m_data_bit_mode))
            << node->GetName() << " computes in another width than it moves";
      }
      for (const OpNode* reader : node->m_next_nodes) {
        EXPECT_EQ(reader->m_data_bit_mode, node->m_next_nodes.front()->m_data_bit_mode)
            << reader->GetName() << " and " << node->m_next_nodes.front()->GetName() << " read "
            << node->GetName();
        if (moves_data(*node)) {
          EXPECT_EQ(reader->m_data_bit_mode, node->m_data_bit_mode)
              << reader->GetName() << " reads " << node->GetName();
        }
      }
    }
  }
}

// A width Concat computes in the mode of its data, and one that only copies has 32 bits. The
// import never gives such a Concat another mode than its calculation type, so these rows set them.
TEST_F(BitModesTest, AWidthConcatComputesInItsMode) {
  const struct {
    DataBitMode mode;
    CalcType calc_type;
    bool copy_only;
    std::string width;
  } cases[] = {
      {DataBitMode::k8Bit, CalcType::k16Bit, false, "8/0"},
      {DataBitMode::k16Bit, CalcType::k8Bit, false, "16/1"},
      {DataBitMode::k8Bit, CalcType::k8Bit, true, "32/2"},
      {DataBitMode::k16Bit, CalcType::k16Bit, true, "32/2"},
  };
  for (const auto& [mode, calc_type, copy_only, width] : cases) {
    Calibration net("Input p 1x1x2x8; Input q 1x1x2x8; Concat j p q axis: 3; Exp e");
    OpNode& concat = net.Node("j");
    concat.m_data_bit_mode = mode;
    concat.m_calc_type = calc_type;
    concat.m_concat.giant = copy_only;
    const NodeList nodes = {&net.Node("p"), &net.Node("q"), &concat, &net.Node("e")};
    ASSERT_EQ(SetBitModesAndSizes(nodes, 16), kOk);
    EXPECT_EQ(std::to_string(8 * BytesPerElement(concat.m_data_bit_mode)) + "/" +
                  std::to_string(static_cast<int>(concat.m_calc_type)),
              width)
        << static_cast<int>(mode) << static_cast<int>(calc_type) << copy_only;
  }
}

// Every producer of a Concat writes into its buffer, in the mode that the Concat reads: here 16
// bits, which one producer's high-precision reader asks for. Rows of 4 bonded channels of 10
// columns then take 80 bytes, in 2 groups of 6 rows.
TEST_F(BitModesTest, TheProducersOfAConcatWriteInItsMode) {
  Calibration net("Input data 1x8x6x10;" + Conv("a") + Conv("b data") + Conv("c data") +
                      Conv("d data") + Conv("h_hp b") + "Concat j a b c d;" + Conv("k"),
                  {.compile_mode = kCompileModeMixed});
  ASSERT_EQ(net.Run({}), kOk);
  EXPECT_EQ(net.Node("j").m_data_bit_mode, DataBitMode::k16Bit);
  for (const char* name : {"a", "b", "c", "d"})
    EXPECT_EQ(net.Node(name).m_aligned_output_data_size, 80U * 2 * 6) << name;
}

TEST_F(BitModesTest, RowsArePaddedToTheInternalStride) {
  const struct {
    std::vector<int32_t> shape;
    BondType bond_type;
    DataBitMode mode;
    uint32_t stride;
    uint32_t size;
  } cases[] = {
      {{1, 3, 5, 10}, BondType::kBond1, DataBitMode::k8Bit, 16, 16 * 3 * 5},
      {{1, 3, 5, 10}, BondType::kBond1, DataBitMode::k8Bit, 32, 32 * 3 * 5},
      {{1, 5, 5, 10}, BondType::kBond4, DataBitMode::k8Bit, 16, 48 * 2 * 5},
      {{1, 3, 5, 10}, BondType::kBond1, DataBitMode::k32Bit, 16, 48 * 3 * 5},
      {{1, 100}, BondType::kBond0, DataBitMode::k16Bit, 16, 208},
  };
  for (const auto& [shape, bond_type, mode, stride, size] : cases) {
    std::string dims;
    for (const int32_t dim : shape) dims += (dims.empty() ? "" : "x") + std::to_string(dim);
    Calibration net("Input data " + dims + "; InnerProduct fc num_output: 5");
    OpNode& fc = net.Node("fc");
    fc.m_bond_type = bond_type;
    fc.m_data_bit_mode = mode;
    ASSERT_EQ(SetBitModesAndSizes(NodeList{&net.Node("data"), &fc}, stride), kOk) << dims;
    EXPECT_EQ(net.Node("data").m_aligned_output_data_size, size) << dims;
    EXPECT_EQ(fc.m_aligned_input_data_size, size) << dims;
    EXPECT_EQ(fc.m_aligned_output_data_size, 32U);  // a result has 32 bits
  }
}

// A permute placed behind a layer that the optimiser transposes reads that layer's map
// channel-last; a permute of the network reads its producer as the producer writes it,
// channel-first.
TEST_F(BitModesTest, AChannelFirstPermuteReadsItsProducerAsItIsWritten) {
  struct Case {
    bool inserted;
    uint32_t size;
  };
  for (const auto [inserted, size] : {Case{true, 16U * 8 * 6}, Case{false, 8U * 8 * 16}}) {
    Calibration net("Input data 1x3x8x6;" + Conv("a") + "Permute p order: [0, 2, 3, 1]");
    OpNode& permute = net.Node("p");
    permute.m_permute = {.order = {0, 3, 1, 2}, .inserted = inserted};
    permute.m_data_bit_mode = DataBitMode::k8Bit;
    ASSERT_EQ(net.Run({}), kOk) << inserted;
    EXPECT_EQ(permute.m_aligned_input_data_size, size) << inserted;
    EXPECT_EQ(net.Node("a").m_aligned_output_data_size, size) << inserted;
  }
}

// A consumer's input size is that of its first input, the step between its pictures, whatever
// its other producers write: the values of a two-bottom Scale are not the map that they scale.
TEST_F(BitModesTest, AnInputSizeIsThatOfTheFirstInput) {
  Calibration net("Input data 1x8x6x6;" + Conv("a") +
                  "InnerProduct f data num_output: 8; Scale s a f axis: 0");
  ASSERT_EQ(net.Run({}), kOk);
  EXPECT_EQ(net.Node("s").m_aligned_input_data_size, 32U * 8 * 6);  // rows of 6 words
}

TEST_F(BitModesTest, RefusesWhatHasNoLayout) {
  Calibration bonded("Input data 1x8; InnerProduct fc num_output: 5");
  bonded.Node("fc").m_bond_type = BondType::kBond4;
  EXPECT_EQ(bonded.Run({}), Status{0x8001D});

  Calibration batches("Input a 1x8x6x6; Input b 1x8x6x6; Concat j a b");
  batches.Node("j").m_concat.axis_index = 0;
  EXPECT_EQ(batches.Run({}), Status{0x8001B});
  EXPECT_THAT(Errors(), testing::HasSubstr("layer(j): concat axis(0) is not supported."));
}

}  // namespace
}  // namespace tarlen

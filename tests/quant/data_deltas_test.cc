#include "quant/data_deltas.h"

#include <optional>
#include <stdexcept>

#include "quant/calibration.h"
#include "quant/vopa_param.h"

namespace tarlen {
namespace {

using testing::ElementsAre;

constexpr double kOffGrid = 3;  // between the codes 2^(25/16) and 2^(26/16)

class DataDeltasTest : public testing::Test, public Workspace {
 protected:
  // Settles the modes, and leaves the deltas unset and the weights and biases in place.
  void Build(const std::string& text) {
    Calibration& net = m_net.emplace(text);
    NodeList all = net.Inputs();
    all.insert(all.end(), net.Nodes().begin(), net.Nodes().end());
    ASSERT_EQ(net.Control().UpdateIo(all), kOk);
    for (OpNode* node : net.Nodes()) InitDelta(*node);
  }

  Calibration& Net() {
    if (!m_net) throw std::logic_error("no network has been built");
    return *m_net;
  }
  OpNode& Node(const char* name) { return Net().Node(name); }

  OutputArray& Fill(const char* name, double value, size_t output = 0) {
    OpNode& node = Node(name);
    node.m_output_data[output].assign(node.m_output_blobs[output].Count(), value);
    return node.m_output_data[output];
  }

  OpNode& Measure(const char* name) {
    EXPECT_EQ(SetUpDataDelta(Net().Control(), Node(name)), kOk);
    return Node(name);
  }

  std::optional<Calibration> m_net;
};

TEST_F(DataDeltasTest, OnlyAnUnsharedInputIsQuantised) {
  Build(
      "Input own 1x4x2x2; Input shared 1x4x2x2; Concat join own shared;"
      "InnerProduct fc num_output: 2; InnerProduct other shared num_output: 2");
  const OutputArray& own = Fill("own", kOffGrid);
  const OutputArray& shared = Fill("shared", 4 * kOffGrid);
  EXPECT_THAT(Measure("join").m_input_deltas, ElementsAre(25 - 127, 57 - 127));
  EXPECT_EQ(Node("join").m_data_delta, 57 - 127);
  EXPECT_DOUBLE_EQ(own[0], std::exp2(25 / 16.0));
  EXPECT_EQ(shared[0], 4 * kOffGrid);
}

TEST_F(DataDeltasTest, AWideInputIsMeasuredOnlyBesideAConcatOrSlice) {
  Build("Input data 1x4x2x2; Exp alone; Log beside; Input more 1x4x2x2; Concat join beside more");
  Fill("data", kOffGrid);
  const OutputArray& input = Fill("alone", kOffGrid);
  EXPECT_THAT(Measure("alone").m_input_deltas, ElementsAre(kDeltaNotSet));
  EXPECT_THAT(Measure("beside").m_input_deltas, ElementsAre(25 - 127));
  EXPECT_EQ(input[0], kOffGrid);

  AlignDeltaFracBits(Node("alone"));
  EXPECT_THAT(Node("alone").m_input_deltas, ElementsAre(kDeltaNotSet));
}

TEST_F(DataDeltasTest, ZerosTakeTheDeltaOfTheBiases) {
  Build(
      "Input data 1x1x1x1; InnerProduct biased num_output: 2 = [1, 2] [0.5, -8];"
      "InnerProduct plain data num_output: 2 bias_term: false");
  EXPECT_EQ(SetUpDataDelta(Net().Control(), Node("plain")), Status{0x80001});
  Fill("data", 0);
  EXPECT_EQ(Measure("biased").m_data_delta, Delta8(8));
  EXPECT_EQ(Measure("plain").m_data_delta, -511);
}

TEST_F(DataDeltasTest, TheReadersOfAChannelSliceKeepItsDelta) {
  Build(
      "Input data 1x8x2x2; Slice cut -> x y; InnerProduct small x num_output: 2;"
      "InnerProduct large y num_output: 2");
  Fill("data", 64);
  Fill("cut", 1);
  Measure("cut");
  EXPECT_THAT(Measure("small").m_input_deltas, ElementsAre(Delta8(64)));
  EXPECT_EQ(Node("small").m_data_delta, Delta8(64));
}

TEST_F(DataDeltasTest, UnpoolingIgnoresThePositionsInItsMask) {
  for (const std::string bottoms : {"small pool_mask", "pool_mask small"}) {
    Build(
        "Input data 1x4x8x8; Pooling pool -> pool pool_mask pool: MAX kernel_size: 2 stride: 2;"
        "Convolution small pool num_output: 4 kernel_size: 1; Upsample up " +
        bottoms + " scale: 2");
    Fill("small", 0.25);
    const OutputArray& mask = Fill("pool", 63, 1);
    Node("pool").m_next_nodes = {&Node("up")};
    EXPECT_EQ(Measure("up").m_data_delta, Delta8(0.25)) << bottoms;
    EXPECT_EQ(mask[0], 63);

    // Deltas from a file take the same choice: the largest of them is the mask's.
    const bool mask_is_first = bottoms.starts_with("pool_mask");
    const std::string data = DeltaToBuf(-130), positions = DeltaToBuf(-30);
    WriteFile("deltas", "layer { name: 'up' vopa_param { buf: '" +
                            (mask_is_first ? positions : data) + "' buf: '" +
                            (mask_is_first ? data : positions) + "' } }");
    ASSERT_EQ(UpdateVopaParamByLayer(Net().Control(), Net().Nodes(), "deltas"), kOk);
    EXPECT_EQ(Node("up").m_data_delta, -130) << bottoms;
  }
}

TEST_F(DataDeltasTest, CodesEnterAChannelLastPermuteInTheScaleOfItsLastConcat) {
  OpNode source("source", OpType::kConvolution), sibling("sibling", OpType::kConvolution);
  OpNode permute("permute", OpType::kPermute);
  OpNode first("first", OpType::kConcat), last("last", OpType::kConcat);
  source.m_next_nodes = {&permute, &sibling};
  permute.m_prev_nodes = {&source};
  permute.m_next_nodes = {&first, &last};
  permute.m_permute.order = {0, 2, 3, 1};
  first.m_data_delta = -8;
  last.m_data_delta = -16;
  Build("Input data 1x1x1x1; Exp unrelated");

  UpdatePermuteDelta(Net().Control(), permute);
  EXPECT_EQ(sibling.m_data_delta, 0);  // 32-bit data has no scale
  permute.m_data_bit_mode = DataBitMode::k8Bit;
  UpdatePermuteDelta(Net().Control(), permute);
  EXPECT_EQ(permute.m_data_delta, -16);
  EXPECT_EQ(sibling.m_data_delta, -16);
  EXPECT_THAT(Errors(), testing::HasSubstr("between permute[permute] and concat[last]"));
}

}  // namespace
}  // namespace tarlen

#include "quant/data_deltas.h"

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>

#include "quant/calibration.h"
#include "quant/vopa_param.h"
#include "reference/forwards.h"
#include "reference/math/log_quantizer.h"

namespace tarlen {
namespace {

using testing::ElementsAre;

constexpr double kOffGrid = 3;  // between the codes 2^(25/16) and 2^(26/16)

class DataDeltasTest : public testing::Test, public Workspace {
 protected:
  // Settles the modes, and leaves the deltas unset and the weights and biases in place.
  void Build(const std::string& text, const ImportSettings& settings = {}) {
    Calibration& net = m_net.emplace(text, settings);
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

// An input is measured over as many values as its shape holds, though its array goes on.
TEST_F(DataDeltasTest, AnInputIsMeasuredOverItsShapeAlone) {
  Build("Input data 1x4x2x2; InnerProduct fc num_output: 2; InnerProduct other data num_output: 2");
  OutputArray& data = Fill("data", kOffGrid);
  data.resize(data.size() + 8, 1000);
  Node("data").m_output_magnitudes = {1000};  // as a forward keeps it for the whole array
  EXPECT_THAT(Measure("fc").m_input_deltas, ElementsAre(25 - 127));
  EXPECT_THAT(Measure("other").m_input_deltas, ElementsAre(25 - 127));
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

// A max pooling may quantise its maxima in place of its input, since the maxima of codes are the
// codes of the maxima. Held here against codes taken one by one by their definition and maxima
// taken by a plain loop, over ties, zeros of both signs, the zero thresholds of each sign, the
// borders of codes, the values beside each, and an infinity. NaN, which a maximum passes over but
// which codes as zero, and a window that meets no value and keeps its start, keep the codes of the
// input.
TEST_F(DataDeltasTest, APoolingsMaximaOfCodesAreTheCodesOfItsMaxima) {
  constexpr double kPeak = 1000;
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;  // a name ending in _hp takes 12-bit codes
    const char* pooling;
    double odd_value;  // put among negative values in one place, if not 0
    bool odd_last;
    bool quantizes_maxima;
  };
  const Case cases[] = {
      {"pool", "kernel_size: 3 stride: 2 pad: 1", 0, false, true},
      {"pool_hp", "kernel_size: 3 stride: 2 pad: 1", 0, false, true},
      {"pool", "kernel_size: 2 stride: 2", 0, false, true},
      {"pool_hp", "kernel_size: 3 stride: 2", 0, false, true},
      {"pool", "kernel_size: 3 stride: 1 pad: 1", 0, false, true},
      {"pool", "kernel_size: 3 stride: 2 pad: 1", kNan, false, false},
      {"pool_hp", "kernel_size: 2 stride: 2", kNan, true, false},
      {"pool_hp", "kernel_size: 2 stride: 2", -INFINITY, true, true},
  };
  for (const Case& c : cases) {
    for (const bool negative_only : {false, true}) {
      const std::string text = std::string("Input data 1x17x25x25; Pooling ") + c.name +
                               " pool: MAX " + c.pooling +
                               "; Convolution next pool num_output: 2 kernel_size: 1";
      Build(text, {.compile_mode = kCompileModeMixed});
      // The delta follows the peak alone, so the codes' borders can be worked out before the
      // values are chosen.
      Fill("data", -kPeak);
      ASSERT_EQ(SetUpDataDelta(Net().Control(), Node("pool")), kOk);
      const CodeFormat format = CodeFormatOf(Node("pool"));
      LogQuantizer quantizer{.delta = Node("pool").m_input_deltas[0],
                             .frac_bits = format.frac_bits};
      ASSERT_EQ(MaxDelta(format.word_length, quantizer.max_index), kOk);
      quantizer.sign_bit = 1 << (format.word_length - 1);

      std::vector<double> choices = {0.0, -0.0, -kPeak, std::numeric_limits<double>::denorm_min()};
      const auto magnitude = [&](double index) {
        return std::exp2((quantizer.delta + index) * std::ldexp(1, -quantizer.frac_bits));
      };
      for (const double border : {0.5 * magnitude(0), 0.5 * magnitude(1), magnitude(0.5),
                                  magnitude(1.5), magnitude(7), magnitude(7.5), magnitude(40.5)}) {
        for (const double side : {border, std::nextafter(border, 0.0), std::nextafter(border, 1e9)})
          choices.insert(choices.end(), {side, -side});
      }
      if (negative_only) std::erase_if(choices, [](double x) { return x > 0; });
      Build(text, {.compile_mode = kCompileModeMixed});
      OpNode& pool = Node("pool");
      OutputArray& input = Fill("data", 0);
      std::mt19937 random(7);
      for (double& x : input) x = choices[random() % choices.size()];
      input[5] = -kPeak;
      if (c.odd_value != 0) {
        // Among negative values, whose codes lie below the zero that NaN takes, in the first
        // place or the last.
        const int row = c.odd_last ? 24 : 1, column = c.odd_last ? 24 : 6;
        const size_t plane = c.odd_last ? input.size() - 25 * 25 : 0;
        for (int h = std::max(row - 2, 0); h <= std::min(row + 2, 24); ++h) {
          for (int w = std::max(column - 2, 0); w <= std::min(column + 2, 24); ++w)
            input[plane + h * 25 + w] = -kPeak;
        }
        input[plane + row * 25 + column] = c.odd_value;
      }
      const std::vector<double> exact(input.begin(), input.end());

      QuantControl control = Net().Control();
      bool quantizes_maxima = false;
      ASSERT_EQ(SetUpDataDelta(control, pool, &quantizes_maxima), kOk);
      EXPECT_EQ(quantizes_maxima, c.quantizes_maxima) << text;
      quantizer.delta = pool.m_input_deltas[0];  // an infinity raises it
      ASSERT_EQ(MaxPoolingForward(control, pool), kOk);
      ASSERT_EQ(quantizes_maxima ? QuantizeMaxima(pool) : kOk, kOk);

      const int kernel = pool.m_kernel_h, stride = pool.m_stride_h, pad = pool.m_pad_h;
      const int size = pool.m_input_height, pooled = pool.m_output_height;
      const OutputArray& maxima = pool.m_output_data[0];
      ASSERT_EQ(maxima.size(), size_t(17) * pooled * pooled);
      size_t differing = 0;
      for (int channel = 0; channel < 17; ++channel) {
        for (int ph = 0; ph < pooled; ++ph) {
          for (int pw = 0; pw < pooled; ++pw) {
            double expected = std::numeric_limits<float>::lowest();
            for (int h = std::max(ph * stride - pad, 0);
                 h < std::min(ph * stride - pad + kernel, size); ++h) {
              for (int w = std::max(pw * stride - pad, 0);
                   w < std::min(pw * stride - pad + kernel, size); ++w) {
                const double code = quantizer.Encode(exact[(channel * size + h) * size + w]).value;
                if (code > expected) expected = code;
              }
            }
            const double got = maxima[(channel * pooled + ph) * pooled + pw];
            differing += std::bit_cast<uint64_t>(got) != std::bit_cast<uint64_t>(expected);
          }
        }
      }
      EXPECT_EQ(differing, 0) << text << (negative_only ? " negative" : "");
    }
  }
}

// Where the maxima of codes are not, or might not be, the codes of the maxima, the input is
// quantised as before: the maxima and the input come out as a plain loop over the input's codes
// finds them, or over the input itself where its producer has other readers.
TEST_F(DataDeltasTest, APoolingQuantisesItsInputWhereItsMaximaWouldNotFollow) {
  constexpr const char* kPool = "pool: MAX kernel_size: 2 stride: 2";
  struct Case {
    std::string text;
    double peak;         // the values lie within it, of both signs
    int32_t file_delta;  // if not 0, the input's delta as a file gives it
    bool quantizes_maxima;
    int32_t pad = 0;
  };
  const std::string next = "; Convolution next pool num_output: 2 kernel_size: 1";
  const Case cases[] = {
      {std::string("Input data 1x4x16x16; Pooling pool ") + kPool + next, 1000, 0, true},
      // Read by another layer too, the input stays exact.
      {std::string("Input data 1x4x16x16; Pooling pool data ") + kPool + next +
           "; Convolution other data num_output: 2 kernel_size: 1",
       1000, 0, false},
      // The positions of the maxima of codes are those of the first of equal codes.
      {std::string("Input data 1x4x16x16; Pooling pool -> pool pool_mask ") + kPool +
           "; Upsample up pool pool_mask scale: 2",
       1000, 0, false},
      // Fewer outputs than codes.
      {std::string("Input data 1x1x8x8; Pooling pool ") + kPool + next, 1000, 0, false},
      // An activation after the maxima.
      {std::string("Input data 1x4x16x16; Pooling pool ") + kPool + "; TanH act inplace" + next,
       1000, 0, false},
      // Windows that meet only the pad keep their start. The import refuses such a pad, so it is
      // set on the node afterwards.
      {std::string("Input data 1x4x16x16; Pooling pool ") + kPool + next, 1000, 0, false, 2},
      // Codes beyond the floats, whose windows keep their start.
      {std::string("Input data 1x4x16x16; Pooling pool ") + kPool + next, 1e300, 2000, false},
  };
  for (const Case& c : cases) {
    Build(c.text, {.compile_mode = kCompileModeMixed});
    OpNode& pool = Node("pool");
    OutputArray& input = Fill("data", 0);
    std::mt19937 random(11);
    std::uniform_real_distribution<double> uniform(-c.peak, c.peak);
    for (double& x : input) x = uniform(random);
    input[3] = -c.peak;
    const std::vector<double> exact(input.begin(), input.end());
    const bool shared = Node("data").m_next_nodes.size() > 1;
    pool.m_pad_h = pool.m_pad_w = c.pad;
    if (c.file_delta != 0) {
      pool.m_delta_from_file = true;
      pool.m_input_deltas[0] = c.file_delta;
    }

    QuantControl control = Net().Control();
    bool quantizes_maxima = false;
    ASSERT_EQ(SetUpDataDelta(control, pool, &quantizes_maxima), kOk) << c.text;
    EXPECT_EQ(quantizes_maxima, c.quantizes_maxima) << c.text;
    ASSERT_EQ(MaxPoolingForward(control, pool), kOk) << c.text;
    ASSERT_EQ(quantizes_maxima ? QuantizeMaxima(pool) : kOk, kOk) << c.text;

    const CodeFormat format = CodeFormatOf(pool);
    LogQuantizer quantizer{.delta = pool.m_input_deltas[0], .frac_bits = format.frac_bits};
    ASSERT_EQ(MaxDelta(format.word_length, quantizer.max_index), kOk);
    quantizer.sign_bit = 1 << (format.word_length - 1);
    std::vector<double> seen = exact;
    if (!shared) {
      for (double& x : seen) x = quantizer.Encode(x).value;
    }
    size_t differing_inputs = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
      const double expected = quantizes_maxima ? exact[i] : seen[i];
      differing_inputs += std::bit_cast<uint64_t>(input[i]) != std::bit_cast<uint64_t>(expected);
    }
    EXPECT_EQ(differing_inputs, 0) << c.text;
    if (pool.m_af_type != ActivationType::kNone) continue;  // the activation follows the maxima

    const int size = pool.m_input_height, pooled = pool.m_output_height;
    const size_t planes = seen.size() / (size_t(size) * size);
    const OutputArray& maxima = pool.m_output_data[0];
    ASSERT_EQ(maxima.size(), planes * pooled * pooled) << c.text;
    size_t differing = 0;
    for (size_t plane = 0; plane < planes; ++plane) {
      for (int ph = 0; ph < pooled; ++ph) {
        for (int pw = 0; pw < pooled; ++pw) {
          double expected = std::numeric_limits<float>::lowest();
          for (int h = std::max(2 * ph - c.pad, 0); h < std::min(2 * ph - c.pad + 2, size); ++h) {
            for (int w = std::max(2 * pw - c.pad, 0); w < std::min(2 * pw - c.pad + 2, size); ++w)
              expected = std::max(expected, seen[(plane * size + h) * size + w]);
          }
          const double got = maxima[(plane * pooled + ph) * pooled + pw];
          differing += std::bit_cast<uint64_t>(got) != std::bit_cast<uint64_t>(expected);
        }
      }
    }
    EXPECT_EQ(differing, 0) << c.text;
  }
}

// A word length that has no codes fails the input's quantisation once, as before the maxima could
// take the codes in its place.
TEST_F(DataDeltasTest, APoolingWithAnUnknownWordLengthFailsOnce) {
  Build("Input data 1x4x16x16; Pooling pool pool: MAX kernel_size: 2 stride: 2",
        {.compile_mode = kCompileModeMixed});
  OpNode& pool = Node("pool");
  Fill("data", kOffGrid);
  pool.m_delta_from_file = true;
  pool.m_input_deltas[0] = 0;
  pool.m_quant_code_bits = 5;
  bool quantizes_maxima = true;
  EXPECT_EQ(SetUpDataDelta(Net().Control(), pool, &quantizes_maxima), kWordLengthError);
  EXPECT_FALSE(quantizes_maxima);
  const std::string errors = Errors();
  const std::string message = "Unrecognized word length.";
  const size_t first = errors.find(message);
  ASSERT_NE(first, std::string::npos) << errors;
  EXPECT_EQ(errors.find(message, first + 1), std::string::npos) << errors;
}

}  // namespace
}  // namespace tarlen

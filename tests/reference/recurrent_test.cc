// LSTM and RNN layers against loops written from their definitions.
#include <cmath>
#include <numeric>

#include "layer_fixture.h"
#include "random_values.h"
#include "reference/forwards.h"

namespace tarlen {
namespace {

using ::testing::HasSubstr;

double Sigmoid(double v) { return 1 / (1 + std::exp(-v)); }

// Row n of weights (outputs x inputs, from row `first`) times x.
double Dot(const Vector& weights, size_t first, size_t inputs, const double* x) {
  // `first` counts rows, not elements: with three inputs, row 2 starts at weight 6.
  double sum = 0;
  for (size_t i = 0; i < inputs; ++i) sum += weights[first * inputs + i] * x[i];
  return sum;
}

struct Shape {
  int32_t steps, rows, inputs, hidden;
};

// Producer 0 is the sequence, the static input follows if there is one, and the states come last.
// The tests index producers by this order, so a new input must not be put between them.
struct RecurrentLayer : TestLayer {
  RecurrentLayer(OpType type, const Shape& s, bool static_input, bool expose)
      : TestLayer(Blob({s.steps, s.rows, s.inputs}),
                  RandomValues(size_t(s.steps) * s.rows * s.inputs, 1)) {
    node.SetOpType(type);
    node.m_recurrent.static_input = static_input;
    node.m_recurrent.expose_hidden = expose;
    if (static_input) AddInput(Blob(s.rows, s.inputs), RandomValues(size_t(s.rows) * s.inputs, 2));
    const size_t state = size_t(s.rows) * s.hidden;
    // An LSTM exposes its hidden state and its cell, an RNN the hidden state alone. The same count
    // adds inputs and outputs, so each state that enters also leaves.
    const int states = expose ? (type == OpType::kLSTM ? 2 : 1) : 0;
    // Every input has a seed of its own, so that mixed-up inputs give different results.
    for (int k = 0; k < states; ++k) AddInput(Blob(s.rows, s.hidden), RandomValues(state, 3 + k));
    std::vector<Blob> outputs{Blob({s.steps, s.rows, s.hidden})};
    for (int k = 0; k < states; ++k) outputs.emplace_back(s.rows, s.hidden);
    SetOutputs(outputs);
  }

  // A view into the producer's storage, valid while that storage is left alone. InputCopy is for
  // the states, which the reference loops overwrite.
  std::span<const double> Input(size_t k) const { return producers[k].m_output_data[0]; }
  Vector InputCopy(size_t k) const { return {Input(k).begin(), Input(k).end()}; }
};

// With and without a static input, and with and without the state as inputs and outputs.
constexpr struct {
  bool static_input, expose;
} kRecurrentCases[] = {{false, false}, {false, true}, {true, false}, {true, true}};

// `w_x` and `w_s` are 4 hidden x inputs, `w_h` is 4 hidden x hidden, and `b` has 4 hidden values.
// Output o of gate k is row k * hidden + o: with two hidden units, output 1 of the candidate gate
// is row 7.
struct LstmWeights {
  Vector w_x, b, w_s, w_h;
};

// One step of `s.rows` rows. The gates are input, forget, output and candidate, each of
// `s.hidden` rows of weights; `fixed` is the static input, or empty.
void LstmStep(const Shape& s, const LstmWeights& w, const double* x, std::span<const double> fixed,
              Vector& h, Vector& c) {
  const size_t hidden = s.hidden, inputs = s.inputs, rows = s.rows;
  // Every output of a row reads the whole previous hidden state, so the new one is built aside and
  // stored only after the loops.
  Vector next_h(rows * hidden), next_c(rows * hidden);
  for (size_t n = 0; n < rows; ++n) {
    for (size_t o = 0; o < hidden; ++o) {
      double a[4];
      for (size_t k = 0; k < 4; ++k) {
        a[k] = Dot(w.w_x, k * hidden + o, inputs, x + n * inputs) + w.b[k * hidden + o] +
               Dot(w.w_h, k * hidden + o, hidden, &h[n * hidden]);
        if (!fixed.empty()) a[k] += Dot(w.w_s, k * hidden + o, inputs, &fixed[n * inputs]);
      }
      const size_t i = n * hidden + o;
      // The input gate scales the candidate and the forget gate scales the old cell. The hidden
      // value below uses the new cell, so the cell has to be computed first.
      next_c[i] = Sigmoid(a[0]) * std::tanh(a[3]) + Sigmoid(a[1]) * c[i];
      next_h[i] = Sigmoid(a[2]) * std::tanh(next_c[i]);
    }
  }
  h = next_h;
  c = next_c;
}

TEST(Recurrent, LstmFollowsItsDefinition) {
  // Three steps carry the state along more than once, and differing input and hidden sizes make
  // swapped dimensions show.
  const Shape s{3, 2, 3, 2};
  const size_t hidden = s.hidden, inputs = s.inputs, rows = s.rows;
  for (const auto [static_input, expose] : kRecurrentCases) {
    RecurrentLayer layer(OpType::kLSTM, s, static_input, expose);
    const LstmWeights w{.w_x = RandomValues(4 * hidden * inputs, 10),
                        .b = RandomValues(4 * hidden, 11),
                        .w_s = RandomValues(4 * hidden * inputs, 12),
                        .w_h = RandomValues(4 * hidden * hidden, 13)};
    // The layer takes its blobs by position: the static weights go between the bias and `w_h`,
    // which is always last.
    layer.node.m_recurrent.blob_data = {w.w_x, w.b};
    if (static_input) layer.node.m_recurrent.blob_data.push_back(w.w_s);
    layer.node.m_recurrent.blob_data.push_back(w.w_h);

    // Without exposed states the sequence starts from zeros, as these vectors are zero-filled.
    Vector h(rows * hidden), c(rows * hidden), y;
    const std::span<const double> fixed = static_input ? layer.Input(1) : std::span<const double>();
    if (expose) {
      h = layer.InputCopy(static_input ? 2 : 1);
      c = layer.InputCopy(static_input ? 3 : 2);
    }
    for (size_t t = 0; t < size_t(s.steps); ++t) {
      // A step takes rows * inputs values, so step 2 starts at element 12. `h` and `c` are updated
      // in place and end up as the final states that outputs 1 and 2 must match.
      LstmStep(s, w, &layer.Input(0)[t * rows * inputs], fixed, h, c);
      y.insert(y.end(), h.begin(), h.end());
    }
    ASSERT_EQ(layer.Run(LstmForward), kOk);
    EXPECT_THAT(layer.node.m_output_data[0], IsNear(y, 1e-12));
    if (expose) {
      EXPECT_THAT(layer.node.m_output_data[1], IsNear(h, 1e-12));
      EXPECT_THAT(layer.node.m_output_data[2], IsNear(c, 1e-12));
    }
    // Four gates give four ways each for the sequence, the hidden state and the static input, in
    // that order. The bias belongs to the sequence ways, the first four, so that it is added once
    // per gate.
    ASSERT_EQ(layer.node.m_recurrent_sub_nodes.size(), static_input ? 12u : 8u);
    for (size_t p = 0; p < layer.node.m_recurrent_sub_nodes.size(); ++p) {
      const OpNode& way = *layer.node.m_recurrent_sub_nodes[p];
      EXPECT_EQ(way.m_recurrent.para_type, int32_t(p));
      EXPECT_EQ(way.m_has_bias, p < 4);
      EXPECT_TRUE(way.m_prev_nodes.empty());
      EXPECT_EQ(way.m_input_deltas.size(), 1u);
    }
  }
}

TEST(Recurrent, WaysAreNamedAndSlicedByGate) {
  RecurrentLayer layer(OpType::kLSTM, {1, 1, 3, 2}, true, false);
  Vector w_x(24);
  std::iota(w_x.begin(), w_x.end(), 0);
  layer.node.m_recurrent.blob_data = {w_x, {0, 1, 2, 3, 4, 5, 6, 7}, Vector(24), Vector(16)};
  // Replaces the random input, so that the largest magnitude the sequence ways see is exactly 100.
  layer.producers[0].m_output_data[0] = {100, 0, 0};
  ASSERT_EQ(layer.Run(LstmForward), kOk);
  const auto& ways = layer.node.m_recurrent_sub_nodes;
  EXPECT_EQ(ways[1]->GetName(), "fc_W_xc_x_1");
  EXPECT_EQ(ways[5]->GetName(), "fc_W_hc_h_1");
  EXPECT_EQ(ways[8]->GetName(), "fc_W_xc_x_static_0");
  // One gate's share of the blobs: 2 hidden x 3 inputs of the 24 weights, and 2 of the 8 bias
  // values.
  EXPECT_EQ(ways[1]->m_weight_count, 6);
  EXPECT_EQ(ways[2]->m_bias_count, 2);
  // One step from a zero state: the hidden ways saw no data, and take the lowest delta.
  EXPECT_EQ(ways[5]->m_data_delta, -128 * 8);
  EXPECT_EQ(ways[1]->m_data_delta, 8 * (106 - 127));  // 16 log2(100) = 106.3
}

// `w_x` and `w_s` are hidden x inputs, while `w_h` and `w_o` are hidden x hidden, since the output
// is as wide as the state.
struct RnnWeights {
  Vector w_x, b_h, w_s, w_h, w_o, b_o;
};

// One step of `s.rows` rows: the hidden state, then each row's output onto `y`. `fixed` is the
// static input, or empty.
void RnnStep(const Shape& s, const RnnWeights& w, const double* x, std::span<const double> fixed,
             Vector& h, Vector& y) {
  const size_t hidden = s.hidden, inputs = s.inputs, rows = s.rows;
  Vector next_h(rows * hidden);
  for (size_t n = 0; n < rows; ++n) {
    for (size_t o = 0; o < hidden; ++o) {
      double u = Dot(w.w_x, o, inputs, x + n * inputs) + w.b_h[o];
      if (!fixed.empty()) u += Dot(w.w_s, o, inputs, &fixed[n * inputs]);
      next_h[n * hidden + o] = std::tanh(Dot(w.w_h, o, hidden, &h[n * hidden]) + u);
    }
  }
  // The output loop reads the new state, so this must come before it; the loop above still needed
  // the old one.
  h = next_h;
  for (size_t n = 0; n < rows; ++n) {
    for (size_t o = 0; o < hidden; ++o)
      y.push_back(std::tanh(Dot(w.w_o, o, hidden, &h[n * hidden]) + w.b_o[o]));
  }
}

TEST(Recurrent, RnnFollowsItsDefinitionWithoutReset) {
  const Shape s{3, 2, 3, 2};
  const size_t hidden = s.hidden, inputs = s.inputs, rows = s.rows;
  for (const auto [static_input, expose] : kRecurrentCases) {
    RecurrentLayer layer(OpType::kRNN, s, static_input, expose);
    const RnnWeights w{.w_x = RandomValues(hidden * inputs, 10),
                       .b_h = RandomValues(hidden, 11),
                       .w_s = RandomValues(hidden * inputs, 12),
                       .w_h = RandomValues(hidden * hidden, 13),
                       .w_o = RandomValues(hidden * hidden, 14),
                       .b_o = RandomValues(hidden, 15)};
    auto& blobs = layer.node.m_recurrent.blob_data;
    blobs = {w.w_x, w.b_h};
    if (static_input) blobs.push_back(w.w_s);
    blobs.insert(blobs.end(), {w.w_h, w.w_o, w.b_o});

    // The state is the last producer with or without a static input, so its index needs no case.
    // `h` is not cleared between steps, and `y` starts empty and grows by one step at a time.
    Vector h = expose ? layer.InputCopy(layer.producers.size() - 1) : Vector(rows * hidden), y;
    const std::span<const double> fixed = static_input ? layer.Input(1) : std::span<const double>();
    for (size_t t = 0; t < size_t(s.steps); ++t)
      RnnStep(s, w, &layer.Input(0)[t * rows * inputs], fixed, h, y);
    ASSERT_EQ(layer.Run(RnnForward), kOk);
    EXPECT_THAT(layer.node.m_output_data[0], IsNear(y, 1e-12));
    if (expose) {
      EXPECT_THAT(layer.node.m_output_data[1], IsNear(h, 1e-12));
    }
    std::vector<int32_t> types;
    types.reserve(layer.node.m_recurrent_sub_nodes.size());
    for (const auto& way : layer.node.m_recurrent_sub_nodes)
      types.push_back(way->m_recurrent.para_type);
    // The type tells the role of a way, so 13, the static input, is skipped when there is none.
    // The names count positions instead: the last way has type 15 in both cases, but is called
    // fc_rnn_3 or fc_rnn_2.
    const std::vector<int32_t> expected_types =
        static_input ? std::vector<int32_t>{12, 13, 14, 15} : std::vector<int32_t>{12, 14, 15};
    EXPECT_EQ(types, expected_types);
    EXPECT_EQ(layer.node.m_recurrent_sub_nodes.back()->GetName(),
              static_input ? "fc_rnn_3" : "fc_rnn_2");
  }
}

TEST(Recurrent, RefusesWhatDoesNotFit) {
  RecurrentLayer lstm(OpType::kLSTM, {1, 1, 1, 1}, false, false);
  // With all sizes 1, the four gates need four values in each blob, so only the first one is wrong
  // here.
  lstm.node.m_recurrent.blob_data = {Vector(5), Vector(4), Vector(4)};
  EXPECT_EQ(lstm.Run(LstmForward), Status{0x80023});
  EXPECT_THAT(lstm.workspace.Errors(), HasSubstr("Weight size (weight_len) does not match"));
  lstm.node.m_recurrent.blob_data = {Vector(4), Vector(5), Vector(4)};
  EXPECT_EQ(lstm.Run(LstmForward), Status{0x80023});
  EXPECT_THAT(lstm.workspace.Errors(), HasSubstr("Bias size (bias_len) should be 4x"));
  // The bias is still one too long, but the missing blob is what gets reported.
  lstm.node.m_recurrent.blob_data.pop_back();
  EXPECT_EQ(lstm.Run(LstmForward), Status{0x80023});
  EXPECT_THAT(lstm.workspace.Errors(), HasSubstr("Number of blobs in LSTM layer is not correct."));
  // The blobs are still wrong as well, yet the status is the one for the type of the producer.
  lstm.producers[0].SetOpType(OpType::kROIPooling);
  EXPECT_EQ(lstm.Run(LstmForward), Status{0x80026});

  RecurrentLayer rnn(OpType::kRNN, {1, 1, 1, 1}, true, false);
  // With a static input, blob 3 holds the hidden weights, which should be 1 x 1.
  rnn.node.m_recurrent.blob_data = {Vector(1), Vector(1), Vector(1),
                                    Vector(2), Vector(1), Vector(1)};
  EXPECT_EQ(rnn.Run(RnnForward), Status{0x80024});
  EXPECT_THAT(rnn.workspace.Errors(), HasSubstr(" m_recurParaLen[3] size error!"));
  rnn.node.m_recurrent.blob_data[3] = Vector(1);
  // The layer was built without a state input, so turning this on afterwards leaves two inputs
  // where three are expected.
  rnn.node.m_recurrent.expose_hidden = true;
  EXPECT_EQ(rnn.Run(RnnForward), Status{0x80024});
  EXPECT_THAT(rnn.workspace.Errors(),
              HasSubstr("layer(layer): rnn input blob size(2) check faile, expect(3)!"));
}

}  // namespace
}  // namespace tarlen

// The vector steps of the recurrent layers on the model of the machine. What the engines store for
// each product is the product that the reference forward's weights make of its inputs, and the
// lookup tables stay open, so that each element that the layer writes can be followed back to the
// steps that made it: every element of the output, of the final states and of the states kept for
// the next step is written once for each step, as the lookups and products of the textbook step of
// its own stream and element, each lookup of the sum of its own gate's products, with the cell
// state of the step before. The textbook step on those products gives the reference forward's
// outputs.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "instblocknode/framework/gpr_ram.h"
#include "instblocknode/recurrent/lstm_block_node.h"
#include "instblocknode/recurrent/rnn_block_node.h"
#include "reference/forwards.h"
#include "support/compile.h"
#include "support/layer_values.h"

namespace tarlen {
namespace {

// A product of the layer, by the weight group and gate that the layer's modes name, and its step;
// the static products come before the first step.
struct Product {
  uint32_t mode;
  int32_t step;
  auto operator<=>(const Product&) const = default;
};
constexpr int32_t kBeforeTheSteps = -1;

// The products in the order in which the layer runs them, one store of the engines each: an LSTM
// leaves out the recurrent and forget products of a first step without given states, and an RNN
// ends each step with its output product.
std::vector<Product> ProductOrder(bool lstm, bool static_input, bool expose, uint32_t steps) {
  std::vector<Product> order;
  if (static_input) {
    for (const uint32_t mode : lstm ? std::vector<uint32_t>{8, 9, 10, 11} : std::vector{13u})
      order.push_back({mode, kBeforeTheSteps});
  }
  for (uint32_t t = 0; t < steps; ++t) {
    const bool recurrent = t > 0 || expose;
    const auto step = static_cast<int32_t>(t);
    if (lstm) {
      for (uint32_t mode = 0; mode < 8; ++mode) {
        if (recurrent || mode == 0 || mode == 2 || mode == 3) order.push_back({mode, step});
      }
    } else {
      order.push_back({12, step});
      if (recurrent) order.push_back({14, step});
      order.push_back({15, step});
    }
  }
  return order;
}

constexpr const char* kGates[] = {"i", "f", "o", "g"};
// The lookups of the gates: a sigmoid between 0 and 1.0, a tanh between -1.0 and 1.0 (12 fraction
// bits), both with range 4.
const std::vector<int64_t> kSigmoidLookup = {4096, 0, 4}, kTanhLookup = {4096, -4096, 4};
// The RNN's output product takes a tanh in the output unit, by the lookup that its output row
// bounds in the same way.
const std::vector<int64_t> kTanhOutputRow =
    OutputUnitActivation{BN_SIG_TANH, 0, 4096, -4096, 4}.Numbers();

std::string Pair(const std::string& a, const std::string& b) {
  return "{" + std::min(a, b) + ", " + std::max(a, b) + "}";
}

// Where the test lays the layer's outputs, its extra buffer and its last input.
constexpr uint64_t kOutputs = 0x1000000, kAreaBytes = 0x1000000;
constexpr uint64_t kExtraBuffer = 0x8000000, kLastInput = 0x9000000;

struct Case {
  const char* text;
  CompileSettings settings = {};
  uint32_t steps = 3;
  bool varied_lengths = false;  // stream i ends after 1 + i mod T steps
};

class LayerOnMachine {
 public:
  void Run(const Case& shape) {
    const CompiledNetwork net(shape.text, shape.settings);
    ASSERT_EQ(net.status, kOk);
    const bool lstm = std::string_view(shape.text).find("LSTM") != std::string_view::npos;
    OpNode node = net.Node(lstm ? "lstm" : "rnn");
    // Each output and the extra buffer far from the others, with room for every step whatever the
    // network's own sequence length.
    for (size_t k = 0; k < node.m_output_addrs.size(); ++k)
      node.m_output_addrs[k] = kOutputs + k * kAreaBytes;
    node.m_extra_buffer_addr = kExtraBuffer;
    node.m_input_addrs.back() = kLastInput;
    m_lstm = lstm;
    m_static = node.m_recurrent.static_input;
    m_expose = node.m_recurrent.expose_hidden;
    m_steps = shape.steps;
    m_streams = node.m_batch_num == 1 ? 1 : 16;
    m_hidden = static_cast<uint32_t>(node.m_output_width);
    const uint32_t align = node.m_align_bytes;
    m_row = (4 * m_hidden + align - 1) / align * align;
    for (uint32_t i = 0; i < m_streams; ++i)
      m_lengths.push_back(shape.varied_lengths ? 1 + i % m_steps : m_steps);
    const std::vector<Product> order = ProductOrder(lstm, m_static, m_expose, m_steps);
    ASSERT_NO_FATAL_FAILURE(RunTheReference(net.Node(lstm ? "lstm" : "rnn")));
    NameTheSums();

    std::unique_ptr<OpBlockNode> block;
    GPRManager gprs;
    if (lstm) {
      block = std::make_unique<LstmBlockNode>(node, gprs);
    } else {
      block = std::make_unique<RnnBlockNode>(node, gprs);
    }
    OpBlockNode* const blocks[] = {block.get()};
    // What the runtime tells a recurrent task: the longest sequence, how many streams keep their
    // final states, each one's length and, out of batch mode, which picture runs.
    WalkOptions options{.gprs = {{REG_FLX_BATCH_NUM, 1}}};
    options.gpr_ram = {{gpr_ram::kLongestSequence, m_steps},
                       {gpr_ram::kSequenceCount, m_streams},
                       {gpr_ram::kBatchesDone, 0}};
    for (uint32_t i = 0; i < m_streams; ++i)
      options.gpr_ram[gpr_ram::kSequenceLengths + i] = m_lengths[i];
    uint32_t stores = 0;
    const auto prepare = [&](Machine& m) {
      m.engine_values = [&](uint32_t store, uint32_t row,
                            uint32_t element) -> std::optional<double> {
        stores = std::max(stores, store + 1);
        if (store >= order.size() || row >= m_streams || element >= m_hidden) return std::nullopt;
        return Of(order[store], row, element);
      };
      // The initial cell state lies in 32-bit rows of a stream each, as the step loads it.
      if (m_lstm && m_expose) {
        const MapInMemory c0{.address = kLastInput,
                             .channels = m_streams,
                             .height = 1,
                             .width = m_hidden,
                             .format = Format::kLinear32,
                             .delta = 0,
                             .row_pitch = m_row,
                             .plane_pitch = m_row};
        PutMap(m, c0, m_initial_cell);
      }
    };
    m_machine = RunOnMachine(blocks, {}, std::move(options), nullptr, prepare);
    ASSERT_TRUE(m_machine);
    EXPECT_EQ(stores, order.size()) << "the engines store other than once for each product";

    const Format out = FormatOf(node.m_next_nodes.at(0)->m_data_bit_mode);
    const uint32_t out_row = (m_hidden * BytesOf(out) + align - 1) / align * align;
    const uint64_t extra = node.m_extra_buffer_addr;
    if (lstm) {
      // h of each step and stream, in step-major rows; the states that the next step takes; the
      // final states at each stream's last step.
      for (uint32_t t = 0; t < m_steps; ++t) {
        for (uint32_t i = 0; i < m_streams; ++i) {
          ExpectRow("h", node.m_output_addrs[0] + uint64_t{t * m_streams + i} * out_row, out, i,
                    [&](uint32_t) { return Hidden(t); });
        }
      }
      ExpectKept(extra + 12 * m_streams * m_row, [&] { return Hidden(m_steps - 1); });
      ExpectKept(extra + 13 * m_streams * m_row, [&] { return CellState(m_steps - 1); });
      if (m_expose) {
        for (uint32_t i = 0; i < m_streams; ++i) {
          const uint32_t last = m_lengths[i] - 1;
          ExpectRow("h_T", node.m_output_addrs[1] + uint64_t{i} * m_row, out, i,
                    [&](uint32_t) { return Hidden(last); });
          ExpectRow("c_T", node.m_output_addrs[2] + uint64_t{i} * m_row, out, i,
                    [&](uint32_t) { return CellState(last); });
        }
      }
      return;
    }
    // The RNN's h of each step lies in slot 1, where the output product and the next step's
    // recurrent product read it; the output product's rows are the layer's output.
    for (uint32_t t = 0; t < m_steps; ++t) {
      for (uint32_t i = 0; i < m_streams; ++i) {
        ExpectRow("y", node.m_output_addrs[0] + uint64_t{t * m_streams + i} * out_row, out, i,
                  [&](uint32_t) { return "T(y@" + std::to_string(t) + ")"; });
      }
    }
    ExpectKept(extra + 1 * m_streams * m_row, [&] { return Hidden(m_steps - 1); });
    if (m_expose) {
      for (uint32_t i = 0; i < m_streams; ++i) {
        const uint32_t last = m_lengths[i] - 1;
        ExpectRow("h_T", node.m_output_addrs[1] + uint64_t{i} * m_row, out, i,
                  [&](uint32_t) { return Hidden(last); });
      }
    }
  }

 private:
  static bool HasFailure() { return testing::Test::HasFailure(); }

  // The textbook step, as the origins of what it makes.
  std::string Sum(uint32_t gate, uint32_t t) const {
    return "a" + std::string(m_lstm ? kGates[gate] : "") + "@" + std::to_string(t);
  }
  // The candidate gate and the RNN's state take a tanh, the other gates a sigmoid.
  std::string Look(uint32_t gate, uint32_t t) const {
    return (m_lstm && gate != 3 ? "S(" : "T(") + Sum(gate, t) + ")";
  }
  // c = i g + f c', where the given initial cell state is a known factor of f.
  std::string CellState(uint32_t t) const {
    const std::string input = Pair(Look(3, t), Look(0, t));
    if (t == 0) return m_expose ? Pair(input, Look(1, 0) + " * c0") : input;
    return Pair(input, Pair(CellState(t - 1), Look(1, t)));
  }
  std::string Hidden(uint32_t t) const {
    if (!m_lstm) return Look(0, t);
    return Pair("T(" + CellState(t) + ")", Look(2, t));
  }

  // Each gate's pre-activation at each step, stream and element: its products of the step, the
  // recurrent one where there is a state before, and the static one.
  void NameTheSums() {
    for (uint32_t t = 0; t < m_steps; ++t) {
      const bool recurrent = t > 0 || m_expose;
      const auto step = static_cast<int32_t>(t);
      for (uint32_t gate = 0; gate < (m_lstm ? 4u : 1u); ++gate) {
        if (m_lstm && gate == 1 && !recurrent) continue;  // no forget gate without a state before
        const uint32_t input = m_lstm ? gate : 12, hidden = m_lstm ? 4 + gate : 14,
                       fixed = m_lstm ? 8 + gate : 13;
        for (uint32_t i = 0; i < m_streams; ++i) {
          for (uint32_t j = 0; j < m_hidden; ++j) {
            double sum = Of({input, step}, i, j);
            if (recurrent) sum += Of({hidden, step}, i, j);
            if (m_static) sum += Of({fixed, kBeforeTheSteps}, i, j);
            m_sums.push_back({Sum(gate, t), i, j, sum});
            if (!m_lstm) m_sums.push_back({"y@" + std::to_string(t), i, j, Of({15, step}, i, j)});
            if (m_lstm && m_expose && t == 0 && gate == 0)
              m_sums.push_back({"c0", i, j, m_initial_cell.at(size_t{i} * m_hidden + j)});
          }
        }
      }
    }
  }
  double Of(const Product& product, uint32_t stream, uint32_t element) const {
    return m_products.at(product).at(size_t{stream} * m_hidden + element);
  }

  // The reference forward on inputs of the test's own, over the steps and streams that the layer
  // runs. The products of its weights with those inputs become what the engines store, and the
  // textbook step on them must give the forward's outputs.
  void RunTheReference(const OpNode& compiled) {
    OpNode node = compiled;
    const auto steps = static_cast<int32_t>(m_steps), streams = static_cast<int32_t>(m_streams);
    const auto hidden = static_cast<int32_t>(m_hidden);
    // The input's width, from the weights of the input product: a row for each gate's output.
    const auto width = static_cast<int32_t>(compiled.m_recurrent.blob_data.at(0).size() /
                                            ((m_lstm ? 4 : 1) * m_hidden));
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(-1, 1);
    const auto values = [&](int32_t count) {
      std::vector<double> v(static_cast<size_t>(count));
      for (double& value : v) value = uniform(random);
      return v;
    };
    std::vector<LayerInput> inputs{{{}, values(steps * streams * width)}};
    node.m_input_blobs = {Blob(std::vector<int32_t>{steps, streams, width})};
    if (m_static) {
      inputs.push_back({{}, values(streams * width)});
      node.m_input_blobs.push_back(Blob(std::vector<int32_t>{1, streams, width}));
    }
    for (uint32_t k = 0; m_expose && k < (m_lstm ? 2u : 1u); ++k) {
      inputs.push_back({{}, values(streams * hidden)});
      node.m_input_blobs.push_back(Blob(std::vector<int32_t>{1, streams, hidden}));
    }
    node.m_output_blobs = {Blob(std::vector<int32_t>{steps, streams, hidden})};
    for (uint32_t k = 0; m_expose && k < (m_lstm ? 2u : 1u); ++k)
      node.m_output_blobs.push_back(Blob(std::vector<int32_t>{1, streams, hidden}));
    if (m_lstm && m_expose) m_initial_cell = inputs.back().values;
    const std::vector<std::vector<double>> outputs =
        ReferenceOutputs(node, inputs, m_lstm ? LstmForward : RnnForward);
    ASSERT_FALSE(HasFailure());

    // A product of `x` by the rows of `weights`, a row of inputs for each output, and its bias:
    // the layer's weight blobs, each the rows of its gates one after the other.
    const std::vector<std::vector<double>>& blobs = compiled.m_recurrent.blob_data;
    const auto product = [&](size_t blob, uint32_t gate, std::span<const double> x,
                             std::optional<size_t> bias_blob) {
      const size_t in = x.size() / m_streams;
      const double* weights = blobs.at(blob).data() + size_t{gate} * m_hidden * in;
      std::vector<double> result(size_t{m_streams} * m_hidden);
      for (size_t n = 0; n < m_streams; ++n) {
        for (size_t j = 0; j < m_hidden; ++j) {
          double sum = bias_blob ? blobs.at(*bias_blob).at(gate * m_hidden + j) : 0.0;
          for (size_t i = 0; i < in; ++i) sum += weights[j * in + i] * x[n * in + i];
          result[n * m_hidden + j] = sum;
        }
      }
      return result;
    };
    const auto sigmoid = [](double v) { return 1 / (1 + std::exp(-v)); };
    const size_t state = size_t{m_streams} * m_hidden, step_input = size_t{m_streams} * width;
    const size_t hidden_blob = m_static ? 3 : 2;  // W_hc or W_hh; the RNN's W_ho and b_o follow
    std::vector<double> h(state), c(state);
    if (m_expose) h = inputs[m_static ? 2 : 1].values;
    if (m_lstm && m_expose) c = m_initial_cell;
    if (m_static) {
      for (uint32_t gate = 0; gate < (m_lstm ? 4u : 1u); ++gate)
        m_products[{m_lstm ? 8 + gate : 13, kBeforeTheSteps}] =
            product(2, gate, inputs[1].values, std::nullopt);
    }
    std::vector<double> y;
    for (uint32_t t = 0; t < m_steps; ++t) {
      const auto step = static_cast<int32_t>(t);
      const std::span<const double> x =
          std::span<const double>(inputs[0].values).subspan(t * step_input, step_input);
      const auto sum = [&](uint32_t input, uint32_t recurrent, uint32_t fixed, size_t k) {
        return m_products[{input, step}][k] + m_products[{recurrent, step}][k] +
               (m_static ? m_products[{fixed, kBeforeTheSteps}][k] : 0.0);
      };
      if (m_lstm) {
        for (uint32_t gate = 0; gate < 4; ++gate) {
          m_products[{gate, step}] = product(0, gate, x, 1);
          m_products[{4 + gate, step}] = product(hidden_blob, gate, h, std::nullopt);
        }
        for (size_t k = 0; k < state; ++k) {
          const double i = sigmoid(sum(0, 4, 8, k)), f = sigmoid(sum(1, 5, 9, k));
          const double o = sigmoid(sum(2, 6, 10, k)), g = std::tanh(sum(3, 7, 11, k));
          c[k] = f * c[k] + i * g;
          h[k] = o * std::tanh(c[k]);
        }
        y.insert(y.end(), h.begin(), h.end());
        continue;
      }
      m_products[{12, step}] = product(0, 0, x, 1);
      m_products[{14, step}] = product(hidden_blob, 0, h, std::nullopt);
      for (size_t k = 0; k < state; ++k) h[k] = std::tanh(sum(12, 14, 13, k));
      // The engines make the output product; the output unit stores its tanh.
      std::vector<double> out = product(hidden_blob + 1, 0, h, hidden_blob + 2);
      m_products[{15, step}] = out;
      for (double& value : out) value = std::tanh(value);
      y.insert(y.end(), out.begin(), out.end());
    }
    ASSERT_EQ(y.size(), outputs.at(0).size());
    for (size_t k = 0; k < y.size(); ++k)
      ASSERT_NEAR(y[k], outputs[0][k], 1e-9) << "the textbook step differs from the reference";
    if (m_expose) {
      for (size_t k = 0; k < state; ++k) ASSERT_NEAR(h[k], outputs.at(1)[k], 1e-9);
    }
  }

  // What made `value`, as the textbook step names it.
  std::string Describe(const Value& value, uint32_t stream, uint32_t element) const {
    if (value.IsKnown()) {
      for (const auto& sum : m_sums) {
        if (value.lo <= sum.value + 1e-9 && value.hi >= sum.value - 1e-9 && sum.stream == stream &&
            sum.element == element)
          return sum.name;
      }
      std::ostringstream text;
      text << "[" << value.lo << ", " << value.hi << "]";
      for (const auto& sum : m_sums) {
        if (value.lo <= sum.value + 1e-9 && value.hi >= sum.value - 1e-9)
          text << " (" << sum.name << " of stream " << sum.stream << ", element " << sum.element
               << ")";
      }
      return text.str();
    }
    // Through the linear steps after the step that made it, whose factor and addend are named too.
    const Machine::Traced traced = m_machine->Trace(value);
    const Machine::Origin* origin = traced.origin;
    if (!origin) return "(" + m_machine->Unknown(traced.reached) + ")";
    const auto operand = [&](size_t k) {
      return Describe(origin->operands.at(k), stream, element);
    };
    std::string text;
    if (origin->what == kLookupTable) {
      const bool sigmoid = origin->numbers == kSigmoidLookup;
      const bool tanh = origin->numbers == kTanhLookup;
      std::string bounds = "lookup";
      for (const int64_t number : origin->numbers) bounds += " " + std::to_string(number);
      text = (sigmoid ? "S" : tanh ? "T" : bounds) + "(" + operand(0) + ")";
    } else if (origin->what == kOutputUnitActivation && origin->numbers == kTanhOutputRow) {
      text = "T(" + operand(0) + ")";
    } else if (origin->what == Machine::kTwoOpenResults) {
      text = Pair(operand(0), operand(1));
    } else {
      text = origin->what + "(" + operand(0) + ")";
    }
    if (origin->relu || traced.rectified) text = "rectified " + text;
    if (!traced.factor.IsExact() || traced.factor.lo != 1)
      text += " * " + Describe(traced.factor, stream, element);
    if (!traced.addend.IsExact() || traced.addend.lo != 0)
      text += " + " + Describe(traced.addend, stream, element);
    return text;
  }

  // A row of H elements that must have been written once, of what `expected` says.
  void ExpectRow(const std::string& what, uint64_t address, Format format, uint32_t stream,
                 const std::function<std::string(uint32_t)>& expected, uint32_t writes = 1) {
    for (uint32_t j = 0; j < m_hidden; ++j) {
      SCOPED_TRACE(testing::Message() << what << " of stream " << stream << ", element " << j);
      const Cell* cell = m_machine->At(address + uint64_t{j} * BytesOf(format));
      ASSERT_TRUE(cell) << "never stored";
      EXPECT_EQ(cell->writes, writes);
      EXPECT_EQ(cell->format, format);
      EXPECT_EQ(Describe(cell->value, stream, j), expected(j));
      if (HasFailure()) return;
    }
  }

  // The rows of a state that the layer keeps for the next step: each stream's row stored once in
  // every step, and after the last step that step's state.
  void ExpectKept(uint64_t slot, const std::function<std::string()>& expected) {
    for (uint32_t i = 0; i < m_streams; ++i) {
      const uint64_t row = slot + uint64_t{i} * m_row;
      const auto stores = std::ranges::count_if(
          m_machine->StorePlaces(), [&](const Machine::StorePlace& p) { return p.address == row; });
      EXPECT_EQ(stores, m_steps) << "the state of stream " << i << " is not stored in each step";
      ExpectRow(
          "the kept state", row, Format::kLinear32, i, [&](uint32_t) { return expected(); },
          m_steps);
      if (HasFailure()) return;
    }
  }

  struct NamedSum {
    std::string name;
    uint32_t stream, element;
    double value;
  };

  bool m_lstm = true, m_static = false, m_expose = false;
  uint32_t m_steps = 0, m_streams = 1, m_hidden = 0, m_row = 0;
  std::vector<uint32_t> m_lengths;
  std::map<Product, std::vector<double>> m_products;  // N rows of H, by product
  std::vector<double> m_initial_cell;
  std::vector<NamedSum> m_sums;
  std::unique_ptr<Machine> m_machine;
};

TEST(RecurrentValues, EveryStateIsTheTextbookStepOfItsOwnGates) {
  const Case cases[] = {
      {"Input data 3x1x4; LSTM lstm num_output: 5"},
      {"Input data 1x1x4; LSTM lstm num_output: 5", {}, 1},
      {"Input data 3x1x4; LSTM lstm num_output: 20", {.compile_mode = kCompileMode16Bit}},
      {"Input data 1x1x4; Input s 1x1x4; LSTM lstm data s num_output: 5"},
      {"Input data 1x1x4; Input h 1x1x5; Input c 1x1x5;"
       "LSTM lstm data h c -> y hn cn num_output: 5 expose_hidden: true"},
      {"Input data 1x1x4; Input s 1x1x4; Input h 1x1x17; Input c 1x1x17;"
       "LSTM lstm data s h c -> y hn cn num_output: 17 expose_hidden: true"},
      {"Input data 3x1x4; LSTM lstm num_output: 5", {.batch_num = 2}},
      {"Input data 1x1x4; Input h 1x1x5; Input c 1x1x5;"
       "LSTM lstm data h c -> y hn cn num_output: 5 expose_hidden: true",
       {.batch_num = 2},
       3,
       true},
      {"Input data 3x1x4; RNN rnn num_output: 5"},
      {"Input data 1x1x4; RNN rnn num_output: 5", {}, 1},
      {"Input data 3x1x4; RNN rnn num_output: 20", {.compile_mode = kCompileMode16Bit}},
      {"Input data 1x1x4; Input s 1x1x4; RNN rnn data s num_output: 5"},
      {"Input data 1x1x4; Input h 1x1x5; RNN rnn data h -> y hn num_output: 5 expose_hidden: true"},
      {"Input data 1x1x4; Input s 1x1x4; Input h 1x1x5;"
       "RNN rnn data s h -> y hn num_output: 5 expose_hidden: true",
       {.batch_num = 2},
       3,
       true},
  };
  for (const Case& shape : cases) {
    SCOPED_TRACE(testing::Message() << shape.text << ", batch " << shape.settings.batch_num
                                    << ", compile mode " << shape.settings.compile_mode);
    LayerOnMachine().Run(shape);
  }
}

}  // namespace
}  // namespace tarlen

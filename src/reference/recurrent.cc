// LSTM and RNN layers. Every matrix product of a layer runs through an inner-product sub-node of
// its own (a way), so that each way's weights become codes like those of a fully connected layer
// and its data delta rises to that of every input it multiplies. The layer keeps its ways for the
// later stages. There is no sequence-continuation input: the state runs on through all T steps.
//
// Sequences have the shape (T, N, I): T steps of N rows of I values; outputs (T, N, H).
#include <deque>
#include <optional>

#include "global/log.h"
#include "reference/delta.h"
#include "reference/forward_steps.h"
#include "reference/forwards.h"
#include "reference/node_data.h"
#include "reference/quant_kernels.h"
#include "reference/recurrent_kernels.h"

namespace tarlen {
namespace {

constexpr Status kRecurrentStructureError{0x80023};
constexpr Status kRecurrentLengthError{0x80024};

// The gates of an LSTM, in the order of its ways: input, forget, output and candidate.
constexpr size_t kLstmWays = 4;

// The delta of a way that never saw any data.
constexpr int32_t kUnseenDelta = -128;

// Way types: an LSTM's positions, and the four RNN products.
constexpr int32_t kRnnInputType = 12;
constexpr int32_t kRnnStaticType = 13;
constexpr int32_t kRnnHiddenType = 14;
constexpr int32_t kRnnOutputType = 15;

constexpr ProducerGuard kRecurrentGuard{
    Needs::kData,
    "proposal, roipooling, psroipooling or matmul layer is before lstm or rnn layer error!\n"};

// Looks at the types of the direct producers alone, and borrows the status and message of the
// guard.
Status CheckRecurPrevLayer(const OpNode& node) {
  for (const OpNode* producer : node.m_prev_nodes) {
    if (producer->IsOneOf(OpType::kProposal, OpType::kPSROI, OpType::kROIPooling, OpType::kMatMul))
      return LOG_FAILURE(kRecurrentGuard.status, "%s", kRecurrentGuard.message);
  }
  return kOk;
}

// The dimensions of a sequence; a missing one counts as 1.
struct Sequence {
  // For an output sequence, width is the number of hidden values in a row.
  int32_t steps, rows, width;

  explicit Sequence(const Blob& blob) : steps(blob.Dim(0)), rows(blob.Dim(1)), width(blob.Dim(2)) {}
};

// What MakeWay needs to build one way. The weights and bias are views into the layer's blobs, and
// MakeWay copies them, so a plan need not outlive that call.
struct WayPlan {
  std::string name;
  ConstValues weights;
  ConstValues bias;  // empty for none
  int32_t inputs, outputs;
};

// A fully connected sub-node of `rows` rows, in the layer's word length.
std::shared_ptr<OpNode> MakeWay(const OpNode& layer, const WayPlan& plan, int32_t rows,
                                int32_t para_type) {
  auto way = std::make_shared<OpNode>(plan.name, OpType::kInnerProduct);
  way->m_input_op = true;
  way->m_bond_type = BondType::kBond0;
  // MultiDelta recognises by this value a way whose input was never measured.
  way->m_data_delta = kDeltaNotSet;
  way->m_batch_num = layer.m_batch_num;
  way->m_recurrent.para_type = para_type;
  // The way gets its own copy, so turning its weights into codes leaves the layer's blobs as they
  // were.
  way->m_weight_data.assign(plan.weights.begin(), plan.weights.end());
  way->m_weight_count = static_cast<int32_t>(plan.weights.size());
  way->m_has_bias = !plan.bias.empty();
  way->m_bias_data.assign(plan.bias.begin(), plan.bias.end());
  way->m_bias_count = static_cast<int32_t>(plan.bias.size());

  way->m_input_names = {plan.name};
  way->m_input_blobs = {Blob(rows, plan.inputs)};
  way->m_input_num = rows;
  way->m_input_channel = plan.inputs;
  way->m_input_height = way->m_input_width = 1;
  way->m_input_data_size = plan.inputs;
  way->m_output_names = {plan.name};
  way->m_output_blobs = {Blob(rows, plan.outputs)};
  way->m_output_data.resize(1);
  way->m_output_num = rows;
  way->m_output_channel = plan.outputs;
  way->m_output_height = way->m_output_width = 1;
  way->m_output_data_size = plan.outputs;
  // In any other word length the way keeps the settings that a new node starts with.
  if (layer.m_quant_code_bits == kCodes12.word_length) {
    way->m_data_bit_mode = DataBitMode::k16Bit;
    way->m_quant_code_bits = kCodes12.word_length;
    way->m_quant_code_param = kCodes12.frac_bits;
  }
  return way;
}

// The ways of a layer, each behind a data node that holds the input it reads next. The data nodes
// live as long as the forward; afterwards the ways have no producer.
class Ways {
 public:
  // Ways left by an earlier forward of the same layer are dropped first, so positions start again
  // at 0.
  explicit Ways(OpNode& layer) : m_layer(layer) { layer.m_recurrent_sub_nodes.clear(); }
  // Runs on every return from a forward, also after a failure. The ways outlive this object
  // through the layer, but their producers are the feeders in it, so those pointers must be cut
  // before the feeders are destroyed.
  ~Ways() {
    for (const auto& way : m_layer.m_recurrent_sub_nodes) {
      way->m_prev_nodes.clear();
      ReleaseNodeData(*way);
    }
  }
  // A copy would hold pointers to the feeders of the other object and would clear the layer's ways
  // a second time.
  Ways(const Ways&) = delete;
  Ways& operator=(const Ways&) = delete;

  // The feeder's output bears the name that the way lists as its input, and has the same blob
  // shape. Feeder and way are appended together, so one position serves for both.
  void Add(std::shared_ptr<OpNode> way, std::string feeder_name) {
    OpNode& feeder = m_feeders.emplace_back(std::move(feeder_name), OpType::kPreprocess);
    feeder.m_output_names = {way->GetName()};
    feeder.m_output_blobs = {way->m_input_blobs[0]};
    feeder.m_output_data.resize(1);
    way->m_prev_nodes = {&feeder};
    // The plain pointer has to be taken before the shared pointer is moved into the layer, which
    // from then on keeps the way alive.
    m_nodes.push_back(way.get());
    m_layer.m_recurrent_sub_nodes.push_back(std::move(way));
  }

  size_t Size() const { return m_nodes.size(); }
  OpNode& Way(size_t position) const { return *m_nodes[position]; }
  std::span<OpNode* const> All() const { return m_nodes; }

  // The product of one way on `input`, which must hold what the way reads.
  Status Multiply(ForwardContext& context, size_t position, ConstValues input) {
    OpNode& way = Way(position);
    // The input may be longer than what the way reads; the surplus is ignored. A way of 2 rows and
    // 3 inputs takes the first 6 values.
    const size_t count = way.m_input_blobs[0].Count();
    RETURN_IF_FAILED(RequireValues(input, count));
    OutputArray& held = m_feeders[position].m_output_data[0];
    // The input is copied, so the caller may overwrite its own array, such as the hidden state, as
    // soon as the product is made.
    held.assign(input.begin(), input.begin() + count);
    return InnerProductForward(context, way);
  }

  // A view of the way's output array, valid until that output is released or the way runs again.
  ConstValues Product(size_t position) const { return Way(position).m_output_data[0]; }

 private:
  OpNode& m_layer;
  // A deque, because the ways hold the addresses of these nodes and appending to a deque does not
  // move its elements.
  std::deque<OpNode> m_feeders;
  std::vector<OpNode*> m_nodes;
};

// Stops at the first way that fails. It has to come after all ways were added, since it handles
// just those present at the time of the call.
Status QuantizeWays(ForwardContext& context, const Ways& ways) {
  RETURN_IF_FAILED(context.UpdateIo(ways.All()));
  for (OpNode* way : ways.All()) RETURN_IF_FAILED(context.WeightQuantization(*way));
  return kOk;
}

// Raises the way's data delta to that of `input`.
Status RaiseDelta(const ForwardContext& context, OpNode& way, ConstValues input) {
  int32_t delta = 0;
  const CodeFormat format{way.m_quant_code_bits, way.m_quant_code_param};
  RETURN_IF_FAILED(ComputeNonlinearQuantizationDelta(context, format, input, delta));
  // The delta never falls, so one value serves all steps: inputs that measure 3, 5 and 4 leave the
  // way at 5.
  way.m_data_delta = std::max(way.m_data_delta, delta);
  return kOk;
}

// Records each way's final data delta, with its bias codes made from it.
Status MultiDelta(ForwardContext& context, const Ways& ways) {
  for (OpNode* way : ways.All()) {
    // The bias codes are made from the data delta, so a way without one needs a value before the
    // next call.
    if (way->m_data_delta == kDeltaNotSet) way->m_data_delta = kUnseenDelta;
    RETURN_IF_FAILED(context.BiasQuantization(*way));
    // The bias codes come first, from the delta in the way's own format. Only then is the delta of
    // an 8-bit way rescaled to the finer steps of the 12-bit format: each additional fraction bit
    // doubles it. A product, unlike a shift, plainly holds for negative deltas such as
    // kUnseenDelta.
    int32_t delta = way->m_data_delta;
    if (way->m_quant_code_bits == kCodes8.word_length)
      delta *= 1 << (kCodes12.frac_bits - kCodes8.frac_bits);
    way->m_data_delta = delta;
    way->m_input_deltas.push_back(delta);
  }
  return kOk;
}

// ---- LSTM ----

Status CheckRecurWeightLen(size_t expected, size_t length) {
  if (expected == length) return kOk;
  return LOG_FAILURE(kRecurrentStructureError,
                     "Weight size (weight_len) does not match dimension (num_inputs, num_ways * "
                     "num_outputs).\n");
}

// Four ways, one for each gate, from the rows of one weight blob and of its bias.
Status AddLstmGroup(const OpNode& layer, Ways& ways, const std::string& group, ConstValues weights,
                    const std::vector<double>* bias, int32_t rows, int32_t inputs,
                    int32_t outputs) {
  // The size of one gate's weights. With 3 inputs and 2 outputs it is 6, the blob must hold 24,
  // and gate 2 takes weights 12 to 17 and bias values 4 and 5.
  const size_t size = size_t(inputs) * outputs;
  RETURN_IF_FAILED(CheckRecurWeightLen(size * kLstmWays, weights.size()));
  RETURN_IF_FAILED(CheckAllocationSize(int64_t(size)));
  if (bias != nullptr && bias->size() != kLstmWays * outputs) {
    return LOG_FAILURE(kRecurrentStructureError,
                       "Bias size (bias_len) should be 4x number of outputs.\n");
  }
  for (size_t k = 0; k < kLstmWays; ++k) {
    const std::string name = "fc_" + group + "_" + std::to_string(k);
    const WayPlan plan{name, Row(weights, k, size),
                       bias == nullptr ? ConstValues() : Row(*bias, k, outputs), inputs, outputs};
    // Read before the way is added, so it is the position the way is about to get. It also becomes
    // the way's type: the gates of the step input have 0 to 3, those of the hidden state 4 to 7,
    // those of a static input 8 to 11.
    const auto position = static_cast<int32_t>(ways.Size());
    ways.Add(MakeWay(layer, plan, rows, position), name + "_in" + std::to_string(position));
  }
  return kOk;
}

Status SetUpLstmRecurrentNodes(const OpNode& node, Ways& ways) {
  const RecurrentParams& params = node.m_recurrent;
  const std::vector<std::vector<double>>& blobs = params.blob_data;
  // The blobs are the input weights, their bias, the static weights if there is a static input,
  // and the hidden weights last. Only the first group has a bias, as one per gate is enough for
  // the sum.
  if (blobs.size() != (params.static_input ? 4u : 3u))
    return LOG_FAILURE(kRecurrentStructureError, "Number of blobs in LSTM layer is not correct.\n");
  const Sequence x(node.m_input_blobs[0]);
  const int32_t hidden = Sequence(node.m_output_blobs[0]).width;
  RETURN_IF_FAILED(
      AddLstmGroup(node, ways, "W_xc_x", blobs[0], &blobs[1], x.rows, x.width, hidden));
  // Added before the static group although its blob comes after, so that the hidden ways start at
  // position 4 with or without a static input. LstmForwardSub relies on this order.
  RETURN_IF_FAILED(AddLstmGroup(node, ways, "W_hc_h", blobs[params.static_input ? 3 : 2], nullptr,
                                x.rows, hidden, hidden));
  if (!params.static_input) return kOk;
  return AddLstmGroup(node, ways, "W_xc_x_static", blobs[2], nullptr, x.rows, x.width, hidden);
}

// Runs the four ways of a group, from `first` on, on one input and adds their products into the
// gate blocks.
Status MultiWayInnerProduct(ForwardContext& context, Ways& ways, size_t first, ConstValues input,
                            bool measure, Values gates) {
  // Without a measurement this value goes into the maximum below, and a way that has no delta yet
  // stays without one.
  int32_t delta = kDeltaNotSet;
  // The four ways read the same input in the same format, so it is measured once for all of them.
  if (measure) {
    const OpNode& way = ways.Way(first);
    const CodeFormat format{way.m_quant_code_bits, way.m_quant_code_param};
    RETURN_IF_FAILED(RequireValues(input, way.m_input_blobs[0].Count()));
    RETURN_IF_FAILED(ComputeNonlinearQuantizationDelta(
        context, format, input.first(way.m_input_blobs[0].Count()), delta));
  }
  for (size_t k = 0; k < kLstmWays; ++k) {
    RETURN_IF_FAILED(ways.Multiply(context, first + k, input));
    OpNode& way = ways.Way(first + k);
    way.m_data_delta = std::max(way.m_data_delta, delta);
    // Adds to what is already in block k, so the caller must clear the gates before the first
    // group of a step.
    kernel::WayAccumulate(k, ways.Product(first + k), gates);
    // The product is in the gates by now and is not needed again, so the outputs of the ways do
    // not pile up.
    ReleaseOutputs(way);
  }
  return kOk;
}

Status LstmForwardSub(ForwardContext& context, OpNode& node, Ways& ways) {
  const RecurrentParams& params = node.m_recurrent;
  const Sequence x(node.m_input_blobs[0]);
  const int32_t hidden = Sequence(node.m_output_blobs[0]).width;
  std::vector<Edge> edges;
  RETURN_IF_FAILED(InputEdges(node, edges));
  if (edges.empty())
    return LOG_FAILURE(kRecurrentStructureError, "Number of bottoms must be >= lstmBlobNum \n");
  RETURN_IF_FAILED(CheckAllocationSize(int64_t{x.steps} * hidden));

  // Edge 0 is the sequence. The static input, if there is one, is edge 1, and the initial hidden
  // and cell states take the next two. The increment below runs only with a static input, so with
  // both options the states are edges 2 and 3 and four edges are needed.
  size_t next_edge = 1;
  if (params.static_input && edges.size() <= next_edge++) {
    return LOG_FAILURE(kRecurrentStructureError,
                       "Number of bottoms not enough to allow static input.\n");
  }
  const int64_t state_size = int64_t{x.rows} * hidden;
  RETURN_IF_FAILED(CheckAllocationSize(state_size));
  // The hidden state, the cell state, and the part of the old cell state that the forget gate lets
  // through. All start at zero.
  std::vector<double> h(state_size), c(state_size), kept(state_size);
  if (params.expose_hidden) {
    if (edges.size() <= next_edge + 1) {
      return LOG_FAILURE(kRecurrentStructureError,
                         "Number of bottoms not enough to allow exposed hiddens.\n");
    }
    for (std::vector<double>* state : {&h, &c}) {
      const ConstValues initial = edges[next_edge++].data;
      RETURN_IF_FAILED(RequireValues(initial, state_size));
      CnnCopy(initial, *state);
    }
  }

  // Four blocks of rows * hidden values, one for each gate in the order of the ways.
  std::vector<double> gates(kLstmWays * state_size), static_gates;
  constexpr size_t kStaticWays = 2 * kLstmWays;
  // The static input is the same at every step, so its products are made once, kept apart from the
  // gates, and added in each step.
  if (params.static_input) {
    static_gates.resize(gates.size());
    RETURN_IF_FAILED(
        MultiWayInnerProduct(context, ways, kStaticWays, edges[1].data, true, static_gates));
  }

  // The sequence of hidden states comes first; the last hidden state and the last cell state
  // follow if they are exposed.
  node.m_output_data.resize(params.expose_hidden ? 3 : 1);
  const int64_t step_input = int64_t{x.rows} * x.width;
  RETURN_IF_FAILED(CheckAllocationSize(x.steps * state_size));
  RETURN_IF_FAILED(AllocateOutput(node, x.steps * state_size));
  RETURN_IF_FAILED(RequireValues(edges[0].data, x.steps * step_input));
  const Values y = node.m_output_data[0];
  for (int32_t t = 0; t < x.steps; ++t) {
    // The groups below add to the gates, so the sums of the step before have to go.
    CnnSet(0.0, gates);
    RETURN_IF_FAILED(
        MultiWayInnerProduct(context, ways, 0, Row(edges[0].data, t, step_input), true, gates));
    // The state is zero before the first step unless it was given.
    const bool measure_h = t > 0 || params.expose_hidden;
    // Here h is still the state of the step before. At a first step without a given state it is
    // all zero and is not measured, so with a single step these ways end up with kUnseenDelta.
    RETURN_IF_FAILED(MultiWayInnerProduct(context, ways, kLstmWays, h, measure_h, gates));
    if (params.static_input) CnnAdd(gates, static_gates, gates);
    // The activation must wait until the input, hidden and static parts are all summed.
    kernel::LstmGateActivate(gates);
    // Block 1 is the forget gate. It has to scale the old cell state before LstmCell updates c,
    // and LstmHidden then needs the updated one. With 2 rows and 3 hidden values the block is
    // gates 6 to 11, and step t fills outputs 6t to 6t + 5.
    CnnMul(Row(gates, 1, state_size), c, kept);
    kernel::LstmCell(gates, kept, c);
    kernel::LstmHidden(gates, c, h);
    CnnCopy(h, Row(y, t, state_size));
  }
  if (params.expose_hidden) {
    RETURN_IF_FAILED(AllocateOutput(node, state_size, 1));
    RETURN_IF_FAILED(AllocateOutput(node, state_size, 2));
    CnnCopy(h, node.m_output_data[1]);
    CnnCopy(c, node.m_output_data[2]);
  }
  return kOk;
}

// ---- RNN ----

Status CheckRnnParaLen(const OpNode& node, size_t index, size_t expected) {
  const std::vector<std::vector<double>>& blobs = node.m_recurrent.blob_data;
  // A blob that is absent gives the same error as one of the wrong length, and the index is tested
  // before the blob is read.
  if (index < blobs.size() && blobs[index].size() == expected) return kOk;
  return LOG_FAILURE(kRecurrentLengthError, " m_recurParaLen[%d] size error!\n", int(index));
}

// Where SetRnnCalcParam puts each way. Without a static input the later ways move up by one, and
// position 1 is then the hidden way, so static_input may be used only when the layer has one.
struct RnnPositions {
  size_t input = 0, static_input = 1, hidden, output;

  explicit RnnPositions(bool has_static) : hidden(has_static ? 2 : 1), output(has_static ? 3 : 2) {}
};

Status SetRnnCalcParam(const OpNode& node, Ways& ways) {
  const bool has_static = node.m_recurrent.static_input;
  const Sequence x(node.m_input_blobs[0]), y(node.m_output_blobs[0]);
  const int32_t inputs = x.width, hidden = y.width;
  const size_t input_size = size_t(inputs) * hidden, hidden_size = size_t(hidden) * hidden;
  // One row for each product, with the indices of its blobs. A static input inserts its weights as
  // blob 2 and shifts the later ones: hidden weights 2 or 3, output weights 3 or 4, output bias 4
  // or 5. The order of the rows fixes the positions in RnnPositions.
  const struct {
    size_t weights;
    size_t weight_count;
    std::optional<size_t> bias;
    int32_t inputs;
    int32_t type;
  } plans[] = {
      {0, input_size, 1, inputs, kRnnInputType},
      {2, input_size, std::nullopt, inputs, kRnnStaticType},
      {has_static ? 3u : 2u, hidden_size, std::nullopt, hidden, kRnnHiddenType},
      {has_static ? 4u : 3u, hidden_size, has_static ? 5u : 4u, hidden, kRnnOutputType},
  };
  const std::vector<std::vector<double>>& blobs = node.m_recurrent.blob_data;
  for (const auto& plan : plans) {
    // Without a static input, blob 2 holds the hidden weights, so this row must be skipped before
    // its length is checked.
    if (plan.type == kRnnStaticType && !has_static) continue;
    RETURN_IF_FAILED(CheckRnnParaLen(node, plan.weights, plan.weight_count));
    RETURN_IF_FAILED(CheckAllocationSize(int64_t(plan.weight_count)));
    ConstValues bias;
    if (plan.bias) {
      RETURN_IF_FAILED(CheckRnnParaLen(node, *plan.bias, hidden));
      RETURN_IF_FAILED(CheckAllocationSize(hidden));
      bias = blobs[*plan.bias];
    }
    // The number is the way's position, not its type, so the names have no gap when the static way
    // is left out.
    const std::string name = "fc_rnn_" + std::to_string(ways.Size());
    const WayPlan way{name, blobs[plan.weights], bias, plan.inputs, hidden};
    ways.Add(MakeWay(node, way, x.rows, plan.type), "");
  }
  return kOk;
}

Status CheckEdgeSize(const OpNode& node, size_t edges) {
  const RecurrentParams& params = node.m_recurrent;
  // The flags count as 0 or 1, so a layer with a static input and an exposed state needs exactly 3
  // edges. RnnForwardSub takes its edges by position on the strength of this.
  const size_t expected = 1 + params.static_input + params.expose_hidden;
  if (edges == expected) return kOk;
  return LOG_FAILURE(kRecurrentLengthError,
                     "layer(%s): rnn input blob size(%u) check faile, expect(%u)!\n",
                     node.GetName().c_str(), unsigned(edges), unsigned(expected));
}

// Raises the way's data delta to that of its input, unless the input is all zero.
Status RnnFcForward(ForwardContext& context, Ways& ways, size_t position, ConstValues input) {
  OpNode& way = ways.Way(position);
  const size_t count = way.m_input_blobs[0].Count();
  RETURN_IF_FAILED(RequireValues(input, count));
  // A hidden state that is still all zero says nothing about the range of the data, so it leaves
  // the delta alone.
  if (kernel::GetAbsMax(input.first(count)) != 0)
    RETURN_IF_FAILED(RaiseDelta(context, way, input.first(count)));
  return ways.Multiply(context, position, input);
}

Status RnnForwardSub(ForwardContext& context, OpNode& node, Ways& ways) {
  const RecurrentParams& params = node.m_recurrent;
  const RnnPositions at(params.static_input);
  std::vector<Edge> edges;
  RETURN_IF_FAILED(InputEdges(node, edges));
  RETURN_IF_FAILED(CheckEdgeSize(node, edges.size()));
  RETURN_IF_FAILED(QuantizeWays(context, ways));

  const Sequence x(node.m_input_blobs[0]);
  const int32_t hidden = Sequence(node.m_output_blobs[0]).width;
  RETURN_IF_FAILED(AllocateOutput(node, node.m_output_blobs[0].Count()));
  const int64_t state_size = int64_t{x.rows} * hidden;
  RETURN_IF_FAILED(CheckAllocationSize(state_size));
  std::vector<double> h(state_size), x_sum(state_size), o(state_size);
  if (params.expose_hidden) {
    // The initial state is the last edge, whether or not a static input comes before it.
    const ConstValues initial = edges.back().data;
    RETURN_IF_FAILED(RequireValues(initial, state_size));
    CnnCopy(initial, h);
  }
  // The weights become codes a second time, from the values of their first codes.
  RETURN_IF_FAILED(QuantizeWays(context, ways));
  // Made once, before the steps. Every step reads this product from the way's output, so it must
  // not be released or overwritten until the loop ends.
  if (params.static_input)
    RETURN_IF_FAILED(RnnFcForward(context, ways, at.static_input, edges[1].data));

  const int64_t step_input = int64_t{x.rows} * x.width;
  const Values y = node.m_output_data[0];
  RETURN_IF_FAILED(RequireValues(edges[0].data, x.steps * step_input));
  // The output was sized from its blob, while the loop writes rows * hidden values per step, so
  // the two must agree before it starts.
  RETURN_IF_FAILED(RequireValues(y, x.steps * state_size));
  for (int32_t t = 0; t < x.steps; ++t) {
    // Only h carries over from one step to the next; both work arrays start again at zero.
    CnnSet(0.0, x_sum);
    CnnSet(0.0, o);
    RETURN_IF_FAILED(RnnFcForward(context, ways, at.input, Row(edges[0].data, t, step_input)));
    kernel::RnnAccumulate(ways.Product(at.input),
                          params.static_input ? ways.Product(at.static_input) : ConstValues(),
                          x_sum);
    // The order matters: the hidden way reads the old state, RecurTanhSum then replaces it, and
    // the output way below must see the new one.
    RETURN_IF_FAILED(RnnFcForward(context, ways, at.hidden, h));
    kernel::RecurTanhSum(ways.Product(at.hidden), x_sum, h);
    RETURN_IF_FAILED(RnnFcForward(context, ways, at.output, h));
    kernel::RecurTanh(ways.Product(at.output), o);
    CnnCopy(o, Row(y, t, state_size));
  }
  if (!params.expose_hidden) return kOk;
  // Unlike the LSTM, which makes room for its additional outputs itself, this layer must already
  // have exactly two.
  if (node.m_output_blobs.size() != 2 || node.m_output_data.size() != 2)
    return LOG_FAILURE(kRecurrentLengthError, "expose hidden output num error!\n");
  RETURN_IF_FAILED(AllocateOutput(node, state_size, 1));
  CnnCopy(h, node.m_output_data[1]);
  return kOk;
}

}  // namespace

// The bias codes and recorded deltas come last, because a way's data delta can rise until the
// final step has run. The ways are built and their weights turned into codes before the first
// product.
Status LstmForward(ForwardContext& context, OpNode& node) {
  RETURN_IF_FAILED(CheckRecurPrevLayer(node));
  Ways ways(node);
  RETURN_IF_FAILED(SetUpLstmRecurrentNodes(node, ways));
  RETURN_IF_FAILED(QuantizeWays(context, ways));
  RETURN_IF_FAILED(LstmForwardSub(context, node, ways));
  return MultiDelta(context, ways);
}

// RnnForwardSub turns the weights into codes itself, once the number of inputs is known to be
// right, so that step does not appear here as it does for the LSTM.
Status RnnForward(ForwardContext& context, OpNode& node) {
  RETURN_IF_FAILED(CheckRecurPrevLayer(node));
  Ways ways(node);
  RETURN_IF_FAILED(SetRnnCalcParam(node, ways));
  RETURN_IF_FAILED(RnnForwardSub(context, node, ways));
  return MultiDelta(context, ways);
}

}  // namespace tarlen

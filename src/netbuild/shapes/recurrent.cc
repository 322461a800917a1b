// LSTM and RNN layers. They read T time steps of N streams, perhaps a static input, and with
// expose_hidden the initial states; they then also give the final states.

#include <algorithm>
#include <span>

#include "netbuild/data_shape.h"
#include "netbuild/links.h"
#include "netbuild/shapes/layer_shapes.h"
#include "netbuild/status_codes.h"

namespace tarlen {
namespace {

constexpr Status kRecurrentTopError{0x4000E};

// The hidden state, and for an LSTM the cell state.
int CountExposedStates(const OpNode& node) {
  if (!node.m_recurrent.expose_hidden) return 0;
  return node.IsOneOf(OpType::kLSTM) ? 2 : 1;
}

Status CheckBottoms(const OpNode& node) {
  const bool is_lstm = node.IsOneOf(OpType::kLSTM);
  const int states = CountExposedStates(node);
  // An RNN without exposed states leaves here, so its number of inputs is not checked.
  if (!is_lstm && states == 0) return kOk;

  const int bottoms = static_cast<int>(node.m_input_names.size());
  // Besides the states there is the sequence and perhaps a static input. An LSTM takes 1 or 2
  // inputs, or 3 or 4 with expose_hidden; an RNN with expose_hidden takes 2 or 3.
  if (bottoms != states + 1 && bottoms != states + 2)
    return LAYER_FAILURE(
        kRecurrentError, node, "error:%s bottom size error,only %d or %d when ExposeHidden=%s!\n",
        is_lstm ? "LSTM" : "RNN", states + 1, states + 2, states > 0 ? "true" : "false");
  // The initial states are the last inputs, so counting from the end finds them with or without a
  // static input. The count has to be checked first, as last() needs that many entries.
  for (const OpNode* state : std::span(node.m_prev_nodes).last(states)) {
    if (state->m_input_height != node.m_output_channel)
      return LAYER_FAILURE(kRecurrentError, node,
                           "error:%s bottom height must equal to num_output!\n",
                           is_lstm ? "LSTM input h0/c0" : "RNN input  h0");
  }
  return kOk;
}

// Serves LSTM and RNN nodes alike. The sequence output is followed by one output for each exposed
// state, so an LSTM with expose_hidden must name 3.
Status CheckRnnOutput(const OpNode& node) {
  const int tops = static_cast<int>(node.m_output_names.size());
  const int expected = 1 + CountExposedStates(node);
  if (tops == expected) return kOk;
  if (expected == 1)
    return LAYER_FAILURE(kRecurrentTopError, node, "error:outputNames.size(%d) != 1!\n", tops);
  return LAYER_FAILURE(kRecurrentTopError, node, "error:outputNames.size(%d) != (%d))!\n", tops,
                       expected);
}

// The further inputs hold one step of the same streams, and the calibration fills the sequence.
Status CheckRecurrentInputParam(const OpNode& node, int32_t frame_count) {
  // The sizes are compared only when there are several inputs and all of them are inputs of the
  // network. Other nodes pass unchecked.
  if (node.m_prev_nodes.size() < 2 || !std::ranges::all_of(node.m_prev_nodes, IsInputNode))
    return kOk;
  const Blob& sequence = node.m_input_blobs.front();
  const auto is_one_step = [&](const Blob& blob) {
    return blob.Num() == 1 && blob.Channels() == sequence.Channels();
  };
  // With 80 calibration samples a sequence may have 20 steps of 4 streams, and each further input
  // must then be 1 by 4. The product is formed in 64 bits so that it cannot wrap into a match.
  if (sequence.Num() > 0 && int64_t{sequence.Num()} * sequence.Channels() == frame_count &&
      std::ranges::all_of(std::span(node.m_input_blobs).subspan(1), is_one_step))
    return kOk;
  return LAYER_FAILURE(kRecurrentError, node, "error:LSTM multi input size error!\n");
}

}  // namespace

Status CalcShapeRecurrent(const ShapeSettings& settings, OpNode& node) {
  RETURN_IF_FAILED(CheckBottoms(node));
  RETURN_IF_FAILED(CheckRnnOutput(node));

  const int32_t num_output = node.m_output_channel;
  node.m_recurrent.hidden_c = num_output;
  node.m_recurrent.hidden_h = 1;
  node.m_recurrent.hidden_w = 1;
  RETURN_IF_FAILED(SetOutputShape({node.m_input_num, node.m_input_channel, num_output}, node));
  // A final state is a single step in the layout of the sequence output. CheckRnnOutput has
  // already settled how many outputs there are.
  for (Blob& state : std::span(node.m_output_blobs).subspan(1))
    RETURN_IF_FAILED(GenDataShape({1, node.m_input_channel, num_output}, state));

  RETURN_IF_FAILED(CheckRecurrentInputParam(node, settings.frame_count));
  return kOk;
}

}  // namespace tarlen

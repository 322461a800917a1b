// The numbers of an LSTM or RNN layer: its shapes, row sizes, addresses and the output formats,
// worked out before any instruction is emitted.
#pragma once

#include <cstdint>

#include "global/status.h"
#include "isa/modes.h"
#include "isa/table_items.h"

namespace tarlen {

class OpNode;

// What an LSTM and an RNN check differently: the limits, the status codes and their words.
struct RecurrentRules {
  uint32_t sub_code;  // the op type, in the status codes
  uint32_t max_dim;
  const char* output_too_wide;
  const char* hidden_too_wide;
  const char* hidden_not_output;
  const char* missing_addr;         // with the input and output counts
  const char* missing_static_addr;  // with the input count, or the two counts
  uint32_t state_inputs;            // the initial states that an exposing layer reads
  uint32_t state_outputs;           // its outputs, with the sequence
  // The class that the layer's trace records name; a layer without one has none.
  const char* trace_name = nullptr;

  bool Traces() const;
};

// The layer's failures, by their number within the sub-code.
enum RecurrentFailure : uint32_t {
  kRecurrentOutputTooWide = 2,
  kRecurrentHiddenTooWide = 3,
  kRecurrentBitModeMismatch = 4,
  kRecurrentBadCalcType = 5,
  kRecurrentBadMode = 6,
  kRecurrentMissingAddr = 7,
};

constexpr Status RecurrentStatus(const RecurrentRules& rules, RecurrentFailure failure) {
  return Status{static_cast<int32_t>(0xB0000 + (rules.sub_code << 8) + failure)};
}

struct RecurrentPlan {
  bool expose_hidden = false;
  bool static_input = false;
  bool batch_mode = false;  // 16 streams at once
  bool report = false;
  bool consumer_is_fc = false;  // it reads all T * N rows as one batch

  uint32_t input_bytes = 1;   // of an element, as the node reads its input
  uint32_t output_bytes = 1;  // as the consumer reads the output
  uint32_t align = 16;
  uint32_t input_width = 0;
  uint32_t hidden_dim = 0;  // H, also the output width
  uint32_t input_row_bytes = 0;
  uint32_t output_row_bytes = 0;
  uint32_t hidden_row_bytes = 0;  // of one 32-bit row of the extra buffer

  uint32_t input_addr = 0;
  uint32_t output_addr = 0;
  uint32_t static_input_addr = 0;
  uint32_t hidden_input_addr = 0;
  uint32_t cell_input_low = 0, cell_input_high = 0;
  uint32_t hidden_output_addr = 0;
  uint32_t cell_output_addr = 0;
  uint32_t extra_buffer_addr = 0;

  OutQuantizationMode output_quant_mode = OUT_NO_QUANT;
  int32_t output_delta = 0;
  uint32_t output_rest_units = 0;  // of a row in the output's precision
  uint32_t hidden_rest_units = 0;  // of a 32-bit row of the output's width

  // The units of one output row, and of one 32-bit hidden row, that a store writes.
  uint32_t OutputStoreUnits() const;
  uint32_t HiddenStoreUnits() const;
};

Status PlanRecurrent(const OpNode& node, const RecurrentRules& rules, RecurrentPlan& plan);

// The four input-buffer rows of the layer; the step code loads the last. An RNN has the middle two
// the other way round.
struct RecurrentIbdRows {
  IBDParaTableItem input, hidden, output, hidden_step;
};
RecurrentIbdRows IbdRowsOf(const RecurrentPlan& plan);

// A row that configures only the output unit, with the node's beta and deltas.
DoutMivoParaTableItem OutputUnitRow(const OpNode& node, uint32_t c_addr_offset, uint32_t rest_units,
                                    float up_bound, float lower_bound, uint8_t range);

}  // namespace tarlen

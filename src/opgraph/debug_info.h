// The record that the model file carries for each generated layer, or for each part of one. The
// layer's block node fills it in, and the instruction generator completes it.
#pragma once

#include <cstdint>
#include <iosfwd>

namespace tarlen {

struct DebugInfo {
  // One line of labelled fields, then an empty line.
  void Print(std::ostream& out) const;

  uint8_t m_layer_type = 0;  // the low byte of the OpType
  uint8_t m_data_width = 0;  // bytes per element of the result
  uint32_t m_result_w = 0;
  uint32_t m_result_h = 0;
  uint32_t m_result_c = 0;
  uint16_t m_layer_id = 0;           // running number in the generated program
  uint32_t m_new_data_addr = 0;      // address of the result
  uint8_t m_m2m_flag = 0;            // the part runs memory to memory
  uint8_t m_report_flag = 0;         // the result is reported
  uint8_t m_batch_flag = 0;          // the part runs once per batch item
  uint32_t m_row_ddr_size = 0;       // bytes of one result row in DDR
  uint8_t m_bond_flag = 0;           // layout of the result
  uint32_t m_inst_base_addr = 0;     // the part's first instruction in its segment's stream
  uint8_t m_is_recurrent_fc = 0;     // the fully connected step of a recurrent layer
  uint8_t m_feeds_batch_node = 0;    // a consumer of this recurrent output runs in batch mode
  uint32_t m_output_mem_size = 0;    // bytes reserved for the node's outputs
  int32_t m_output_delta = 0;        // delta of the result, as its consumer reads it
  uint8_t m_var_length_flag = 0;     // the result's length is known only at run time
  uint8_t m_multi_class_output = 0;  // the part runs inside the box loop
  uint8_t m_report_block_flag = 0;   // a report node that reports line by line
};

}  // namespace tarlen

/*
 * Prints a debug record as labelled numbers for a reader; some members of the record are left out.
 */
#include "opgraph/debug_info.h"

#include <ostream>

namespace tarlen {

void DebugInfo::Print(std::ostream& out) const {
  // The parameter widens the one-byte members to uint32_t, since a uint8_t sent straight to the
  // stream would come out as a character.
  const auto field = [&out](const char* label, uint32_t value) {
    out << '[' << label << ": " << value << "] ";
  };
  field("layer id", m_layer_id);
  field("layer type", m_layer_type);
  field("data width", m_data_width);
  field("result c", m_result_c);
  field("result h", m_result_h);
  field("result w", m_result_w);
  field("row ddr size", m_row_ddr_size);
  field("new data addr", m_new_data_addr);
  field("inst base addr", m_inst_base_addr);
  field("m2m flag", m_m2m_flag);
  field("report flag", m_report_flag);
  field("batch flag", m_batch_flag);
  field("bond flag", m_bond_flag);
  field("is recurrent fc", m_is_recurrent_fc);
  out << '\n' << std::endl;
}

}  // namespace tarlen

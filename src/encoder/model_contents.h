// Everything that goes into a model file. It only borrows from the passes that made it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "isa/instructions.h"
#include "isa/table_items.h"
#include "opgraph/debug_info.h"
#include "opgraph/detection_settings.h"
#include "opgraph/op_type.h"

namespace tarlen {

class OpNode;

struct ModelSegment {
  std::span<InstructionBase* const> insts;
  QarnNetType net_type = QarnNetType::kPlain;
  std::span<OpNode*const> input_nodes, report_nodes, roi_nodes;
  DetectionSettings detection;
};

struct ModelContents {
  uint32_t arch_num = 0;
  uint32_t internal_stride = 0;
  uint32_t recurrent_tmax = 0;
  uint32_t tmp_buf_size = 0;
  std::vector<ModelSegment> segments;

  std::vector<std::span<const uint8_t>> para_blocks;  // the weights, in file order
  std::span<const uint32_t> compress_index;

  // What the generated code addresses by index, over all segments.
  std::span<const IBDParaTableItem> ibd_rows;
  std::span<const DoutMivoParaTableItem> dout_rows;
  std::span<const std::vector<uint32_t>> uncompressed_paras;

  std::span<const DebugInfo> debug_infos;
};

}  // namespace tarlen

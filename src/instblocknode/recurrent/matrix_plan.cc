#include "instblocknode/recurrent/matrix_plan.h"

#include <algorithm>

#include "global/log.h"
#include "global/public_functions/ceil.h"
#include "instblocknode/framework/input_buffer.h"
#include "instblocknode/recurrent/recurrent_plan.h"
#include "opgraph/op_node.h"

namespace tarlen {
namespace {

// Rows of A come in RAM lines of 16; a block fills at most half the input buffer, and never takes
// more than 256 rows.
constexpr uint32_t kRowGroup = 16;
constexpr uint32_t kBlockBytes = 16384;
constexpr uint32_t kMaxRowsPerBlock = 256;

// Rows of B on the engines at a time: four in 8-bit calculation, one in 16-bit.
constexpr uint32_t kGroupRows8 = 4;

constexpr uint32_t kLaneBytes8 = 16;
constexpr uint32_t kLaneElements16 = 8;

}  // namespace

std::optional<uint32_t> MatrixPlan::NextElementBytes() const {
  if (!next_bit_mode) return kPointBytes;
  if (*next_bit_mode > DataBitMode::k32Bit) return std::nullopt;
  return BytesPerElement(*next_bit_mode);
}

uint32_t MatrixPlan::StrideB() const { return CeilAlign(matrix_data_len, align); }

uint32_t MatrixPlan::OutputUnits() const {
  const std::optional<uint32_t> bytes = NextElementBytes();
  return bytes ? AlignedUnits(output_channel * *bytes, align) : 0;
}

uint32_t MatrixPlan::GroupEngines(bool full) const {
  if (is_16bit) return 1;
  return full ? kGroupRows8 : last_ip_data_len;
}

uint32_t MatrixPlan::PadLanes() const {
  const uint32_t lanes = calc_type == CalcType::k8Bit ? kLaneBytes8 : kLaneElements16;
  const uint32_t rest = input_width % lanes;
  return rest ? lanes - rest : 0;
}

Status MatrixPlan::SliceBlock(const OpNode& node) {
  const uint32_t k = input_width;
  if (PadLanes() != 0) {
    pad_words.assign(kMatrixPadWords,
                     calc_type == CalcType::k8Bit ? kMatrixPadWord8 : kMatrixPadWord16);
  }

  if (calc_type != CalcType::k8Bit && calc_type != CalcType::k16Bit) {
    return LOG_FAILURE(kMatrixBadCalcType, "ERROR: do not support other cal types. Return = %d\n",
                       static_cast<int>(calc_type));
  }
  const bool calc8 = calc_type == CalcType::k8Bit;
  if (k > (calc8 ? kMatrixMaxWidth8 : kMatrixMaxWidth16)) {
    return LOG_FAILURE(kMatrixTooWide,
                       "ERROR: input matrix width more than size of para ram. Return = %d\n",
                       static_cast<int>(k));
  }
  matrix_data_len = CeilAlign(calc8 ? k : 2 * k, kUnitBytes);
  rows_per_block =
      is_16bit ? kRowGroup : std::min(kBlockBytes / matrix_data_len * kRowGroup, kMaxRowsPerBlock);

  ip_data_len = is_16bit ? 1 : kGroupRows8;
  matrix_valid_addr = ip_read_data_len = UsedUnits(matrix_data_len);
  loop_matrix_load = CeilDiv(output_channel, ip_data_len);
  last_ip_data_len = output_channel - (loop_matrix_load - 1) * ip_data_len;

  if (data_bit_mode != DataBitMode::k8Bit && data_bit_mode != DataBitMode::k16Bit) {
    return LOG_FAILURE(kMatrixBadBitMode, "ERROR: do not support other date types. Return = %d\n",
                       static_cast<int>(data_bit_mode));
  }
  const uint32_t row_bytes = k * BytesPerElement(data_bit_mode);
  data_ddr_length = CeilAlign(row_bytes, align);
  ibd_rows.push_back({.m_din_width = row_bytes,
                      .m_align_bytes = AlignedUnits(row_bytes, align),
                      .m_width_step = 0});

  const std::optional<uint32_t> element_bytes = NextElementBytes();
  if (!element_bytes) {
    return LOG_FAILURE(kMatrixBadNextBitMode,
                       "ERROR: do not support other data types. Return = %d\n",
                       static_cast<int>(data_bit_mode));
  }
  const uint32_t raw = output_channel * *element_bytes;
  output_row_bytes = CeilAlign(raw, align);
  dout_rows.push_back(OutputUnitRow(node, output_row_bytes, RestUnits(raw, align), 0.0f, 0.0f, 0));
  return kOk;
}

}  // namespace tarlen

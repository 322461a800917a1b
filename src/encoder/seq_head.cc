#include "encoder/seq_head.h"

#include <sstream>
#include <string>

#include "encoder/file_format.h"
#include "opgraph/op_node.h"

namespace tarlen {
namespace {

constexpr size_t kMaxPorts = UINT8_MAX;

// The three kinds of record spell the limit differently in their warning.
constexpr char kInputNameTooLong[] =
    "The length[%d] of name[%s] should less than [%d], cut to [%s]\n";
constexpr char kReportNameTooLong[] =
    "The length[%d] of name[%s] should less than %d, cut to [%s]\n";
constexpr char kRoiNameTooLong[] = "The length[%d] of name[%s] should less than[%d], cut to [%s]\n";

void PutInputRecord(const OpNode& node, ByteWriter& out) {
  const bool has_bottom = !node.m_input_names.empty();
  if (node.m_input_names.size() > 1) LOG_WARNING("Input name of data ndoe should be only one\n");
  if (!has_bottom && node.m_output_names.size() != 1)
    LOG_WARNING("Output name of data ndoe should be only one\n");

  const PreprocessParams& input = node.m_preprocess;
  out.U32(node.m_input_height, node.m_input_width, node.m_input_channel);
  out.U16(node.m_bond_type == BondType::kBond0, input.image_type);
  PutName(has_bottom ? node.m_input_names : node.m_output_names, kInputNameTooLong, out);
  out.U8(input.rgb_order, input.input_data_kind).Align(kLineBytes);
}

void PutReportRecord(const OpNode& node, ByteWriter& out) {
  if (node.m_input_names.size() > 1) LOG_WARNING("Input name of report ndoe should be only one\n");

  out.U32(node.m_input_height, node.m_input_width, node.m_input_channel);
  out.U16(node.m_bond_type, HandsOverTransposed(node));
  PutName(node.m_input_names, kReportNameTooLong, out);
  out.U8(node.m_format).Align(kLineBytes);
}

int32_t FixedSpatialScale(const OpNode& node) {
  return ToFixed12(static_cast<float>(node.m_roi.spatial_scale));
}

// The record is named after the output of the node's first consumer.
std::span<const std::string> RoiRecordNames(const OpNode& node) {
  if (node.m_next_nodes.empty()) return {};
  const std::vector<std::string>& names = node.m_next_nodes.front()->m_output_names;
  if (!names.empty() && (node.m_next_nodes.size() > 1 || names.size() > 1))
    LOG_WARNING("Previous node and output of Previous node should be only one\n");
  return names;
}

void PutRoiRecord(const OpNode& node, ByteWriter& out) {
  const RoiBlocking& blocking = node.m_roi.blocking;
  out.U32(FixedSpatialScale(node), node.m_input_height, node.m_input_width,
          node.m_roi.max_roi_frame_cnt);
  out.U32(node.m_output_height, node.m_output_width, node.m_input_channel, node.m_output_channel);
  out.U32(blocking.block_num, blocking.din_block_height_max, blocking.din_w_ram_offset,
          blocking.din_h_ram_offset);
  out.U32(blocking.total_din_w_ram_offset, blocking.total_din_h_ram_offset);
  out.U8(blocking.is_ping_pong_mode, IsHighPrecision(node), IsPositionSensitive(node),
         blocking.total_is_ping_pong_mode);
  out.Align(kLineBytes);
  PutName(RoiRecordNames(node), kRoiNameTooLong, out);
  out.PadTo(out.Size() + kLineBytes);
}

void PrintRoiDebugInfo(const OpNode& node, int index) {
  const RoiBlocking& blocking = node.m_roi.blocking;
  const std::pair<const char*, int32_t> fields[] = {
      {"roi_flag", IsPositionSensitive(node)},
      {"roi_input_channel", node.m_input_channel},
      {"roi_input_height", node.m_input_height},
      {"roi_input_width", node.m_input_width},
      {"is_ping_pong_mode", blocking.is_ping_pong_mode},
      {"total_is_ping_pong_mode", blocking.total_is_ping_pong_mode},
      {"box_number", node.m_roi.max_roi_frame_cnt},
      {"roi_box_height", node.m_output_height},
      {"roi_box_width", node.m_output_width},
      {"is_calc_high_precision", IsHighPrecision(node)},
      {"roi_scale_20_12", FixedSpatialScale(node)},
      {"din_block_height_max", blocking.din_block_height_max},
      {"block_num", blocking.block_num},
      {"din_w_ram_offset", blocking.din_w_ram_offset},
      {"din_h_ram_offset", blocking.din_h_ram_offset},
      {"total_din_w_ram_offset", blocking.total_din_w_ram_offset},
      {"total_din_h_ram_offset", blocking.total_din_h_ram_offset},
  };
  std::ostringstream text;
  for (const auto& [label, value] : fields) text << label << ':' << value << ", ";
  text << "layer_name:" << node.GetName();
  LOG_INFO("\nroi_debug_info[%d]: %s\n", index, text.str().c_str());
}

// The head counts a segment's inputs, and its reports, in one byte.
Status CheckPortCount(size_t count, const char* kind, int segment, Status failure) {
  if (count == 0) return LOG_FAILURE(failure, "QARN Node.%d %s node num is zero\n", segment, kind);
  if (count > kMaxPorts)
    return LOG_FAILURE(failure, "QARN Node.%d %s node num exceeds %zu\n", segment, kind, kMaxPorts);
  return kOk;
}

Status SetInputInfo(const ModelSegment& segment, int index, SeqHead& head) {
  RETURN_IF_FAILED(CheckPortCount(segment.input_nodes.size(), "input", index, kBadInputCount));
  for (const OpNode* node : segment.input_nodes) PutInputRecord(*node, head.input_records);
  return kOk;
}

Status SetReportInfo(const ModelSegment& segment, int index, SeqHead& head) {
  RETURN_IF_FAILED(CheckPortCount(segment.report_nodes.size(), "report", index, kBadReportCount));
  for (const OpNode* node : segment.report_nodes) PutReportRecord(*node, head.report_records);
  return kOk;
}

Status SetRoiInfo(const ModelSegment& segment, int& roi_index, SeqHead& head) {
  const size_t count = segment.roi_nodes.size();
  if (count > kMaxRoiNodes) return LOG_FAILURE(kBadRoiCount, "roi node number error\n");
  if ((count > 0) != (segment.net_type == QarnNetType::kRoi))
    return LOG_FAILURE(kRoiNetTypeMismatch, "roi node number = %zu but netType = %d\n", count,
                       static_cast<int>(segment.net_type));
  for (const OpNode* node : segment.roi_nodes) {
    PutRoiRecord(*node, head.roi_records);
    PrintRoiDebugInfo(*node, roi_index++);
  }
  return kOk;
}

}  // namespace

bool HandsOverTransposed(const OpNode& node) {
  return !node.m_output_blobs.empty() && node.m_output_blobs.front().m_is_t;
}

bool IsHighPrecision(const OpNode& node) { return node.m_calc_type != CalcType::k8Bit; }
bool IsPositionSensitive(const OpNode& node) { return node.GetOpType() != OpType::kROIPooling; }

void PutName(std::span<const std::string> names, const char* too_long_warning, ByteWriter& out) {
  const std::string name = names.empty() ? "" : names.front();
  const std::string cut = name.substr(0, kNameBytes - 1);
  if (cut != name)
    LOG_WARNING(too_long_warning, static_cast<int>(name.size()), name.c_str(), kNameBytes,
                cut.c_str());
  out.Text(kNameBytes, cut.c_str());  // NOLINT(readability-redundant-string-cstr): ends at a NUL
}

Status BuildSeqHeads(std::span<const ModelSegment> segments, std::vector<SeqHead>& heads) {
  if (segments.size() > kMaxSegments)
    return LOG_FAILURE(kTooManySegments, "sequence number %zu exceeds 32!\n", segments.size());
  const int count = static_cast<int>(segments.size());
  heads.assign(count, {});
  for (int i = 0; i < count; ++i) RETURN_IF_FAILED(SetInputInfo(segments[i], i, heads[i]));
  for (int i = 0; i < count; ++i) RETURN_IF_FAILED(SetReportInfo(segments[i], i, heads[i]));
  int roi_index = 0;
  for (int i = 0; i < count; ++i) RETURN_IF_FAILED(SetRoiInfo(segments[i], roi_index, heads[i]));
  return kOk;
}

}  // namespace tarlen

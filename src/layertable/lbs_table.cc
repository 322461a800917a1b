/*
 * Builds the layer table in memory and writes it out in one go. The file holds a table head, then
 * a head and a body for each segment, then one parameter area shared by all segments. Segment
 * lists are checked and the parameter area is sized first; then each segment is formatted in turn,
 * its layers appending their blocks to the shared area as their entries are written. The table
 * head comes last, as it needs the total sizes, and its checksum is filled in once all pieces are
 * gathered. Any failure returns before something is written to the file.
 */
#include "layertable/lbs_table.h"

#include <algorithm>

#include "encoder/file_format.h"
#include "encoder/model_head.h"
#include "encoder/seq_head.h"
#include "global/log.h"
#include "layertable/layer_entries.h"

namespace tarlen {
namespace {

// Must equal what FormatLBSTableHead emits, since the parameter offset is counted from it.
constexpr uint32_t kTableHeadBytes = 64;
constexpr uint32_t kFixedSegHeadLines = 2;
// These counts must match the bytes of the Put functions below. An input part has 16 bytes of
// shape and flags, which leaves 32 for the name; an output part adds one more line for the format.
constexpr uint32_t kInputPartLines = 3;
constexpr uint32_t kOutputPartLines = 4;
constexpr uint32_t kRoiPartLines = 6;
constexpr uint32_t kDecBboxPartLines = 2;
constexpr uint8_t kTableRunMode = 1;

constexpr char kNameTooLong[] = "The length[%d] of name[%s] should less than %d, cut to [%s]\n";
constexpr char kRoiNameTooLong[] = "The length[%d] of name[%s] should less than[%d], cut to [%s].";

bool HasDecBboxPart(const LbsSegment& segment) { return segment.detection.HasBoxCounts(); }

// The lines of a segment head after its two fixed ones.
uint32_t GetSegHeadLineNum(const LbsSegment& segment) {
  // One input, two outputs and one ROI layer without box counts give 3 + 8 + 6 = 17 lines.
  return kInputPartLines * segment.inputs.size() + kOutputPartLines * segment.outputs.size() +
         kRoiPartLines * segment.rois.size() + (HasDecBboxPart(segment) ? kDecBboxPartLines : 0);
}

Status CheckSegments(std::span<const LbsSegment> segments) {
  // Segment and ROI counts later go into single bytes of the heads.
  if (segments.size() > kMaxSegments)
    return LOG_FAILURE(kTooManySegments, "allocDecbbox number %d exceeds %u!\n",
                       static_cast<int>(segments.size()), static_cast<unsigned>(kMaxSegments));
  for (const LbsSegment& segment : segments)
    if (segment.rois.size() > kMaxRoiNodes)
      return LOG_FAILURE(kBadRoiNodeCount, "roi node number error\n");
  uint32_t head_lines = 0;
  for (const LbsSegment& segment : segments) head_lines += GetSegHeadLineNum(segment);
  // The sum is also 0 for an empty segment list, so a table without segments ends here.
  if (head_lines == 0)
    return LOG_FAILURE(kBadSegmentLists, "LBS:seghead size has not been prepared.\n");
  for (size_t s = 0; s < segments.size(); ++s) {
    const LbsSegment& segment = segments[s];
    // Normalisation types belong to inputs by position; FormatNetSegBody hands them out in that
    // order.
    if (segment.inputs.size() != segment.norm_types.size())
      return LOG_FAILURE(kBadSegmentLists,
                         "LBS: index[%zu] size of Preprocess[%zu] and normtype[%zu] is not match!",
                         s, segment.inputs.size(), segment.norm_types.size());
    if (static_cast<int32_t>(segment.net_type) < 0)
      return LOG_FAILURE(kBadSegmentLists, "Converting a negative integer to unsigned !");
  }
  return kOk;
}

// The name of a segment's input or output: that of the data it reads, or else of its result.
Status PutDataReportTopName(const OpNode& node, ByteWriter& out) {
  const std::vector<std::string>& names =
      node.m_input_names.empty() ? node.m_output_names : node.m_input_names;
  // Several names only cause a warning; an empty list causes the warning and then the failure
  // below.
  if (names.size() != 1) LOG_WARNING("input or output name should be only one\n");
  if (names.empty())
    return LOG_FAILURE(kFailure, "Layer[%s] input or output names is empty.",
                       node.GetName().c_str());
  PutName(names, kNameTooLong, out);
  return kOk;
}

Status PutInputPart(const OpNode& node, ByteWriter& out) {
  // The normalisation configured for the input, whatever its image type; the model file's input
  // record carries the image type instead.
  out.U32(node.m_input_height, node.m_input_width, node.m_input_channel);
  out.U8(node.m_preprocess.norm_type, node.m_bond_type == BondType::kBond0).U16(node.m_id);
  RETURN_IF_FAILED(PutDataReportTopName(node, out));
  return kOk;
}

Status PutOutputPart(const OpNode& node, ByteWriter& out) {
  out.U32(node.m_output_height, node.m_output_width, node.m_output_channel);
  out.U8(HandsOverTransposed(node), node.m_bond_type == BondType::kBond0).U16(node.m_id);
  RETURN_IF_FAILED(PutDataReportTopName(node, out));
  // The object expression is evaluated before the argument, so Size() already counts the format
  // byte, and 15 more complete the line.
  out.U8(node.m_format).PadTo(out.Size() + kLbsLineBytes - 1);
  return kOk;
}

// The ROI layer is named after the output of the Proposal that feeds it.
std::span<const std::string> ProposalNames(const OpNode& node) {
  // Without a source node the name list is empty, and front() must not be called.
  if (node.m_source_nodes.empty()) return {};
  return node.m_source_nodes.front()->m_output_names;
}

void PutRoiPart(const OpNode& node, ByteWriter& out) {
  const RoiBlocking& blocking = node.m_roi.blocking;
  out.U32(node.m_input_height, node.m_input_width, Q12(node.m_roi.spatial_scale));
  out.U8(blocking.is_ping_pong_mode, IsHighPrecision(node), IsPositionSensitive(node),
         blocking.total_is_ping_pong_mode);
  out.U32(node.m_output_height, node.m_output_width, node.m_output_channel,
          node.m_roi.max_roi_frame_cnt);
  out.U32(blocking.block_num, blocking.din_block_height_max, 0, 0);
  out.U32(blocking.din_w_ram_offset, blocking.din_h_ram_offset, blocking.total_din_w_ram_offset,
          blocking.total_din_h_ram_offset);
  PutName(ProposalNames(node), kRoiNameTooLong, out);
}

Status FormatNetSegHead(const LbsSegment& segment, const LbsSettings& settings, ByteWriter& out) {
  const uint32_t head_lines = GetSegHeadLineNum(segment);
  out.U8(segment.net_type, segment.inputs.size(), segment.outputs.size(), segment.rois.size());
  // The size covers only the variable parts, not the two fixed lines: 17 lines give 272. The table
  // head sums the segments in the same way.
  out.U32(settings.tmp_buf_size, kLbsLineBytes * head_lines, segment.layers.size());
  out.U16(segment.net_type == QarnNetType::kRecurrent ? settings.recurrent_tmax : 0);
  out.U8(segment.detection.flags, 0).U32(0, 0, 0);
  // The parts carry no tag of their kind. Their order, with the counts written above, is what
  // tells them apart.
  for (const OpNode* node : segment.inputs) RETURN_IF_FAILED(PutInputPart(*node, out));
  for (const OpNode* node : segment.outputs) RETURN_IF_FAILED(PutOutputPart(*node, out));
  for (const OpNode* node : segment.rois) PutRoiPart(*node, out);
  if (HasDecBboxPart(segment)) {
    // The end is taken before the two words go in, so the 8 bytes are padded to the full 32.
    const uint32_t end = out.Size() + kDecBboxPartLines * kLbsLineBytes;
    out.U32(segment.detection.box_num, segment.detection.variance_box_num).PadTo(end);
  }
  // Catches a part whose bytes no longer match its line count, which would shift everything behind
  // it.
  if (out.Size() != kLbsLineBytes * (kFixedSegHeadLines + head_lines))
    return LOG_FAILURE(kFailure, "Check [%s] failed. \n", "sizeNetSegHead[i] > 0");
  return kOk;
}

// An unknown type is logged and counts as no lines; the failure itself comes from WriteEntry.
uint32_t EntryLines(const OpNode& node) {
  if (node.GetOpType() == OpType::kPreprocess) return kDataEntryLines;
  const LayerEntryKind* kind = FindLayerEntryKind(node.GetOpType());
  if (kind) return kind->lines;
  LOG_ERROR("LBS: invalid op type[%d].\n", static_cast<int>(node.GetOpType()));
  return 0;
}

// Report nodes have entries of zero lines, so a segment made up of them alone has size 0 and is
// refused by the caller.
uint32_t GetLayerSize(const LbsSegment& segment) {
  uint32_t lines = 0;
  for (const OpNode* node : segment.layers) lines += EntryLines(*node);
  return kLbsLineBytes * lines;
}

// InputAddress and OutputAddress turn a missing address into 0, which would look like a real one
// in the entry, so absence has to be caught here. Input nodes need no input address, and report
// nodes need neither.
Status CheckAddresses(const OpNode& node) {
  if (node.GetOpType() == OpType::kReportop) return kOk;
  if (node.GetOpType() != OpType::kPreprocess && node.m_input_addrs.empty())
    return LOG_FAILURE(kFailure, "Check [%s] failed. \n", "curOpNode.m_oldAddr.size() > 0");
  if (node.m_output_addrs.empty())
    return LOG_FAILURE(kFailure, "Check [%s] failed. \n", "curOpNode.m_newAddr.size() > 0");
  return kOk;
}

Status WriteEntry(const OpNode& node, uint32_t norm_type, ByteWriter& body, ByteWriter& params) {
  // The entry is built apart so that its size can be checked before it joins the body. Parameter
  // blocks go straight to the shared area, so after a failure that area may hold part of a block
  // and the whole table must be given up.
  ByteWriter entry;
  const EntryContext context{.node = node, .entry = entry, .params = params};
  uint32_t lines = kDataEntryLines;
  if (node.GetOpType() == OpType::kPreprocess) {
    RETURN_IF_FAILED(WriteDataTable(context, norm_type));
  } else {
    const LayerEntryKind* kind = FindLayerEntryKind(node.GetOpType());
    if (!kind)
      return LOG_FAILURE(kUnsupportedLayerType, "LBS:Unsupported layer type[%d]!",
                         static_cast<int>(node.GetOpType()));
    if (kind->trace) LOG_TRACE(g_dump_flag, kind->trace, node.GetName().c_str(), node.m_id);
    RETURN_IF_FAILED(kind->write(context));
    lines = kind->lines;
  }
  if (entry.Size() != kLbsLineBytes * lines)
    return LOG_FAILURE(kFailure, "Layer[%s]: entry of %u bytes, not %u lines.\n",
                       node.GetName().c_str(), entry.Size(), lines);
  body.Append(entry.Bytes());
  return kOk;
}

Status FormatNetSegBody(const LbsSegment& segment, ByteWriter& body, ByteWriter& params) {
  size_t inputs_seen = 0;
  for (const OpNode* node : segment.layers) {
    RETURN_IF_FAILED(CheckAddresses(*node));
    uint32_t norm_type = 0;
    if (node->GetOpType() == OpType::kPreprocess) {
      // Counts the Preprocess nodes met among the layers, which may be more than the inputs that
      // CheckSegments compared with this list.
      if (inputs_seen >= segment.norm_types.size())
        return LOG_FAILURE(kBadSegmentLists,
                           "LBS: size of Preprocess[%zu] and normtype[%zu] is not match!",
                           inputs_seen + 1, segment.norm_types.size());
      norm_type = segment.norm_types[inputs_seen++];
    }
    RETURN_IF_FAILED(WriteEntry(*node, norm_type, body, params));
  }
  return kOk;
}

Status CalcParamSize(std::span<const LbsSegment> segments, uint32_t& size) {
  size = 0;
  for (const LbsSegment& segment : segments) {
    for (const OpNode* node : segment.layers) {
      const LayerEntryKind* kind = FindLayerEntryKind(node->GetOpType());
      // Input nodes have no row and add nothing. Types that are not supported are passed over here
      // too and fail once their entry is written.
      if (!kind || !kind->param_size) continue;
      RETURN_IF_FAILED(kind->param_size(*node, size));
      // Rounding after each layer mirrors EndBlock. Blocks of 12 and 20 bytes take 16 + 32 = 48;
      // rounding only their sum would give 32, too little for the second block.
      size = CeilToLine(size);
    }
  }
  return kOk;
}

ByteWriter FormatLBSTableHead(std::span<const LbsSegment> segments, const LbsSettings& settings,
                              uint32_t segments_bytes, uint32_t param_size) {
  uint32_t seg_head_size = 0;
  for (const LbsSegment& segment : segments)
    seg_head_size += kLbsLineBytes * GetSegHeadLineNum(segment);
  // One segment that decodes boxes is enough to raise the architecture for the whole table.
  const bool decodes = std::ranges::any_of(segments, [](const LbsSegment& segment) {
    return (segment.detection.flags & DetectionSettings::kDecBbox) != 0;
  });
  // Counted from the start of the file: 1600 bytes of segments put the area at 1664. The offsets
  // in layer entries count from the start of this area instead.
  const uint32_t param_offset = kTableHeadBytes + segments_bytes;

  ByteWriter head;
  // The leading 0 holds the place of the checksum, which WriteOutLBSTable fills in.
  head.U32(0, seg_head_size + param_size, kTableHeadBytes, settings.tmp_buf_size);
  PutVersionLines(settings.arch_num,
                  decodes ? Architecture::kWithDetectionUnits : Architecture::kBase, head);
  head.U8(kTableRunMode, segments.size(), settings.internal_stride, 0);
  head.U32(param_offset, param_size, param_offset + param_size);
  return head;
}

}  // namespace

Status LbsTable::WriteOutLBSTable() const {
  RETURN_IF_FAILED(CheckSegments(m_segments));
  uint32_t param_size = 0;
  RETURN_IF_FAILED(CalcParamSize(m_segments, param_size));

  std::vector<ByteWriter> areas;  // each segment's head and body
  ByteWriter params;
  uint32_t segments_bytes = 0;
  for (size_t s = 0; s < m_segments.size(); ++s) {
    const LbsSegment& segment = m_segments[s];
    // Adding to the vector may move its elements, so the new writer's reference is used for this
    // call only, and the sizes below are read by index.
    RETURN_IF_FAILED(FormatNetSegHead(segment, m_settings, areas.emplace_back()));
    const uint32_t body_size = GetLayerSize(segment);
    if (body_size == 0)
      return LOG_FAILURE(kFailure, "Seg[%u] body size[%u] should greater than 0.\n",
                         static_cast<unsigned>(s), body_size);
    RETURN_IF_FAILED(FormatNetSegBody(segment, areas.emplace_back(), params));
    segments_bytes += areas[areas.size() - 2].Size() + areas.back().Size();
  }
  // Sizers may reserve more than the writers use, but never less. The padding below makes up the
  // difference, so that the size and end offset in the table head hold.
  if (params.Size() > param_size)
    return LOG_FAILURE(kFailure, "LBS: parameter blocks of %u bytes exceed the area of %u.\n",
                       params.Size(), param_size);
  params.PadTo(param_size);

  ByteWriter head = FormatLBSTableHead(m_segments, m_settings, segments_bytes, param_size);
  Pieces pieces{head.Bytes()};
  for (const ByteWriter& area : areas) pieces.push_back(area.Bytes());
  pieces.push_back(params.Bytes());
  // The checksum is computed while its own word is still 0, and only after every piece, parameters
  // included, is in the list.
  head.OverwriteU32(0, FileCrc(pieces));
  return WritePieces(pieces, m_settings.model_name, false, kLayerTableNotWritten);
}

}  // namespace tarlen

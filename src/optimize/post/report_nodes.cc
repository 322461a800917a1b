// Every reported top gets a node that copies it out of the segment.

#include <algorithm>

#include "optimize/post/post_optimize.h"
#include "optimize/post/status_codes.h"
#include "optimize/post/trace.h"
#include "optimize/post/walks.h"

namespace tarlen {
namespace {

constexpr int32_t kMaxReports = 32;
constexpr int kTransposedVectorFormat = 1;

// All that is computed from the sequence of a recurrent node has a row for each time step.
void SetOutputWithT(const OpNode& recurrent) {
  for (OpNode* node : Downstream(recurrent.m_output_blobs.front().m_consumer_nodes)) {
    POST_TRACE_START();
    for (Blob& top : node->m_output_blobs) top.m_is_t = true;
  }
}

Status WriteReportNodeProcessWay(OpNode& report) {
  const bool transposed = report.m_output_blobs.front().m_is_t;
  if (report.m_prev_nodes.front()->IsOneOf(OpType::kNMS, OpType::kSort, OpType::kFilterBox)) {
    report.m_format = ReportFormat::kBoxes;
  } else if (report.m_bond_type == BondType::kBond1) {
    // In a network of recurrent layers a report hands each result to the host as one row a run of
    // its loop (a step, or a final state), which it fills from the elements of one column: the rows
    // of a map wider than one element do not fit it. A Reshape behind the recurrent layer can
    // leave such rows; another in front of the report can bring them back into a column.
    const int32_t width = report.m_input_blobs.front().Width();
    if (report.m_recurrent_input && width != 1)
      return LOG_FAILURE(kReportFormatError,
                         "layer name: [%s]. error:a result of a network with LSTM/RNN goes to the "
                         "host one column at a time, not in rows of %d\n",
                         report.m_prev_nodes.front()->GetName().c_str(), width);
    report.m_format = transposed ? ReportFormat::kTransposedTensor : ReportFormat::kTensor;
  } else if (!transposed) {
    report.m_format = ReportFormat::kVector;
  } else {
    return LOG_FAILURE(kReportFormatError, "Unsupported REPORT output format (%d)\n",
                       kTransposedVectorFormat);
  }
  return kOk;
}

void CopyDataKind(const OpNode& producer, OpNode& report) {
  report.m_recurrent_output_flag = producer.m_recurrent_output_flag;
  report.m_detection.result_line_size = producer.m_detection.result_line_size;
  report.m_detection.multi_class_output = producer.m_detection.multi_class_output;
  report.SetVarLengthOutput(producer.IsVarLengthOutput());
  report.SetBboxReport(producer.IsVarLengthOutput());
}

}  // namespace

Status PostOptimize::AddReportNode() {
  POST_TRACE_START();
  const auto first_recurrent = std::ranges::find_if(m_nodes, &OpNode::IsRecurrentOp);
  const OpNode* recurrent = first_recurrent == m_nodes.end() ? nullptr : *first_recurrent;
  if (recurrent) SetOutputWithT(*recurrent);

  NodeList nodes;
  int32_t count = 0;
  for (OpNode* node : m_nodes) {
    nodes.push_back(node);
    for (size_t top = 0; top < node->m_output_blobs.size() && node->IsReported(); ++top) {
      if (node->m_output_blobs[top].m_report_flag == ReportFlag::kNone) continue;
      if (count == kMaxReports)
        return LOG_FAILURE(kTooManyReports, "Number of report node more than %d.\n", kMaxReports);
      OpNode& report = NewReportNode({node, top}, count++);
      report.m_recurrent_input = recurrent != nullptr;
      report.m_batch_mode = recurrent ? recurrent->m_batch_num : 1;
      RETURN_IF_FAILED(WriteReportNodeProcessWay(report));
      nodes.push_back(&report);
    }
    node->m_report_flag = ReportFlag::kNone;
  }
  m_nodes = std::move(nodes);
  return kOk;
}

OpNode& PostOptimize::NewReportNode(Top source, int32_t port) {
  OpNode& producer = *source.node;
  Blob blob(source.GetBlob().Shape());
  blob.m_align = static_cast<int32_t>(m_internal_stride);
  blob.m_report_flag = producer.m_report_flag;
  if (blob.Rank() > 2) UnbondConsumers(producer);

  OpNode& report = NewNode(NumberedName(producer.GetName() + "_report", m_segment_index, port),
                           OpType::kReportop);
  report.m_input_index = port;
  report.m_report_flag = producer.m_report_flag;
  report.m_source_nodes = {&producer};
  report.m_bond_type = blob.m_bond_type;
  report.m_align_bytes = blob.m_align;
  CopyDataKind(producer, report);
  Connect(source, blob, report);
  AddTop(blob, report).GetBlob().m_is_t = source.GetBlob().m_is_t;

  report.m_input_data_size = report.m_output_data_size = blob.Count();
  report.m_aligned_input_data_size = report.m_aligned_output_data_size =
      producer.IsOneOf(OpType::kSlice)
          ? AlignedSize(ExtentOf(blob), DataBitMode::k32Bit, m_internal_stride)
          : producer.m_aligned_output_data_size;
  return report;
}

// A report reads plain rows, so the other consumers cannot have their channels interleaved.
void PostOptimize::UnbondConsumers(OpNode& node) const {
  if (node.m_next_nodes.empty() || node.m_next_nodes.front()->m_bond_type != BondType::kBond4)
    return;
  node.m_aligned_output_data_size =
      AlignedSize(OutputExtent(node), DataBitMode::k32Bit, m_internal_stride);
  for (OpNode* consumer : node.m_next_nodes) {
    consumer->m_bond_type = BondType::kBond1;
    consumer->m_aligned_input_data_size = node.m_aligned_output_data_size;
  }
}

}  // namespace tarlen

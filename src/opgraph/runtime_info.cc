/*
 * Builds a list of steps, each a segment or a CPU layer, and prints it as text records whose order
 * number is the step's index. Control passes through three stages: noting the CPU layers,
 * appending a step per segment behind the Custom layers that feed it, then inserting the remaining
 * CPU layers and writing the file. The stages share m_steps, and an insertion renumbers the steps
 * behind it, so numbers are written only at the end. A segment step keeps an index with which the
 * last stage finds its nodes and net type in the caller's vectors.
 */
#include "opgraph/runtime_info.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <locale>

#include "global/log.h"
#include "opgraph/separators.h"

namespace tarlen {
namespace {

constexpr char kRuntimeOrderFile[] = "RUNTIME.txt";

// "<layer>.<blob>"
std::string QualifiedName(const OpNode& layer, const std::vector<std::string>& blob_names,
                          size_t index) {
  // A blob without a recorded name leaves the part behind the dot empty, so layer "a/b" gives
  // "a_b.".
  const std::string blob_name = index < blob_names.size() ? blob_names[index] : "";
  return ReplaceSeparators(layer.GetName() + '.' + blob_name);
}

void WriteLayout(std::ostream& out, BondType bond_type, int32_t c, int32_t h, int32_t w) {
  out << " [bond_" << static_cast<int32_t>(bond_type) << "][" << c << "][" << h << "][" << w
      << "] ";
}

void WriteInputLayout(std::ostream& out, const OpNode& node) {
  WriteLayout(out, node.m_bond_type, node.m_input_channel, node.m_input_height, node.m_input_width);
}

void WriteBlobLayout(std::ostream& out, const Blob& blob) {
  WriteLayout(out, blob.m_bond_type, blob.Channels(), blob.Height(), blob.Width());
}

// An input was either added where the network was cut, or is one of the network's own.
void WriteVopInput(std::ostream& out, const OpNode& input) {
  if (input.m_source_nodes.empty())
    out << QualifiedName(input, input.m_output_names, 0) << " [Exist]";
  else
    out << QualifiedName(*input.m_source_nodes.front(), input.m_input_names, 0) << " [Add]";
  WriteInputLayout(out, input);
}

// An output goes by the name of the top that it reports. An input that is reported as it stands
// has no producer, and names its own top.
void WriteVopOutput(std::ostream& out, const OpNode& output) {
  // Both lists are checked because the producer comes from one and the index of its top from the
  // other.
  const bool has_producer = !output.m_prev_nodes.empty() && !output.m_input_blobs.empty();
  const OpNode& producer = has_producer ? *output.m_prev_nodes.front() : output;
  const size_t top = has_producer ? output.m_input_blobs.front().m_output_index : 0;
  out << QualifiedName(producer, producer.m_output_names, top);
  WriteInputLayout(out, output);
}

void WriteCopRecord(std::ostream& out, size_t order, const OpNode& node) {
  out << "Name: " << ReplaceSeparators(node.GetName()) << "\nClassify: COP\nSub_net_type: NULL";
  out << "\nInput: ";
  // The smaller size bounds the index, since the body reads both lists at i.
  for (size_t i = 0; i < std::min(node.m_prev_nodes.size(), node.m_input_blobs.size()); ++i) {
    out << QualifiedName(*node.m_prev_nodes[i], node.m_input_names, i);
    WriteBlobLayout(out, node.m_input_blobs[i]);
  }
  out << "\nOutput: ";
  for (size_t i = 0; i < node.m_output_blobs.size(); ++i) {
    out << QualifiedName(node, node.m_output_names, i);
    WriteBlobLayout(out, node.m_output_blobs[i]);
  }
  out << "\nReport_flag: NULL\nOrder: " << order << "\nLayer_cnt: 1\n\n";
}

}  // namespace

void RuntimeInfo::CollectCpuNodes(const NodeList& nodes) {
  *this = {};
  // Graph order is kept, and the last stage relies on it: a CPU layer that feeds another has to be
  // placed before it, or the search for the producer fails.
  std::ranges::copy_if(nodes, std::back_inserter(m_cpu_nodes), &OpNode::m_cpu_flag);
}

Status RuntimeInfo::GenerateAndSaveRuntimeInfo(const NodeList& segment) {
  // The index counts the calls that succeeded, so the vectors handed over later must list the
  // segments in the order of these calls.
  Step step{.segment_index = m_segment_count};
  for (OpNode* node : segment) {
    if (node->GetOpType() == OpType::kPreprocess) step.inputs.push_back(node);
    if (node->IsReported()) step.outputs.push_back(node);
  }
  if (step.inputs.empty() || step.outputs.empty())
    return LOG_FAILURE(kFailure, "no input[%ld]/output[%ld] error\n", std::ssize(step.inputs),
                       std::ssize(step.outputs));

  // Runs before the segment's own step is pushed, which gives the feeding layers the lower order
  // numbers.
  for (const OpNode* input : step.inputs)
    for (const OpNode* source : input->m_source_nodes) AddCustomCpuNode(*source);
  m_steps.push_back(std::move(step));
  ++m_segment_count;
  return kOk;
}

Status RuntimeInfo::GenRuntimeOrderAndOutput(const std::vector<NodeList>& segments,
                                             const std::vector<QarnNetType>& net_types) {
  for (const OpNode* node : m_cpu_nodes) {
    if (IsPlaced(*node)) continue;
    size_t order = 0;
    RETURN_IF_FAILED(GenRuntimeOrderPre(segments, *node, order));
    // Without any step to stand behind, the layer would leave order 0 vacant.
    if (m_steps.empty()) return LOG_FAILURE(kOk, "runtime order error!\n");
    // With producers at orders 0 and 2, the layer goes in at 3 and the step that was 3 becomes 4.
    // The steps behind shift as a block, so layers placed earlier stay behind their producers.
    m_steps.insert(std::next(m_steps.begin(), order + 1), {.cpu_node = node});
  }
  OutputRuntimeOrderFile(segments, net_types);
  return kOk;
}

bool RuntimeInfo::IsPlaced(const OpNode& cpu_node) const {
  return std::ranges::find(m_steps, &cpu_node, &Step::cpu_node) != m_steps.end();
}

void RuntimeInfo::AddCustomCpuNode(const OpNode& node) {
  // The IsPlaced test keeps a layer that feeds two segments from being listed twice.
  if (node.m_cpu_flag && node.GetOpType() == OpType::kCustom && !IsPlaced(node))
    m_steps.push_back({.cpu_node = &node});
}

std::optional<size_t> RuntimeInfo::FindOrder(const std::vector<NodeList>& segments,
                                             const std::string& name) const {
  const auto has_name = [&name](const OpNode* node) { return node->GetName() == name; };
  // A CPU step has segment_index 0 by default, so without the cpu_node test it would pass for the
  // first segment.
  auto found = std::ranges::find_if(m_steps, [&](const Step& step) {
    return !step.cpu_node && std::ranges::any_of(segments[step.segment_index], has_name);
  });
  if (found == m_steps.end())
    found = std::ranges::find_if(
        m_steps, [&](const Step& step) { return step.cpu_node && has_name(step.cpu_node); });
  if (found == m_steps.end()) return std::nullopt;
  return found - m_steps.begin();
}

Status RuntimeInfo::GenRuntimeOrderPre(const std::vector<NodeList>& segments,
                                       const OpNode& cpu_node, size_t& order) const {
  for (const OpNode* producer : cpu_node.m_prev_nodes) {
    const auto producer_order = FindOrder(segments, producer->GetName());
    if (!producer_order) return LOG_FAILURE(kFailure, "runtime error: prev_op unfound!\n");
    order = std::max(order, *producer_order);
  }
  return kOk;
}

void RuntimeInfo::OutputRuntimeOrderFile(const std::vector<NodeList>& segments,
                                         const std::vector<QarnNetType>& net_types) const {
  // Opening truncates an existing file, so this comes after the CPU layers have found their
  // places. If the file can't be opened, the caller still returns kOk.
  std::ofstream out(kRuntimeOrderFile);
  if (!out) {
    std::puts("can not open runtime.txt");
    return;
  }
  out.imbue(std::locale::classic());  // the host program's locale might group digits
  for (size_t order = 0; order < m_steps.size(); ++order) {
    const Step& step = m_steps[order];
    if (step.cpu_node)
      WriteCopRecord(out, order, *step.cpu_node);
    else
      WriteVopRecord(out, order, step, net_types[step.segment_index],
                     segments[step.segment_index].size());
  }
}

void RuntimeInfo::WriteVopRecord(std::ostream& out, size_t order, const Step& step,
                                 QarnNetType net_type, size_t layer_count) {
  // The number counts CPU steps too: a segment, a CPU layer and a segment give Vop0 and Vop2.
  out << "Name: Vop" << order << "\nClassify: VOP";
  out << "\nSub_net_type: " << static_cast<int32_t>(net_type);
  out << "\nInput: ";
  for (const OpNode* input : step.inputs) WriteVopInput(out, *input);
  out << "\nOutput: ";
  for (const OpNode* output : step.outputs) WriteVopOutput(out, *output);
  out << "\nReport_flag: ";
  // The flags follow the same sequence as the names on the output line.
  for (const OpNode* output : step.outputs)
    out << static_cast<int32_t>(output->m_report_flag) << ' ';
  out << "\nOrder: " << order << "\nLayer_cnt: " << layer_count << "\n\n";
}

}  // namespace tarlen

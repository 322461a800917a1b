/*
 * Renders the op graph as Graphviz dot text in three styles, and as a plain listing on stdout. The
 * drawing entry points end in DrawGraph, which writes each node's statement, lets a NodeStyle
 * function add the attributes, and then writes the node's outgoing edges. The two file entry
 * points first pass through DrawFile, which depends on the global dump flag; the stream versions
 * and the listing do not look at it. The nodes are only read, through links that must already be
 * set.
 */
#include "opgraph/graph_drawer.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>

#include "global/log.h"
#include "opgraph/separators.h"

namespace tarlen {
namespace {

using enum OpType;

// ---- The dot language ----

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Bytes from 0x80 up count as letters, as dot allows, so UTF-8 names can stand unquoted. The
// parameter must be unsigned for that comparison to hold.
bool IsWordCharacter(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

// Dot reads its keywords in any letter case, so a node named "Graph" needs quotes. An identifier
// that begins with a digit must consist of digits: 12 can stand as it is, 1x cannot.
bool CanStandUnquoted(const std::string& id) {
  constexpr std::array kKeywords = {"node", "edge", "graph", "digraph", "subgraph", "strict"};
  const auto is_id = [&id](const char* keyword) { return strcasecmp(id.c_str(), keyword) == 0; };
  if (id.empty() || std::ranges::any_of(kKeywords, is_id)) return false;
  return std::ranges::all_of(id, IsDigit(id.front()) ? IsDigit : IsWordCharacter);
}

// A name as it stands between double quotes.
std::string QuotedText(const std::string& name) {
  std::string text;
  for (const char c : ReplaceSeparators(name)) {
    // A quote would end the string early and a backslash would start an escape, so a"b is written
    // as a\"b.
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  return text;
}

// A name as it stands in a table cell.
std::string CellText(const std::string& name) {
  std::string text;
  for (const char c : ReplaceSeparators(name)) {
    if (c == '<' || c == '>' || c == '&')
      text += "&#" + std::to_string(c) + ';';
    else
      text += c;
  }
  return text;
}

// Node statements and edges both take the name from here, so they refer to the same dot node. Two
// nodes of equal name would merge into one in the drawing. The test runs on the escaped text,
// where a backslash already forces the quotes.
std::string Identifier(const OpNode& node) {
  const std::string text = QuotedText(node.GetName());
  return CanStandUnquoted(text) ? text : '"' + text + '"';
}

// Gives one edge for each entry, so a consumer that is listed twice is drawn with two arrows.
void PrintNodeEdges(std::ostream& out, const OpNode& node) {
  for (const OpNode* next : node.m_next_nodes)
    out << Identifier(node) << " -> " << Identifier(*next) << ";\n";
}

// Writes the attributes of one node statement.
using NodeStyle = void (*)(std::ostream&, const OpNode&);

// The segments share one digraph, so an edge may lead from one segment into another. Dot lets an
// edge name a node whose own statement comes later.
void DrawGraph(std::ostream& out, std::span<const NodeList> segments, NodeStyle style) {
  out << "digraph cnn_tree {\n";
  for (const NodeList& segment : segments) {
    for (const OpNode* node : segment) {
      out << Identifier(*node);
      style(out, *node);
      out << ";\n";
      PrintNodeEdges(out, *node);
    }
  }
  out << "}\n";
}

// Does nothing unless the dump flag is set. A file that cannot be opened is reported on stdout
// only; the caller gets no status.
void DrawFile(const std::string& path, std::span<const NodeList> segments, NodeStyle style) {
  if (!g_ast_dump_flag) return;
  std::ofstream out(path);
  if (out)
    DrawGraph(out, segments, style);
  else
    std::puts("open tag ast dump file error.");
}

const char* TypeName(const OpNode& node) {
  // The extract flag comes before the type, so such a node is shown as Extract whatever its OpType
  // says.
  if (node.m_slice.is_extract) return "Extract";
  if (node.GetOpType() > kInvalid) LOG_WARNING("invalid optype of a node\n");
  return GetOpTypeName(node.GetOpType());
}

// ---- The detailed style ----

void PrintNodeHead(std::ostream& out, const OpNode& node) {
  // The doubled backslash puts the two characters \n into the label, where dot turns them into a
  // line break. They are written outside QuotedText, which would escape the backslash.
  out << QuotedText(node.GetName()) << "\\n net segment id: " << node.m_net_id;
  out << "\\n id: " << node.m_id << "  type: " << static_cast<int32_t>(node.GetOpType());
  out << "\\ntype name: " << TypeName(node);
  if (node.IsBatchNode() && node.TakesWholeBatch()) out << " (batch)";
}

void PrintNodeShape(std::ostream& out, const OpNode& node) {
  out << "\\n input size: " << node.m_input_channel << '*' << node.m_input_height << '*'
      << node.m_input_width;
  out << "\\n output size: " << node.m_output_channel << '*' << node.m_output_height << '*'
      << node.m_output_width;

  // An inner product shows its kernel but has no stride or padding lines; types outside both
  // groups stop after the sizes.
  const bool slides = node.IsOneOf(kConvolution, kDeconvolution, kPoolingAve, kPoolingMax);
  if (slides || node.GetOpType() == kInnerProduct)
    out << "\\n kernel_h: " << node.m_kernel_h << " kernel_w: " << node.m_kernel_w;
  if (!slides) return;
  out << "\\n stride_h: " << node.m_stride_h << " stride_w: " << node.m_stride_w;
  out << "\\n pad_h: " << node.m_pad_h << " pad_w: " << node.m_pad_w;
  out << "\\n pad_up: " << node.m_pad_up << " pad_down " << node.m_pad_down;
  out << "\\n pad_left: " << node.m_pad_left << " pad_right " << node.m_pad_right;
}

void PrintNodeQuant(std::ostream& out, const OpNode& node) {
  out << "\\n report_flag: " << static_cast<int32_t>(node.m_report_flag);
  if (node.IsReported()) out << " (format : " << static_cast<int32_t>(node.m_format) << ')';
  out << "\\n bond_type: " << static_cast<int32_t>(node.m_bond_type);
  out << "\\n data_bit_mode: " << static_cast<int32_t>(node.m_data_bit_mode);
  out << "\\n aligned_input_data_size: " << node.m_aligned_input_data_size;
  out << "\\n aligned_output_data_size: " << node.m_aligned_output_data_size;

  out << "\\n data_delta: ";
  // With fewer than two input deltas the node's single delta is shown. Otherwise the exchange
  // yields "(" once and ", " from then on, so 3 and 5 print as (3, 5).
  if (node.m_input_deltas.size() < 2) {
    out << node.m_data_delta;
    return;
  }
  const char* separator = "(";
  for (const int32_t delta : node.m_input_deltas) out << std::exchange(separator, ", ") << delta;
  out << ')';
}

void PrintDetailedBox(std::ostream& out, const OpNode& node) {
  out << " [shape=box, label=\"";
  PrintNodeHead(out, node);
  PrintNodeShape(out, node);
  PrintNodeQuant(out, node);
  out << "\"]";
}

// ---- The plain and table styles ----

constexpr char kReportMark[] = " | report";

bool RunsOnHost(const OpNode& node) { return node.m_cpu_flag || node.IsOneOf(kProposal, kCustom); }

// The node is the first of the accelerator to see some data.
bool IsMarkedInput(const OpNode& node) {
  // A node without producers is not marked, because any_of over an empty list is false.
  return node.GetOpType() != kProposal &&
         std::ranges::any_of(node.m_prev_nodes, [](const OpNode* producer) {
           return producer->IsOneOf(kPreprocess, kCustom) || producer->m_cpu_flag;
         });
}

bool IsMarkedOutput(const OpNode& node) {
  return node.GetOpType() != kProposal && node.m_next_nodes.empty();
}

// The order here is the order in the label. The table style also depends on it, since it colours
// just the first mark.
std::vector<const char*> NameMarks(const OpNode& node) {
  std::vector<const char*> marks;
  if (IsMarkedInput(node)) marks.push_back(" | input");
  if (IsMarkedOutput(node)) marks.push_back(" | output");
  if (node.GetOpType() != kProposal && node.m_calc_type != CalcType::k8Bit)
    marks.push_back(" | hp");
  if (node.m_cpu_flag && !node.IsOneOf(kProposal, kCustom)) marks.push_back(" | cpu");
  return marks;
}

void PrintPlainBox(std::ostream& out, const OpNode& node) {
  out << "[shape = box label = \"id: " << node.m_id << "\\nname: " << QuotedText(node.GetName());
  for (const char* mark : NameMarks(node)) out << mark;
  out << "\\ntype name: " << TypeName(node);
  for (const auto& bottom : node.m_input_names) out << "\\nbottom: " << QuotedText(bottom);
  // The report flag belongs to the node, so when it is set every top carries the mark.
  for (const auto& top : node.m_output_names)
    out << "\\ntop: " << QuotedText(top) << (node.IsReported() ? kReportMark : "");
  out << "\"]";
}

constexpr char kNoColour[] = "";
constexpr char kInputColour[] = " bgcolor=\"#7dcea0\"";
constexpr char kReportColour[] = " bgcolor=\"#f5b7b1\"";
constexpr char kInputOutputColour[] = " bgcolor=\"#c39bd3\"";
constexpr char kHostColour[] = " bgcolor=\"#ccd1d1\"";

// The order of the tests sets the priority: host first, then input and output together, then
// reported, then input alone. A node that is reported and marked as input but still has consumers
// therefore takes the report colour.
const char* FirstCellColour(const OpNode& node) {
  if (RunsOnHost(node)) return kHostColour;
  if (IsMarkedInput(node) && IsMarkedOutput(node)) return kInputOutputColour;
  if (node.IsReported()) return kReportColour;
  return IsMarkedInput(node) ? kInputColour : kNoColour;
}

void PrintTable(std::ostream& out, const OpNode& node) {
  const char* const colour = RunsOnHost(node) ? kHostColour : kNoColour;
  const char* key_colour = FirstCellColour(node);
  const auto row = [&](const char* key, const std::string& value) {
    // Only the first row's key cell gets key_colour; the exchange then leaves the common colour
    // for the key cells after it. The id row must stay first for the highlight to sit there.
    out << "<tr><td" << std::exchange(key_colour, colour) << '>' << key << "</td><td" << colour
        << '>' << value << "</td></tr>";
  };
  bool is_first_mark = true;
  // One flag serves both the name and the tops, so the table has at most one red mark. With " |
  // input" in the name, a later " | report" stays plain; without name marks, the first reported
  // top is red.
  const auto styled = [&is_first_mark](const std::string& mark) {
    return std::exchange(is_first_mark, false) ? "<font color=\"red\">" + mark + "</font>" : mark;
  };

  std::string name = CellText(node.GetName());
  // The marks are added after CellText has run, so that their font tags stay markup.
  for (const char* mark : NameMarks(node)) name += styled(mark);

  // The angle brackets around the table make it an HTML-like label, which is why names go through
  // CellText here and not QuotedText.
  out << R"([shape = none label = <<table border="0" cellborder="1" cellspacing="0">)";
  row("id", std::to_string(node.m_id));
  row("name", name);
  row("type", TypeName(node));
  for (const auto& bottom : node.m_input_names) row("bottom", CellText(bottom));
  for (const auto& top : node.m_output_names)
    row("top", CellText(top) + (node.IsReported() ? styled(kReportMark) : ""));
  out << "</table>>]";
}

// ---- The listing ----

void DumpNames(const char* label, const std::vector<std::string>& names) {
  for (int i = 0; const auto& name : names) std::printf("\t%s %d : %s\n", label, i++, name.c_str());
}

void DumpOutputs(const OpNode& node) {
  for (int i = 0; const OpNode* next : node.m_next_nodes)
    std::printf("\tnext %d, name %s\n", i++, next->GetName().c_str());
  for (int i = 0; const Blob& blob : node.m_output_blobs) {
    std::printf("\toutputShape %d, report flag %d, is_T %d, %d x %d x %d, \n", i++,
                static_cast<int>(blob.m_report_flag), blob.m_is_t, blob.Channels(), blob.Height(),
                blob.Width());
    for (int j = 0; const OpNode* consumer : blob.m_consumer_nodes)
      std::printf("\t\tnext %d name %s\n", j++, consumer->GetName().c_str());
  }
  DumpNames("outputNames", node.m_output_names);
}

void DumpInputs(const OpNode& node) {
  for (int i = 0; const OpNode* producer : node.m_prev_nodes)
    std::printf("\tprev %d, name %s\n", i++, producer->GetName().c_str());
  for (size_t i = 0; i < node.m_input_blobs.size(); ++i) {
    const Blob& blob = node.m_input_blobs[i];
    // Skips a blob that is not linked, as front() needs an entry. The printed number remains the
    // blob's own index, so the listing may go from 0 to 2.
    if (blob.m_producer_nodes.empty()) continue;
    std::printf("\tinputShape %zu, prev %s, prev id %u, report_flag %d, \n", i,
                blob.m_producer_nodes.front()->GetName().c_str(), blob.m_output_index,
                static_cast<int>(blob.m_report_flag));
  }
  DumpNames("inputNames", node.m_input_names);
}

}  // namespace

// Draws the segments into one file, always in the detailed style.
void GraphDrawer::DrawNetTree(const std::vector<NodeList>& segments, const std::string& path) {
  DrawFile(path, segments, PrintDetailedBox);
}

void GraphDrawer::DrawNetTreeFile(const NodeList& nodes, const std::string& path,
                                  bool plain_style) {
  // The braces make a span of one segment over the caller's list, without copying it.
  DrawFile(path, {&nodes, 1}, plain_style ? PrintPlainBox : PrintDetailedBox);
}

void GraphDrawer::DrawGraphPlain(std::ostream& out, const NodeList& nodes) {
  DrawGraph(out, {&nodes, 1}, PrintPlainBox);
}

void GraphDrawer::DrawGraphTable(std::ostream& out, const NodeList& nodes) {
  DrawGraph(out, {&nodes, 1}, PrintTable);
}

// Numbers the nodes by their place in the list, not by m_id, and prints the outputs of each before
// its inputs.
void GraphDrawer::DumpNodeList(const NodeList& nodes) {
  for (int i = 0; const OpNode* node : nodes) {
    std::printf("Node %d, name %s, next %zu, prev %zu, report %d, align byte %d\n", i++,
                node->GetName().c_str(), node->m_next_nodes.size(), node->m_prev_nodes.size(),
                static_cast<int>(node->m_report_flag), node->m_align_bytes);
    DumpOutputs(*node);
    DumpInputs(*node);
  }
}

}  // namespace tarlen

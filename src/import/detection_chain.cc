/*
 * Expands one detection layer into a chain of nodes. The input entries are handled first: each
 * adds slice, permute, reshape or flatten adapters, and m_detection_inputs is updated to name the
 * blob they end in. The output entries then become DecBbox, Sort, NMS and FilterBox nodes, where
 * DecBbox reads those inputs and each later node reads the one at the end of the parser's list.
 * Class and grid counts are filled in last, when the whole chain is known. A DecBBox layer skips
 * the entries and turns its own node into the decoder.
 */
#include "import/detection_chain.h"

#include <algorithm>

#include "import/anchor_file.h"
#include "import/decbbox_param.h"
#include "import/shape_layers.h"
#include "netbuild/data_shape.h"
#include "netbuild/folding.h"
#include "netbuild/layer_checks.h"
#include "netbuild/links.h"
#include "netbuild/status_codes.h"
#include "proto/caffe.pb.h"

namespace tarlen {
namespace {

using enum OpType;

// Inputs past the second are dropped by the constructor, and input entries past the second are not
// read.
constexpr int kMaxDetectionInputs = 2;
constexpr uint32_t kMaxSortTopK = 10000;
constexpr uint32_t kMaxFilterTopK = 1 << 19;

Status CheckInputEntry(const caffe::DetectionInputParameter& entry, const OpNode& layer) {
  if (!entry.has_num_scores())
    return DETECTION_FAILURE(layer, "need num_scores>0 in detection_input_param!");
  if (!entry.has_num_deltas())
    return DETECTION_FAILURE(layer, "need num_deltas>0 in detection_input_param!");
  // Only the channel axis and the width axis are handled: AddPermuteNode later moves channels
  // last, and width is last already.
  if (entry.axis() != kChannelAxis && entry.axis() != kWidthAxis)
    return DETECTION_FAILURE(layer, "need axis=1 or 3 in detection_input_param!");
  if (!entry.has_input_number() || !entry.has_output_number() ||
      entry.input_number() < entry.output_number())
    return DETECTION_FAILURE(layer, "need input_number >= output_number in detection_input_param!");
  // Testing the output is enough to keep both above zero, as input_number is known to be no
  // smaller by now.
  if (entry.output_number() == 0)
    return DETECTION_FAILURE(layer,
                             "need input_number>0 and output_number>0 in detection_input_param!");
  return kOk;
}

void ParseReportFlag(const caffe::DetectionOutputParameter& entry, OpNode& node) {
  // An entry without the field leaves the node's flag as it was. Callers run this after
  // ParseEntryTop, so an explicit flag has the last word.
  if (entry.has_report_flag()) node.m_report_flag = static_cast<ReportFlag>(entry.report_flag());
}

}  // namespace

Status Proto2Net::ExpandDetectionLayer(const caffe::LayerParameter& layer,
                                       const DetectionCounts& counts) {
  // For a DecBBox layer this node joins the list. For other layers it only lends its name and
  // inputs to the chain and to the messages.
  OpNode& node = CreateNode();
  RETURN_IF_FAILED(ParseLayerNames(layer, node));
  // Taken before the chain adds anything, so that IndexNodes starts at the first node of this
  // layer.
  const size_t first_new_node = m_node_list.size();
  DetectionChain chain(*this, layer, node, counts);
  // Has to run before the detection nodes are made, because they take their bottoms from the names
  // it leaves behind.
  RETURN_IF_FAILED(chain.ParseDetectionInputProcess());
  RETURN_IF_FAILED(layer.type() == "DecBBox" ? chain.ParseLayerDecbboxParam()
                                             : chain.ParseDetectionOutputParam());
  IndexNodes(first_new_node);
  return kOk;
}

DetectionChain::DetectionChain(Proto2Net& parser, const caffe::LayerParameter& message,
                               OpNode& layer, const DetectionCounts& counts)
    : m_parser(parser),
      m_message(message),
      m_layer(layer),
      m_counts(counts),
      m_detection_inputs(layer.m_input_names) {
  // With three bottoms the list keeps two names, with one bottom it keeps one. The parser, message
  // and layer are held by reference and must outlive the chain.
  m_detection_inputs.resize(std::min(message.bottom_size(), kMaxDetectionInputs));
}

// ---- The inputs ----

Status DetectionChain::ParseDetectionInputProcess() {
  const int entries = m_message.detection_input_param_size();
  // This also guarantees at least one bottom whenever there is an entry, which
  // ParseDetectionInputParam relies on when it reads bottom(0).
  if (entries > m_message.bottom_size())
    return DETECTION_FAILURE(m_layer, "must not have more detection_input_param than bottom!");
  for (int index = 0; index < std::min(entries, kMaxDetectionInputs); ++index)
    RETURN_IF_FAILED(ParseDetectionInputParam(index));
  return kOk;
}

Status DetectionChain::ParseDetectionInputParam(int index) {
  const InputEntry& entry = m_message.detection_input_param(index);
  if (!entry.has_bottom())
    return DETECTION_FAILURE(m_layer, "need bottom in detection_input_param!");
  // An entry is matched to its input by name, not by position, so the first entry may describe the
  // second bottom.
  const bool is_second = m_message.bottom_size() == 2 && entry.bottom() == m_message.bottom(1);
  if (!is_second && entry.bottom() != m_message.bottom(0))
    return DETECTION_FAILURE(m_layer, "need bottom in detection_input_param from layerParam!");
  RETURN_IF_FAILED(CheckInputEntry(entry, m_layer));

  const std::string prefix = m_layer.GetName() + "_" + std::to_string(index);
  // The bool serves as index 0 or 1. `blob` refers into the vector, so each adapter that renames
  // it also updates what the DecBbox node will read.
  std::string& blob = m_detection_inputs[is_second] = entry.bottom();
  // Equal numbers mean the whole blob is used and no slice is needed.
  if (entry.input_number() > entry.output_number())
    RETURN_IF_FAILED(AddExtractHalfNode(entry, prefix, blob));
  // Data along axis 3 already has its values last and goes straight to the reshape.
  if (entry.axis() == kChannelAxis) AddPermuteNode(prefix + "_permute_0", blob);
  return AddBoxOrderNodes(entry, is_second, prefix, blob);
}

Status DetectionChain::AddExtractHalfNode(const InputEntry& entry, const std::string& prefix,
                                          std::string& blob) {
  const uint32_t begin = entry.slice_point();
  if (!entry.has_slice_point() || begin >= entry.input_number())
    return DETECTION_FAILURE(m_layer,
                             "need slice_point(>=0, <input_number) in detection_input_param!");
  // Subtracting is safe from wrapping because begin is below input_number, and it ensures that the
  // end computed next stays within the input.
  if (entry.output_number() > entry.input_number() - begin)
    return DETECTION_FAILURE(m_layer,
                             "has error slice_point or output_number in detection_input_param!");
  const uint32_t end = begin + entry.output_number();

  OpNode& node = AddAdapter(kSlice, prefix + "_extract_half", blob);
  SliceParams& slice = node.m_slice;
  slice.is_extract = true;
  slice.axis = entry.axis();
  // A cut at either end of the blob would make an empty part, so it is left out. With 12 inputs
  // and 8 outputs, a slice point of 0 cuts at 8, 4 cuts at 4, and 2 cuts at 2 and 10.
  if (begin > 0) slice.points.push_back(begin);
  if (end < entry.input_number()) slice.points.push_back(end);

  std::vector<std::string> tops;
  // There is one more part than there are cuts.
  for (size_t part = 0; part <= slice.points.size(); ++part)
    tops.push_back(node.GetName() + "_top" + std::to_string(part));
  // The wanted part is the first when it starts at 0, otherwise the second. The name must be
  // copied before the list is moved into the node.
  blob = tops[begin > 0];
  SetTops(node, std::move(tops));
  return kOk;
}

// Gives each of an anchor's values a row of its own, with the boxes along the width.
Status DetectionChain::AddBoxOrderNodes(const InputEntry& entry, bool is_second,
                                        const std::string& prefix, std::string& blob) {
  const int32_t per_anchor = entry.num_deltas() + entry.num_scores();
  // The product is formed in 64 bits so that large counts cannot overflow. Nine anchors with 4
  // deltas and no scores require an output_number of 36.
  if (entry.output_number() != int64_t{m_counts.num_anchors} * per_anchor)
    return LAYER_FAILURE(kDetectionError, m_layer,
                         "error:output_number != num_anchors * (num_deltas + num_scores)!");
  // With a single value per anchor and one class there is nothing to reorder, so the three inner
  // axes are simply joined into one row.
  if (per_anchor == 1 && m_counts.num_classes == 1) {
    AddAdapter(kFlatten, prefix + "_flatten", blob).m_flatten = {.axis = 1, .end_axis = 3};
    return kOk;
  }

  // Only the second input is split by class; the first is treated as one class.
  const int32_t classes = is_second ? m_counts.num_classes : 1;
  // Keeps the division below from dividing by zero.
  if (classes < 1) return DETECTION_FAILURE(m_layer, "has invalid num_classes!");
  // In a Caffe reshape 0 keeps the dimension and -1 takes what is left, here the number of boxes.
  // Four deltas in the first input give {0, -1, 1, 4}; two scores for two classes in the second
  // give {0, -1, 2, 1}.
  AddAdapter(kReshape, prefix + "_reshape", blob).m_reshape.dims = {0, -1, classes,
                                                                    per_anchor / classes};
  // The boxes sit on the second axis after the reshape; this permutation moves them to the width.
  AddPermuteNode(prefix + "_permute_1", blob);
  return kOk;
}

void DetectionChain::AddPermuteNode(const std::string& name, std::string& blob) {
  AddAdapter(kPermute, name, blob).m_permute.order = ToInt32s(kChannelsLastOrder);
}

OpNode& DetectionChain::AddAdapter(OpType type, const std::string& name, std::string& blob) {
  // std::exchange hands the old blob name to the new node as its bottom and leaves the node's own
  // name, which is also its top, for the next adapter.
  return m_parser.CreateChainNode(m_layer, type, name, {std::exchange(blob, name)}, {name});
}

// ---- The detection nodes ----

Status DetectionChain::ParseDetectionOutputParam() {
  RETURN_IF_FAILED(ParseDetectionRelativeParam());
  // Waits until all entries are read, since a sort late in the chain changes what the earlier
  // nodes are told.
  DistributeCounts();
  return kOk;
}

Status DetectionChain::ParseDetectionRelativeParam() {
  const auto& entries = m_message.detection_output_param();
  bool is_sorted = false;
  for (int index = 0; index < entries.size(); ++index) {
    switch (entries[index].param_type()) {
      case OutputEntry::DecBBox:
        // The decoder starts from the layer's inputs and not from a node before it, so it may not
        // follow another kind of entry.
        if (entries[0].param_type() != OutputEntry::DecBBox)
          return LAYER_FAILURE(
              kDetectionError, m_layer,
              "error:Decbbox should be the first layer of Proposal/DetectionOutput!");
        RETURN_IF_FAILED(ParseDecbboxParam());
        break;
      case OutputEntry::Sort:
        is_sorted = true;
        RETURN_IF_FAILED(ParseBoxListParam(kSort, "sort", index));
        break;
      case OutputEntry::Nms:
        // NMS expects boxes in score order. A missing sort is not an error, and the warning
        // appears only in verbose mode.
        if (!is_sorted && m_parser.m_verbose)
          LAYER_WARNING(m_layer,
                        "warning: no sort_param before nms_param(index=%d), should get incorrect "
                        "nms result!",
                        index);
        RETURN_IF_FAILED(ParseBoxListParam(kNMS, "nms", index));
        break;
      case OutputEntry::FilterBox:
        RETURN_IF_FAILED(ParseBoxListParam(kFilterBox, "filter", index));
        break;
      default:
        return DETECTION_FAILURE(m_layer, "has invalid detection_output_param type!");
    }
  }
  return kOk;
}

// A further DecBBox entry repeats the first.
Status DetectionChain::ParseDecbboxParam() {
  const OutputEntry& entry = m_message.detection_output_param(0);
  OpNode& node = CreateDetectionNode(kDecBbox, "decbbox", 0);
  m_parser.m_has_decbbox = true;
  SetBottoms(node, m_detection_inputs);
  RETURN_IF_FAILED(ParseEntryTop(entry, node));
  RETURN_IF_FAILED(ParseDecbboxSettings(entry, m_counts, m_layer, node));
  ParseReportFlag(entry, node);
  Append(node);

  std::vector<std::string>& anchor_files = m_parser.m_detection_options.anchor_files;
  // Anchor files are optional; when some are given, the status of reading them decides the result.
  return anchor_files.empty() ? kOk : ReadAnchorsInfo(anchor_files, node);
}

Status DetectionChain::ParseLayerDecbboxParam() {
  const OutputEntry& param = m_message.decbbox_param();
  m_layer.SetOpType(kDecBbox);
  SetDetectionSettings(m_layer);
  SetBottoms(m_layer, m_detection_inputs);
  // Passing the layer as both arguments selects the limits and wording of a DecBBox layer.
  RETURN_IF_FAILED(ParseDecbboxSettings(param, m_counts, m_layer, m_layer));
  ParseReportFlag(param, m_layer);
  // The node joins the parser's list only, as DistributeCounts does not run on this path.
  m_parser.m_node_list.push_back(&m_layer);
  return kOk;
}

// A Sort, NMS or FilterBox node, which reads the node before it.
Status DetectionChain::ParseBoxListParam(OpType type, const std::string& kind, int index) {
  const OutputEntry& entry = m_message.detection_output_param(index);
  const NodeList& nodes = m_parser.m_node_list;
  OpNode& node = CreateDetectionNode(type, kind, index);
  node.SetVarLengthOutput(true);
  // Must be done before Append, while the last node in the list is still the predecessor. With an
  // empty list the first detection input is read instead.
  SetBottoms(node, {nodes.empty() ? m_detection_inputs[0] : nodes.back()->m_output_names[0]});
  RETURN_IF_FAILED(ParseEntryTop(entry, node));
  RETURN_IF_FAILED(ParseTopK(entry, node));
  ParseReportFlag(entry, node);

  DetectionParams& detection = node.m_detection;
  if (type == kSort) detection.multi_class_sorting = entry.multi_class_sorting();
  if (type == kFilterBox) {
    // The flags are set before the merge is tried, so that the merge sees a complete filter.
    detection.has_min_size = detection.has_low_score_threshold = detection.has_top_k = true;
    // A merged filter stays out of both lists, and the next entry reads the earlier filter that
    // absorbed it.
    if (MergeIntoLastFilter(node)) return kOk;
  }
  Append(node);
  return kOk;
}

Status DetectionChain::ParseTopK(const OutputEntry& entry, OpNode& node) const {
  const bool is_required = node.IsOneOf(kSort);
  const uint32_t limit = node.IsOneOf(kFilterBox) ? kMaxFilterTopK : kMaxSortTopK;
  // A missing top_k becomes the limit for NMS (10000) and FilterBox (524288). For Sort it becomes
  // 0 and is refused below, just as an explicit 0 is for any type.
  const uint32_t top_k = entry.has_top_k() ? entry.top_k() : is_required ? 0 : limit;
  if (top_k == 0 || top_k > limit)
    return LOG_FAILURE(
        kDetectionError,
        "layer name: [%s : %s]. error:Proposal/DetectionOutput layer has %sinvalid top_k!",
        m_layer.GetName().c_str(), node.GetName().c_str(), is_required ? "no/" : "");
  node.m_detection.top_k = top_k;
  return kOk;
}

// An entry names a top only to have it reported, and the node is then called after it.
Status DetectionChain::ParseEntryTop(const OutputEntry& entry, OpNode& node) {
  // Without a top the node keeps the generated name and the top that CreateDetectionNode gave it.
  if (!entry.has_top()) return kOk;
  node.m_output_names = {entry.top()};
  if (!CheckReportFlagInTop(node))
    return LAYER_FAILURE(kDetectionError, m_layer,
                         "error:top name of %s must be with \"%s\" postfix!",
                         node.GetName().c_str(), node.IsOneOf(kDecBbox) ? "_report" : "_reprot");
  m_parser.ParseReportFlagInTop(node);
  // The name comes from the node's output list, not from the entry, so it follows whatever
  // ParseReportFlagInTop leaves there.
  node.SetName(node.m_output_names.front());
  return kOk;
}

OpNode& DetectionChain::CreateDetectionNode(OpType type, const std::string& kind, int index) {
  OpNode& node = m_parser.CreateNode();
  node.SetOpType(type);
  // The index counts entries of every kind, so a layer "det" with a decoder and a sort yields
  // det_decbbox_0 and det_sort_1.
  node.SetName(m_layer.GetName() + "_" + kind + "_" + std::to_string(index));
  SetTops(node, {node.GetName()});
  SetDetectionSettings(node);
  node.m_detection.first_detection_param = index == 0;
  return node;
}

// The thresholds are the configuration's; those of the entries are not read.
void DetectionChain::SetDetectionSettings(OpNode& node) const {
  const ImportDetectionOptions& options = m_parser.m_detection_options;
  DetectionParams& detection = node.m_detection;
  detection.from_detection_output = true;
  detection.use_class_id = options.use_class_id;
  detection.nms_threshold = options.nms_threshold;
  detection.low_score_threshold = options.low_score_threshold;
  detection.min_height = options.min_height;
  detection.min_width = options.min_width;
}

bool DetectionChain::MergeIntoLastFilter(const OpNode& filter) {
  const NodeList& nodes = m_parser.m_node_list;
  // A reported node is left alone, so that a later filter does not change the result it reports.
  if (nodes.empty() || nodes.back()->IsReported()) return false;
  OpNode& last = *nodes.back();
  if (!last.IsDetectionOp())
    LAYER_WARNING(m_layer, "warning:Proposal/DetectionOutput first layer is FilterBox!");
  // Only filters that directly follow each other are joined; after a Sort or NMS a new node is
  // needed.
  if (!last.IsOneOf(kFilterBox)) return false;
  MergeFilterParam(filter, last, /*copy_report_flag=*/true);
  return true;
}

void DetectionChain::Append(OpNode& node) {
  // The first list carries the node into the network, the second marks it for DistributeCounts.
  m_parser.m_node_list.push_back(&node);
  m_detection_node_list.push_back(&node);
}

// From a multi-class sort on, the boxes of all classes form one list.
void DetectionChain::DistributeCounts() {
  const auto sorts_all_classes = [](OpNode* node) { return node->m_detection.multi_class_sorting; };
  // any_of is false for an empty chain, so front() is never called on an empty list. The result is
  // given to every node, including those ahead of the sort.
  const bool multi_class_output =
      std::ranges::any_of(m_detection_node_list, sorts_all_classes) &&
      m_detection_node_list.front()->m_decbbox.calc_mode <= DecBboxCalcMode::kSsd;

  int32_t class_num = m_counts.num_classes;
  for (OpNode* node : m_detection_node_list) {
    // The switch happens at the sorting node itself. With 21 classes, a decoder, a multi-class
    // sort and an NMS get 21, 1 and 1.
    if (sorts_all_classes(node)) class_num = 1;
    DetectionParams& detection = node->m_detection;
    detection.multi_class_output = multi_class_output;
    detection.class_num = class_num;
    detection.anchor_num = m_counts.num_anchors;
    detection.num_coords = m_counts.num_coords;
    detection.detection_count_4 = m_counts.detection_count_4;
    detection.bboxes_per_grid = m_counts.num_bboxes_per_grid;
    detection.grid_width = m_counts.num_grids_width;
    detection.grid_height = m_counts.num_grids_height;
  }
}

}  // namespace tarlen

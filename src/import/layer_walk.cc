// What happens to each layer of the description: its names and their markers are read, and the
// table of layer types says how its node is checked, filled and put into the graph.

#include "import/calc_layers.h"
#include "import/proto2net.h"
#include "import/shape_layers.h"
#include "import/window_layers.h"
#include "netbuild/layer_checks.h"
#include "netbuild/links.h"
#include "netbuild/status_codes.h"
#include "proto/caffe.pb.h"

namespace tarlen {
namespace {

constexpr Status kNoLayerNameError{0x40021};
constexpr Status kNoTopError{0x40023};

// Counts the tops alone, so types that may take a second bottom, such as Scale, Bias or
// ROIPooling, can use it.
Status CheckSingleOutLayer(const OpNode& node) {
  return node.m_output_names.size() == 1 ? kOk : RefuseExtraBlobs(node);
}

}  // namespace

// The steps run in this order; a null one is left out.
struct Proto2Net::LayerType {
  OpType op_type;
  Status (*check)(const OpNode&) = nullptr;
  Status (*parse)(const LayerSource&, OpNode&) = nullptr;
  // A table row that stops early gets AppendNode, so its node simply joins the graph. A row has to
  // write nullptr here to add nothing, as DecBBox does. This step is a member of Proto2Net because
  // it changes the graph, while the two before it see only the node and its source.
  Status (Proto2Net::*place)(const LayerSource&, OpNode&) = &Proto2Net::AppendNode;
};

// Matches the type name exactly, case included, and returns null for one that is not in the table.
// The result points into a static table that is built on the first call, so it stays valid for as
// long as the program runs.
const Proto2Net::LayerType* Proto2Net::FindLayerType(std::string_view name) {
  using enum OpType;
  constexpr auto kOneToOne = CheckSingleInAndSingleOutLayer;
  constexpr auto kOneBottom = CheckSingleInLayer;
  constexpr auto kOneTop = CheckSingleOutLayer;
  constexpr auto kActivation = &Proto2Net::ParseActivationProcess;
  static const std::unordered_map<std::string_view, LayerType> kTypes = {
      {"Input", {kPreprocess, nullptr, nullptr, &Proto2Net::ParseInputParam}},

      {"Convolution", {kConvolution, kOneToOne, ParseConvolutionLayer}},
      {"Deconvolution", {kDeconvolution, kOneToOne, ParseConvolutionLayer}},
      {"DepthwiseConv", {kDepthwiseConv, kOneToOne, ParseConvolutionLayer}},
      {"InnerProduct", {kInnerProduct, kOneToOne, ParseInnerProductLayer}},
      {"LSTM", {kLSTM, nullptr, ParseRecurrentLayer}},
      {"RNN", {kRNN, nullptr, ParseRecurrentLayer}},
      {"Normalize", {kNormalize, kOneTop, ParseNormalizeLayer}},
      {"Parameter", {kParameter, nullptr, ParseParameterLayer}},

      {"Pooling", {kPoolingMax, nullptr, ParsePoolingLayer}},
      {"ROIPooling", {kROIPooling, kOneTop, nullptr, &Proto2Net::ParseRoiLayer}},
      {"PSROIPooling", {kPSROI, kOneTop, nullptr, &Proto2Net::ParseRoiLayer}},
      {"SPP", {kSPPPooling, kOneToOne, ParseSppPoolingParam}},
      {"Upsample", {kUpsample, nullptr, ParseUpsampleLayer}},

      {"LRN", {kLRN, kOneToOne, ParseLrnParam}},
      {"MVN", {kMVN, kOneToOne, ParseMvnParam}},
      {"Softmax", {kSoftmax, kOneToOne, ParseSoftmaxParam}},
      {"Exp", {kExp, kOneToOne, ParseExpParam}},
      {"Log", {kLog, kOneToOne, ParseLogParam}},
      {"Power", {kPower, kOneToOne, ParsePowerParam}},
      {"Threshold", {kThreshold, kOneToOne, ParseThresholdParam}},
      {"MatMul", {kMatMul, nullptr, ParseMatMulLayer}},
      {"Reduction", {kReduction, kOneToOne, ParseReductionParam}},
      {"Eltwise", {kEltwise, nullptr, ParseEltwiseParam, &Proto2Net::ParseEltwiseLayer}},

      {"ReLU", {kReLUAF, kOneToOne, nullptr, kActivation}},
      {"RReLU", {kReLUAF, kOneToOne, nullptr, kActivation}},
      {"PReLU", {kPReLUAF, kOneToOne, nullptr, kActivation}},
      {"Sigmoid", {kSigmoidAF, kOneToOne, nullptr, kActivation}},
      {"TanH", {kTanHAF, kOneToOne, nullptr, kActivation}},
      {"AbsVal", {kAbsAF, kOneToOne, nullptr, kActivation}},
      {"ELU", {kELU, kOneToOne, ParseEluParam}},
      {"BNLL", {kBNLL, kOneToOne}},
      {"BatchNorm", {kBN, kOneToOne, nullptr, &Proto2Net::ParseBatchNormProcess}},
      {"Scale", {kScale, kOneTop, nullptr, &Proto2Net::ParseScaleOrBiasProcess}},
      {"Bias", {kBias, kOneTop, nullptr, &Proto2Net::ParseScaleOrBiasProcess}},
      // The layer's own node never enters the graph. As a convolution it may be named with "_hp".
      {"CReLU", {kConvolution, kOneToOne, nullptr, &Proto2Net::ParseCReluProcess}},

      {"Concat", {kConcat, nullptr, ParseConcatParam}},
      {"Reshape", {kReshape, kOneToOne, ParseReshapeParam}},
      {"Flatten", {kFlatten, kOneToOne, ParseFlattenParam}},
      {"Split", {kSplit, kOneBottom}},
      {"Slice", {kSlice, kOneBottom, ParseSliceParam}},
      {"Extract", {kSlice, kOneBottom, ParseExtractParam}},
      {"Permute", {kPermute, kOneTop, ParsePermutePara}},
      {"PassThrough", {kPassthrough, kOneToOne, ParsePassThroughParam}},
      {"Dropout", {kUnknown, nullptr, nullptr, &Proto2Net::ParseDropoutLayer}},

      {"Custom", {kCustom, nullptr, ParseCustomParam, &Proto2Net::ParseCustomLayer}},
      {"Proposal", {kProposal, nullptr, nullptr, &Proto2Net::ParseProposalLayer}},
      {"DetectionOutput", {kProposal, nullptr, nullptr, &Proto2Net::ParseProposalLayer}},
      {"DecBBox", {kDecBbox, nullptr, nullptr, nullptr}},  // accepted, and adds nothing
  };
  const auto found = kTypes.find(name);
  return found == kTypes.end() ? nullptr : &found->second;
}

// Takes one layer from its description to indexed nodes. A failing step returns at once, before
// IndexNodes, so later layers cannot find the nodes of a layer that was refused.
Status Proto2Net::ParseSingleLayer(const caffe::LayerParameter& layer) {
  OpNode& node = CreateNode();
  RETURN_IF_FAILED(ParseLayerNames(layer, node));
  const LayerType* type = FindLayerType(layer.type());
  if (!type)
    return LOG_FAILURE(kUnsupportedLayerError,
                       "Not support layer[%s] type[%s], please check prototxt.",
                       layer.name().c_str(), layer.type().c_str());

  // The weights are looked up by the description's name, because the node's own name may already
  // have lost a marker in ParseLayerNames.
  const LayerSource source{layer, LayerWeights(m_weights, layer.name()), m_verbose};
  // Taken before the place step, which may add no node (Dropout), one (AppendNode) or several (an
  // Eltwise of four bottoms adds three). IndexNodes then covers just what this layer added.
  const size_t first_new_node = m_node_list.size();
  // Set before the other steps because handlers shared by several types tell them apart by it, as
  // ParseRoiLayer does.
  node.SetOpType(type->op_type);
  if (type->check) RETURN_IF_FAILED(type->check(node));
  if (type->parse) RETURN_IF_FAILED(type->parse(source, node));
  if (type->place) RETURN_IF_FAILED((this->*type->place)(source, node));
  // Waits until the place step is over, since that step can still rename a node or change its
  // tops, as ParseEltwiseLayer does with the end of its chain.
  IndexNodes(first_new_node);
  return kOk;
}

Status Proto2Net::ParseLayerNames(const caffe::LayerParameter& layer, OpNode& node) {
  if (!layer.has_name()) return LOG_FAILURE(kNoLayerNameError, "no layer name error!");
  node.SetName(layer.name());
  // The set also holds the names of inputs and of nodes that were made while placing a layer.
  // After an Eltwise layer "sum" with three bottoms, a layer called "sum_0" is refused too.
  if (m_node_names.contains(layer.name()))
    return LOG_FAILURE(kUnsupportedLayerError,
                       "layer name:[%s], error: layer already exist with name %s!",
                       layer.name().c_str(), layer.name().c_str());
  // Input is the only type that may come without a bottom. ParseEltwiseLayer relies on this when
  // it takes the first bottom without asking whether there is one.
  if (layer.bottom().empty() && layer.type() != "Input")
    return LAYER_FAILURE(kConnectionError, node, "error: no bottom error!");
  if (layer.top().empty()) return LAYER_FAILURE(kNoTopError, node, "error: no top error!");

  SetBottoms(node, {layer.bottom().begin(), layer.bottom().end()});
  SetTops(node, {layer.top().begin(), layer.top().end()});
  // Comes last because the markers are looked for in the node's name and tops, which must be set
  // by then.
  return ParseMarkers(node);
}

// "_hp" stays in the name until the assembly knows whether the layer can honour it.
Status Proto2Net::ParseMarkers(OpNode& node) {
  if (CheckReportFlagInName(node))
    return LOG_FAILURE(kInputLayerError,
                       "layer name: [%s] error: key-word '_report' in layer name!",
                       node.GetName().c_str());
  if (CheckHighFlagInTop(node))
    return LOG_FAILURE(kInputLayerError,
                       "layer name: [%s] error: key-word '_high/_hp/_cpu' in top name!",
                       node.GetName().c_str());
  ParseReportFlagInTop(node);
  ParseSplitFlagInName(node);
  return kOk;
}

// Edits the tops in place, so the node keeps names without the marker, and those are the names
// that later layers find in m_tops.
void Proto2Net::ParseReportFlagInTop(OpNode& node) {
  for (std::string& top : node.m_output_names)
    if (RemoveMarker(top, kReportMarker)) MarkReportedTop(node, top);
}

// Works on a copy of the name and leaves the node alone unless the marker was there.
void Proto2Net::ParseSplitFlagInName(OpNode& node) {
  std::string name = node.GetName();
  if (!RemoveMarker(name, kHostMarker)) return;
  node.SetName(std::move(name));
  node.m_batch_mode = m_batch_value;
  MoveToHost(node);
}

// Reached from a marker in the name, and from the Custom and proposal handlers, whose layers move
// whatever they are called.
void Proto2Net::MoveToHost(OpNode& node) {
  node.m_cpu_flag = true;
  node.m_split_flag = true;
  ++m_split_layer_count;
}

// Lets later layers find the nodes of the list from position `first` on.
void Proto2Net::IndexNodes(size_t first) {
  // When the layer added no node, `first` equals the size of the list, and the span is empty.
  for (OpNode* node : std::span(m_node_list).subspan(first)) {
    m_node_names.insert(node->GetName());
    // Bottoms go before tops for the sake of nodes that work in place. With the top "x" entered
    // first, a node reading and writing "x" would count as a reader of its own output. A bottom
    // that is not in m_tops, such as a network input, is passed over.
    for (const std::string& bottom : node->m_input_names)
      if (const auto top = m_tops.find(bottom); top != m_tops.end()) top->second.is_read = true;
    // A later producer of the same name replaces the whole entry, so readers are linked to the
    // latest one and is_read starts afresh.
    for (const std::string& top : node->m_output_names) m_tops[top] = {.producer = node};
  }
}

Status Proto2Net::AppendNode(const LayerSource& /*source*/, OpNode& node) {
  m_node_list.push_back(&node);
  return kOk;
}

// Serves both ROIPooling and PSROIPooling. The n-th such layer of the description takes the n-th
// coordinate file: with two files, the first two layers get indices 0 and 1, and a third is
// refused.
Status Proto2Net::ParseRoiLayer(const LayerSource& source, OpNode& node) {
  const bool is_psroi = node.IsOneOf(OpType::kPSROI);
  const Status failure = is_psroi ? kPsroiPoolingError : kRoiPoolingError;
  if (m_net_type != QarnNetType::kRoi)
    return LAYER_FAILURE(failure, node,
                         "error:ROI/PSROI only support '%s=1',please check cfg file!",
                         is_psroi ? "net_type" : "netType");
  if (m_batch_value == kBatchModeNum)
    return LAYER_FAILURE(failure, node,
                         "error:ROI/PSROI not support batch_256 mode,please check cfg file!");
  if (m_roi_layer_count >= m_roi_coordinate_files.size())
    return LOG_FAILURE(failure,
                       "error:ROI/PSROI roisinfo file num does not match, please check cfg file!");

  node.m_roi.coordinate_file = m_roi_coordinate_files[m_roi_layer_count];
  // The count goes up only after the file has been picked with it; the other way round, file 0
  // would be skipped.
  node.m_roi.layer_index = m_roi_layer_count++;
  node.m_roi.max_roi_frame_cnt = m_max_roi_frame_cnt;
  RETURN_IF_FAILED(is_psroi ? ParsePsroiPoolingPara(source, node)
                            : ParseRoiPoolingPara(source, node));
  return AppendNode(source, node);
}

// The accelerator combines two inputs at a time, so k bottoms make a chain of k - 1 nodes. The last
// one takes the layer's name and tops.
Status Proto2Net::ParseEltwiseLayer(const LayerSource& /*source*/, OpNode& node) {
  // Runs before the names of the steps are built from the node's name.
  RETURN_IF_FAILED(ParseHighPrecisionFlag(node));
  const std::vector<std::string>& bottoms = node.m_input_names;
  const std::vector<double>& coeffs = node.m_eltwise.coeffs;
  // Coefficients are either left out or given once for each bottom.
  if (!coeffs.empty() && coeffs.size() != bottoms.size())
    return LAYER_FAILURE(kEltwiseError, node, "error:eltwise param coeff's num error!");

  // Names the top that holds the result so far. For a layer "sum" with bottoms a, b and c, step
  // "sum_0" reads a and b, and step "sum_1" reads "sum_0" and c. The second is then renamed "sum".
  std::string partial = bottoms.front();
  for (size_t i = 1; i < bottoms.size(); ++i) {
    const std::string name = node.GetName() + "_" + std::to_string(i - 1);
    OpNode& step = CreateChainNode(node, OpType::kEltwise, name, {partial, bottoms[i]}, {name});
    step.m_eltwise.operation = node.m_eltwise.operation;
    // Only the first step applies coeffs[0]. Coefficients 2, 3, 4 give the steps {2, 3} and {1,
    // 4}, so 2a + 3b is passed on unscaled and 4c is added to it. Any factor but 1 would scale the
    // partial result again.
    if (!coeffs.empty()) step.m_eltwise.coeffs = {i == 1 ? coeffs[0] : 1.0, coeffs[i]};
    partial = name;
  }

  // The end of the chain is taken from the back of the list, which relies on the loop having made
  // a step, and so on two bottoms or more.
  OpNode& last = *m_node_list.back();
  last.SetName(node.GetName());
  SetTops(last, node.m_output_names);
  // The layer's own node is not appended, so the marks that ParseMarkers left on it must pass to
  // the node that now produces its tops.
  last.m_report_flag = node.m_report_flag;
  last.m_split_flag = node.m_split_flag;
  last.m_cpu_flag = node.m_cpu_flag;
  MarkChainEnd(node, last);
  return kOk;
}

// Dropout does nothing outside training. Being in place, it leaves its readers to its producer.
Status Proto2Net::ParseDropoutLayer(const LayerSource& /*source*/, OpNode& node) {
  // The report marker is already gone from the top here, so a marked top still equals its bottom
  // and counts as in place.
  if (node.m_input_names.size() != 1 || node.m_output_names != node.m_input_names)
    return LAYER_FAILURE(kUnsupportedLayerError, node,
                         "error:Dropout layer bottom or top name error!");
  // Inputs are recorded in m_input_tops instead, so a Dropout right behind one finds no producer
  // here. That is no error.
  if (const auto top = m_tops.find(node.m_input_names.front()); top != m_tops.end())
    HandOverReportMark(node, *top->second.producer);
  return kOk;
}

Status Proto2Net::ParseCustomLayer(const LayerSource& source, OpNode& node) {
  // Outside recurrent networks the first dimension is the number of frames, whatever the
  // description says: with 16 frames, {1, 10} becomes {16, 10}. An empty shape has no front to
  // write to.
  if (m_net_type != QarnNetType::kRecurrent)
    for (std::vector<int32_t>& shape : node.m_custom.output_shapes)
      if (!shape.empty()) shape.front() = m_frame_count;
  MoveToHost(node);
  return AppendNode(source, node);
}

// Handles Proposal and DetectionOutput alike. The table gives them neither a check nor a parser,
// so no parameter of the layer is read on the way.
Status Proto2Net::ParseProposalLayer(const LayerSource& source, OpNode& node) {
  ++m_detection_layer_count;
  MoveToHost(node);
  return AppendNode(source, node);
}

}  // namespace tarlen

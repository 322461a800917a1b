// The inputs of a network, declared by the description's own fields or by Input layers.

#include "import/layer_source.h"
#include "import/proto2net.h"
#include "netbuild/data_shape.h"
#include "netbuild/status_codes.h"
#include "proto/caffe.pb.h"

namespace tarlen {
namespace {

constexpr int32_t kColourChannels = 3;

Status RefuseInputShapeCount(int shapes, long names) {
  return LOG_FAILURE(
      kInputLayerError,
      "Input shape size[%d] is not equal to input name size[%ld], please check prototxt!\n"
      "Not support this format:\n"
      "input: data\ninput_dim: N\ninput_dim: C\ninput_dim: H\ninput_dim: W\n\n"
      "Please modify it to the follow format:\n"
      "layer {\n  name: \"data\"\n  type: \"Input\"\n  top: \"data\"\n  input_param {\n"
      "    shape {\n      dim: N\n      dim: C\n      dim: H\n      dim: W\n    }\n  }\n}",
      shapes, names);
}

}  // namespace

// Adds all inputs first and then gives them their shapes by position. Shape i belongs to
// m_input_node_list[i] only if that list was empty at the start, so this has to run before any
// Input layer is parsed.
Status Proto2Net::ParseInputParamOldVersion(const caffe::NetParameter& description) {
  for (const std::string& name : description.input()) {
    OpNode& node = CreateNode();
    node.SetName(name);
    node.m_output_names = {name};
    RETURN_IF_FAILED(ParseMarkers(node));
    RETURN_IF_FAILED(AddInputNode(node));
  }

  // Also keeps input_shape(i) within range below. A description with the older input_dim fields
  // has names but no shapes, and ends here.
  if (description.input_shape_size() != description.input_size())
    return RefuseInputShapeCount(description.input_shape_size(), description.input_size());
  for (int i = 0; i < description.input_size(); ++i) {
    const caffe::BlobShape& shape = description.input_shape(i);
    if (shape.dim().empty()) return LOG_FAILURE(kInputLayerError, "dim size of input shape is 0!");
    RETURN_IF_FAILED(ParseInputParamShape(shape, *m_input_node_list[i]));
  }
  return kOk;
}

Status Proto2Net::ParseInputParam(const LayerSource& source, OpNode& node) {
  if (!source.layer.has_input_param())
    return LOG_FAILURE(kInputLayerError, "input layer has no input param!");
  const auto& shapes = source.layer.input_param().shape();
  if (shapes.size() != 1)
    return LOG_FAILURE(kInputLayerError, "shape size of input layer is not 1!");
  // An input has one blob, and nothing is ever linked to a bottom or a further top.
  node.m_input_names.clear();
  // ParseLayerNames has made sure of at least one top, so this only ever drops names.
  node.m_output_names.resize(1);
  RETURN_IF_FAILED(AddInputNode(node));
  return ParseInputParamShape(shapes[0], node);
}

// Inputs go into their own list and not into m_node_list, so IndexNodes never sees them. That is
// why their names and tops are recorded here.
Status Proto2Net::AddInputNode(OpNode& node) {
  node.SetOpType(OpType::kPreprocess);
  RETURN_IF_FAILED(ParseHighPrecisionFlag(node));
  node.m_input_op = true;
  node.m_batch_mode = m_batch_value;
  // Read before the node is added, so the first input gets 0.
  node.m_input_order = node.m_origin_input_order = static_cast<int32_t>(m_input_node_list.size());

  m_input_node_list.push_back(&node);
  m_node_names.insert(node.GetName());
  m_input_tops.insert(node.m_output_names.front());
  return kOk;
}

Status Proto2Net::ParseInputParamShape(const caffe::BlobShape& shape, OpNode& node) const {
  // Comes first because the blobs read below get their shape from it.
  RETURN_IF_FAILED(SetInputNodeShape(ToInt32s(shape.dim()), node));
  Blob& input = node.m_input_blobs.front();
  Blob& output = node.m_output_blobs.front();
  input.m_bond_type = output.m_bond_type = node.m_bond_type = BondTypeByRank(input);
  input.m_align = output.m_align = node.m_align_bytes;
  // A 1x3x224x224 input takes the configured colour order, while a 1x1x28x28 one keeps the
  // default. The rank is tested before the channels are asked for.
  if (input.Rank() == 4 && input.Channels() == kColourChannels)
    node.m_preprocess.rgb_order = m_rgb_order;
  return kOk;
}

}  // namespace tarlen

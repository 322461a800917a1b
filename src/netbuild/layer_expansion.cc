// Rewrites the layers that the accelerator has no node for as chains of ordinary nodes. This runs
// before the wiring, so names alone connect the new nodes.

#include <utility>

#include "netbuild/links.h"
#include "netbuild/net_builder.h"
#include "netbuild/status_codes.h"

namespace tarlen {
namespace {

constexpr Status kCReluError{0x4002E};

// A model file numbers its layers in 16 bits.
constexpr int32_t kMaxGroups = 1 << 16;

// Copies the run of `size` values that belongs to `group`: size 4 and group 2 give the elements 8
// to 11. The caller makes sure that `values` reaches that far.
template <typename T>
std::vector<T> Share(const std::vector<T>& values, size_t size, size_t group) {
  return {values.begin() + size * group, values.begin() + size * (group + 1)};
}

// The values of a grouped convolution that are divided among its groups. They leave the layer, so
// that a thousand copies of it do not each hold them all.
class GroupedValues {
 public:
  // Empties the layer's arrays, so this must come before the layer is copied for its groups. The
  // flags and sizes stay behind, and the copies inherit those.
  explicit GroupedValues(OpNode& layer)
      : m_groups(layer.m_group),
        m_weights(std::move(layer.m_weight_data)),
        m_bias(std::move(layer.m_bias_data)),
        m_means(std::move(layer.m_bn.mean_data)),
        m_variances(std::move(layer.m_bn.var_data)),
        m_scales(std::move(layer.m_scale.data)),
        m_scale_biases(std::move(layer.m_scale.bias_data)),
        m_has_channel_slopes(layer.m_af_type == ActivationType::kPReLU &&
                             !layer.m_relu.channel_shared) {
    // A slope shared by all channels is the same for each group, so it stays in the layer and
    // reaches the groups with the copy.
    if (!m_has_channel_slopes) return;
    m_slopes = std::move(layer.m_relu.prelu_slopes);
    m_fixed_slopes = std::move(layer.m_relu.prelu_c_values);
  }

  // Slopes are cut by channel count and not by the length of their array, so that length needs
  // this test before GiveShare runs. Divide works from the array's own length instead.
  bool HasSlopesFor(size_t channels) const {
    return !m_has_channel_slopes || m_slopes.size() >= channels;
  }

  // Expects a copy of the layer whose m_output_channel is already that of one group, because the
  // slopes are cut by it. With 64 channels in 4 groups, group 1 takes the slopes 16 to 31.
  Status GiveShare(size_t group, OpNode& node) const {
    RETURN_IF_FAILED(Divide(m_weights, group, node.m_weight_data));
    if (node.m_has_bias) RETURN_IF_FAILED(Divide(m_bias, group, node.m_bias_data));
    // The copy still holds the counts of the whole layer, so they are set again from the share.
    node.m_weight_count = static_cast<int32_t>(node.m_weight_data.size());
    node.m_bias_count = static_cast<int32_t>(node.m_bias_data.size());

    if (node.m_bn.merged) {
      RETURN_IF_FAILED(Divide(m_means, group, node.m_bn.mean_data));
      RETURN_IF_FAILED(Divide(m_variances, group, node.m_bn.var_data));
    }
    if (node.m_scale.merged) RETURN_IF_FAILED(Divide(m_scales, group, node.m_scale.data));
    if (node.m_scale.bias_term)
      RETURN_IF_FAILED(Divide(m_scale_biases, group, node.m_scale.bias_data));
    if (m_has_channel_slopes) {
      node.m_relu.prelu_slopes = Share(m_slopes, node.m_output_channel, group);
      node.m_relu.prelu_c_values = Share(m_fixed_slopes, node.m_output_channel, group);
    }
    return kOk;
  }

 private:
  Status Divide(const std::vector<double>& values, size_t group, std::vector<double>& share) const {
    // 1152 values in 4 groups give 288 to each. Fewer values than groups, such as 3 for 4, round
    // down to a share of none, which is refused.
    share = Share(values, values.size() / m_groups, group);
    return share.empty() ? RefuseEmptyArray() : kOk;
  }

  size_t m_groups;
  std::vector<double> m_weights;
  std::vector<double> m_bias;
  std::vector<double> m_means;
  std::vector<double> m_variances;
  std::vector<double> m_scales;
  std::vector<double> m_scale_biases;
  bool m_has_channel_slopes;
  std::vector<double> m_slopes;
  std::vector<int32_t> m_fixed_slopes;
};

// `has_weights` is false when only the description is built; the bias values may then be absent,
// but the layer must still declare a bias.
Status CheckCReluScale(const OpNode& layer, bool has_weights) {
  const ScaleParams& scale = layer.m_scale;
  if (scale.axis != 1 || scale.num_axes != 1)
    return LAYER_FAILURE(kCReluError, layer,
                         "error: param(scale)axisnum_axes only support 11 in CReLU layer!\n");
  if (!scale.bias_term || (has_weights && scale.bias_data.empty()))
    return LAYER_FAILURE(kCReluError, layer,
                         "error: scale and bias param of CReLU layer must config in caffe!\n");
  return kOk;
}

}  // namespace

// Nodes join m_node_list in the order of the calls, so a chain has to be created from its first
// node to its last. The report, split and host flags are not taken from the layer: a caller sets
// them where the chain needs them.
OpNode& NetBuilder::CreateChainNode(const OpNode& layer, OpType type, const std::string& name,
                                    std::vector<std::string> bottoms,
                                    std::vector<std::string> tops) {
  OpNode& node = CreateNode();
  node.SetOpType(type);
  node.SetName(name);
  SetBottoms(node, std::move(bottoms));
  SetTops(node, std::move(tops));
  node.m_calc_type = layer.m_calc_type;
  node.m_data_bit_mode = layer.m_data_bit_mode;
  node.m_origin_data_bit_mode = layer.m_data_bit_mode;
  m_node_list.push_back(&node);
  return node;
}

// A Slice into equal parts, one convolution for each, and a Concat under the layer's name.
Status NetBuilder::SplitConvLayerForGroup(OpNode& layer) {
  // The groups run on the accelerator even when the layer's name asks for the host.
  layer.m_split_flag = false;
  layer.m_cpu_flag = false;
  // Comes before any node is made, since the nodes take over the layer's settings as they stand at
  // that moment.
  RETURN_IF_FAILED(ParseHighPrecisionFlag(layer));
  // Tested before the loops below create names and nodes for each group.
  if (layer.m_group > kMaxGroups)
    return LAYER_FAILURE(kConvolutionError, layer,
                         "error: in convolution layer, group is out of range!\n");

  // From here on `layer` has no weights of its own, which keeps the copies made from it small.
  const GroupedValues values(layer);
  if (!m_description_only && !values.HasSlopesFor(layer.m_output_channel))
    return LAYER_FAILURE(kWeightsError, layer, "error: param size error!\n");

  const std::string& name = layer.GetName();
  std::vector<std::string> group_names;
  std::vector<std::string> group_inputs;
  // A layer "conv" gets the convolutions "conv_group_0", "conv_group_1" and so on, each reading a
  // Slice top such as "conv_group_0_input".
  for (int32_t group = 0; group < layer.m_group; ++group) {
    group_names.push_back(name + "_group_" + std::to_string(group));
    group_inputs.push_back(group_names.back() + "_input");
  }

  CreateChainNode(layer, OpType::kSlice, name + "_slice", layer.m_input_names, group_inputs);
  for (size_t group = 0; group < group_names.size(); ++group) {
    // A full copy, so that kernel settings, merged steps and activation carry over; only what
    // differs between groups is set below.
    OpNode& node = *m_node_list.emplace_back(&CreateNode(layer));
    node.SetName(group_names[group]);
    node.m_input_names = {group_inputs[group]};
    node.m_output_names = {group_names[group]};
    // Has to precede GiveShare, which cuts the slopes by this count: 64 channels in 4 groups leave
    // 16.
    node.m_output_channel /= layer.m_group;
    node.m_group = 1;
    if (!m_description_only) RETURN_IF_FAILED(values.GiveShare(group, node));
  }
  // Takes the layer's own tops, so that later layers which read them by name find the joined
  // result. The parts are joined in group order, which restores the channel order.
  OpNode& concat = CreateChainNode(layer, OpType::kConcat, name, group_names, layer.m_output_names);
  concat.m_report_flag = layer.m_report_flag;
  MarkChainEnd(layer, concat);
  return kOk;
}

// relu(scale(concat(x, -x)))
Status NetBuilder::SplitCReLuLayer(OpNode& layer) {
  RETURN_IF_FAILED(ParseHighPrecisionFlag(layer));
  RETURN_IF_FAILED(CheckCReluScale(layer, !m_description_only));

  const std::string& bottom = layer.m_input_names.front();
  const std::string& top = layer.m_output_names.front();
  // For x = -2 the Concat holds -2 and 2. With a scale of 1 and a bias of 0 the ReLU then gives 0
  // and 2, if its slope is 0.
  const std::string negated = top + "_power";
  const std::string joined = top + "_concat";
  const std::string scaled = top + "_scale";
  OpNode& power = CreateChainNode(layer, OpType::kPower, negated, {bottom}, {negated});
  // Reads the bottom a second time. In a layer that works in place, bottom and top share a name,
  // and this still gets the original values because only the last node writes the top.
  OpNode& concat = CreateChainNode(layer, OpType::kConcat, joined, {bottom, negated}, {joined});
  OpNode& scale = CreateChainNode(layer, OpType::kScale, scaled, {joined}, {scaled});
  power.m_power.scale = -1.0;
  // The scale covers the joined channels, twice as many as the bottom has.
  scale.m_scale = layer.m_scale;
  // A second CReLU in place on the same top uses these names again.
  m_overwriting_nodes.insert({&power, &concat, &scale});

  OpNode& relu = CreateChainNode(layer, OpType::kReLUAF, top + "_relu", {scaled}, {top});
  relu.m_report_flag = layer.m_report_flag;
  // Only the last node carries the split and host flags, so a layer meant for the host is cut at
  // its ReLU and the nodes before it stay unmarked.
  relu.m_split_flag = layer.m_split_flag;
  relu.m_cpu_flag = layer.m_cpu_flag;
  MarkChainEnd(layer, relu);
  return kOk;
}

}  // namespace tarlen

/*
 * Builds a small network from a short text, gives it reproducible random weights and imports it.
 * MakeNetwork parses the text, and MakeWeights first runs an import without weights, through
 * ShapeOracle, to learn the shapes that each layer reads. BlobsOf turns these into recipes of
 * dimensions and value ranges, which FillBlob fills from one seeded generator. ImportedNetwork
 * then imports the finished description and weights, either layer by layer from memory or through
 * files, and keeps the resulting status for the caller.
 */
#include "support/network.h"

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "global/log.h"
#include "import/weight_index.h"
#include "netbuild/data_shape.h"
#include "netbuild/layer_checks.h"
#include "proto/caffe.pb.h"
#include "support/network_text.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using caffe::LayerParameter;
using caffe::NetParameter;

// Derives from the layer types what the text does not state: the net type, and one coordinate file
// name for each ROI pooling layer, rois0.txt, rois1.txt and so on. With both kinds of layers
// present, the later one decides the net type.
ImportOptions OptionsFor(const NetParameter& description, const ImportSettings& settings) {
  ImportOptions options{.rgb_order = settings.rgb_order,
                        .max_roi_frame_cnt = settings.max_roi_frame_cnt,
                        .batch_value = settings.batch_value,
                        .description_only = settings.description_only,
                        .image_count = settings.image_count};
  std::vector<std::string>& files = options.roi_coordinate_files;
  for (const LayerParameter& layer : description.layer()) {
    if (layer.type() == "LSTM" || layer.type() == "RNN") options.net_type = QarnNetType::kRecurrent;
    if (layer.type().ends_with("ROIPooling")) {
      options.net_type = QarnNetType::kRoi;
      files.push_back("rois" + std::to_string(files.size()) + ".txt");
    }
  }
  return options;
}

// The counts come from fields of the layer itself, not from its detection parameters, and are
// needed only when Import expands the layer.
DetectionCounts CountsOf(const LayerParameter& layer) {
  DetectionCounts counts;
  counts.num_anchors = layer.num_anchors();
  counts.num_coords = layer.num_coords();
  counts.num_classes = layer.num_classes();
  counts.num_bboxes_per_grid = layer.num_bboxes_per_grid();
  counts.num_grids_width = layer.num_grids_width();
  counts.num_grids_height = layer.num_grids_height();
  return counts;
}

// Mode, stride and options are set before BeginNet, and the layers then go in one by one in the
// order of the description. The first failure ends the import and is returned. ShapeOracle passes
// null weights, together with the description_only setting.
Status Import(const NetParameter& description, const WeightIndex* weights,
              const ImportSettings& settings, Proto2Net& parser) {
  parser.SetCompileMode(settings.compile_mode);
  parser.SetInternalStride(settings.internal_stride);
  parser.SetParseOptions(OptionsFor(description, settings), settings.detection);
  RETURN_IF_FAILED(parser.BeginNet(description, weights));
  for (const LayerParameter& layer : description.layer()) {
    // Both the setting and a parameter of a detection layer are needed, so other layers take the
    // plain path even when expansion is on.
    const bool expand = settings.expand_detection &&
                        (layer.detection_output_param_size() > 0 || layer.has_decbbox_param());
    RETURN_IF_FAILED(expand ? parser.ExpandDetectionLayer(layer, CountsOf(layer))
                            : parser.ParseSingleLayer(layer));
  }
  return parser.FinishNet();
}

// Takes the weights as serialized bytes, not as an index, since the parser reads both files
// itself. The file names are relative, so they depend on the current directory.
Status ImportFiles(const NetParameter& description, const std::string& weights,
                   const ImportSettings& settings, Proto2Net& parser) {
  std::string text;
  google::protobuf::TextFormat::PrintToString(description, &text);
  WriteFile("net.prototxt", text);
  WriteFile("net.caffemodel", weights);
  parser.SetCompileMode(settings.compile_mode);
  parser.SetInternalStride(settings.internal_stride);
  return parser.ParseModel("net.prototxt", "net.caffemodel", OptionsFor(description, settings),
                           settings.detection);
}

OpNode* FindNode(const NodeList& nodes, std::string_view name) {
  const auto found = std::ranges::find(nodes, name, &OpNode::GetName);
  return found == nodes.end() ? nullptr : *found;
}

// Works on its own copy of the name. MakeWeights names the trained layers by it and ShapeOracle
// looks nodes up by it, so both must go on using the same form.
std::string WeightsName(std::string name) {
  RemoveFlagInName(name);
  return name;
}

// Tells the shapes that layers read, from an import without weights. For a faulty network that
// import stops early, and what it has not reached counts as a single value.
class ShapeOracle {
 public:
  // The settings come by value, so what is changed here does not reach the real import. The batch
  // of 1 means that shapes are told for a single batch.
  ShapeOracle(const NetParameter& description, ImportSettings settings) {
    settings.description_only = true;
    settings.compile_mode = kCompileModeMixed;
    settings.batch_value = 1;
    // The log function is taken away for this import only and put back afterwards, and the status
    // is dropped, because the real import reports on the same network.
    const LogFunc log_func = std::exchange(g_log_func, nullptr);
    static_cast<void>(Import(description, nullptr, settings, m_parser));
    g_log_func = log_func;
    // The first of each name counts, as a search from the front would find it.
    for (const OpNode* node : m_parser.GetNodeList()) {
      // Emplace leaves an existing entry alone, which is what keeps the first node of each name.
      m_by_name.emplace(node->GetName(), node);
      m_by_first_top.emplace(node->m_output_names.front(), node);
    }
  }

  // The layer must have a top, since the first one is read without a check; BlobsOf returns early
  // for layers without any. A bottom that the node does not have gives an empty Blob.
  Blob Input(const LayerParameter& layer, size_t bottom = 0) const {
    const std::string name = WeightsName(layer.name());
    std::string top = layer.top(0);
    // The marker is cut off so that the top can match the names under which the nodes are stored.
    RemoveMarker(top, "_report");
    // Grouped convolutions and CReLU layers begin with a node of another name.
    for (const std::string& first : {name + "_slice", top + "_power", name, name + "_hp"}) {
      if (const auto node = m_by_name.find(first); node != m_by_name.end()) {
        const std::vector<Blob>& inputs = node->second->m_input_blobs;
        return bottom < inputs.size() ? inputs[bottom] : Blob();
      }
    }
    // A folded layer works in place on its producer's top.
    const auto node = m_by_first_top.find(top);
    // The output stands for the input here, whichever bottom was asked for.
    return node == m_by_first_top.end() ? Blob() : node->second->m_output_blobs.front();
  }

 private:
  // The maps hold plain pointers to nodes from this parser's list, so the parser is kept alongside
  // them.
  Proto2Net m_parser;
  std::unordered_map<std::string, const OpNode*> m_by_name;
  std::unordered_map<std::string, const OpNode*> m_by_first_top;
};

// One blob to be made: its dimensions and the range its values are drawn from. Equal bounds give a
// constant.
struct BlobRecipe {
  Dims dims;
  float low;
  float high;
};
using Recipes = std::vector<BlobRecipe>;

// No dimensions give 1, a single value. The 64-bit start value keeps the product from being
// computed in 32 bits.
int64_t Product(const Dims& dims) {
  return std::accumulate(dims.begin(), dims.end(), int64_t{1}, std::multiplies());
}

// `count` dimensions from `axis` on; all of the rest for a negative count.
Dims DimsFrom(const Blob& blob, int32_t axis, int32_t count = -1) {
  // A negative axis counts from the end, and the clamp turns one out of range into an empty or
  // full result. For 1x8x6x6, axis 1 gives 8x6x6, axis 1 with count 1 gives 8, and axis -1 gives
  // the last 6.
  const int32_t begin = std::clamp(axis < 0 ? axis + blob.Rank() : axis, 0, blob.Rank());
  const int32_t end = count < 0 ? blob.Rank() : std::min(begin + count, blob.Rank());
  return {blob.Shape().begin() + begin, blob.Shape().begin() + end};
}

int32_t CountFrom(const Blob& blob, int32_t axis) { return Product(DimsFrom(blob, axis)); }

// Factors stay around 1 and away from zero, so a product keeps its sign and rough size.
BlobRecipe Factors(const Dims& dims) { return {dims, 0.5, 1.5}; }
BlobRecipe Addends(const Dims& dims) { return {dims, -0.25, 0.25}; }
// An even spread over [-limit, limit] has a variance of limit * limit / 3, here one over the
// number of values for each entry of the first dimension. A sum over that many inputs so keeps
// about their size. For 32x288 the limit is sqrt(3 / 288), about 0.102. The dimensions must not be
// empty, and the max calls keep zeros out of the division.
BlobRecipe Weights(const Dims& dims) {
  const float limit = std::sqrt(3.0F * std::max(dims[0], 1) / std::max(Product(dims), int64_t{1}));
  return {dims, -limit, limit};
}

Recipes WithBias(bool has_bias, const BlobRecipe& first, const Dims& bias_dims) {
  return has_bias ? Recipes{first, Addends(bias_dims)} : Recipes{first};
}

// Weights are outputs x channels per group x height x width: 8 channels, 16 outputs, 2 groups and
// a kernel of 3 give 16x4x3x3. Deconvolution has the input channels first and the outputs per
// group second, and DepthwiseConv has one channel per filter.
Recipes ConvolutionBlobs(const LayerParameter& layer, int32_t channels) {
  const caffe::ConvolutionParameter& param = layer.convolution_param();
  const bool is_square = param.kernel_size_size() > 0;
  const int32_t height = is_square ? param.kernel_size(0) : param.kernel_h();
  const int32_t width = is_square ? param.kernel_size(0) : param.kernel_w();
  const int32_t outputs = param.num_output();
  const int32_t groups = std::max<int32_t>(param.group(), 1);
  Dims dims = {outputs, std::max(channels / groups, 1), height, width};
  if (layer.type() == "DepthwiseConv") dims[1] = 1;
  if (layer.type() == "Deconvolution") dims = {channels, outputs / groups, height, width};
  // A faulty network may leave sizes at zero; with at least 1 everywhere it still gets blobs, and
  // the import can judge it.
  for (int32_t& dim : dims) dim = std::max(dim, 1);
  return WithBias(param.bias_term(), Weights(dims), {std::max(outputs, groups)});
}

// The blobs are input weights, bias, weights for a further bottom if there is one, and hidden
// weights, to which an RNN adds output weights and bias. With 5 hidden units and 10 input values,
// an LSTM gets 20x10, 20 and 20x5, an RNN 5x10, 5, 5x5, 5x5 and 5.
Recipes RecurrentBlobs(const LayerParameter& layer, const ShapeOracle& shapes) {
  const bool is_lstm = layer.type() == "LSTM";
  const int32_t hidden = std::max<int32_t>(layer.recurrent_param().num_output(), 1);
  const int32_t rows = is_lstm ? 4 * hidden : hidden;
  // Exposed states come in as bottoms, two for an LSTM and one for an RNN, and must not count as
  // the further input tested below.
  const int states = !layer.recurrent_param().expose_hidden() ? 0 : is_lstm ? 2 : 1;
  Recipes blobs = {Weights({rows, CountFrom(shapes.Input(layer), 2)}), Addends({rows})};
  if (layer.bottom_size() > 1 + states) blobs.push_back(blobs.front());
  blobs.push_back(Weights({rows, hidden}));
  if (!is_lstm) blobs.insert(blobs.end(), {Weights({hidden, hidden}), Addends({hidden})});
  return blobs;
}

Recipes ScaleBlobs(const LayerParameter& layer, const ShapeOracle& shapes) {
  const caffe::ScaleParameter& param = layer.scale_param();
  // With two bottoms the factors are the second input, so only a bias of that input's shape can be
  // left to train.
  if (layer.bottom_size() == 2)
    return param.bias_term() ? Recipes{Addends(shapes.Input(layer, 1).Shape())} : Recipes{};
  const Blob input = shapes.Input(layer);
  // A CReLU puts out its input and the negated input side by side, so 8 channels need 16 factors.
  const Dims dims = layer.type() == "CReLU" ? Dims{2 * input.Channels()}
                                            : DimsFrom(input, param.axis(), param.num_axes());
  return WithBias(param.bias_term(), Factors(dims), dims);
}

// Returns the recipes in the order in which the layer's blobs are stored. An empty result means
// that the type has no trained blobs here.
Recipes BlobsOf(const LayerParameter& layer, const ShapeOracle& shapes) {
  if (layer.top().empty()) return {};
  const std::string& type = layer.type();
  const Blob input = shapes.Input(layer);
  const int32_t channels = input.Channels();
  if (type == "Convolution" || type == "Deconvolution" || type == "DepthwiseConv")
    return ConvolutionBlobs(layer, channels);
  if (type == "InnerProduct") {
    const caffe::InnerProductParameter& param = layer.inner_product_param();
    const int32_t outputs = std::max<int32_t>(param.num_output(), 1);
    return WithBias(param.bias_term(), Weights({outputs, CountFrom(input, param.axis())}),
                    {outputs});
  }
  if (type == "LSTM" || type == "RNN") return RecurrentBlobs(layer, shapes);
  if (type == "Scale" || type == "CReLU") return ScaleBlobs(layer, shapes);
  if (type == "Bias" && layer.bottom_size() == 1)
    return {Addends(DimsFrom(input, layer.bias_param().axis(), layer.bias_param().num_axes()))};
  // These are mean, variance and the scale of both. Factors keeps the variance positive, and a
  // scale of exactly 1 leaves the two as they are.
  if (type == "BatchNorm") return {Addends({channels}), Factors({channels}), {{1}, 1, 1}};
  if (type == "PReLU") return {{{layer.prelu_param().channel_shared() ? 1 : channels}, 0.05, 0.5}};
  if (type == "Normalize") return {Factors({layer.norm_param().channel_shared() ? 1 : channels})};
  if (type == "Parameter") {
    const auto& dims = layer.parameter_param().shape().dim();
    return {Factors({dims.begin(), dims.end()})};
  }
  return {};
}

// The generator's numbers are the same on every platform, unlike those of a distribution.
void FillBlob(const BlobRecipe& recipe, std::mt19937& random, caffe::BlobProto& blob) {
  // The upper 24 bits of a draw fit a float exactly and become a fraction below 1: 0x80000000
  // gives 0.5, the middle of the range. Each value takes one draw, so a changed blob size shifts
  // the values of all seeded blobs after it.
  blob.mutable_shape()->mutable_dim()->Add(recipe.dims.begin(), recipe.dims.end());
  for (int64_t left = Product(recipe.dims); left > 0; --left)
    blob.add_data(std::lerp(recipe.low, recipe.high, std::ldexp(float(random() >> 8), -24)));
}

// Also moves the blobs that the text spells out from the description to the weights.
NetParameter MakeWeights(NetParameter& description, const ImportSettings& settings) {
  // The shapes are taken before the loop, while the description still has the blobs that the text
  // spells out.
  const ShapeOracle shapes(description, settings);
  std::mt19937 random(settings.seed);
  NetParameter weights;
  weights.set_name("seeded");  // the entry refuses an empty buffer
  for (LayerParameter& layer : *description.mutable_layer()) {
    LayerParameter& trained = *weights.add_layer();
    trained.set_name(WeightsName(layer.name()));
    trained.set_type(layer.type());
    *trained.mutable_bottom() = layer.bottom();
    // The swap empties the description's blobs. A layer that had some keeps exactly these and
    // takes no draws from the generator.
    trained.mutable_blobs()->Swap(layer.mutable_blobs());
    if (trained.blobs().empty())
      for (const BlobRecipe& recipe : BlobsOf(layer, shapes))
        FillBlob(recipe, random, *trained.add_blobs());
    // A blob spelled out without a shape becomes one dimension as long as its data.
    for (caffe::BlobProto& blob : *trained.mutable_blobs())
      if (!blob.has_shape()) blob.mutable_shape()->add_dim(blob.data_size());
  }
  return weights;
}

// The old form keeps its layers in another field of the same message. Only names and blobs move
// over, and the new field is cleared so that the weights exist in one form.
void ConvertToOldForm(NetParameter& weights) {
  for (const LayerParameter& layer : weights.layer()) {
    caffe::V1LayerParameter& old_layer = *weights.add_layers();
    old_layer.set_name(layer.name());
    *old_layer.mutable_blobs() = layer.blobs();
  }
  weights.clear_layer();
}

}  // namespace

Network MakeNetwork(std::string_view text, const ImportSettings& settings) {
  const std::string prototxt = ToPrototxt(text);
  NetParameter description;
  if (!google::protobuf::TextFormat::ParseFromString(prototxt, &description))
    throw std::invalid_argument("cannot parse this network:\n" + prototxt);
  // This comes before the description is serialized, since it takes the spelled-out blobs out of
  // it.
  NetParameter weights = MakeWeights(description, settings);

  Network network{.description = description.SerializeAsString()};
  for (const LayerParameter& layer : weights.layer())
    for (const caffe::BlobProto& blob : layer.blobs())
      network.blobs[layer.name()].emplace_back(blob.data().begin(), blob.data().end());
  // The conversion clears the layers that the loop above reads, so the copy of the blobs has to be
  // made first.
  if (settings.old_form_weights) ConvertToOldForm(weights);
  network.weights = weights.SerializeAsString();
  return network;
}

ImportedNetwork::ImportedNetwork(std::string_view text, const ImportSettings& settings)
    : network(MakeNetwork(text, settings)) {
  NetParameter description;
  description.ParseFromString(network.description);
  // Read as the entry reads its buffer.
  const std::optional<WeightIndex> weights =
      WeightIndex::Read(std::as_bytes(std::span(network.weights)));
  // This is a global, set before the import so that it agrees with the stride that the parser is
  // given.
  g_internal_align_bytes = settings.internal_stride;
  if (!weights) throw std::invalid_argument("unreadable weights");
  // A failed import does not throw but is left in status, so that callers can look at it. Only
  // text or weights that cannot be read throw.
  status = settings.from_files ? ImportFiles(description, network.weights, settings, parser)
                               : Import(description, &*weights, settings, parser);
}

// Searches the nodes before the inputs, so a node hides an input of the same name.
OpNode& ImportedNetwork::Node(std::string_view name) const {
  for (const NodeList* nodes : {&Nodes(), &Inputs()})
    if (OpNode* node = FindNode(*nodes, name)) return *node;
  throw std::out_of_range("no node " + std::string(name) + " among: " + NodeNames());
}

// Joins the names with single spaces in list order; an empty list gives an empty string.
std::string Names(const NodeList& nodes) {
  std::string names;
  for (const OpNode* node : nodes) names += (names.empty() ? "" : " ") + node->GetName();
  return names;
}

std::string ImportedNetwork::NodeNames() const { return Names(Nodes()); }

}  // namespace tarlen

/*
 * Drives an import from its arguments to the assembled graph. The entry points check what they
 * were given, store the options and then meet in ProcessParseNet, which runs BeginNet,
 * ParseSingleLayer for the layers in file order, and FinishNet. SetParseOptions has to come before
 * BeginNet, because m_description_only decides there whether the weights are taken up at all. The
 * weights are borrowed through m_weights from BeginNet until FinishNet clears it. The first
 * failing step ends the import and its status goes to the caller.
 */
#include "import/proto2net.h"

#include <optional>
#include <utility>

#include "import/network_file.h"
#include "import/weight_dump.h"
#include "import/window_layers.h"
#include "netbuild/status_codes.h"
#include "proto/caffe.pb.h"

namespace tarlen {
namespace {

Status CheckModelMessage(const caffe::NetParameter* description, const WeightIndex* weights,
                         bool description_only) {
  if (!description) return LOG_FAILURE(kMissingNetworkError, "proto input null point error!\n");
  if (!weights && !description_only)
    return LOG_FAILURE(kMissingNetworkError, "param input null point error!\n");
  return kOk;
}

Status CheckModelFile(const char* description_path, const char* weights_path,
                      bool description_only) {
  if (!description_path)
    return LOG_FAILURE(kMissingNetworkError, "prototxt file null point error!\n");
  if (!weights_path && !description_only)
    return LOG_FAILURE(kMissingNetworkError, "caffemodel file null point error!\n");
  return kOk;
}

}  // namespace

Status Proto2Net::ParseModel(const char* description_path, const char* weights_path,
                             const ImportOptions& options,
                             const ImportDetectionOptions& detection) {
  RETURN_IF_FAILED(CheckModelFile(description_path, weights_path, options.description_only));
  SetParseOptions(options, detection);

  caffe::NetParameter description;
  RETURN_IF_FAILED(ReadPrototxt(description_path, description));
  // The weights path may be null here, so this return has to stay ahead of ReadParamFile.
  if (m_description_only) return ProcessParseNet(description, nullptr);
  caffe::NetParameter weights;
  RETURN_IF_FAILED(ReadParamFile(weights_path, weights));
  // The index points into the values held by the local message. Both must stay alive until
  // ProcessParseNet returns, and declaring the index second has it destroyed first.
  const WeightIndex index(weights);
  RETURN_IF_FAILED(ProcessParseNet(description, &index));
  return kOk;
}

Status Proto2Net::ParseModelFromMessage(const caffe::NetParameter* description,
                                        const caffe::NetParameter* weights,
                                        const ImportOptions& options,
                                        const ImportDetectionOptions& detection) {
  std::optional<WeightIndex> index;
  // Null weights leave the optional empty and go on as a null pointer, so the overload below is
  // the one place that decides whether they may be absent.
  if (weights) index.emplace(*weights);
  return ParseModelFromMessage(description, index ? &*index : nullptr, options, detection);
}

Status Proto2Net::ParseModelFromMessage(const caffe::NetParameter* description,
                                        const WeightIndex* weights, const ImportOptions& options,
                                        const ImportDetectionOptions& detection) {
  m_verbose = false;
  RETURN_IF_FAILED(CheckModelMessage(description, weights, options.description_only));
  SetParseOptions(options, detection);
  RETURN_IF_FAILED(ProcessParseNet(*description, weights));
  return kOk;
}

Status Proto2Net::CheckParser(const char* description_path, const char* weights_path,
                              bool description_only) {
  SetCompileMode(kCompileModeMixed);
  RETURN_IF_FAILED(
      ParseModel(description_path, weights_path, {.description_only = description_only}, {}));
  return kOk;
}

void Proto2Net::SetParseOptions(const ImportOptions& options,
                                const ImportDetectionOptions& detection) {
  m_description_only = options.description_only;
  m_net_type = options.net_type;
  m_batch_value = options.batch_value;
  // Takes image_count for a recurrent network and one frame otherwise: an image_count of 8 is
  // ignored, and gives 1, for any other network type.
  m_frame_count = m_net_type == QarnNetType::kRecurrent ? options.image_count : 1;
  m_rgb_order = options.rgb_order;
  m_max_roi_frame_cnt = options.max_roi_frame_cnt;
  m_roi_coordinate_files = options.roi_coordinate_files;

  m_detection_options = detection;
  m_image_type = detection.image_type;
  m_image_width = detection.image_width;
  m_image_height = detection.image_height;
  m_image_size_set = detection.image_size_set;
}

Status Proto2Net::ProcessParseNet(const caffe::NetParameter& description,
                                  const WeightIndex* weights) {
  RETURN_IF_FAILED(BeginNet(description, weights));
  for (const caffe::LayerParameter& layer : description.layer())
    RETURN_IF_FAILED(ParseSingleLayer(layer));
  RETURN_IF_FAILED(FinishNet());
  return kOk;
}

Status Proto2Net::BeginNet(const caffe::NetParameter& description, const WeightIndex* weights) {
  // For a description-only import m_weights is left alone, even if the caller passed an index.
  if (!m_description_only) {
    m_weights = weights;
    // The dump dereferences m_weights, so a caller that walks the layers itself must pass weights
    // unless it asked for the description only. The description is indexed in the same way as the
    // weights, to look up layer types by name.
    if (g_debug_file_flag)
      RETURN_IF_FAILED(WriteWeightBiasFile(*m_weights, WeightIndex(description), m_verbose));
  }
  LOG_TRACE(m_verbose,
            "******************** begin parse prototxt to net process **********************");
  RETURN_IF_FAILED(ParseInputParamOldVersion(description));
  return kOk;
}

Status Proto2Net::FinishNet() {
  m_weights = nullptr;
  RETURN_IF_FAILED(SplitGroupedConvolutions());
  // Compared after the walk, when the layer count is complete. Two ROI layers with one coordinate
  // file fail; a network with neither passes.
  if (m_roi_layer_count != m_roi_coordinate_files.size())
    return LOG_FAILURE(kRoiPoolingError,
                       "[roi_coordinate_file] number[%zu] should be equal to ROI/PSROI layer "
                       "number[%u], please check cfg file!",
                       m_roi_coordinate_files.size(), m_roi_layer_count);
  RETURN_IF_FAILED(AssembleNet(m_max_roi_frame_cnt));
  return kOk;
}

// This waits for the end of the walk, so that later layers can first be folded into the whole.
Status Proto2Net::SplitGroupedConvolutions() {
  // Takes the old nodes out and leaves m_node_list empty, so the loop can refill it without
  // appending to the list it is iterating over. Ungrouped nodes return in their old order. A
  // failure partway leaves the list incomplete.
  for (OpNode* node : std::exchange(m_node_list, {})) {
    if (node->m_group == 1) {
      m_node_list.push_back(node);
      continue;
    }
    // The groups must share the output channels evenly: 12 channels in 4 groups pass, while 10 in
    // 4 leave a remainder of 2 and are refused.
    if (node->m_output_channel % node->m_group != 0) return RefuseGroupCount(*node);
    RETURN_IF_FAILED(SplitConvLayerForGroup(*node));
  }
  return kOk;
}

}  // namespace tarlen

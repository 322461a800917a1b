// The import: turns a network description and its trained weights into the op graph. It makes one
// node per layer, folds the layers that their producers can carry, and has the result assembled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "global/compile_config.h"
#include "import/import_options.h"
#include "import/weight_index.h"
#include "netbuild/net_builder.h"

namespace caffe {
class BlobShape;
class LayerParameter;
class NetParameter;
}  // namespace caffe

namespace tarlen {

struct LayerSource;

// An object imports one network, and owns the nodes for as long as it lives.
class Proto2Net : public NetBuilder {
 public:
  // Imports a description file in text form and a binary weights file. The weights may be null when
  // the options ask for the description only.
  Status ParseModel(const char* description_path, const char* weights_path,
                    const ImportOptions& options, const ImportDetectionOptions& detection);

  // The same for two messages, which are only borrowed. Logs no warnings.
  Status ParseModelFromMessage(const caffe::NetParameter* description,
                               const caffe::NetParameter* weights, const ImportOptions& options,
                               const ImportDetectionOptions& detection);
  // The same with the weights as WeightIndex::Read finds them in their buffer.
  Status ParseModelFromMessage(const caffe::NetParameter* description, const WeightIndex* weights,
                               const ImportOptions& options,
                               const ImportDetectionOptions& detection);

  // Imports two files with the default options, accepting "_hp" layers.
  Status CheckParser(const char* description_path, const char* weights_path, bool description_only);

  // The steps of an import, for a caller that walks the layers itself. The weights must live until
  // FinishNet has returned.
  void SetParseOptions(const ImportOptions& options, const ImportDetectionOptions& detection);
  Status BeginNet(const caffe::NetParameter& description, const WeightIndex* weights);
  Status ParseSingleLayer(const caffe::LayerParameter& layer);
  Status FinishNet();

  // In place of ParseSingleLayer, which leaves detection to the host: makes accelerator nodes of a
  // Proposal, DetectionOutput or DecBBox layer.
  Status ExpandDetectionLayer(const caffe::LayerParameter& layer, const DetectionCounts& counts);

 private:
  friend class DetectionChain;
  struct LayerType;

  // proto2net.cc
  Status ProcessParseNet(const caffe::NetParameter& description, const WeightIndex* weights);
  Status SplitGroupedConvolutions();

  // layer_walk.cc
  static const LayerType* FindLayerType(std::string_view name);
  Status ParseLayerNames(const caffe::LayerParameter& layer, OpNode& node);
  Status ParseMarkers(OpNode& node);
  void ParseReportFlagInTop(OpNode& node);
  void ParseSplitFlagInName(OpNode& node);
  void MoveToHost(OpNode& node);
  void IndexNodes(size_t first);
  Status AppendNode(const LayerSource& source, OpNode& node);
  Status ParseRoiLayer(const LayerSource& source, OpNode& node);
  Status ParseEltwiseLayer(const LayerSource& source, OpNode& node);
  Status ParseDropoutLayer(const LayerSource& source, OpNode& node);
  Status ParseCustomLayer(const LayerSource& source, OpNode& node);
  Status ParseProposalLayer(const LayerSource& source, OpNode& node);

  // network_inputs.cc
  Status ParseInputParamOldVersion(const caffe::NetParameter& description);
  Status ParseInputParam(const LayerSource& source, OpNode& node);
  Status AddInputNode(OpNode& node);
  Status ParseInputParamShape(const caffe::BlobShape& shape, OpNode& node) const;

  // in_place_layers.cc
  bool IsProduced(const std::string& blob) const;
  OpNode* FindFoldTarget(const OpNode& node) const;
  Status ParseActivationProcess(const LayerSource& source, OpNode& node);
  Status ParseBatchNormProcess(const LayerSource& source, OpNode& node);
  Status ParseScaleOrBiasProcess(const LayerSource& source, OpNode& node);
  Status ParseCReluProcess(const LayerSource& source, OpNode& node);

  RgbOrder m_rgb_order = RgbOrder::kNotConfigured;
  uint32_t m_max_roi_frame_cnt = 0;
  std::vector<std::string> m_roi_coordinate_files;
  uint32_t m_roi_layer_count = 0;
  ImportDetectionOptions m_detection_options;

  const WeightIndex* m_weights = nullptr;  // during an import with weights

  // What the layers read so far have put into the two node lists.
  std::unordered_set<std::string> m_node_names;
  std::unordered_set<std::string> m_input_tops;
  struct Top {
    OpNode* producer;      // the latest one
    bool is_read = false;  // by a node, since that producer wrote it
  };
  std::unordered_map<std::string, Top> m_tops;
};

}  // namespace tarlen

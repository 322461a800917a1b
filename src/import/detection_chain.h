// Builds the accelerator's nodes for one detection layer: adapters that bring each input into box
// order, then a DecBbox, Sort, NMS or FilterBox node for each `detection_output_param` entry. No
// layer type leads here by itself; see Proto2Net::ExpandDetectionLayer.
#pragma once

#include <string>

#include "import/proto2net.h"

namespace caffe {
class DetectionInputParameter;
class DetectionOutputParameter;
}  // namespace caffe

namespace tarlen {

class DetectionChain {
 public:
  // `layer` is the layer's own node, with its names read.
  DetectionChain(Proto2Net& parser, const caffe::LayerParameter& message, OpNode& layer,
                 const DetectionCounts& counts);

  Status ParseDetectionInputProcess();
  Status ParseDetectionOutputParam();
  // For a DecBBox layer, whose own node becomes the DecBbox node.
  Status ParseLayerDecbboxParam();

 private:
  using InputEntry = caffe::DetectionInputParameter;
  using OutputEntry = caffe::DetectionOutputParameter;

  // The adapters read `blob`, and leave the name of their result in it.
  Status ParseDetectionInputParam(int index);
  Status AddExtractHalfNode(const InputEntry& entry, const std::string& prefix, std::string& blob);
  Status AddBoxOrderNodes(const InputEntry& entry, bool is_second, const std::string& prefix,
                          std::string& blob);
  void AddPermuteNode(const std::string& name, std::string& blob);
  OpNode& AddAdapter(OpType type, const std::string& name, std::string& blob);

  Status ParseDetectionRelativeParam();
  Status ParseDecbboxParam();
  Status ParseBoxListParam(OpType type, const std::string& kind, int index);
  Status ParseTopK(const OutputEntry& entry, OpNode& node) const;
  Status ParseEntryTop(const OutputEntry& entry, OpNode& node);
  OpNode& CreateDetectionNode(OpType type, const std::string& kind, int index);
  void SetDetectionSettings(OpNode& node) const;
  bool MergeIntoLastFilter(const OpNode& filter);
  void Append(OpNode& node);
  void DistributeCounts();

  Proto2Net& m_parser;
  const caffe::LayerParameter& m_message;
  OpNode& m_layer;
  DetectionCounts m_counts;

  // The blobs that the box decoding reads: the first two bottoms, or their adapters' results.
  std::vector<std::string> m_detection_inputs;
  NodeList m_detection_node_list;
};

}  // namespace tarlen

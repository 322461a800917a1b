// Networks for tests: a few lines in the notation of network_text.h become a description with
// seeded weights, or a graph that is already imported.
//
//   ImportedNetwork net("Input data 1x3x8x8; Convolution conv num_output: 4 kernel_size: 3");
//   ASSERT_EQ(net.status, kOk);
//   EXPECT_EQ(net.Node("conv").m_output_height, 6);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "import/proto2net.h"

namespace tarlen {

// The net type follows from the layers, and the n-th ROI layer reads the file "rois<n>.txt",
// counting from 0.
struct ImportSettings {
  uint32_t compile_mode = kCompileMode8Bit;
  uint32_t internal_stride = 16;
  int32_t batch_value = 1;
  uint32_t image_count = 1;
  uint32_t max_roi_frame_cnt = 300;
  RgbOrder rgb_order = RgbOrder::kNotConfigured;
  bool description_only = false;
  bool old_form_weights = false;
  // Through the two files, "net.prototxt" in text form and "net.caffemodel", in place of the two
  // messages. Detection layers stay on the host.
  bool from_files = false;
  // Layers with detection_output_param or decbbox_param become accelerator nodes, with the counts
  // that their own fields (num_anchors and so on) give.
  bool expand_detection = false;
  ImportDetectionOptions detection = {.image_type = kImageTypeDefault};
  uint32_t seed = 1;
};

struct Network {
  // The two serialised messages, as the exported entry takes them.
  std::string description;
  std::string weights;
  // The values in `weights`, by layer name (without markers) and blob.
  std::map<std::string, std::vector<std::vector<float>>> blobs;
};

// Every layer that needs blobs gets them in the shapes that its input asks for, with values that
// keep the data near 1 from layer to layer. Convolutions and inner products get a bias unless they
// say `bias_term: false`. Throws when the text does not parse.
Network MakeNetwork(std::string_view text, const ImportSettings& settings = {});

// The names of the nodes, with a blank between them.
std::string Names(const NodeList& nodes);

// The import logs to the working directory, warnings included, so make a Workspace first.
struct ImportedNetwork {
  explicit ImportedNetwork(std::string_view text, const ImportSettings& settings = {});

  const NodeList& Nodes() const { return parser.GetNodeList(); }
  const NodeList& Inputs() const { return parser.GetInputNodeList(); }
  // The layer or input node of that name. Throws when there is none.
  OpNode& Node(std::string_view name) const;
  // The names of the layer nodes in order, with a blank between them.
  std::string NodeNames() const;

  Network network;
  Proto2Net parser;
  Status status;
};

}  // namespace tarlen

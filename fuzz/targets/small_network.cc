/*
 * Builds the networks, weights and input files that the fuzz targets compile, and passes them to
 * the exported entry. Each description is one shared input and convolution followed by a variant's
 * layers, and one set of weights covers the trained layers of them all. The files are written
 * under relative paths, so a target calls EnterFreshDirectory before it writes any. A failed step
 * in the setup throws rather than letting a target run on incomplete data.
 */
#include "small_network.h"

#include <google/protobuf/text_format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "tarlen/tarlen.h"

namespace tarlen::fuzz {
namespace {

// Every description has this input; the layers are those of the weights below.
constexpr std::string_view kInput = R"(
  layer { name: "data" type: "Input" top: "data"
          input_param { shape { dim: 1 dim: 3 dim: 8 dim: 8 } } }
  layer { name: "conv" type: "Convolution" bottom: "data" top: "conv"
          convolution_param { num_output: 4 kernel_size: 3 pad: 1 } }
)";

// Each variant continues from "conv", 4 channels of 8 by 8. A new trained layer here also needs an
// entry of the same name in SmallWeights. The first variant is the one that targets take with
// front(), so the order matters.
constexpr std::string_view kLayers[] = {
    R"(layer { name: "relu" type: "ReLU" bottom: "conv" top: "conv" }
       layer { name: "pool" type: "Pooling" bottom: "conv" top: "pool"
               pooling_param { pool: MAX kernel_size: 2 stride: 2 } }
       layer { name: "ip" type: "InnerProduct" bottom: "pool" top: "ip"
               inner_product_param { num_output: 10 } }
       layer { name: "prob" type: "Softmax" bottom: "ip" top: "prob" })",
    R"(layer { name: "conv2" type: "Convolution" bottom: "conv" top: "conv2"
               convolution_param { num_output: 4 kernel_size: 3 pad: 1 } }
       layer { name: "sum" type: "Eltwise" bottom: "conv" bottom: "conv2" top: "sum" }
       layer { name: "act" type: "Sigmoid" bottom: "sum" top: "act" })",
    R"(layer { name: "bn" type: "BatchNorm" bottom: "conv" top: "conv" }
       layer { name: "cat" type: "Concat" bottom: "conv" bottom: "data" top: "cat" }
       layer { name: "ave" type: "Pooling" bottom: "cat" top: "ave"
               pooling_param { pool: AVE kernel_size: 3 stride: 2 } })",
};

// Must agree with the input shape in kInput: 3 * 8 * 8 = 192 bytes.
constexpr size_t kImageBytes = size_t{3} * 8 * 8;  // of the input's image, in red, green and blue

constexpr std::string_view kRoiLayers = R"(
  layer { name: "boxes" type: "Proposal" bottom: "conv" top: "boxes" }
  layer { name: "roi" type: "ROIPooling" bottom: "conv" bottom: "boxes" top: "roi"
          roi_pooling_param { pooled_h: 2 pooled_w: 2 } }
)";

caffe::NetParameter ParseDescription(std::string_view layers) {
  const std::string text = "name: \"small\"" + std::string(kInput) + std::string(layers);
  caffe::NetParameter description;
  if (!google::protobuf::TextFormat::ParseFromString(text, &description))
    throw std::logic_error("a small description does not parse");
  return description;
}

struct TrainedLayer {
  const char* name;
  const char* type;
  std::vector<std::vector<int>> blob_shapes;
};

// Values of a size that keeps every layer's results near 1.
void FillBlob(const std::vector<int>& shape, std::mt19937& random, caffe::BlobProto& blob) {
  // The first dimension counts the outputs, so a shape must not be empty or start with zero. For
  // {4, 3, 3, 3}, count is 108 and each output sums 27 inputs; the values then lie between -0.5/27
  // and 1.5/27. A bias of shape {4} gets -0.5 to 1.5.
  int count = 1;
  for (const int dim : shape) {
    blob.mutable_shape()->add_dim(dim);
    count *= dim;
  }
  const int inputs_of_an_output = count / shape.front();
  const double limit = 1.0 / inputs_of_an_output;
  for (int i = 0; i < count; ++i)
    blob.add_data(limit * (2.0 * random() / std::mt19937::max() - 0.5));
}

}  // namespace

std::vector<caffe::NetParameter> SmallDescriptions() {
  std::vector<caffe::NetParameter> descriptions;
  for (const std::string_view layers : kLayers) descriptions.push_back(ParseDescription(layers));
  return descriptions;
}

caffe::NetParameter RoiDescription() { return ParseDescription(kRoiLayers); }

caffe::NetParameter SmallWeights() {
  // The 4 * 4 * 4 inputs of "ip" are the 4 channels of "conv" after pooling halves 8 by 8 to 4 by
  // 4.
  const TrainedLayer layers[] = {
      {"conv", "Convolution", {{4, 3, 3, 3}, {4}}},
      {"conv2", "Convolution", {{4, 4, 3, 3}, {4}}},
      {"ip", "InnerProduct", {{10, 4 * 4 * 4}, {10}}},
      {"bn", "BatchNorm", {{4}, {4}, {1}}},
  };
  // One generator with a fixed seed runs through all blobs in order, so the weights are the same
  // in each run, but inserting or resizing a blob changes the values of those after it.
  std::mt19937 random(1);
  caffe::NetParameter weights;
  for (const auto& [name, type, blob_shapes] : layers) {
    caffe::LayerParameter& layer = *weights.add_layer();
    layer.set_name(name);
    layer.set_type(type);
    for (const std::vector<int>& shape : blob_shapes) FillBlob(shape, random, *layer.add_blobs());
  }
  return weights;
}

std::string WriteSmallConfig() {
  std::mt19937 random(2);
  std::string pixels(kImageBytes, 0);
  for (char& value : pixels) value = static_cast<char>(random());
  // The pixels follow the single newline after 255 as raw bytes, so the file must be written in
  // binary.
  WriteFile("image.ppm", "P6 8 8 255\n" + pixels);
  WriteFile("images.txt", "image.ppm\n");
  WriteFile("small.cfg",
            "[batch_num] 1\n[image_list] images.txt\n[image_type] 1\n[norm_type] 3\n"
            "[mean_file] null\n");
  return "small.cfg";
}

void EnterFreshDirectory(const char* name) {
  std::string pattern = (std::filesystem::temp_directory_path() / name).string() + ".XXXXXX";
  // mkdtemp replaces the X characters in place, so chdir must come second to see the real name.
  if (!mkdtemp(pattern.data()) || chdir(pattern.c_str()) != 0)
    throw std::runtime_error("no working directory for " + std::string(name));
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  // Flushing before the test brings out a write error that the destructor would swallow.
  if (!file.flush()) throw std::runtime_error("cannot write " + path);
}

bool CallEntry(const std::string& config_file, const std::string& description,
               const std::string& weights) {
  // The buffers go with their sizes, so zero bytes inside them are kept.
  return GenerateModelBinary(config_file.c_str(), description.data(), description.size(),
                             reinterpret_cast<const uint8_t*>(weights.data()), weights.size());
}

}  // namespace tarlen::fuzz

// Writes seeded weights and calibration images for example.prototxt into the working directory.

#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "proto/caffe.pb.h"

namespace {

constexpr int kImageCount = 8;
constexpr int kImageSide = 32;
// The size_t factor comes first so that the whole product is computed as size_t: 3 * 32 * 32 gives
// 3072 bytes.
constexpr size_t kImageBytes = size_t{3} * kImageSide * kImageSide;  // red, green and blue

struct TrainedLayer {
  const char* name;
  const char* type;
  std::vector<int> weight_shape;  // outputs first
};

// The exception mask is set before the file is opened, so a failed open throws here, and so does a
// later failed write. Nothing catches it, so the program ends instead of leaving a short file
// unnoticed.
std::ofstream Create(const std::string& path) {
  std::ofstream file;
  file.exceptions(std::ios::failbit | std::ios::badbit);
  file.open(path, std::ios::binary);
  return file;
}

// Scales the values by the inputs of one output, so that every layer's results are of like size.
void FillBlob(const std::vector<int>& shape, std::mt19937& random, caffe::BlobProto& blob) {
  int count = 1;
  for (const int dim : shape) {
    blob.mutable_shape()->add_dim(dim);
    count *= dim;
  }
  // For a shape of 16x3x3x3 the count is 432 and each output has 27 inputs, so values lie within
  // 1/sqrt(27), about 0.19. A bias shape such as {16} gives one input and a limit of 1.
  const int inputs_of_an_output = count / shape.front();
  const double limit = 1 / std::sqrt(inputs_of_an_output);
  for (int i = 0; i < count; ++i) blob.add_data(limit * (2.0 * random() / std::mt19937::max() - 1));
}

void WriteWeights(std::mt19937& random) {
  const TrainedLayer layers[] = {
      {"conv1", "Convolution", {16, 3, 3, 3}},
      {"conv2", "Convolution", {32, 16, 3, 3}},
      {"scores", "InnerProduct", {10, 32 * 8 * 8}},
  };
  caffe::NetParameter net;
  for (const auto& [name, type, weight_shape] : layers) {
    caffe::LayerParameter& layer = *net.add_layer();
    layer.set_name(name);
    layer.set_type(type);
    FillBlob(weight_shape, random, *layer.add_blobs());
    FillBlob({weight_shape.front()}, random, *layer.add_blobs());
  }
  // The flush makes a write error surface while the stream can still throw; the destructor would
  // swallow it.
  Create("example.caffemodel") << net.SerializeAsString() << std::flush;
}

void WriteImages(std::mt19937& random) {
  std::ofstream list = Create("images.txt");
  for (int i = 0; i < kImageCount; ++i) {
    const std::string name = "image" + std::to_string(i) + ".ppm";
    std::string pixels(kImageBytes, 0);
    for (char& value : pixels) value = static_cast<char>(random());
    Create(name) << "P6 " << kImageSide << ' ' << kImageSide << " 255\n" << pixels << std::flush;
    list << name << std::endl;
  }
}

}  // namespace

int main() {
  // Weights and images share one generator, so changing a layer's shape also changes the pixels
  // drawn after it.
  std::mt19937 random(1);
  WriteWeights(random);
  WriteImages(random);
}

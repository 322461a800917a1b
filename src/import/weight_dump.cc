/*
 * Copies the blobs of the weights and queues one writing task for each on the thread pool. A file
 * name joins the layer name, the blob's position and a suffix for its kind. The writing may happen
 * after the return, so a file that cannot be opened is logged and does not change the status.
 */
#include "import/weight_dump.h"

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "global/public_functions/path.h"
#include "global/public_functions/thread_pool.h"
#include "netbuild/status_codes.h"

namespace tarlen {
namespace {

constexpr char kFolder[] = "tarlen_param";

const char* GetBlobType(const WeightLayer& layer, size_t blob) {
  const std::string_view type = layer.type;
  const auto bias_if = [](bool is_bias) { return is_bias ? "_bias" : "_weight"; };
  if (type == "Convolution" || type == "Deconvolution" || type == "DepthwiseConv" ||
      type == "InnerProduct")
    return bias_if(blob > 0);
  // With one bottom, blob 0 is the weight and blob 1 the bias. With two bottoms the factor comes
  // from the second one, so blob 0 is already the bias.
  if (type == "Scale" || type == "CReLU") return bias_if(blob > 0 || layer.bottom_count != 1);
  if (type == "LSTM") return bias_if(blob == 1);
  // Blobs 1 and 3 are biases; 0, 2 and 4 are weights.
  if (type == "RNN") return bias_if(blob == 1 || blob == 3);
  if (type == "Normalize" || type == "Parameter") return "_weight";
  if (type == "Bias") return "_bias";
  if (type == "BatchNorm" || type == "PReLU") return "_param";
  // An unlisted type still gets its file, just without a suffix.
  return "";
}

const char* GetOldFormBlobType(const WeightLayer& layer, size_t blob,
                               const WeightIndex& description, bool verbose) {
  // A description of the old form has no type names either, so it is not searched. The layer found
  // supplies the bottom count as well as the type.
  const WeightLayer* described = description.IsOldForm() ? nullptr : description.Find(layer.name);
  if (described) return GetBlobType(*described, blob);
  LOG_TRACE(verbose, "layer name [%s] in caffemodel is not found in prototxt.",
            std::string(layer.name).c_str());
  return "";
}

std::string FileStem(std::string name, bool verbose) {
  for (char& letter : name) {
    // A slash would be taken as a folder in the path: "conv1/bn" becomes "conv1_bn".
    if (letter != '/') continue;
    LOG_TRACE(verbose, "write *.float file: layer name [%s] ", name.c_str());
    letter = '_';
    LOG_TRACE(verbose, "is changed to [%s]", name.c_str());
  }
  return name;
}

void ThreadWriteWeightBiasFile(const std::string& path, const std::vector<float>& values) {
  std::ofstream file(path);
  if (!file) return LOG_ERROR("open file error: %s!", path.c_str());
  // The stream keeps its default precision of six significant digits, so 0.12345678 is written as
  // 0.123457.
  for (const double value : values) file << value << '\n';
}

}  // namespace

Status WriteWeightBiasFile(const WeightIndex& weights, const WeightIndex& description,
                           bool verbose) {
  if (!MakeDir(kFolder))
    return LOG_FAILURE(kMissingNetworkError, "Failed to create folder [%s] because of conflict.",
                       kFolder);

  for (const WeightLayer& layer : weights.Layers()) {
    const std::string stem = FileStem(std::string(layer.name), verbose);
    for (size_t blob = 0; blob < layer.blobs.size(); ++blob) {
      const char* suffix = weights.IsOldForm()
                               ? GetOldFormBlobType(layer, blob, description, verbose)
                               : GetBlobType(layer, blob);
      // The blob merely borrows its values, and their owner may be gone before the task runs, so
      // the task gets a copy.
      std::vector<float> copy;
      layer.blobs[blob].values.AppendTo(copy);
      common::ThreadPool::Instance().AddTask(
          ThreadWriteWeightBiasFile,
          JoinPath(kFolder, stem + "_blob" + std::to_string(blob) + suffix + ".float"),
          std::move(copy));
    }
  }
  return kOk;
}

}  // namespace tarlen

// The text files that calibration reads, each of any bytes, in a compilation of a small network.
// The first byte of an input chooses the file; the rest is its content.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "small_network.h"

namespace {

// What the configuration says of the fuzzed file, for each CalibrationFile.
constexpr std::string_view kCalibrationFiles[] = {
    // a list of images
    "[batch_num] 1\n[image_list] fuzzed.txt\n[image_type] 1\n[norm_type] 3\n[mean_file] null\n",
    // a feature map: one sample a line
    "[batch_num] 1\n[image_list] fuzzed.txt\n[image_type] 0\n[norm_type] 0\n[mean_file] null\n",
    // a mean for each channel
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one configuration, too long for one line
    "[batch_num] 1\n[image_list] images.txt\n[image_type] 1\n[norm_type] 2\n"
    "[mean_file] fuzzed.txt\n",
    // the input deltas of a former calibration
    "[batch_num] 1\n[image_list] images.txt\n[image_type] 1\n[norm_type] 3\n[mean_file] null\n"
    "[vopa_param_file] fuzzed.txt\n",
    // the boxes of each picture
    "[batch_num] 1\n[net_type] 1\n[image_list] images.txt\n[image_type] 1\n[norm_type] 3\n"
    "[mean_file] null\n[roi_coordinate_file] fuzzed.txt\n",
};
static_assert(std::size(kCalibrationFiles) == tarlen::fuzz::kCalibrationFileCount);

std::string g_description;
std::string g_roi_description;
std::string g_weights;

std::string ConfigName(size_t kind) { return "calibration" + std::to_string(kind) + ".cfg"; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  using namespace tarlen::fuzz;
  EnterFreshDirectory("calibration");
  WriteSmallConfig();
  for (size_t kind = 0; kind < std::size(kCalibrationFiles); ++kind)
    WriteFile(ConfigName(kind), kCalibrationFiles[kind]);
  g_description = SmallDescriptions().front().SerializeAsString();
  g_roi_description = RoiDescription().SerializeAsString();
  g_weights = SmallWeights().SerializeAsString();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarlen::fuzz;
  if (size == 0) return -1;
  const size_t kind = data[0] % std::size(kCalibrationFiles);
  WriteFile("fuzzed.txt", std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  CallEntry(ConfigName(kind), kind == kRoiBoxes ? g_roi_description : g_description, g_weights);
  return 0;
}

// Writes the seed corpus of every fuzz target into <folder>/<target>/.
// Usage: fuzz_write_seeds FOLDER

#include <google/protobuf/text_format.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "quant/vopa_param.h"
#include "small_network.h"

namespace {

using Seeds = std::vector<std::string>;

// Each element is a whole configuration file. Neighbouring literals without a comma between them
// join into one string, so the commas alone decide where one seed ends and the next begins.
Seeds ConfigSeeds() {
  return {
      "[batch_num] 1\n[image_list] images.txt\n[image_type] 1\n[norm_type] 3\n[mean_file] null\n",
      "# comment\n[net_type] 2\n[batch_num] 0\n[compile_mode] 1\n[is_simulation] 1\n"
      "[image_list] images.txt\n[image_list] images.txt\n[image_type] 0\n[image_type] 1\n"
      "[norm_type] 5\n[norm_type] 0\n[mean_file] a.txt\n[mean_file] null\n",
      "[internal_stride] 32\n[compress_mode] 1\n[log_level] 3\n[instruction_name] out/model\n"
      "[recurrent_tmax] 1024\n[RGB_order] BGR\n[data_scale] 0.0078125\n[image_width] 4096\n"
      "[image_height] 8\n[sparse_rate] 0.5\n[max_roi_frame_cnt] 5000\n"
      "[is_check_prototxt] 1\r\n[image_type] 9 # trailing\n[image_list]    images.txt  \n",
      "[prototxt_file] images.txt\n[caffemodel_file] image.ppm\n[vopa_param_file] images.txt\n"
      "[roi_coordinate_file] images.txt\n[unknown_key] 1\n",
  };
}

Seeds MessageSeeds(const std::vector<caffe::NetParameter>& messages) {
  Seeds seeds;
  for (const caffe::NetParameter& message : messages) seeds.push_back(message.SerializeAsString());
  return seeds;
}

// Prints the same kind of messages as MessageSeeds takes, but as text. Each message is printed
// straight into the string just added to the list; a failure throws, and nothing here or in main
// catches it.
Seeds TextSeeds(const std::vector<caffe::NetParameter>& messages) {
  Seeds seeds;
  for (const caffe::NetParameter& message : messages) {
    if (!google::protobuf::TextFormat::PrintToString(message, &seeds.emplace_back()))
      throw std::logic_error("a small description does not print");
  }
  return seeds;
}

// The first byte tells which calibration file the rest stands for. The cast is needed because a
// string can be joined to a char, not to the enumeration.
std::string CalibrationSeed(tarlen::fuzz::CalibrationFile file, const std::string& content) {
  return static_cast<char>(file) + content;
}

Seeds CalibrationSeeds() {
  using enum tarlen::fuzz::CalibrationFile;
  std::string feature_map;
  // 3 * 8 * 8 gives 192 values on one line, each followed by a comma. The whole part cycles from
  // -3 to 3, so the text starts "-3.5,-2.5,-1.5,0.5,1.5,2.5,3.5," and then repeats.
  for (int i = 0; i < 3 * 8 * 8; ++i) feature_map += std::to_string(i % 7 - 3) + ".5,";
  const std::string delta = tarlen::DeltaToBuf(-3);
  return {
      CalibrationSeed(kImageList, "image.ppm\nimage.ppm\n"),
      CalibrationSeed(kFeatureMap, feature_map + "\n"),
      CalibrationSeed(kFeatureMap, feature_map + "\n" + feature_map + "\n"),
      CalibrationSeed(kChannelMeans, "120\n121.5\n122\n"),
      CalibrationSeed(kVopaParams, "layer { name: 'conv' vopa_param { buf: '" + delta + "' } }\n"),
      CalibrationSeed(kRoiBoxes, "0 0 0 7 7\n0 2 1 6 5\n"),
  };
}

// The first program jumps forward to @end and back to @top, so it needs labels from both
// directions. Others use values that a field can't hold whole: PAD_U=257 is cut to eight bits and
// becomes 1.
Seeds LasmSeeds() {
  return {
      "@top GPR_MOVE $1, 0x12345678\nGPR_MOVE $2, $3, MODE_FLAG=2\nGOTO @end\n"
      "GOTO_CON $4, @top, VALUE=1, TYPE=1\nSS_ADD $5, $6, $7, 100, 0\n@end V_NOP $9, $10, 0, 0\n",
      "CONFIG_SET $6, REG_NUM=386\nMATRIX_SET ENGINE=2, 1, 0x80000001\n"
      "FLAG_SET 1, 0, 1, 1, 0x80000001\nWAIT_UNTIL 1, 0b1010\nDATA_TRANS $1, $2, $3\n",
      "PARA_READ $1, $2, $3, $4, KERNEL_RUSED_NUM=$5, MASK_START=3, MASK=12, RAM_MODE=1\n"
      "V_LUT $1, $2, 3, 1, UP_BOUND=$3, LOWER_BOUND=$4, RANGE=18\n"
      "TABLE_LOAD $1, $2, ALIGNED_BYTES=$3, DATA_M_ADDR_OFFSET=$4, TYPE=2, MODE=0\n"
      "IMAGE_LOAD $1, $2, $3, $4, $5, $6, MODE=7, REPORT_FLAG=1\n",
      "CONV_CALC $1, $2, DATA_H_EXTENT=$3, PAD_U=257, PAD_L=2, CALC_TYPE=0, MODE_FLAG=1\n"
      "PARA_LOAD $1, $2, $3, ENGINE=3, DW_MODE=2, BASE_TYPE=0, REPORT_FLAG=1\n"
      "VS_EMAD $5, $6, $7, 1, 0, SRC_REG1=4096, datamode=0\nGPR_LOAD $1, $2, $3, $4, BASE_TYPE=3\n",
  };
}

// Names the files seed0, seed1 and so on by position. Missing parent folders are created and an
// existing folder is accepted. Nothing is removed first, so seeds of an earlier, longer list stay.
void WriteSeeds(const std::filesystem::path& folder, const Seeds& seeds) {
  std::filesystem::create_directories(folder);
  for (size_t i = 0; i < seeds.size(); ++i)
    tarlen::fuzz::WriteFile((folder / ("seed" + std::to_string(i))).string(), seeds[i]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  using namespace tarlen::fuzz;
  const std::filesystem::path folder = argv[1];
  const caffe::NetParameter weights = SmallWeights();
  caffe::NetParameter convolution_only = weights;
  // Keeps only the first layer: with 3 layers this removes 2, starting at index 1. The list must
  // have at least one layer, or the count would be negative.
  convolution_only.mutable_layer()->DeleteSubrange(1, weights.layer_size() - 1);
  WriteSeeds(folder / "config", ConfigSeeds());
  WriteSeeds(folder / "description", MessageSeeds(SmallDescriptions()));
  WriteSeeds(folder / "description_text", TextSeeds(SmallDescriptions()));
  WriteSeeds(folder / "weights", MessageSeeds({weights, convolution_only}));
  // Takes the same two messages as the "weights" folder, since both targets read a serialized
  // network.
  WriteSeeds(folder / "weight_index", MessageSeeds({weights, convolution_only}));
  WriteSeeds(folder / "calibration", CalibrationSeeds());
  WriteSeeds(folder / "lasm", LasmSeeds());
  return 0;
}

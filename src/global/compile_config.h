// The settings of one compilation, as the passes read them. The exported entry fills the record
// from the configuration file; a list holds one entry for each input layer, in the file's order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarlen {

// The values of CompileConfig::netType.
inline constexpr uint32_t kNetTypePlain = 0;
inline constexpr uint32_t kNetTypeRoi = 1;
inline constexpr uint32_t kNetTypeRecurrent = 2;

// Two of the values of CompileConfig::imageType. The list file of a feature map holds the samples
// themselves, one a line; every other list names image files.
inline constexpr uint32_t kImageTypeFeatureMap = 0;
inline constexpr uint32_t kImageTypeDefault = 1;

inline constexpr uint32_t kMaxBatchNum = 256;
inline constexpr uint32_t kMaxRecurrentTmax = 1024;

// The row alignments of feature maps in bytes that the configuration may choose; the narrower is
// the default.
inline constexpr uint32_t kDefaultInternalStride = 16;
inline constexpr uint32_t kWideInternalStride = 32;

// The two parts of CompileConfig::archNum.
constexpr uint8_t ArchMajor(uint32_t arch_num) { return static_cast<uint8_t>(arch_num >> 8); }
constexpr uint8_t ArchMinor(uint32_t arch_num) { return static_cast<uint8_t>(arch_num); }

// The channel order of the calibration images, as a code for CompileConfig::rgbOrder.
enum class RgbOrder : uint32_t {
  kNotConfigured = 0,
  kRgb = 1,
  kRbg = 2,
  kBgr = 3,
  kBrg = 4,
  kGbr = 5,
  kGrb = 6,
  kInvalid = 0xFFFF,
};

// The calibration files of each input layer. A feature map has one entry: its list file.
using ImageLists = std::vector<std::vector<std::string>>;

// The fields keep the camelCase names by which the record is known outside the code.
// NOLINTBEGIN(readability-identifier-naming)
struct CompileConfig {
  // The network, for a compilation from files. The exported entry takes buffers instead.
  std::string prototxtFile;
  std::string caffemodelFile;

  // Calibration.
  std::vector<std::string> imageList;
  std::vector<uint32_t> imageType;
  std::vector<std::string> meanFile;
  std::vector<uint32_t> normType;
  std::vector<std::string> roiCoordinateFile;  // one for each ROI layer
  std::string rgbOrder;                        // "RGB", "BGR" or empty
  double dataScale = 1.0;
  std::string vopaParamFile;  // quantisation parameters to read back; empty for none

  // The program to generate.
  uint32_t archNum = 0;  // accelerator version: major in bits 8-15, minor in bits 0-7
  uint32_t netType = kNetTypePlain;
  uint32_t batchNum = kMaxBatchNum;
  uint32_t maxRoiFrameCnt = 300;                     // most ROIs in an image
  uint32_t recurrentTmax = kMaxRecurrentTmax;        // most time steps of a recurrent network
  uint32_t internalStride = kDefaultInternalStride;  // row alignment of feature maps in bytes
  uint32_t compileMode = 0;   // 0: 8 bit, 1: 16 bit, 2: 16 bit where a layer's name asks
  uint32_t compressMode = 0;  // 0 compresses the weights, 1 stores them raw
  uint32_t debugMode = 0;     // 1 adds a wait behind every node's instructions
  float sparseRate = 0;       // share of the weights to set to zero, in [0, 1)

  // Detection.
  std::vector<std::string> anchorsFile;
  uint32_t imageWidth = 0;
  uint32_t imageHeight = 0;
  bool imageSizeConfigured = false;
  bool useClassId = false;
  int32_t nmsThreshold = 0;
  int32_t lowScoreThreshold = 0;
  int32_t minHeight = 0;
  int32_t minWidth = 0;

  // The output.
  std::string instructionName;   // path of the output file without its extension
  bool isCheckPrototxt = false;  // only check the description
  bool isSimulation = false;     // write the layer table in place of the model file
  uint32_t logLevel = 0;
  std::string moduleList;  // names of the modules to trace, separated by "."
};
// NOLINTEND(readability-identifier-naming)

}  // namespace tarlen

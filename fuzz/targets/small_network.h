// Networks small enough to compile in a moment, with weights for each of their trained layers, and
// the files around a compilation. The fuzz targets and their seeds share them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/caffe.pb.h"

namespace tarlen::fuzz {

// The descriptions that the fuzz targets start from. They name only the trained layers that
// SmallWeights holds, so any of them compiles with those weights.
std::vector<caffe::NetParameter> SmallDescriptions();
caffe::NetParameter SmallWeights();

// A description whose ROI pooling layer reads its boxes from the coordinate file of the
// configuration, which must also say "[net_type] 1". It takes the same weights.
caffe::NetParameter RoiDescription();

// Writes a configuration that compiles any of the small descriptions on one image, with the
// image and its list, and gives its path.
std::string WriteSmallConfig();

// The files that the calibration target fuzzes, in the order of its configurations. The first
// byte of an input chooses one, and the rest is its content.
enum CalibrationFile : uint8_t {
  kImageList,
  kFeatureMap,
  kChannelMeans,
  kVopaParams,
  kRoiBoxes,  // with the description that RoiDescription gives
  kCalibrationFileCount
};

// Makes a fresh temporary directory the working directory for the rest of the process.
void EnterFreshDirectory(const char* name);

void WriteFile(const std::string& path, std::string_view content);

// The exported entry on a configuration file and two serialised messages.
bool CallEntry(const std::string& config_file, const std::string& description,
               const std::string& weights);

}  // namespace tarlen::fuzz

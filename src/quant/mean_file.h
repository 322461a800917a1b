// The two kinds of mean file. Either gives one mean for each channel of an image input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "global/status.h"

namespace tarlen {

// A binary caffe::BlobProto. It is a mean image, of which only each plane's average is used.
Status ReadMeanFile(const std::string& path, int32_t channels, std::vector<double>& means);

// A text of exactly one line for each channel.
Status ReadChannelMeanFile(const std::string& path, int32_t channels, std::vector<double>& means);

}  // namespace tarlen

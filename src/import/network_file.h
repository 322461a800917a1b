// Reads the two files of a network.
#pragma once

#include <string>

#include "global/status.h"

namespace caffe {
class NetParameter;
}

namespace tarlen {

// A description, in protobuf text form.
Status ReadPrototxt(const std::string& path, caffe::NetParameter& description);

// Trained weights, in binary form and of up to 2 GiB.
Status ReadParamFile(const std::string& path, caffe::NetParameter& weights);

}  // namespace tarlen

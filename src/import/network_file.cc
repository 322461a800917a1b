/*
 * Opens the description or the weights of a network and parses it into the caller's message. Both
 * readers go through OpenFile, which resolves the path before opening it, and then differ only in
 * the parser and the status they fail with.
 */
#include "import/network_file.h"

#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/text_format.h>

#include <fstream>

#include "global/log.h"
#include "global/public_functions/path.h"
#include "proto/caffe.pb.h"

namespace tarlen {
namespace {

constexpr Status kPrototxtFileError{0x40002};
constexpr Status kCaffemodelFileError{0x40003};

// A path that cannot be resolved returns the status of SafeRealPath; `failure` is for a file that
// does not open.
Status OpenFile(const std::string& path, const char* kind, Status failure, std::ifstream& file) {
  std::string resolved;
  RETURN_IF_FAILED(SafeRealPath(path, resolved));
  file.open(resolved, std::ios::binary);
  if (!file)
    return LOG_FAILURE(failure,
                       "input %s file is not found! Please check the path setting of %s file.",
                       kind, kind);
  return kOk;
}

}  // namespace

Status ReadPrototxt(const std::string& path, caffe::NetParameter& description) {
  std::ifstream file;
  RETURN_IF_FAILED(OpenFile(path, "prototxt", kPrototxtFileError, file));
  google::protobuf::io::IstreamInputStream stream(&file);
  // To the parser a read error looks like the end of the file, so a description cut off between
  // two fields could pass as complete without the test of bad().
  if (!google::protobuf::TextFormat::Parse(&stream, &description) || file.bad())
    return LOG_FAILURE(
        kPrototxtFileError,
        "Parsing of input prototxt file is failed. Please check the input prototxt file.");
  return kOk;
}

Status ReadParamFile(const std::string& path, caffe::NetParameter& weights) {
  std::ifstream file;
  RETURN_IF_FAILED(OpenFile(path, "caffemodel", kCaffemodelFileError, file));
  if (!weights.ParseFromIstream(&file))
    return LOG_FAILURE(
        kCaffemodelFileError,
        "Reading of input caffemodel file is failed. Please check the input caffemodel file.");
  return kOk;
}

}  // namespace tarlen

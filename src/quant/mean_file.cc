/*
 * Reads one mean for each channel, from a binary blob or from a text file. The binary reader
 * parses the whole blob and leaves it to SetMean to check its shape and average its planes; the
 * text reader takes the leading number of each line. Both compare the channel count with the
 * input's and fail on a mismatch.
 */
#include "quant/mean_file.h"

#include <fstream>

#include "global/log.h"
#include "global/public_functions/path.h"
#include "global/public_functions/text.h"
#include "proto/caffe.pb.h"
#include "quant/pixels.h"

namespace tarlen {
namespace {

constexpr Status kMeanBlobUnreadable{0x50002};
constexpr Status kMeanBlobChannelMismatch{0x50003};
constexpr Status kMeanTextUnreadable{0x50007};
constexpr Status kMeanTextChannelMismatch{0x50008};
constexpr Status kMeanBlobEmpty{0x50009};

Status SetMean(const caffe::BlobProto& blob, int32_t channels, std::vector<double>& means) {
  LOG_TRACE(g_dump_flag, "blob mean channel is  [%d].\n", blob.channels());
  LOG_TRACE(g_dump_flag, "input channel is  [%d].\n", channels);
  if (blob.channels() != channels) {
    return LOG_FAILURE(kMeanBlobChannelMismatch,
                       "number of channels of mean file does not match input layer!\n");
  }
  const ImageShape shape{channels, blob.height(), blob.width()};
  const std::span<const float> planes(blob.data().data(), blob.data_size());
  // Height and width are tested first, because a negative one would turn into a huge size in
  // Size(). The data must cover the whole shape, since PlaneMeans reads all of it: 3x2x2 needs 12
  // floats.
  if (shape.height < 1 || shape.width < 1 || planes.size() < shape.Size())
    return LOG_FAILURE(kMeanBlobEmpty, "mean blob is empty!\n");
  means = PlaneMeans(planes, shape);
  return kOk;
}

}  // namespace

Status ReadMeanFile(const std::string& path, int32_t channels, std::vector<double>& means) {
  std::string resolved;
  RETURN_IF_FAILED(SafeRealPath(path, resolved));
  std::ifstream file(resolved, std::ios::binary);
  if (!file) return LOG_FAILURE(kMeanBlobUnreadable, "open mean file %s failure!\n", path.c_str());
  caffe::BlobProto blob;
  if (!blob.ParseFromIstream(&file))
    return LOG_FAILURE(kMeanBlobUnreadable, "read mean file %s failure!\n", path.c_str());
  return SetMean(blob, channels, means);
}

Status ReadChannelMeanFile(const std::string& path, int32_t channels, std::vector<double>& means) {
  std::ifstream file(path);
  if (!file) return LOG_FAILURE(kMeanTextUnreadable, "read mean file %s failure!\n", path.c_str());
  // The loop appends, so entries from before would count towards the channels.
  means.clear();
  for (std::string line; ReadLine(file, line);) means.push_back(LeadingNumber(line));
  if (std::ssize(means) == channels) return kOk;
  return LOG_FAILURE(kMeanTextChannelMismatch,
                     "channels in mean file is not equal to input image channels!\n");
}

}  // namespace tarlen

#include "interface/image_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string_view>
#include <utility>

#include "global/log.h"
#include "global/public_functions/path.h"
#include "global/public_functions/text.h"

namespace tarlen {
namespace {

constexpr Status kListNotFound{0x20001};
constexpr Status kListNotAFile{0x20002};
constexpr Status kListUnreadable{0x20003};
constexpr Status kImageCountMismatch{0x20004};
constexpr Status kBadImageName{0x2000C};

constexpr std::string_view kImageExtensions[] = {
    ".bmp", ".dib", ".jpeg", ".jpg",  ".jpe", ".jp2", ".png", ".webp", ".pbm",  ".pgm",
    ".ppm", ".sr",  ".ras",  ".tiff", ".tif", ".BMP", ".DIB", ".JPEG", ".JPG",  ".JPE",
    ".JP2", ".PNG", ".WEBP", ".PBM",  ".PGM", ".PPM", ".SR",  ".RAS",  ".TIFF", ".TIF"};

// The extension may stand anywhere in the name, as in "a.jpg.txt".
bool NamesAnImage(const std::string& name) {
  return std::ranges::any_of(kImageExtensions, [&](std::string_view extension) {
    return name.find(extension) != std::string::npos;
  });
}

Status DecodeImage(std::istream& list, std::vector<std::string>& names) {
  for (std::string name; ReadLine(list, name); names.push_back(name)) {
    if (NamesAnImage(name)) continue;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
      return LOG_FAILURE(kBadImageName,
                         "Decoding of image is failed, the name of input file in the image list "
                         "has no extension.\nPlease check if there are some blank lines in the "
                         "middle of or end of the image list file.\n");
    if (name.find_first_of("/\\", dot) != std::string::npos)
      return LOG_FAILURE(kBadImageName,
                         "Decoding of image is failed, the name of input file in the image list "
                         "has no extension.\n");
    return LOG_FAILURE(kBadImageName,
                       "Decoding of image is failed, the name of input file in the image list has "
                       "unsupported extension: %s.\n",
                       name.c_str() + dot);
  }
  return kOk;
}

Status ReadImageList(const std::string& path, uint32_t image_type, std::vector<std::string>& names,
                     uint32_t& count) {
  std::string resolved;
  RETURN_IF_FAILED(SafeRealPath(path, resolved));
  struct stat info = {};
  const bool exists = stat(resolved.c_str(), &info) == 0;
  if (!S_ISREG(info.st_mode))
    return LOG_FAILURE(exists ? kListNotAFile : kListNotFound,
                       "The image_list %s is not a file or a valid path!\n", path.c_str());

  std::ifstream list(resolved, std::ios::binary);
  if (image_type == kImageTypeFeatureMap) {
    names = {path};
    for (std::string sample; ReadLine(list, sample);) ++count;
  } else {
    RETURN_IF_FAILED(DecodeImage(list, names));
    count = names.size();
  }
  if (!list.eof())
    return LOG_FAILURE(kListUnreadable,
                       "Reading of image list file %s is failed. Please check the path and ensure "
                       "it is a valid file/path!\n",
                       path.c_str());
  return kOk;
}

Status CheckImage(uint32_t count, uint32_t image_count, uint32_t net_type) {
  if (count == image_count || net_type == kNetTypeRecurrent) return kOk;
  return LOG_FAILURE(
      kImageCountMismatch,
      "The number of image[%d] and the number of input layer[%d] shall be identical!\n", count,
      image_count);
}

Status GetImageList(const CompileConfig& config, CalibrationInputs& inputs) {
  const size_t list_count = config.imageList.size();
  if (list_count != config.imageType.size())
    return LOG_FAILURE(
        kInputCountMismatch,
        "The number of image list[%zu] should be equal to the number of image type[%zu]!\n",
        list_count, config.imageType.size());

  inputs.image_lists.assign(list_count, {});
  for (size_t i = 0; i < list_count; ++i) {
    uint32_t count = 0;
    RETURN_IF_FAILED(
        ReadImageList(config.imageList[i], config.imageType[i], inputs.image_lists[i], count));
    if (i == 0) inputs.image_count = count;
    RETURN_IF_FAILED(CheckImage(count, inputs.image_count, config.netType));
  }
  return kOk;
}

RgbOrder GetRgbOrderCode(std::string_view text) {
  static constexpr std::pair<std::string_view, RgbOrder> kOrders[] = {
      {"", RgbOrder::kNotConfigured}, {"RGB", RgbOrder::kRgb}, {"RBG", RgbOrder::kRbg},
      {"BGR", RgbOrder::kBgr},        {"BRG", RgbOrder::kBrg}, {"GBR", RgbOrder::kGbr},
      {"GRB", RgbOrder::kGrb}};
  for (const auto& [name, order] : kOrders) {
    if (name == text) return order;
  }
  return RgbOrder::kInvalid;
}

}  // namespace

Status InitForCompile(CompileConfig& config, CalibrationInputs& inputs) {
  if (config.imageList.size() == 1 && config.imageType.empty())
    config.imageType = {kImageTypeDefault};
  RETURN_IF_FAILED(GetImageList(config, inputs));
  inputs.rgb_order = GetRgbOrderCode(config.rgbOrder);
  g_internal_align_bytes = config.internalStride;
  return kOk;
}

}  // namespace tarlen

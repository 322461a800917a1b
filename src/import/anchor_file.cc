/*
 * Resolves and opens the first listed file, picks the record layout from the node's calculation
 * mode, and appends the values to the node in fixed point. The node is marked as loaded and the
 * name leaves the list only after the whole file has been read, so a later call takes the next
 * name.
 */
#include "import/anchor_file.h"

#include <cstdio>
#include <memory>
#include <optional>

#include "global/public_functions/bounded_scan.h"
#include "global/public_functions/path.h"
#include "import/layer_weights.h"
#include "netbuild/status_codes.h"

namespace tarlen {
namespace {

constexpr Status kAnchorFileError{0x40001};

struct RecordLayout {
  int box_values;
  int variances;
};

std::optional<RecordLayout> LayoutOf(DecBboxCalcMode mode) {
  switch (mode) {
    case DecBboxCalcMode::kRpn:
      return RecordLayout{4, 0};
    case DecBboxCalcMode::kSsd:
      return RecordLayout{4, 4};
    case DecBboxCalcMode::kYoloV2:
      return RecordLayout{2, 0};
    default:
      return std::nullopt;
  }
}

Status ReadAnchorErrProc() {
  return LOG_FAILURE(kAnchorFileError, "generate_anchors_file read error!");
}

Status ReadRecords(FILE* file, RecordLayout layout, DecBboxParams& decbbox) {
  // The field counter wraps at the record's length: for SSD, fields 0 to 3 are box values, 4 to 7
  // are variances, and the next value starts a new record.
  for (int field = 0;; field = (field + 1) % (layout.box_values + layout.variances)) {
    float value = 0;
    const int assigned = fscanf_s(file, "%f ", &value);
    // The end of the file is accepted only between records. A read error also yields EOF, so
    // ferror has to tell the two apart.
    if (assigned == EOF && field == 0 && !std::ferror(file)) return kOk;
    // Catches text that is no number as well as a file that ends inside a record. Values read
    // before the failure stay in the node.
    if (assigned != 1) return ReadAnchorErrProc();
    (field < layout.box_values ? decbbox.prior_boxes : decbbox.prior_variances)
        .push_back(ToFixed(value));
  }
}

}  // namespace

Status ReadAnchorsInfo(std::vector<std::string>& anchor_files, OpNode& node) {
  if (anchor_files.empty())
    return LAYER_FAILURE(kDetectionError, node,
                         "error: generate_anchors_file name null point error!");
  std::string path;
  if (SafeRealPath(anchor_files.front(), path) != kOk)
    return LOG_FAILURE(kDetectionError, "File[%s] get real path failed",
                       anchor_files.front().c_str());
  // The deleter closes the file on each of the returns below.
  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), std::fclose);
  if (!file) return LOG_FAILURE(kAnchorFileError, "generate_anchors_file open error!");

  const std::optional<RecordLayout> layout = LayoutOf(node.m_decbbox.calc_mode);
  if (!layout) return LOG_FAILURE(kAnchorFileError, "decbbox clac_mode error!");
  RETURN_IF_FAILED(ReadRecords(file.get(), *layout, node.m_decbbox));
  node.m_decbbox.anchors_loaded = true;
  anchor_files.erase(anchor_files.begin());
  return kOk;
}

}  // namespace tarlen

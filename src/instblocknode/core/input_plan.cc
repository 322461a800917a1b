#include "instblocknode/core/input_plan.h"

#include <algorithm>
#include <array>

#include "global/log.h"
#include "instblocknode/framework/graph_queries.h"
#include "instblocknode/framework/op_block_node.h"

namespace tarlen {
namespace {

constexpr Status kBadBitMode{0xB2C02};
constexpr Status kBadSize{0xB2C03};
constexpr Status kBadOutputBitMode{0xB2C04};
constexpr Status kBadChannelCount{0xB2C05};
constexpr Status kBadImageType{0xB2C06};

constexpr uint32_t kAddrBytes = 8;
constexpr int32_t kImageChannels = 3;

using enum ImageFormat::Chroma;
constexpr uint32_t kFirstImageFormatType = 2;
constexpr std::array<ImageFormat, 8> kImageFormats{{{YUV420_U_LOW, kYuv420, 1},
                                                    {YUV420_V_LOW, kYuv420, 1},
                                                    {YUV422_U_LOW, kYuv422, 1},
                                                    {YUV422_V_LOW, kYuv422, 1},
                                                    {ARGB_B_LOW, kPacked, 4},
                                                    {ARGB_A_LOW, kPacked, 4},
                                                    {RGB565_B_LOW, kPacked, 2},
                                                    {RGB565_R_LOW, kPacked, 2}}};

Status CheckImageType(uint32_t image_type) {
  if (image_type == kImageTypeDefault || ImageFormat::Of(image_type)) return kOk;
  return LOG_FAILURE(kBadImageType, "ERROR: do not support such image types. Return = %d\n",
                     image_type);
}

Status CheckBitMode(const OpNode& node, Status failure) {
  if (node.m_data_bit_mode <= DataBitMode::k32Bit) return kOk;
  return LOG_FAILURE(failure, "ERROR: do not support other data types. Return = %d\n",
                     static_cast<int>(node.m_data_bit_mode));
}

void SliceBlockVector(const OpNode& node, uint32_t output_element_bytes, InputPlan& plan) {
  const uint32_t pass_elements = std::min<uint32_t>(node.m_input_channel, kSlicePoints);
  plan.entry_bytes = kAddrBytes;
  plan.ibd_row = VpuIbdRow(pass_elements * BytesPerElement(node.m_data_bit_mode), kUnitBytes);
  plan.pass_rows = kSlicePoints;

  plan.output_row_bytes = node.m_input_channel * output_element_bytes;
  plan.output_plane_bytes = kSlicePoints * output_element_bytes;
}

Status SliceBlockTensor(const OpNode& node, uint32_t output_element_bytes, InputPlan& plan) {
  const uint32_t width = node.m_input_width, height = node.m_input_height;
  const bool one_address = node.m_preprocess.no_mean || node.m_input_channel == 1;
  if (!one_address) RETURN_IF_FAILED(CheckImageType(node.m_preprocess.image_type));
  plan.entry_bytes = one_address ? kAddrBytes : PictureEntryBytes(node);

  uint32_t pass_rows = width == 0 ? 0 : kSlicePoints / width;
  if (plan.image && plan.image->chroma == kYuv420) {
    // Two rows share a row of chroma.
    pass_rows = FloorAlign(pass_rows, 2);
    if (height % 2 != 0) {
      return LOG_FAILURE(kBadSize, "ERROR: input_height should be even for YUV420. Return = %d\n",
                         height);
    }
  }
  if (plan.image && plan.image->IsYuv() && width % 2 != 0)
    return LOG_FAILURE(kBadSize, "ERROR: m_inputWidth should be even for YUV. Return = %d\n",
                       width);
  if (pass_rows == 0) {
    return LOG_FAILURE(kBadSize, "Layer[%s]'s input width[%d] more than size of ibd ram.\n",
                       node.GetName().c_str(), width);
  }
  plan.pass_rows = pass_rows;

  const uint32_t row_elements = width * (plan.image ? plan.image->pixel_elements : 1);
  plan.ibd_row = VpuIbdRow(row_elements * BytesPerElement(node.m_data_bit_mode), kUnitBytes);
  plan.output_row_bytes = width * output_element_bytes;
  plan.output_plane_bytes = CeilAlign(plan.output_row_bytes, node.m_align_bytes) * height;
  return kOk;
}

}  // namespace

std::optional<ImageFormat> ImageFormat::Of(uint32_t image_type) {
  const uint32_t index = image_type - kFirstImageFormatType;
  return index < kImageFormats.size() ? std::optional(kImageFormats[index]) : std::nullopt;
}

Status InputPlan::Make(const OpNode& node, uint32_t output_element_bytes, InputPlan& plan) {
  plan.is_vector = node.m_bond_type == BondType::kBond0;
  plan.image = ImageFormat::Of(node.m_preprocess.image_type);
  if (plan.is_vector) {
    SliceBlockVector(node, output_element_bytes, plan);
  } else if (const Status status = SliceBlockTensor(node, output_element_bytes, plan);
             status != kOk) {
    return status;
  }
  const uint32_t rows = node.m_input_channel * (plan.is_vector ? 1 : node.m_input_height);
  plan.picture_passes = RowBlocks::Cut(rows, /*width=*/1, plan.pass_rows);
  plan.plane_passes = RowBlocks::Cut(node.m_input_height, /*width=*/1, plan.pass_rows);

  if (const Status status = CheckBitMode(node, kBadBitMode); status != kOk) return status;
  return node.m_next_nodes.empty() ? kOk : CheckBitMode(*node.m_next_nodes[0], kBadOutputBitMode);
}

Status CheckMeanSubtraction(const OpNode& node, bool is_m2m) {
  const int32_t channels = node.m_input_channel;
  const auto means = static_cast<int32_t>(node.m_preprocess.mean_values.size());
  if (means != channels) {
    return LOG_FAILURE(
        kBadChannelCount,
        "mean val size not equal input channel, input channel = %d, mean val size = %d\n", channels,
        means);
  }
  RETURN_IF_FAILED(CheckImageType(node.m_preprocess.image_type));

  // The loader of these images makes three channels, with a mean value for each.
  const auto image = ImageFormat::Of(node.m_preprocess.image_type);
  if (image && channels != kImageChannels) {
    if (image->IsYuv()) {
      return LOG_FAILURE(kBadChannelCount, "mInputChannel = %d while imageType is YUV.\n",
                         channels);
    }
    return LOG_FAILURE(kBadChannelCount, "mInputChannel = %d while imageType is ARGB or RGB565.\n",
                       channels);
  }
  // For a hand-over each plane waits in a slice of its own.
  if (is_m2m && channels > static_cast<int32_t>(kSliceCount))
    return LOG_FAILURE(kBadChannelCount, "input channel error for m2m, Return = %d\n", channels);
  return kOk;
}

}  // namespace tarlen

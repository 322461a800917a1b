// Spatial pyramid pooling becomes a pooling and a Reshape for each level, and a Concat of those.

#include "global/log.h"
#include "global/public_functions/ceil.h"
#include "optimize/graph_edits.h"
#include "optimize/pre/pre_optimize.h"

namespace tarlen {
namespace {

constexpr int32_t kMaxSppKernel = 255;

// The window that cuts one side into exactly `bins` pieces. The larger half of the pad comes first.
struct Bins {
  // Rounding the kernel up makes the bins cover the whole side, and the pad fills the excess. A
  // side of 13 in 4 bins gives kernel 4, with 3 spare cells split into 2 before and 1 after.
  Bins(int32_t side, int32_t bins)
      : kernel(CeilDiv(side, bins)),
        pad_before((kernel * bins - side + 1) / 2),
        pad_after(kernel * bins - side - pad_before) {}

  int32_t kernel, pad_before, pad_after;
};

// Sets the pool's window only once both checks pass. The upper bound needs no test here: CheckSpp
// has held both sides to it, and a kernel is never larger than its side.
Status CheckAndValidateSppPolingKernel(const OpNode& spp, int32_t bins, OpNode& pool) {
  const Bins rows(spp.m_input_height, bins), columns(spp.m_input_width, bins);
  if (rows.kernel < 1 || columns.kernel < 1) {
    return LOG_FAILURE(kSppKernelError, "kernel size out of range [1, %d], k_h = %d, k_w = %d\n",
                       kMaxSppKernel, rows.kernel, columns.kernel);
  }
  // The larger half is enough to test. A side of 5 in 4 bins needs kernel 2 and pads 2 and 1, so
  // the first window would hold nothing but pad.
  if (rows.pad_before >= rows.kernel || columns.pad_before >= columns.kernel) {
    return LOG_FAILURE(kSppPadError,
                       "pad is bigger than kernel size, padh_t = %d, padh_b = %d, padw_l = %d, "
                       "padw_r = %d, kernel_h = %d, kernel_w = %d\n",
                       rows.pad_before, rows.pad_after, columns.pad_before, columns.pad_after,
                       rows.kernel, columns.kernel);
  }
  pool.m_kernel_h = pool.m_dilated_kernel_h = pool.m_stride_h = rows.kernel;
  pool.m_kernel_w = pool.m_dilated_kernel_w = pool.m_stride_w = columns.kernel;
  pool.m_pad_h = pool.m_pad_up = rows.pad_before;
  pool.m_pad_w = pool.m_pad_left = columns.pad_before;
  pool.m_pad_down = rows.pad_after;
  pool.m_pad_right = columns.pad_after;
  return kOk;
}

Status CheckSpp(const OpNode& spp) {
  const OpType type = spp.m_spp.pool_type;
  if (type != OpType::kPoolingAve && type != OpType::kPoolingMax)
    return LOG_FAILURE(kSppPoolTypeError, "Invalid SPP OpType %d!\n", static_cast<int>(type));
  // Level 0 has a single bin, whose kernel is the whole side, so the kernel limit applies to the
  // input itself.
  if (spp.m_input_width > kMaxSppKernel || spp.m_input_height > kMaxSppKernel) {
    return LOG_FAILURE(kSppInputTooLarge,
                       "Width or Height bigger than SPP_KERNEL_MAX (w %d, h %d)\n",
                       spp.m_input_width, spp.m_input_height);
  }
  if (spp.m_spp.pyramid_height < 1) {
    return LOG_FAILURE(kSppKernelError, "Layer[%s] pyramid_height should be at least 1.\n",
                       spp.GetName().c_str());
  }
  return kOk;
}

}  // namespace

Status PreOptimize::ProcessSppPoolingNode() {
  for (OpNode* spp : Select(m_nodes, OpType::kSPPPooling)) {
    if (!spp->m_cpu_flag) RETURN_IF_FAILED(ExpandSpp(*spp));
  }
  return kOk;
}

Status PreOptimize::ExpandSpp(OpNode& spp) {
  RETURN_IF_FAILED(CheckSpp(spp));
  NodeList added;
  for (int32_t level = 0; level < spp.m_spp.pyramid_height; ++level)
    RETURN_IF_FAILED(GeneratePoolingNodes(spp, level, added));

  // With a single level, its Reshape is already the result and no Concat is made.
  if (const NodeList levels = Select(added, OpType::kReshape); levels.size() > 1) {
    OpNode& concat =
        *added.emplace_back(&NewNode("concat_" + spp.GetName() + "0", OpType::kConcat));
    // Each level adds channels times bins squared: 256 channels at three levels give 256 + 1024 +
    // 4096 = 5376.
    int32_t length = 0;
    for (OpNode* level : levels) {
      Connect({level}, concat);
      length += level->m_output_channel;
    }
    AddTop(Blob(spp.m_output_num, length), concat);
    concat.m_bond_type = BondType::kBond0;
    concat.m_net_id = spp.m_net_id;
  }

  // The last node added, the Concat or the sole Reshape, takes over the SPP node's report flag and
  // readers.
  SetReportFlag(spp.m_report_flag, *added.back());
  MoveReaders({&spp}, {added.back()});
  const Top source = SourceOf(spp);
  // The source names its readers in two lists, and both must forget the node before it leaves the
  // graph.
  std::erase(source.GetBlob().m_consumer_nodes, &spp);
  std::erase(source.node->m_next_nodes, &spp);
  // Must precede the erase, since the SPP node's place marks where the new nodes go.
  ListBefore(spp, added, m_nodes);
  std::erase(m_nodes, &spp);
  return kOk;
}

Status PreOptimize::GeneratePoolingNodes(const OpNode& spp, int32_t level, NodeList& added) {
  const std::string suffix = spp.GetName() + std::to_string(level);
  // Level 8 is the furthest this gets: 256 bins on a side of at most 255 give kernel 1 and a
  // leading pad of at least 1, which the pad check refuses.
  const int32_t bins = 1 << level;
  OpNode& pool = *added.emplace_back(&NewNode("pooling_" + suffix, spp.m_spp.pool_type));
  RETURN_IF_FAILED(CheckAndValidateSppPolingKernel(spp, bins, pool));
  CopyActivation(spp, pool);
  pool.m_data_bit_mode = spp.m_data_bit_mode;
  pool.m_calc_type = spp.m_calc_type;
  pool.m_net_id = spp.m_net_id;
  Connect(SourceOf(spp), BlobOf(InputExtent(spp)), pool);
  const Top pooled = AddTop(BlobOf({spp.m_input_channel, bins, bins}), pool);

  OpNode& reshape = *added.emplace_back(&NewNode("reshape_" + suffix, OpType::kReshape));
  // Flattening lets maps of different sizes be joined end to end.
  reshape.m_reshape.dims = {1, pooled.GetBlob().Count()};
  reshape.m_net_id = spp.m_net_id;
  Connect(pooled, reshape);
  AddTop(Blob(reshape.m_reshape.dims), reshape);
  return kOk;
}

}  // namespace tarlen

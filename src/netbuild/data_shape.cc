/*
 * Converts dimension lists into blobs and mirrors the sizes of a node's first blob in its own
 * shape fields. The setters that take dimensions build their blobs through GenDataShape and pass
 * its failure on before those fields are touched.
 */
#include "netbuild/data_shape.h"

#include <algorithm>
#include <limits>

#include "netbuild/status_codes.h"

namespace tarlen {

// Clamps before narrowing, so 3,000,000,000 becomes 2,147,483,647 instead of wrapping to a
// negative number.
int32_t Saturate(int64_t size) {
  using Limits = std::numeric_limits<int32_t>;
  return static_cast<int32_t>(std::clamp<int64_t>(size, Limits::min(), Limits::max()));
}

BondType BondTypeByRank(const Blob& blob) {
  return blob.Rank() >= 3 ? BondType::kBond1 : BondType::kBond0;
}

Status SetBatchDim(int32_t batch, Dims& dims) {
  if (dims.empty()) return LOG_FAILURE(kInputLayerError, "dim size of input shape is 0!\n");
  dims.front() = batch;
  return kOk;
}

// On failure `blob` keeps its old value, because the dimensions are tried on a temporary first.
Status GenDataShape(const Dims& dims, Blob& blob) {
  RETURN_IF_FAILED(Blob().Reshape(dims));  // the constructor would only log a bad shape
  blob = Blob(dims);
  return kOk;
}

void SetInputDataShape(OpNode& node) {
  const Blob& blob = node.m_input_blobs.front();
  node.m_input_num = blob.Num();
  node.m_input_channel = blob.Channels();
  node.m_input_height = blob.Height();
  node.m_input_width = blob.Width();
}

void SetOutputDataShape(OpNode& node) {
  const Blob& blob = node.m_output_blobs.front();
  node.m_output_num = blob.Num();
  node.m_output_channel = blob.Channels();
  node.m_output_height = blob.Height();
  node.m_output_width = blob.Width();
}

// The node needs at least one output blob, since the shape fields are read from the first.
Status SetOutputShape(const Dims& dims, OpNode& node) {
  for (Blob& blob : node.m_output_blobs) RETURN_IF_FAILED(GenDataShape(dims, blob));
  SetOutputDataShape(node);
  return kOk;
}

Status SetInputNodeShape(const Dims& dims, OpNode& node) {
  Blob blob;
  RETURN_IF_FAILED(GenDataShape(dims, blob));
  node.m_input_blobs = {blob};
  node.m_output_blobs = {blob};
  node.m_output_data.resize(1);
  SetInputDataShape(node);
  SetOutputDataShape(node);
  return kOk;
}

}  // namespace tarlen

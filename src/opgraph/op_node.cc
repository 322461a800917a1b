/*
 * Copies op nodes, answers questions about their type, prints them, loads their weight values and
 * places their parameter items. The type queries read only m_op_type, except those for a permute's
 * axis order. The listing takes neighbours from the links inside the blobs, not from m_prev_nodes
 * and m_next_nodes. Shape queries and the listing log a mismatch and carry on, whereas the weight
 * copies hand a failure back as a Status.
 */
#include "opgraph/op_node.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>

#include "global/log.h"
#include "global/public_functions/prefault.h"

namespace tarlen {
namespace {

int32_t GetDimType(const OpNode& node, const char* side, const std::vector<Blob>& blobs,
                   size_t index) {
  if (index < blobs.size()) return blobs[index].GetDimType();
  LOG_ERROR("Layer[%s] %s shape size[%zu] is less than index[%zu].", node.GetName().c_str(), side,
            blobs.size(), index);
  return kDimTypeTensor;
}

// Dereferences each link, so the list must hold no null pointers.
void PrintBlob(std::ostream& out, const std::string& name, const Blob& blob, const char* link_label,
               const NodeList& links) {
  out << '[' << name << "] (" << blob.Num() << " x " << blob.Channels() << " x " << blob.Height()
      << " x " << blob.Width() << ") " << link_label << '[';
  for (const OpNode* link : links) out << link->GetName() << ' ';
  out << "]\n";
}

// One side of a node as the listing names it. The misspelt "intput" is that of the listing's own
// message, which the log keeps.
struct BlobSide {
  const char* label;
  const char* name_label;
  const char* link_label;
  // A pointer to member, so that PrintSide can read producers or consumers with the same code.
  NodeList Blob::*links;
};

constexpr BlobSide kInputSide{"input", "intput", "Prev", &Blob::m_producer_nodes};
constexpr BlobSide kOutputSide{"output", "output", "Next", &Blob::m_consumer_nodes};

void PrintSide(std::ostream& out, const OpNode& node, const BlobSide& side,
               const std::vector<Blob>& blobs, const std::vector<std::string>& names) {
  // Names are looked up by blob index, so on unequal counts this side is left out; ToString still
  // prints the other one.
  if (blobs.size() != names.size()) {
    LOG_ERROR("Layer[%s] %s shape size [%ld] should equal %s name size[%ld]",
              node.GetName().c_str(), side.label, std::ssize(blobs), side.name_label,
              std::ssize(names));
    return;
  }
  for (size_t i = 0; i < blobs.size(); ++i) {
    out << "  " << side.label << '[' << i << "]: ";
    PrintBlob(out, names[i], blobs[i], side.link_label, blobs[i].*side.links);
  }
}

}  // namespace

using enum OpType;

OpNode::OpNode() = default;

OpNode::OpNode(std::string name, OpType op_type) : m_name(std::move(name)), m_op_type(op_type) {}

// The assignment copies m_owner as it stands, so blobs owned by `other` are then pointed at the
// copy, and those with another owner keep it. The neighbours' own link lists are not touched and
// still name the original. As this constructor suppresses the implicit move, std::move on a node
// copies it too.
OpNode::OpNode(const OpNode& other) {
  *this = other;
  for (auto* blobs : {&m_input_blobs, &m_output_blobs})
    for (Blob& blob : *blobs)
      if (blob.m_owner == &other) blob.m_owner = this;
}

OpNode::~OpNode() = default;

OpNode& OpNode::operator=(const OpNode& other) = default;

bool OpNode::IsActivationOp() const {
  return IsOneOf(kReLUAF, kSigmoidAF, kTanHAF, kAbsAF, kPReLUAF);
}

bool OpNode::IsRoiPoolingOp() const { return IsOneOf(kPSROI, kROIPooling); }

bool OpNode::IsRecurrentOp() const { return IsOneOf(kLSTM, kRNN); }

bool OpNode::IsDetectionOp() const { return IsOneOf(kDecBbox, kSort, kNMS, kFilterBox); }

bool OpNode::TakesWholeBatch() const {
  return IsOneOf(kInnerProduct) || IsRoiPoolingOp() || IsRecurrentOp() ||
         (IsOneOf(kPermute) && IsPermute0312());
}

// A type missing from this list counts as separate, so a new operation needs an entry here if its
// block applies the activation itself.
bool OpNode::IsAfMergeableOp() const {
  return IsOneOf(kConvolution, kDeconvolution, kPoolingAve, kPoolingMax, kDepthwiseConv,
                 kInnerProduct, kPSROI, kROIPooling, kPassthrough);
}

// The comparison includes the length, so an empty order, the default, does not match.
bool OpNode::IsPermute0231() const {
  return std::ranges::equal(m_permute.order, std::array{0, 2, 3, 1});
}

bool OpNode::IsPermute0312() const {
  return std::ranges::equal(m_permute.order, std::array{0, 3, 1, 2});
}

int32_t OpNode::GetInputDimType(size_t index) const {
  return GetDimType(*this, "input", m_input_blobs, index);
}

int32_t OpNode::GetOutputDimType(size_t index) const {
  return GetDimType(*this, "output", m_output_blobs, index);
}

std::string OpNode::ToString() const {
  std::ostringstream out;
  out << "Op Name[" << m_name << "] Type[" << GetOpTypeName(m_op_type) << "]\n";
  PrintSide(out, *this, kInputSide, m_input_blobs, m_input_names);
  PrintSide(out, *this, kOutputSide, m_output_blobs, m_output_names);
  return out.str();
}

// On an empty blob `data` keeps its old contents, because the check comes before the clear.
Status OpNode::CopyBlobData(FloatValues values, std::vector<double>& data, double scale) {
  if (values.empty()) return LOG_FAILURE(kBlobDataError, "blob is empty error!");
  data.clear();
  // Must precede the prefault, which needs the full allocation behind data.data().
  data.reserve(values.size());
  PrefaultForWriting(data.data(), values.size() * sizeof(double));
  values.AppendTo(data);
  if (scale != 1.0)
    for (double& value : data) value *= scale;
  return kOk;
}

// Unlike CopyBlobData, this does not clear the target first.
Status OpNode::CopyNormalizeScale(FloatValues values) {
  if (values.empty()) return LOG_FAILURE(kBlobDataError, "blob is empty error!");
  values.AppendTo(m_norm.scale);
  return kOk;
}

// Each item keeps its unpadded size; only the offsets are rounded up. With m_align_bytes at 64,
// sizes 100, 64, 0 and 10 start at 0, 128, 192 and 192. The id and type are copied into the
// segments, so set them, and a non-zero alignment, before the call.
void OpNode::SetParamSegments(std::span<const int32_t> sizes) {
  m_param_segments.clear();
  uint32_t offset = 0;
  for (const int32_t size : sizes) {
    m_param_segments.push_back(
        {m_id, m_op_type == kInnerProduct, static_cast<int32_t>(offset), size});
    // The offsets reach the model file, so the rounding stays in single precision.
    const float units = std::ceil(static_cast<float>(size) / static_cast<float>(m_align_bytes));
    offset += static_cast<uint32_t>(units) * m_align_bytes;
  }
}

}  // namespace tarlen

// Sorting, suppression and filtering of decoded boxes. Calibration computes none of these layers;
// the forwards describe what the accelerator's SORT, NMS and FILTERBOX instructions do. The record
// forwards work in place on records of six values; the planar ones, channel by channel, on the
// planar blocks of the box decoders, keep at most top_k boxes and pack the kept values.
#include <array>

#include "global/log.h"
#include "reference/boxes.h"
#include "reference/forward_steps.h"
#include "reference/forwards.h"

namespace tarlen {
namespace {

// Keeps the top 8 of the 12 fraction bits, so the planar suppression compares with a multiple of
// 1/256: a word of 0xB33 becomes 0xB30, or 0.69921875. NmsForward uses the word uncut.
constexpr uint32_t kNmsThresholdMask = 0xFF0;

// The output is a copy of the input, to be worked on in place.
Status OpenRecords(OpNode& node, Values& records) {
  RETURN_IF_FAILED(BlobsCheck(node, 1, kMaxBlobNum, 1, kMaxBlobNum));
  RETURN_IF_FAILED(AllocateOutput(node, node.m_output_blobs[0].Count()));
  records = node.m_output_data[0];
  ConstValues input;
  RETURN_IF_FAILED(FirstInput(node, input));
  RETURN_IF_FAILED(RequireValues(input, std::ssize(records)));
  CnnCopy(input, records);
  // The callers rely on one whole record: SortForward takes count - 1 as its last index, which
  // would wrap at zero, and NmsForward filters record 0 before it works out the count.
  if (records.size() >= kBoxRecordSize) return kOk;
  return LOG_FAILURE(kDetectionError, "Layer[%s] holds no whole box record\n",
                     node.GetName().c_str());
}

Values Record(Values records, size_t index) { return Row(records, index, kBoxRecordSize); }

// The boxes of one channel of a planar block.
struct Channel {
  ConstValues values;
  size_t stride;  // between planes

  double Field(size_t box, size_t field) const { return values[field * stride + box]; }
  std::array<double, 4> Corners(size_t box) const {
    return {Field(box, kBoxX1), Field(box, kBoxY1), Field(box, kBoxX2), Field(box, kBoxY2)};
  }
};

// Writes kept boxes in order, until top_k of them are kept.
class KeptBoxes {
 public:
  KeptBoxes(const OpNode& node, const Channel& input, Values output, size_t stride)
      : m_top_k(uint32_t(node.m_detection.top_k)),
        m_class_id(node.m_detection.use_class_id),
        m_input(input),
        m_output(output),
        m_stride(stride) {}

  // False once no more boxes are taken.
  bool Keep(size_t box, double score) {
    const std::array<double, 4> corners = m_input.Corners(box);
    // The slot is m_count and not the box's own index, which closes the gaps that dropped boxes
    // leave. PlanarForward holds the box count to the output stride, so the slot stays inside its
    // plane.
    for (size_t f = 0; f < corners.size(); ++f) m_output[f * m_stride + m_count] = corners[f];
    m_output[kBoxScore * m_stride + m_count] = score;
    if (m_class_id) m_output[kBoxClass * m_stride + m_count] = m_input.Field(box, kBoxClass);
    // With a top_k of 2 the second call returns false, its box already written.
    return ++m_count < m_top_k;
  }

  uint32_t Count() const { return m_count; }

 private:
  uint32_t m_top_k;
  bool m_class_id;
  Channel m_input;
  Values m_output;
  size_t m_stride;
  uint32_t m_count = 0;
};

// Scores are not compared here: of two overlapping boxes the earlier one stays, so the boxes must
// come best first. Suppression covers all boxes before any is written, whatever top_k is.
Status NmsChannel(const OpNode& node, size_t boxes, const Channel& input, KeptBoxes& kept) {
  const double threshold =
      (uint32_t(node.m_detection.nms_threshold) & kNmsThresholdMask) / double{kFixedOne};
  std::vector<bool> suppressed(boxes);
  for (size_t i = 0; i < boxes; ++i) {
    if (suppressed[i]) continue;
    const std::array<double, 4> a = input.Corners(i);
    for (size_t j = i + 1; j < boxes; ++j) {
      if (suppressed[j]) continue;
      double overlap = 0;
      RETURN_IF_FAILED(InterOverUnion(a, input.Corners(j), overlap));
      // An overlap equal to the threshold survives: corners 0, 0, 9, 9 against 0, 0, 9, 4 give 50
      // / 100, so a threshold word of 0x800 keeps both.
      if (overlap > threshold) suppressed[j] = true;
    }
  }
  for (size_t k = 0; k < boxes; ++k) {
    if (!suppressed[k] && !kept.Keep(k, QuantizeScore(input.Field(k, kBoxScore)))) break;
  }
  return kOk;
}

Status FilterChannel(const OpNode& node, size_t boxes, const Channel& input, KeptBoxes& kept) {
  const DetectionParams& params = node.m_detection;
  for (size_t i = 0; i < boxes; ++i) {
    if (params.has_min_size) {
      // Unsigned subtraction cancels the wrap of a negative corner: x1 = -2 is 0xFFFFE000 and x2 =
      // 3 is 0x3000, so they differ by 0x5000 and the width is 0x6000, or 6 units.
      const uint32_t width =
          WholeUnitWord(input.Field(i, kBoxX2)) - WholeUnitWord(input.Field(i, kBoxX1)) + kFixedOne;
      const uint32_t height =
          WholeUnitWord(input.Field(i, kBoxY2)) + kFixedOne - WholeUnitWord(input.Field(i, kBoxY1));
      if (width < uint32_t(params.min_width) || height < uint32_t(params.min_height)) continue;
    }
    const double score = QuantizeScore(input.Field(i, kBoxScore));
    // The threshold has 12 fraction bits here, while FilterBox scales the same field by 2^-20. An
    // equal score is dropped: 0x800 drops 0.5, whose word is 2048.
    if (params.has_low_score_threshold &&
        uint32_t(params.low_score_threshold) >= uint32_t(score * kFixedOne))
      continue;
    // Boxes are taken in input order, so top_k keeps the first that pass, not the highest scored.
    if (!kept.Keep(i, score)) break;
  }
  return kOk;
}

using ChannelRoutine = Status (*)(const OpNode&, size_t, const Channel&, KeptBoxes&);

// Runs `routine` on every input channel, then packs the first kept values of every plane.
Status PlanarForward(OpNode& node, ChannelRoutine routine) {
  RETURN_IF_FAILED(BlobsCheck(node, 1, kMaxBlobNum, 1, kMaxBlobNum));
  ConstValues input;
  RETURN_IF_FAILED(FirstInput(node, input));
  const Blob& in_blob = node.m_input_blobs[0];
  const Blob& out_blob = node.m_output_blobs[0];
  RETURN_IF_FAILED(
      AllocateOutput(node, int64_t{out_blob.Dim(1)} * out_blob.Dim(2) * out_blob.Dim(3)));
  const Values output = node.m_output_data[0];
  DetectionParams& params = node.m_detection;
  // Both lists are appended to below, so the results of an earlier pass must go first.
  params.valid_box_counts.clear();
  params.result_data.clear();

  const size_t in_planes = in_blob.Dim(2), in_stride = in_blob.Dim(3);
  const size_t out_planes = out_blob.Dim(2), out_stride = out_blob.Dim(3);
  const size_t channels = in_blob.Dim(1);
  // An empty list means that the producer counted no boxes, and then every position of a plane is
  // taken as one.
  const std::vector<uint32_t>& producer_counts =
      node.m_prev_nodes.front()->m_detection.valid_box_counts;
  const size_t fields = kBoxScore + 1 + params.use_class_id;
  RETURN_IF_FAILED(RequireValues(input, int64_t(channels * in_planes * in_stride)));
  RETURN_IF_FAILED(CheckLayer(node, fields <= std::min(in_planes, out_planes), kDetectionError,
                              "box planes exceed the blobs"));
  RETURN_IF_FAILED(CheckLayer(node, channels * out_planes * out_stride <= output.size(),
                              kDetectionError, "channels exceed the output"));
  size_t valid_count = 0;
  for (size_t c = 0; c < channels; ++c) {
    RETURN_IF_FAILED(CheckLayer(node, producer_counts.empty() || c < producer_counts.size(),
                                kDetectionError, "the producer counts fewer channels"));
    const size_t boxes = producer_counts.empty() ? in_stride : producer_counts[c];
    // The stride comparison lets KeptBoxes write without a bounds check of its own, even when
    // every input box is kept.
    RETURN_IF_FAILED(CheckLayer(node, boxes <= in_stride && in_stride <= out_stride,
                                kDetectionError, "valid boxes exceed the blobs"));
    const Channel in_channel{Row(input, c, in_planes * in_stride), in_stride};
    KeptBoxes kept(node, in_channel, Row(output, c, out_planes * out_stride), out_stride);
    RETURN_IF_FAILED(routine(node, boxes, in_channel, kept));
    params.valid_box_counts.push_back(kept.Count());
    // Counted in values over all output planes, not just the fields written: 3 and 1 kept boxes in
    // two channels of 6 planes make 24.
    valid_count += size_t(kept.Count()) * out_planes;
  }
  if (valid_count == 0) return LOG_FAILURE(kAllocationFailure, "Alloc failure:_size <= 0. \n");

  // The packed order is channel, plane, box: 3 kept boxes give one run of 3 values per plane,
  // without the unused rest of the stride. An output channel that has no count adds nothing.
  for (size_t c = 0; c < size_t(out_blob.Dim(1)) && params.result_data.size() < valid_count; ++c) {
    const size_t kept = c < params.valid_box_counts.size() ? params.valid_box_counts[c] : 0;
    for (size_t h = 0; h < out_planes; ++h) {
      for (size_t k = 0; k < kept && params.result_data.size() < valid_count; ++k) {
        const size_t source = (c * out_planes + h) * out_stride + k;
        if (source < output.size()) params.result_data.push_back(output[source]);
      }
    }
  }
  return kOk;
}

}  // namespace

Status SortForward(ForwardContext& /*context*/, OpNode& node) {
  Values records;
  RETURN_IF_FAILED(OpenRecords(node, records));
  const size_t count = records.size() / kBoxRecordSize;
  // Filtering comes before the sort because a rejected record gets a score of -1, which puts it
  // behind the others. No record is removed.
  for (size_t r = 0; r < count; ++r) RETURN_IF_FAILED(FilterBox(Record(records, r), node));
  return ArrayQuickSort(records, 0, uint32_t(count - 1), kBoxRecordSize, kBoxScore);
}

Status FilterForward(ForwardContext& /*context*/, OpNode& node) {
  Values records;
  RETURN_IF_FAILED(OpenRecords(node, records));
  // The input height, not the output size, says how many records are filtered. A negative height
  // counts as zero, and records beyond it stay as copied.
  const size_t count = std::max(node.m_input_height, 0);
  RETURN_IF_FAILED(CheckLayer(node, count * kBoxRecordSize <= records.size(), kDetectionError,
                              "box records exceed the output"));
  for (size_t r = 0; r < count; ++r) RETURN_IF_FAILED(FilterBox(Record(records, r), node));
  return kOk;
}

Status NmsForward(ForwardContext& /*context*/, OpNode& node) {
  Values records;
  RETURN_IF_FAILED(OpenRecords(node, records));
  const double threshold = uint32_t(node.m_detection.nms_threshold) / double{kFixedOne};
  // Record 0 is never the `b` of the inner loop, where the other records are filtered, so it has
  // its turn here.
  RETURN_IF_FAILED(FilterBox(Record(records, 0), node));
  const size_t count = records.size() / kBoxRecordSize;
  for (size_t a = 0; a < count; ++a) {
    if (!(Record(records, a)[kBoxScore] > 0)) continue;
    for (size_t b = a + 1; b < count; ++b) {
      const Values box = Record(records, b);
      // A record comes here again for each later `a`, with the same outcome: a capped or rejected
      // score does not change, and a suppressed 0 stays 0 or becomes -1, which the next line skips
      // either way.
      RETURN_IF_FAILED(FilterBox(box, node));
      if (!(box[kBoxScore] > 0)) continue;
      double overlap = 0;
      RETURN_IF_FAILED(InterOverUnion(Record(records, a), box, overlap));
      if (overlap > threshold) box[kBoxScore] = kSuppressedScore;
    }
  }
  return kOk;
}

Status NewNmsForward(ForwardContext& /*context*/, OpNode& node) {
  return PlanarForward(node, NmsChannel);
}

Status NewFilterForward(ForwardContext& /*context*/, OpNode& node) {
  return PlanarForward(node, FilterChannel);
}

}  // namespace tarlen

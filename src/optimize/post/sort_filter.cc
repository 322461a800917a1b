// A sort over all classes that comes first in its layer gets a FilterBox before it, which drops no
// box but packs the classes into one row.

#include "optimize/post/post_optimize.h"

namespace tarlen {
namespace {

// FilterParams passes this as top_k beside a low score threshold of 0, so that neither limit cuts
// the list of boxes short.
constexpr int32_t kKeepAllBoxes = 0x80000;

// The channels of `boxes` are its classes, and one result line takes the elements of a row from
// all of them. With 21 classes and a width of 6 that is 126 elements of 32 bits, 504 bytes before
// alignment to `stride`.
DetectionParams FilterParams(const OpNode& sort, Extent boxes, uint32_t stride) {
  return {.from_detection_output = true,
          .first_detection_param = true,
          .filter_node = true,
          .class_num = boxes.c,
          .use_class_id = sort.m_detection.use_class_id,
          .multi_class_output = true,
          .result_line_size =
              static_cast<int32_t>(AlignedRowSize(boxes.c * boxes.w, DataBitMode::k32Bit, stride)),
          .top_k = kKeepAllBoxes,
          .has_low_score_threshold = true,
          .low_score_threshold = 0};
}

}  // namespace

void PostOptimize::AddFilterForMultiClassSort() {
  for (size_t position = 0; position < m_nodes.size(); ++position) {
    OpNode& sort = *m_nodes[position];
    if (!sort.IsOneOf(OpType::kSort) || !sort.m_detection.multi_class_sorting ||
        !sort.m_detection.first_detection_param)
      continue;
    const Top source = SourceOf(sort);
    const Blob boxes(source.GetBlob().Shape());
    // The filter now carries this flag in its place. Clearing it also ends the work on this sort:
    // ListBefore moves the sort to position + 1, where the loop meets it again and must pass it by
    // instead of adding another filter.
    sort.m_detection.first_detection_param = false;
    sort.m_input_blobs.front() = boxes;
    SetInputExtent(ExtentOf(boxes), sort);

    OpNode& filter =
        NewNode(NumberedName("sort_filter", m_segment_index, position), OpType::kFilterBox);
    CopyNodeCommonAttr(sort, filter);
    filter.m_detection = FilterParams(sort, ExtentOf(boxes), m_internal_stride);
    filter.SetVarLengthOutput(true);
    AddTop(boxes, filter);
    InsertOnEdge(sort, 0, boxes, filter);
    RebuildNextNodes(*source.node);
    // The filter reads the data just as the producer stored it, so it takes over the producer's
    // size.
    filter.m_aligned_input_data_size = source.node->m_aligned_output_data_size;
    filter.m_aligned_output_data_size =
        CalcAlignedOutputSize(filter, BondType::kBond1, DataBitMode::k32Bit);
    ListBefore(sort, {&filter}, m_nodes);
  }
}

}  // namespace tarlen

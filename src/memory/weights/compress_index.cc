#include "memory/weights/compress_index.h"

#include "global/log.h"
#include "memory/weights/param_layout.h"

namespace tarlen {
namespace {

constexpr Status kCompressNodesEmpty{0xA0004};
constexpr size_t kLineWords = 256 / sizeof(uint32_t);

// An inner product has a row for each block of inputs, any other node a single one. Each row is
// padded to the stride with empty entries.
std::vector<uint32_t> EntriesOf(const OpNode& node, uint32_t base, size_t stride_words) {
  const std::vector<ParamSegment>& items = node.m_param_segments;
  const size_t row_items = node.m_fc.slicing.out_block_num;
  const size_t tail_start = items.size() - node.m_fc.slicing.tail_out_block_num;
  std::vector<uint32_t> words;
  for (size_t i = 0; i < items.size(); ++i) {
    if (row_items > 0 && i <= tail_start && i % row_items == 0)
      words.resize(AlignUp(words.size(), stride_words));
    words.push_back(base + items[i].offset);
    words.push_back(items[i].size);
  }
  words.resize(AlignUp(words.size(), stride_words));
  return words;
}

}  // namespace

Status HandleCompressedInfo(const NodeList& nodes, uint32_t internal_stride,
                            std::vector<uint32_t>& index) {
  if (nodes.empty()) return LOG_FAILURE(kCompressNodesEmpty, "input op node vector size zero!\n");
  NodeList weighted;
  RETURN_IF_FAILED(CollectWeightedNodes(nodes, weighted));
  uint32_t base = 0;
  for (OpNode* node : weighted) {
    const std::vector<uint32_t> words = EntriesOf(*node, base, internal_stride / sizeof(uint32_t));
    // Entries that do not fit into the rest of a line start on the next.
    const size_t line_end = AlignUp(index.size(), kLineWords);
    if (index.size() + words.size() > line_end) index.resize(line_end);
    node->m_compress_addr = index.size() * sizeof(uint32_t);
    index.insert(index.end(), words.begin(), words.end());
    base += node->m_para_len;
  }
  return kOk;
}

}  // namespace tarlen

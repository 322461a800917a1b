// A Concat that only feeds another of the same kind hands its inputs to that one.

#include <algorithm>

#include "optimize/post/post_optimize.h"

namespace tarlen {
namespace {

// Folds a Concat into the Concat that is its sole reader. CombineConcatNode tests each candidate,
// splices its inputs into the reader's lists, redirects the producers' links and drops the emptied
// node from m_nodes. The reader's outputs are not touched, so nodes behind it need no change.
constexpr size_t kMaxConcatInputs = 32;

bool CanMergeIntoConsumer(const OpNode& up) {
  if (up.m_next_nodes.size() != 1 || up.IsReported() || up.m_af_type != ActivationType::kNone)
    return false;
  const OpNode& down = *up.m_next_nodes.front();
  // The bottom that read `up` disappears, hence the minus one: 20 inputs merged into a Concat of
  // 13 give 20 + 13 - 1 = 32, which still fits.
  return down.IsOneOf(OpType::kConcat) && down.m_concat.axis_index == up.m_concat.axis_index &&
         down.m_bond_type == up.m_bond_type && down.m_data_bit_mode == up.m_data_bit_mode &&
         up.m_prev_nodes.size() + down.m_prev_nodes.size() - 1 <= kMaxConcatInputs;
}

template <typename Entry>
void ReplaceEntry(size_t index, const std::vector<Entry>& entries, std::vector<Entry>& list) {
  // The entries keep their place, since input order decides the output: {a, u, b} with {x, y} at
  // index 1 becomes {a, x, y, b}. A list too short for the index stays as it is.
  if (index < list.size())
    list.insert(list.erase(list.begin() + index), entries.begin(), entries.end());
}

void MergeIntoConsumer(OpNode& up) {
  OpNode& down = *up.m_next_nodes.front();
  const size_t bottom = BottomReading({&up}, down);
  ReplaceEntry(bottom, up.m_prev_nodes, down.m_prev_nodes);
  ReplaceEntry(bottom, up.m_input_blobs, down.m_input_blobs);
  ReplaceEntry(bottom, up.m_input_names, down.m_input_names);
  ReplaceEntry(bottom, up.m_input_deltas, down.m_input_deltas);
  for (OpNode* producer : up.m_prev_nodes) {
    std::ranges::replace(producer->m_next_nodes, &up, &down);
    for (Blob& top : producer->m_output_blobs)
      std::ranges::replace(top.m_consumer_nodes, &up, &down);
  }
  // Blobs copied from `up` still name it as their owner.
  for (Blob& blob : down.m_input_blobs)
    if (blob.m_owner == &up) blob.m_owner = &down;
  up.m_prev_nodes.clear();
  up.m_next_nodes.clear();
  up.m_input_blobs.clear();
  up.m_input_names.clear();
}

}  // namespace

void PostOptimize::CombineConcatNode() {
  for (OpNode* concat : Select(m_nodes, OpType::kConcat)) {
    if (!CanMergeIntoConsumer(*concat)) continue;
    MergeIntoConsumer(*concat);
    std::erase(m_nodes, concat);
  }
}

}  // namespace tarlen

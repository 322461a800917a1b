#include "instblocknode/driver/block_sequence.h"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "instblocknode/driver/block_node_table.h"
#include "instblocknode/driver/control_block_node.h"
#include "instblocknode/recurrent/recurrent_block_node.h"
#include "memory/plan/node_kinds.h"

namespace tarlen {
namespace {

// The sequences that a recurrent layer runs side by side.
constexpr uint32_t kRecurrentBatchNum = 16;

bool IsBoxLoopNode(const OpNode& node) {
  return node.m_detection.from_detection_output && !node.m_detection.multi_class_sorting;
}

bool IsPerClassReport(const OpNode& node) {
  return node.GetOpType() == OpType::kReportop && node.m_detection.multi_class_output;
}

bool IsSequenceReport(const OpNode* node) {
  return node->GetOpType() == OpType::kReportop && !node->m_output_blobs.empty() &&
         node->m_output_blobs.front().m_is_t;
}

// The first consumer of a recurrent layer reads its sequence; the others read a final state.
bool ReadsRecurrentState(const OpNode& node) {
  if (node.m_prev_nodes.empty()) return false;
  const OpNode& producer = *node.m_prev_nodes.front();
  return producer.IsRecurrentOp() && producer.m_next_nodes.front() != &node;
}

class BlockSequencer {
 public:
  BlockSequencer(const NodeList& nodes, const BatchSettings& settings, SegmentProgram& program)
      : m_nodes(nodes), m_settings(settings), m_program(program) {
    if (settings.net_type == QarnNetType::kRecurrent && settings.batch_num > 1)
      m_settings.batch_num = kRecurrentBatchNum;
    for (const OpNode* node : nodes)
      if (node->IsRecurrentOp() || ReadsSteps(*node)) m_reads_steps.insert(node);
  }

  Status Run() {
    RETURN_IF_FAILED(m_program.gprs.GetGpr(m_program.loop_gpr));
    const auto& task = Append<TaskBeginBlockNode>(m_settings.batch_num, m_nodes);
    for (size_t index = 0; index < m_nodes.size(); ++index) {
      RETURN_IF_FAILED(CheckOpNode(*m_nodes[index]));
      RETURN_IF_FAILED(NormalConvert(index));
    }
    if (m_in_box_loop) CloseBoxLoop();
    if (m_batch_loop) CloseBatchLoop();
    Append<TaskEndBlockNode>(task);
    RETURN_IF_FAILED(LinkConsumers());
    return kOk;
  }

 private:
  template <typename Block, typename... Arguments>
  Block& Append(Arguments&&... arguments) {
    auto block = std::make_unique<Block>(m_program.gprs, std::forward<Arguments>(arguments)...);
    return static_cast<Block&>(*m_program.blocks.emplace_back(std::move(block)));
  }

  Status CheckOpNode(const OpNode& node) {
    if (!node.IsRecurrentOp()) return kOk;
    const QarnNetType net_type = m_settings.configured_net_type != QarnNetType::kRecurrent
                                     ? m_settings.configured_net_type
                                     : m_settings.net_type;
    if (net_type != QarnNetType::kRecurrent) {
      return LOG_FAILURE(kNetTypeNotRecurrent,
                         "net_type %d is not equal to %d while current net has lstm/rnn node.\n",
                         static_cast<int>(net_type), static_cast<int>(QarnNetType::kRecurrent));
    }
    m_exposes_state |= node.m_output_blobs.size() > 1;
    return kOk;
  }

  Status NormalConvert(size_t index) {
    OpNode& node = *m_nodes[index];
    if (index > 0 && node.GetOpType() == OpType::kDecBbox &&
        m_nodes[index - 1]->GetOpType() == OpType::kDecBbox) {
      CloseBoxLoop();
    }
    if (!m_in_box_loop && IsBoxLoopNode(node)) {
      m_box_loop = &Append<BoxLoopBeginBlockNode>(node);
      m_in_box_loop = true;
      return InitInstBlockNode(node);
    }
    if (m_in_box_loop && !IsBoxLoopNode(node) && !IsPerClassReport(node)) CloseBoxLoop();

    const bool takes_pass_picture = TakesPassPicture(index);
    if (m_batch_loop && !node.TakesWholeBatch() &&
        (m_loop_runs_steps ? takes_pass_picture : m_loop_takes_picture && ReadsSteps(node)))
      CloseBatchLoop();
    if (!m_batch_loop && !node.TakesWholeBatch()) OpenBatchLoop(node, takes_pass_picture);
    if (m_batch_loop && node.TakesWholeBatch()) CloseBatchLoop();
    if (node.TakesWholeBatch() && !node.IsRecurrentOp() && m_recurrent_ran && !BatchMode())
      SetBatchOutsideLoops(node);
    RETURN_IF_FAILED(InitInstBlockNode(node));

    if (m_batch_loop) m_of_loop.insert(&node);

    // The loop over time steps ends with the last report of a sequence. Only the first recurrent
    // layer's sequence is reported as one, so a loop that runs the steps of a later layer stays
    // open while a later node reads a layer of it: those hold the row of one step, which the next
    // pass writes over, and a loop of the reader's own would read the last step's row each time.
    if (m_exposes_state && m_batch_loop && node.GetOpType() == OpType::kReportop &&
        std::ranges::none_of(std::span(m_nodes).subspan(index + 1), IsSequenceReport) &&
        !(m_loop_runs_steps && ReadLater(index))) {
      CloseBatchLoop();
    }
    return kOk;
  }

  Status InitInstBlockNode(OpNode& node) {
    const uint32_t fc_batch_num = m_settings.net_type == QarnNetType::kRoi
                                      ? std::min(m_settings.max_roi_frame_cnt, kMaxBatchNum)
                                      : m_settings.batch_num;
    std::unique_ptr<OpBlockNode> block = MakeBlockNode(node, m_program.gprs, fc_batch_num);
    if (!block)
      return LOG_FAILURE(kLayerWithoutBlockNode, "Not surport layer: %s", node.GetName().c_str());
    // A recurrent layer leaves its step count in the batch register for the readers of its
    // sequence. Recurrent layers read only the network's inputs, and each counts the streams of
    // the task's batch from that register, so one that runs after another finds there the
    // other's steps in place of its streams, runs those many, and reads and writes rows that its
    // input and its slots do not have. It begins from the one picture of a pass again, as the
    // readers of a final state do; in batch mode it sets its 16 streams itself.
    if (node.IsRecurrentOp()) {
      if (m_recurrent_ran && !BatchMode())
        static_cast<RecurrentBlockNode&>(*block).GenInstForResetBatchNum(1);
      m_recurrent_ran = true;
      m_steps_gone = false;
    }
    m_block_of[&node] = m_program.blocks.emplace_back(std::move(block)).get();
    return kOk;
  }

  void OpenBatchLoop(const OpNode& first_node, bool takes_pass_picture) {
    const bool resets = (m_exposes_state && ReadsRecurrentState(first_node)) || takes_pass_picture;
    // A reader of a recurrent layer's rows behind a loop over the pass's picture finds the steps
    // there again.
    if (!resets && m_steps_gone && ReadsSteps(first_node)) SetBatch(/*steps=*/true);
    m_batch_loop = &Append<BatchLoopBeginBlockNode>(m_program.loop_gpr);
    if (resets) m_batch_loop->GenInstForResetBatchNum(1);
    m_steps_gone |= takes_pass_picture;
    m_loop_runs_steps = m_recurrent_ran && !BatchMode() && !resets;
    m_loop_takes_picture = takes_pass_picture;
  }

  // A node outside the loops takes the batch register as it finds it: without batch mode a reader
  // of a recurrent layer's rows needs the steps that the layer left there, which a loop over the
  // pass's picture took, and any other node the one picture of the pass.
  void SetBatchOutsideLoops(const OpNode& node) {
    const bool reads_steps = ReadsSteps(node);
    if (reads_steps == m_steps_gone) SetBatch(reads_steps);
  }

  // Without batch mode the steps that a recurrent layer leaves in the batch register are the
  // task's longest sequence, which the runtime gives in the GPR RAM too.
  void SetBatch(bool steps) {
    Append<BatchSetBlockNode>(m_program.loop_gpr, steps);
    m_steps_gone = !steps;
  }

  // Without batch mode a pass of the task is one picture. Layers that read nothing of a recurrent
  // layer's rows would run, after one, once per step of it, over pictures that the runtime never
  // gave: they take a loop of their own, over the pass's picture again.
  bool TakesPassPicture(size_t index) const {
    return !BatchMode() && m_recurrent_ran && !ReadsSteps(*m_nodes[index]);
  }

  bool BatchMode() const { return m_settings.batch_num > 1; }

  // A node behind `index` reads a layer of the open loop.
  bool ReadLater(size_t index) const {
    return std::ranges::any_of(std::span(m_nodes).subspan(index + 1), [&](const OpNode* node) {
      return std::ranges::any_of(
          node->m_prev_nodes, [&](const OpNode* producer) { return m_of_loop.contains(producer); });
    });
  }

  // The node reads the rows of a recurrent layer, or of a layer that reads them.
  bool ReadsSteps(const OpNode& node) const {
    return std::ranges::any_of(node.m_prev_nodes, [&](const OpNode* producer) {
      return m_reads_steps.contains(producer);
    });
  }

  void CloseBatchLoop() {
    Append<BatchLoopEndBlockNode>(m_program.loop_gpr, *std::exchange(m_batch_loop, nullptr));
    m_loop_takes_picture = false;
    m_of_loop.clear();
  }

  void CloseBoxLoop() {
    Append<BoxLoopEndBlockNode>(m_box_loop);
    m_in_box_loop = false;
  }

  Status LinkConsumers() {
    for (const OpNode* node : m_nodes) {
      for (size_t k = 0; k < node->m_next_nodes.size(); ++k) {
        const OpNode* consumer = node->m_next_nodes[k];
        if (!m_block_of.contains(consumer)) {
          return LOG_FAILURE(kFailure, "Layer[%s] next[%zu][%s]'s instruction is not found.\n",
                             node->GetName().c_str(), k, consumer->GetName().c_str());
        }
        m_block_of[node]->AddNextBlockNode(*m_block_of[consumer]);
      }
    }
    return kOk;
  }

  const NodeList& m_nodes;
  BatchSettings m_settings;
  SegmentProgram& m_program;
  std::unordered_map<const OpNode*, OpBlockNode*> m_block_of;
  bool m_exposes_state = false;  // a recurrent layer so far has more than one output
  bool m_recurrent_ran = false;  // a recurrent layer so far
  std::unordered_set<const OpNode*> m_reads_steps;    // recurrent layers and the layers behind them
  BatchLoopBeginBlockNode* m_batch_loop = nullptr;    // the open one
  bool m_loop_runs_steps = false;                     // it runs once per step of a recurrent layer
  bool m_loop_takes_picture = false;                  // it runs over the pass's picture again
  bool m_steps_gone = false;                          // such a loop took them from the register
  std::unordered_set<const OpNode*> m_of_loop;        // the layers of the open loop so far
  const BoxLoopBeginBlockNode* m_box_loop = nullptr;  // the latest one
  bool m_in_box_loop = false;
};

// Whether the memory that `input` shows holds a picture of each item of the batch, where a view
// in front of it shows its source's memory.
bool ShowsBatchThroughViews(const Blob& input) {
  if (input.m_producer_nodes.empty()) return false;
  const OpNode& producer = *input.m_producer_nodes.front();
  if (!IsView(producer) || producer.m_input_blobs.empty()) return false;
  const Blob& source = producer.m_input_blobs.front();
  return IsPrevNodeBatch(source) || ShowsBatchThroughViews(source);
}

}  // namespace

Status Convert2InstBlockNode(const NodeList& nodes, const BatchSettings& settings,
                             SegmentProgram& program) {
  return BlockSequencer(nodes, settings, program).Run();
}

bool LosesPicturesBetweenLoops(const NodeList& nodes) {
  // A whole-batch node counts as a loop of its own.
  std::unordered_map<const OpNode*, size_t> loop_of;
  size_t loop = 0;
  for (const OpNode* node : nodes) {
    loop += node->TakesWholeBatch();
    for (const Blob& input : node->m_input_blobs) {
      if (input.m_producer_nodes.empty() || IsPrevNodeBatch(input)) continue;
      // A layer of the loop reads a view as one picture, at the view's address: behind a source
      // that holds the whole batch for a layer that takes it, that is the first picture's.
      if (!node->TakesWholeBatch() && !IsView(*node) && ShowsBatchThroughViews(input)) return true;
      const auto producer = loop_of.find(input.m_producer_nodes.front());
      if (producer != loop_of.end() && producer->second != loop) return true;
    }
    loop_of[node] = loop;
    loop += node->TakesWholeBatch();
  }
  return false;
}

}  // namespace tarlen

#include "memory/plan/plan_replay.h"

#include <span>
#include <utility>

#include "global/log.h"
#include "memory/plan/node_kinds.h"

namespace tarlen {
namespace {

using Nodes = std::span<OpNode* const>;

const char* Name(const OpNode* node) { return node->GetName().c_str(); }

uint32_t Address(const OpNode* node, size_t index = 0) {
  return index < node->m_output_addrs.size() ? node->m_output_addrs[index] : 0;
}

bool OwnsMemory(const OpNode& node) {
  return node.GetOpType() != OpType::kReportop && !IsPassThrough(node);
}

bool IsFullyUsed(const OpNode& node) {
  return node.m_mem_check.use_checks == std::ssize(node.m_next_nodes);
}

void CheckOverlaps(const OpNode* node, uint32_t address, Nodes earlier) {
  for (const OpNode* other : earlier) {
    if (OwnsMemory(*other) && !other->m_mem_check.released && Address(other) < address &&
        address < Address(other) + other->m_aligned_output_data_size) {
      LOG_INFO("WARNING, duplicate memory allocation at %08x, curr node %s, overlap node %s\n",
               address, Name(node), Name(other));
    }
  }
}

void CheckAndValidateMemoryNotAlloc(OpNode* node, Nodes earlier) {
  if (std::exchange(node->m_mem_check.alloc_checked, true)) return;
  LOG_INFO("alloc address of %s(%d)\n", Name(node), node->m_id);
  size_t read_tops = 0;
  for (size_t top = 0; top < node->m_output_blobs.size(); ++top) {
    if (node->m_output_blobs[top].m_consumer_nodes.empty()) continue;
    const uint32_t address = Address(node, read_tops++);
    LOG_INFO("\taddress %zu : %08x\n", top, address);
    if (OwnsMemory(*node)) CheckOverlaps(node, address, earlier);
  }
}

void CheckAndValidateMemoryPrev(const OpNode* node) {
  for (OpNode* producer : node->m_prev_nodes) {
    if (producer->m_mem_check.released)
      LOG_INFO("WARNING! Memory of %s is released before use!\n", Name(producer));
    ++producer->m_mem_check.use_checks;
    if (!IsPassThrough(*producer) || !IsFullyUsed(*producer)) continue;
    for (OpNode* source : producer->m_prev_nodes) {
      if (source->m_mem_check.released) {
        LOG_INFO("WARNING! Memory of %s's prev %s is released before use!\n", Name(producer),
                 Name(source));
      }
      ++source->m_mem_check.use_checks;
    }
  }
}

void CheckAndValidateMemoryNext(const OpNode* node, Nodes earlier) {
  for (OpNode* done : earlier) {
    if (done->m_mem_check.released || !IsFullyUsed(*done)) continue;
    done->m_mem_check.released = true;
    if (!IsPassThrough(*done)) {
      LOG_INFO("[1]release address(0x%08x) of %s(%d) at %s (%d)\n", Address(done), Name(done),
               done->m_id, Name(node), node->m_id);
      continue;
    }
    for (const OpNode* source : done->m_prev_nodes) {
      if (!IsFullyUsed(*source) || source->m_mem_check.released) continue;
      LOG_INFO("[0]release address(0x%08x) of %s(%d) at %s (%d)\n", Address(done), Name(source),
               source->m_id, Name(node), node->m_id);
    }
  }
}

}  // namespace

void CheckAndValidateMemory(const NodeList& nodes) {
  LOG_INFO("\n");
  LOG_INFO("Check and validata allocated memory\n");
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Nodes earlier = Nodes(nodes).first(i);
    CheckAndValidateMemoryNotAlloc(nodes[i], earlier);
    if (IsPassThrough(*nodes[i])) continue;
    CheckAndValidateMemoryPrev(nodes[i]);
    CheckAndValidateMemoryNext(nodes[i], earlier);
  }
  LOG_INFO("End of Check and validata allocated memory\n\n");
}

}  // namespace tarlen

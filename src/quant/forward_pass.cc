#include "quant/forward_pass.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <ranges>
#include <set>

#include "global/log.h"
#include "quant/bias_codes.h"
#include "quant/data_deltas.h"
#include "quant/debug_files.h"
#include "reference/forward_map.h"
#include "reference/forwards.h"
#include "reference/node_data.h"

namespace tarlen {
namespace {

// No delta depends on their results: what reads them has calibration data of its own, or boxes.
bool IsPassedOver(const OpNode& node) {
  using enum OpType;
  return node.IsOneOf(kProposal, kCustom, kSort, kNMS, kFilterBox);
}

void TraceNode(const OpNode& node) {
  LOG_INFO("%s: forward.\n", node.GetName().c_str());
  for (size_t i = 0; i < node.m_input_names.size(); ++i)
    LOG_INFO("\tinput name[%zu][%s]\n", i, node.m_input_names[i].c_str());
  for (size_t i = 0; i < node.m_output_names.size(); ++i)
    LOG_INFO("\toutput name[%zu][%s]\n", i, node.m_output_names[i].c_str());
}

// The last consumer usually runs last. Asking it first keeps a thousand-way Slice linear.
void FreeConsumedOutputs(const OpNode& node, MapArrays& arrays) {
  for (OpNode* producer : node.m_prev_nodes) {
    const NodeList& consumers = producer->m_next_nodes;
    if (!consumers.empty() &&
        std::ranges::all_of(consumers | std::views::reverse, &OpNode::m_calc_done))
      arrays.Keep(*producer);
  }
}

// Where arrays start as NaN, a NaN left in an output is most often a value that its forward did not
// write; a forward that computes a NaN (the logarithm of a negative value) is refused as well.
Status CheckWritten(const OpNode& node) {
  if (!g_fill_unwritten_with_nan) return kOk;
  for (size_t i = 0; i < node.m_output_data.size(); ++i) {
    if (std::ranges::any_of(node.m_output_data[i], [](double value) { return std::isnan(value); }))
      return LOG_FAILURE(kFailure,
                         "Layer[%s] left values of output %zu unwritten or not a number.\n",
                         node.GetName().c_str(), i);
  }
  return kOk;
}

// Where maps are dumped, every input is quantised where it lies, as the accelerator reads it.
Status ForwardNode(ForwardContext& context, OpNode& node, bool dump) {
  if (context.m_dump_enabled) TraceNode(node);
  bool quantizes_maxima = false;
  RETURN_IF_FAILED(SetUpDataDelta(context, node, dump ? nullptr : &quantizes_maxima));
  const ForwardFunction forward = FindForward(node.GetOpType());
  if (!forward) return LOG_FAILURE(kUnknownOpType, "Unrecognized operator type.\n");
  node.m_output_magnitudes.clear();
  RETURN_IF_FAILED(forward(context, node));
  RETURN_IF_FAILED(CheckWritten(node));
  return quantizes_maxima ? QuantizeMaxima(node) : kOk;
}

// When each map of a pass is handed out and given back, as steps of the pass: the input nodes
// before all others, then each node run, its outputs handed out before it runs and its producers'
// given back after. A map whose readers do not all run is held to the end of the pass.
struct MapLife {
  const OpNode* node;
  size_t output;
  size_t count;
  ptrdiff_t from;
  ptrdiff_t to;            // the last step that holds it
  OpNode* over = nullptr;  // the producer whose map this one may take at its step
};

constexpr ptrdiff_t kBeforeNodes = -1;
constexpr ptrdiff_t kEndOfPass = PTRDIFF_MAX;

size_t OutputCount(const OpNode& node) {
  return std::min(node.m_output_data.size(), node.m_output_blobs.size());
}

size_t ValuesOf(const OpNode& node, size_t output) {
  return static_cast<size_t>(std::max(node.m_output_blobs[output].Count(), 0));
}

std::vector<MapLife> MapLives(const NodeList& input_nodes, const NodeList& nodes) {
  std::map<const OpNode*, ptrdiff_t> run_at;
  for (ptrdiff_t step = 0; step < std::ssize(nodes); ++step) {
    if (!IsPassedOver(*nodes[step])) run_at.emplace(nodes[step], step);
  }
  // A map is given back once the last of its readers has run, or never if one of them does not.
  const auto from_step = [&](const OpNode& node) {
    const auto run = run_at.find(&node);
    return run == run_at.end() ? kBeforeNodes : run->second;
  };
  const auto last_reader = [&](const OpNode& node) {
    if (node.m_next_nodes.empty()) return kEndOfPass;
    ptrdiff_t last = kBeforeNodes;
    for (const OpNode* reader : node.m_next_nodes) {
      const auto run = run_at.find(reader);
      if (run == run_at.end()) return kEndOfPass;
      last = std::max(last, run->second);
    }
    return last > from_step(node) ? last : kEndOfPass;
  };
  // Of the producers run in the pass whose map the node may write over, the last run: its map is
  // the likeliest to be in the caches still.
  const auto written_over = [&](const OpNode& node) -> OpNode* {
    OpNode* over = nullptr;
    ptrdiff_t over_step = kBeforeNodes;
    for (OpNode* producer : node.m_prev_nodes) {
      const ptrdiff_t step = from_step(*producer);
      if (step > over_step && step < from_step(node) && SumMayWriteOver(node, *producer)) {
        over = producer;
        over_step = step;
      }
    }
    return over;
  };
  std::vector<MapLife> lives;
  const auto add = [&](const OpNode& node, ptrdiff_t from) {
    const ptrdiff_t to = last_reader(node);
    for (size_t output = 0; output < OutputCount(node); ++output) {
      const size_t count = ValuesOf(node, output);
      OpNode* over = output == 0 && from != kBeforeNodes ? written_over(node) : nullptr;
      if (count > 0) lives.push_back({&node, output, count, from, to, over});
    }
  };
  for (const OpNode* node : input_nodes) add(*node, kBeforeNodes);
  for (const auto& [node, step] : run_at) add(*node, step);
  std::ranges::stable_sort(lives, {}, &MapLife::from);
  return lives;
}

}  // namespace

// Each map takes the smallest free array that holds it; failing that, the largest free one, made
// larger; failing that, an array of its own. A map that waits while other nodes run takes no array
// more than twice its size, which the larger maps that run meanwhile could use. An array that an
// input node's map takes is given to no map held to the end of the pass, which would still hold it
// when the next pass prepares its inputs. With `hand_on`, a map that its node may write over an
// input's takes that input's array, which its last reader then hands on.
void MapArrays::PlanRooms(const NodeList& input_nodes, const NodeList& nodes, bool hand_on) {
  m_room_of.clear();
  m_rooms.clear();
  m_written_over.clear();
  std::vector<ptrdiff_t> held_to;  // by array: the last step of the map that holds it now
  using FreeRooms = std::set<std::pair<size_t, size_t>>;  // by capacity, then number
  FreeRooms free_rooms;
  FreeRooms free_input_rooms;
  std::vector<bool> holds_input;
  using Busy = std::pair<ptrdiff_t, size_t>;  // the last step that holds an array, and the array
  std::priority_queue<Busy, std::vector<Busy>, std::greater<>> busy;

  for (const MapLife& life : MapLives(input_nodes, nodes)) {
    for (; !busy.empty() && busy.top().first < life.from; busy.pop()) {
      const size_t room = busy.top().second;
      if (held_to[room] != busy.top().first) continue;  // handed on to a later map
      (holds_input[room] ? free_input_rooms : free_rooms).emplace(m_rooms[room].capacity, room);
    }
    if (hand_on && life.over != nullptr) {
      const size_t room = m_room_of.at({life.over, 0});
      if (life.to != kEndOfPass || !holds_input[room]) {
        m_rooms[room].capacity = std::max(m_rooms[room].capacity, life.count);
        held_to[room] = life.to;
        if (life.to != kEndOfPass) busy.emplace(life.to, room);
        m_room_of[{life.node, life.output}] = room;
        m_written_over[life.node] = life.over;
        continue;
      }
    }
    // The best free array of one set: the smallest that holds the map, or else the largest.
    const bool waits = life.to > life.from + 1;
    const auto best_of = [&](const FreeRooms& rooms) -> std::optional<FreeRooms::const_iterator> {
      const auto holding = rooms.lower_bound({life.count, 0});
      if (holding != rooms.end() && (!waits || holding->first / 2 <= life.count)) return holding;
      if (holding != rooms.begin()) return std::prev(holding);
      return std::nullopt;
    };
    const auto better = [&](FreeRooms::const_iterator a, FreeRooms::const_iterator b) {
      const bool a_holds = a->first >= life.count;
      const bool b_holds = b->first >= life.count;
      if (a_holds != b_holds) return a_holds;
      return a_holds ? *a < *b : *a > *b;
    };
    std::optional<FreeRooms::const_iterator> best = best_of(free_rooms);
    FreeRooms* from_set = &free_rooms;
    if (life.to != kEndOfPass) {
      const auto input_best = best_of(free_input_rooms);
      if (input_best && (!best || better(*input_best, *best))) {
        best = input_best;
        from_set = &free_input_rooms;
      }
    }
    size_t room = m_rooms.size();
    if (best) {
      room = (*best)->second;
      from_set->erase(*best);
    } else {
      m_rooms.emplace_back();
      holds_input.push_back(false);
      held_to.push_back(kEndOfPass);
    }
    m_rooms[room].capacity = std::max(m_rooms[room].capacity, life.count);
    holds_input[room] = holds_input[room] || life.from == kBeforeNodes;
    held_to[room] = life.to;
    if (life.to != kEndOfPass) busy.emplace(life.to, room);
    m_room_of[{life.node, life.output}] = room;
  }
}

// A sum that waits in its input's array keeps that array from the larger maps that run meanwhile,
// which may then need one more: the arrays are planned both ways, and the hand-over is taken where
// it needs no more values than the plan without.
void MapArrays::Plan(const NodeList& input_nodes, const NodeList& nodes) {
  PlanRooms(input_nodes, nodes, false);
  const size_t apart = PlannedValues();
  auto room_of = std::move(m_room_of);
  auto rooms = std::move(m_rooms);
  PlanRooms(input_nodes, nodes, true);
  if (PlannedValues() <= apart) return;
  m_room_of = std::move(room_of);
  m_rooms = std::move(rooms);
  m_written_over.clear();
}

void MapArrays::Keep(OpNode& node) {
  for (size_t i = 0; i < node.m_output_data.size(); ++i) {
    OutputArray& output = node.m_output_data[i];
    if (output.capacity() == 0) continue;
    const auto planned = m_room_of.find({&node, i});
    if (planned != m_room_of.end() && m_rooms[planned->second].lent) {
      Room& room = m_rooms[planned->second];
      room.array = std::move(output);
      room.lent = false;
    } else {
      m_spares.emplace(output.capacity(), std::move(output));
    }
    output = OutputArray();
  }
}

OpNode* MapArrays::WrittenOver(const OpNode& node) const {
  const auto over = m_written_over.find(&node);
  return over == m_written_over.end() ? nullptr : over->second;
}

void MapArrays::Lend(OpNode& node) {
  const bool writes_over = m_written_over.contains(&node);
  for (size_t i = 0; i < OutputCount(node); ++i) {
    OutputArray& output = node.m_output_data[i];
    const size_t count = ValuesOf(node, i);
    if (output.capacity() > 0 || count == 0 || (i == 0 && writes_over)) continue;
    const auto planned = m_room_of.find({&node, i});
    if (planned != m_room_of.end() && !m_rooms[planned->second].lent) {
      Room& room = m_rooms[planned->second];
      output = std::move(room.array);
      room.array = OutputArray();
      room.lent = true;
      output.clear();
      output.reserve(room.capacity);  // at once, so that no later map of the room moves it
    } else {
      const auto spare = m_spares.lower_bound(count);
      if (spare == m_spares.end() || spare->first / 2 > count) continue;
      output = std::move(spare->second);
      output.clear();
      m_spares.erase(spare);
    }
    MarkUnwrittenRoom(output);
  }
}

size_t MapArrays::PlannedValues() const {
  size_t values = 0;
  for (const Room& room : m_rooms) values += room.capacity;
  return values;
}

size_t MapArrays::KeptValues() const {
  size_t values = 0;
  for (const Room& room : m_rooms) values += room.array.capacity();
  for (const auto& spare : m_spares) values += spare.second.capacity();
  return values;
}

Status Forward(ForwardContext& context, const NodeList& nodes, bool dump, MapArrays& arrays) {
  for (OpNode* node : nodes) {
    node->m_calc_done = false;
    arrays.Keep(*node);
  }
  for (OpNode* node : nodes) {
    if (IsPassedOver(*node)) continue;
    arrays.Lend(*node);
    context.m_written_over = arrays.WrittenOver(*node);
    const Status status = ForwardNode(context, *node, dump);
    context.m_written_over = nullptr;
    RETURN_IF_FAILED(status);
    node->m_calc_done = true;
    FreeConsumedOutputs(*node, arrays);
    if (dump) RETURN_IF_FAILED(WriteLayerOutputDebugFile(*node, DebugOutputMode::kLinearHex));
  }
  return kOk;
}

}  // namespace tarlen

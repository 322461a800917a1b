// One run of the network in double precision, which raises every node's deltas on the way.
#pragma once

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "global/status.h"
#include "opgraph/op_node.h"
#include "reference/forward.h"

namespace tarlen {

// The arrays of the maps, kept from pass to pass so that a pass writes into memory that the pass
// before has touched and asks the system for none. Every pass runs the same nodes in the same
// order, so their arrays are planned once: a map lives from its node's run to that of its last
// reader, and maps whose lives do not meet take turns in one array, so that the largest maps of one
// part of the network share their memory with the smaller ones of the rest. A sum whose input has
// no other reader writes over that input, the input's array handed on to it (SumMayWriteOver),
// unless the arrays then take more memory in all.
// A map that the plan does not know takes the smallest spare that holds it, unless that spare is
// more than twice as large.
class MapArrays {
 public:
  // Plans the arrays of passes that prepare `input_nodes` and then run `nodes`, as Forward does.
  void Plan(const NodeList& input_nodes, const NodeList& nodes);

  // Takes the arrays of all the node's outputs.
  void Keep(OpNode& node);

  // Gives each output without an array its planned one, or a spare; but not an output that takes
  // the array of an input.
  void Lend(OpNode& node);

  // The producer whose array the node's output takes as the node runs, or null.
  OpNode* WrittenOver(const OpNode& node) const;

  // The values that the planned arrays hold in all.
  size_t PlannedValues() const;

  // The values of the arrays that wait here for a map. Between passes these and the arrays that
  // the nodes hold are all the memory of the maps.
  size_t KeptValues() const;

 private:
  // Plan's arrays, with the hand-over of an input's array to a sum or without.
  void PlanRooms(const NodeList& input_nodes, const NodeList& nodes, bool hand_on);

  struct Room {
    OutputArray array;
    size_t capacity = 0;  // the largest map planned into it
    bool lent = false;
  };

  std::map<std::pair<const OpNode*, size_t>, size_t> m_room_of;  // by node and output
  std::map<const OpNode*, OpNode*> m_written_over;               // by the node that writes over
  std::vector<Room> m_rooms;
  std::multimap<size_t, OutputArray> m_spares;
};

// The input nodes must hold their values. An array is released to `arrays` as soon as all its
// consumers have run, so only the network's results are left. `dump` writes each output to a debug
// file.
Status Forward(ForwardContext& context, const NodeList& nodes, bool dump, MapArrays& arrays);

}  // namespace tarlen

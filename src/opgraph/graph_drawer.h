// Views of the op graph for debugging: drawings for Graphviz, and a listing on standard output.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "opgraph/op_node.h"

namespace tarlen {

class GraphDrawer {
 public:
  // The two file writers do nothing unless g_ast_dump_flag is set, and never fail a compilation.

  // Draws every node with its shapes, window and quantisation.
  static void DrawNetTree(const std::vector<NodeList>& segments, const std::string& path);
  // Draws one node list in that style, or in that of DrawGraphPlain.
  static void DrawNetTreeFile(const NodeList& nodes, const std::string& path, bool plain_style);

  // Draw the layers with their bottoms and tops, as plain boxes or as coloured tables.
  static void DrawGraphPlain(std::ostream& out, const NodeList& nodes);
  static void DrawGraphTable(std::ostream& out, const NodeList& nodes);

  static void DumpNodeList(const NodeList& nodes);
};

}  // namespace tarlen

// Writes the model file: the head, the body, and the layer records, which lie outside the CRC.
//
// The code holds addresses within the body, so writing takes two steps. LayOut fixes the offsets,
// the caller patches them into the instructions, and WriteOutTable then encodes those.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "encoder/body_layout.h"
#include "encoder/model_contents.h"
#include "encoder/seq_head.h"

namespace tarlen {

class AsmToTable {
 public:
  explicit AsmToTable(ModelContents model) : m_model(std::move(model)) {}

  Status LayOut();
  const BodyLayout& GetLayout() const { return m_layout; }

  // Writes `inst_name` + ".zv"; with `append`, behind what the file already holds.
  Status WriteOutTable(const std::string& inst_name, bool append = false) const;

 private:
  ModelContents m_model;
  std::vector<SeqHead> m_seq_heads;
  BodyLayout m_layout;
};

}  // namespace tarlen

// An input that is no image. Its feature-map file holds one sample a line, as numbers separated by
// commas or by spaces.
#pragma once

#include <fstream>
#include <string>
#include <utility>

#include "quant/input_data.h"

namespace tarlen {

class SequenceInputData : public InputData {
 public:
  SequenceInputData(std::string path, uint32_t net_type)
      : m_path(std::move(path)), m_net_type(net_type) {}

  Status Prepare(const OpNode& node, SampleIndex sample, OutputArray& values) override;

 private:
  Status ReadLangFileBatch(std::vector<double>& values);
  Status ReadLangFileSingle(uint32_t sample, std::vector<double>& values);
  Status AppendValues(const std::string& line, std::vector<double>& values) const;
  Status CheckValueCount(const OpNode& node, uint32_t samples, size_t count) const;

  std::string m_path;
  uint32_t m_net_type;
  std::ifstream m_file;  // stays open, so that each line is read once
  uint32_t m_lines_read = 0;
};

}  // namespace tarlen

// Reads a model file as a device's runtime would, by the file format and with none of the writer's
// code.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarlen {

// The checksum of both output files: CRC-32 with a register that starts at 0.
uint32_t FileCrc(std::string_view bytes);

// A little-endian number of up to 8 bytes. Throws beyond the end.
uint64_t NumberAt(std::string_view bytes, size_t offset, size_t size = 4);

struct ModelFile {
  struct Area {
    uint32_t offset = 0, length = 0;

    bool Holds(uint64_t start, uint64_t bytes) const {
      return start >= offset && start + bytes <= uint64_t{offset} + length;
    }
  };
  struct Port {
    uint32_t height, width, channels, layout;
    std::string name;
    uint32_t format;
  };
  struct Segment {
    uint8_t net_type = 0, detection_flags = 0;
    uint16_t recurrent_tmax = 0;
    Area insts;
    std::vector<Port> inputs, reports;
    std::vector<std::array<uint32_t, 28>> rois;
    std::array<uint32_t, 2> detection_words{};
    std::vector<uint64_t> words;
  };

  // A layer's information for the runtime, of which a layer that runs in parts has one a part.
  struct LayerRecord {
    uint8_t layer_type, data_width;
    uint32_t result_w, result_h, result_c;
    uint32_t new_data_addr;
    uint8_t m2m_flag, report_flag, batch_flag, bond_flag;
    uint32_t row_ddr_size;
    uint8_t is_recurrent_fc, batch_output_flag;
    uint16_t layer_id;
    uint32_t inst_base_addr;
    uint32_t output_delta, output_buf_size;
    uint8_t var_length_flag, in_bbox_loop_flag, line_report_flag;
  };

  // Throws std::runtime_error, saying what is wrong, for a file that is not sound: its sizes, CRC,
  // areas, word parity, jumps or compress index.
  explicit ModelFile(std::string_view file);

  uint32_t tmp_buf_size;
  uint8_t internal_stride;
  Area table_rows, weights, compress_index, layer_records;
  std::array<Area, 4> lookup_tables;  // sigmoid, tanh, exp-log, reciprocal
  std::vector<Segment> segments;
  std::vector<LayerRecord> records;  // of all segments, in the order of their layers
  std::string body;
};

// The file of an assembled program: a packet head, the four lookup tables, an empty parameter area
// and the words, with no segments and no CRC.
struct AssembledFile {
  // Throws std::runtime_error as ModelFile does.
  explicit AssembledFile(std::string_view file);

  uint32_t total_offset;
  std::array<std::string, 4> lookup_tables;  // sigmoid, tanh, exp-log, reciprocal
  std::vector<uint64_t> words;
};

}  // namespace tarlen

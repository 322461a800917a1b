// The least that a host of the library does: read the two messages and make one call.
//
// The description must be in the binary encoding. For a .prototxt file:
//   protoc --encode=caffe.NetParameter caffe.proto <net.prototxt >net.bin

#include <tarlen/tarlen.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

namespace {

std::vector<uint8_t> ReadOrExit(const char* path) {
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(path, error);
  if (!error && size <= INT32_MAX) {
    std::vector<uint8_t> bytes(size);
    std::ifstream file(path, std::ios::binary);
    if (file.read(reinterpret_cast<char*>(bytes.data()), size)) return bytes;
  }
  std::cerr << path << " is not a readable file of less than 2 GiB\n";
  std::exit(EXIT_FAILURE);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " CONFIG BINARY_DESCRIPTION WEIGHTS\n";
    return EXIT_FAILURE;
  }
  const std::vector<uint8_t> description = ReadOrExit(argv[2]);
  const std::vector<uint8_t> weights = ReadOrExit(argv[3]);
  const bool done = GenerateModelBinary(argv[1], description.data(), description.size(),
                                        weights.data(), weights.size());
  return done ? EXIT_SUCCESS : EXIT_FAILURE;
}

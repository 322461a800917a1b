/* The same host in C: read the two messages and make one call.
 *
 * The description must be in the binary encoding. For a .prototxt file:
 *   protoc --encode=caffe.NetParameter caffe.proto <net.prototxt >net.bin */

#include <stdio.h>
#include <stdlib.h>
#include <tarlen/tarlen.h>

/* The whole file in a buffer of its own, or NULL. */
static void* ReadFile(const char* path, uint32_t* size) {
  FILE* file = fopen(path, "rb");
  void* bytes = NULL;
  long length = file && fseek(file, 0, SEEK_END) == 0 ? ftell(file) : -1;
  if (length > 0 && length <= INT32_MAX && fseek(file, 0, SEEK_SET) == 0) bytes = malloc(length);
  if (bytes && fread(bytes, 1, length, file) == (size_t)length) {
    *size = (uint32_t)length;
  } else {
    fprintf(stderr, "%s is not a readable file of 1 byte to 2 GiB\n", path);
    free(bytes);
    bytes = NULL;
  }
  if (file) fclose(file);
  return bytes;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s CONFIG BINARY_DESCRIPTION WEIGHTS\n", argv[0]);
    return EXIT_FAILURE;
  }
  uint32_t description_size = 0, weights_size = 0;
  void* description = ReadFile(argv[2], &description_size);
  uint8_t* weights = ReadFile(argv[3], &weights_size);
  bool done = description && weights &&
              GenerateModelBinary(argv[1], description, description_size, weights, weights_size);
  free(description);
  free(weights);
  return done ? EXIT_SUCCESS : EXIT_FAILURE;
}

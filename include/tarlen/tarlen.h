/* Tarlen, the model compiler for the Qarn accelerator. Usable from C and C++. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Compiles a network into the model file "<instruction_name>.zv".
 *
 * config_file  Path of the configuration file. Relative paths in it start from the working
 *              directory.
 * description  The layers: a caffe.NetParameter message in the binary protobuf encoding, not the
 *              text of a .prototxt file. The schema is installed as share/tarlen/caffe.proto.
 * weights      The trained weights in the same encoding: the content of a .caffemodel file.
 *
 * Both sizes are in bytes, from 1 to 2147483647. The buffers are only read, and only during the
 * call.
 *
 * Returns true when the model file was written. With "[is_simulation] 1" the simulator's layer
 * table takes its place, and with "[is_check_prototxt] 1" true means that the description passed
 * its check. Otherwise returns false, and the cause is on standard output and in
 * "tarlen_error.log". No exception leaves the function.
 *
 * A call prints its progress on standard output and rewrites "tarlen_debug.log",
 * "tarlen_error.log" and "RUNTIME.txt" in the working directory. Calls may follow one another in a
 * process, but must not overlap.
 *
 * The library registers its schema with the shared protobuf runtime, which refuses a second
 * "caffe.proto": do not link classes generated from a file of that name into the host. */
bool GenerateModelBinary(const char* config_file, const void* description,
                         uint32_t description_size, const uint8_t* weights, uint32_t weights_size);

#ifdef __cplusplus
}
#endif

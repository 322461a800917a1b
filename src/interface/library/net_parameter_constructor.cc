// The library exports the default constructor of caffe::NetParameter. That constructor is inline,
// so it has a symbol only where unoptimised code calls it, as this file does.

#include "proto/caffe.pb.h"

namespace {

[[gnu::used]] caffe::NetParameter ConstructNetParameter() { return caffe::NetParameter(); }

}  // namespace

#!/bin/bash
# Installs the build, checks what the library exports, and runs a C host built against the package.
# Usage: installed_package_test.sh BUILD_DIR HOST_FLAGS
set -euo pipefail

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

cmake --install "$1" --prefix prefix
test -f prefix/share/tarlen/caffe.proto

nm --dynamic --defined-only --demangle prefix/lib*/libtarlen.so | cut -d' ' -f3- | LC_ALL=C sort >exports
diff - exports <<END
GenerateModelBinary
caffe::NetParameter::ByteSizeLong() const
caffe::NetParameter::NetParameter()
END

cat >CMakeLists.txt <<END
cmake_minimum_required(VERSION 3.25)
project(Host C)
find_package(Tarlen REQUIRED)
add_executable(host host.c)
target_link_libraries(host Tarlen::tarlen)
END
cat >host.c <<END
#include <tarlen/tarlen.h>
int main(void) { return GenerateModelBinary("missing.cfg", "x", 1, (const uint8_t*)"x", 1); }
END
cmake -G Ninja -B build -DCMAKE_PREFIX_PATH="$scratch/prefix" -DCMAKE_C_FLAGS="$2"
cmake --build build
build/host
grep "open config file failed: missing.cfg" tarlen_error.log

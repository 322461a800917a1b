# Compiler settings, and the two functions that turn a folder into a target.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")

# Designated initialisers leave out the fields that keep their defaults, hence the one exception.
add_compile_options(-Wall -Wextra -Wshadow -Wno-missing-field-initializers)
# A fused multiply-add rounds differently, and rounding reaches the model file.
add_compile_options(-ffp-contract=off)

if(TARLEN_SANITIZERS)
  add_compile_options(-fsanitize=${TARLEN_SANITIZERS} -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TARLEN_SANITIZERS})
endif()

find_program(CCACHE ccache)
if(CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE})
endif()
find_program(MOLD mold)
if(MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# tarlen_library(<name> [PUBLIC <target>...] [PRIVATE <target>...])
# Makes the static library tarlen_<name> of the sources in the current folder and its subfolders,
# leaving out those subfolders that are targets of their own.
function(tarlen_library name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS *.cc)
  file(GLOB nested_lists */CMakeLists.txt)
  foreach(list ${nested_lists})
    cmake_path(GET list PARENT_PATH folder)
    file(GLOB_RECURSE nested_sources ${folder}/*.cc)
    list(REMOVE_ITEM sources ${nested_sources})
  endforeach()
  add_library(tarlen_${name} STATIC ${sources})
  target_include_directories(tarlen_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  if(ARGN)
    target_link_libraries(tarlen_${name} ${ARGN})
  endif()
endfunction()

# tarlen_test(<name> <target>...)
# Makes the test program <name>_test of the sources in the current folder.
function(tarlen_test name)
  file(GLOB sources CONFIGURE_DEPENDS *.cc)
  add_executable(${name}_test ${sources})
  set_target_properties(${name}_test PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  # Tests spend their time in the code under test; optimising them only slows the build.
  target_compile_options(${name}_test PRIVATE -O0)
  target_link_libraries(${name}_test PRIVATE ${ARGN} support_workspace support_unwritten_values
    GTest::gmock_main)
  gtest_discover_tests(${name}_test
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_PREFIX ${name}.)
endfunction()

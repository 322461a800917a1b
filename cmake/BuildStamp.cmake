# Writes the build stamp to OUTPUT as a string literal, and leaves the file alone when it is right.
# Run at every build: cmake -DOUTPUT=<file> -P BuildStamp.cmake

string(TIMESTAMP date "%y%m%d" UTC)
execute_process(
  COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}
  OUTPUT_VARIABLE revision
  RESULT_VARIABLE failed
  ERROR_QUIET)
# Without git, or outside a checkout, the revision is seven zeros.
if(NOT failed STREQUAL "0" OR NOT revision MATCHES "^[0-9a-f]+")
  set(revision 0000000)
endif()
string(SUBSTRING ${revision} 0 7 revision)
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "\"${date}0${revision}\"\n")

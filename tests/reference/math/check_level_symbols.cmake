# Fails when the objects of a higher instruction-set level hold code that a plain processor could
# reach: a function that the linker may share with other files, or a static initialiser.
foreach(level x86_64_v3 x86_64_v4)
  execute_process(COMMAND ${NM} --defined-only ${${level}}
    OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL " [TW] [^\n]+|_GLOBAL__sub_I[^\n]+" reachable "${symbols}")
  if(NOT reachable)
    message(FATAL_ERROR "No functions found for ${level}")
  endif()
  # Clang's helper for noexcept only calls std::terminate.
  list(FILTER reachable EXCLUDE REGEX "${level}|__clang_call_terminate")
  if(reachable)
    message(FATAL_ERROR "Code built for ${level} is shared: ${reachable}")
  endif()
endforeach()

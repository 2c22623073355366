# Run as a script (cmake -P): compiles every source of options/core and the record-size checks
# with one compiler (CXX), syntax only, warnings as errors.
file(GLOB _srcs ${ROOT}/options/core/*.cpp)
list(APPEND _srcs ${ROOT}/tests/options/record_sizes.cpp)
foreach(_s ${_srcs})
  execute_process(COMMAND ${CXX} -std=c++20 -Wall -Wextra -Werror -fsyntax-only
      -I${ROOT}/include -I${ROOT}/options/include -I${ROOT}/options/core ${_s}
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${_s}:\n${_out}${_err}")
  endif()
endforeach()

# Fake decoder libraries for the loader and binding tests: a complete one and variants that
# lack one export. Built as loadable modules next to each other in <build>/tests/fakes.
set(QV_FAKE_DIR ${CMAKE_BINARY_DIR}/tests/fakes)
foreach(_v full noexcl nowait)
  add_library(qvfake_${_v} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/sdk/fake/FakeYarmic.cpp)
  target_include_directories(qvfake_${_v} PRIVATE ${QV_ROOT}/include)
  set_target_properties(qvfake_${_v} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${QV_FAKE_DIR}
    OUTPUT_NAME qvfake_${_v} CXX_VISIBILITY_PRESET hidden)
endforeach()
target_compile_definitions(qvfake_noexcl PRIVATE FAKE_OMIT_EXCLUDEOPRA=1)
target_compile_definitions(qvfake_nowait PRIVATE FAKE_OMIT_SIGNALWAIT=1)

# The loader tests learn the fakes' and libqv.so's paths at compile time.
file(GLOB _sdk_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/sdk/test_*.cpp)
foreach(_t ${_sdk_tests})
  get_filename_component(_n ${_t} NAME_WE)
  if(TARGET sdk_${_n})
    add_dependencies(sdk_${_n} qv qvfake_full qvfake_noexcl qvfake_nowait)
    target_link_libraries(sdk_${_n} PRIVATE qv_sdk qv_tapewriter)
    target_compile_definitions(sdk_${_n} PRIVATE
      QV_FAKE_FULL="$<TARGET_FILE:qvfake_full>"
      QV_FAKE_NOEXCL="$<TARGET_FILE:qvfake_noexcl>"
      QV_FAKE_NOWAIT="$<TARGET_FILE:qvfake_nowait>"
      QV_LIBQV_PATH="$<TARGET_FILE:qv>")
  endif()
endforeach()

# The Windows variant of the loader class, compiled with the cross compilers when present.
foreach(_cc x86_64-w64-mingw32-g++ i686-w64-mingw32-g++)
  find_program(_qv_${_cc} ${_cc})
  if(_qv_${_cc})
    add_test(NAME sdk_loader_compiles_${_cc}
      COMMAND ${_qv_${_cc}} -std=c++20 -Wall -Wextra -Werror -fsyntax-only
        -I${QV_ROOT} -I${QV_ROOT}/include ${CMAKE_CURRENT_SOURCE_DIR}/sdk/loader_mingw.cpp)
  endif()
endforeach()

# callback_digest: a digest of every callback a tape gives through a decoder library, to check that
# a change to the decoder leaves the callback stream as it was (bench/check-callbacks.sh).
add_executable(callback_digest ${CMAKE_CURRENT_SOURCE_DIR}/callback_digest.cpp)
target_include_directories(callback_digest PRIVATE ${QV_ROOT}/include)
target_link_libraries(callback_digest PRIVATE ${CMAKE_DL_LIBS})

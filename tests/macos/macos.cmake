# The macOS configuration's export list (the sYarmic names and the allocation operators) and a
# check that none of its decoder sources names a Linux /proc path.
add_test(NAME macos.exports COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-exports.sh --macos $<TARGET_FILE:qv>)
add_test(NAME macos.no_proc_paths COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/macos-standin/check-macos-sources.py
  ${CMAKE_BINARY_DIR}/compile_commands.json ${CMAKE_SOURCE_DIR})

# The soak test of the live path (tests/soak/README.md): one test feed (qv_feedsim) and many
# decoder clients (qv_soak_reader, loading libqv.so) in several pid namespaces over a private
# /dev/shm, with killed, stopped and restarted processes, full file systems and day changes, every
# run compared with the file decode of its tape. CTest runs it for 60 s; `qv_soak --seconds N`
# for as long as wanted.
if(TARGET qv AND TARGET qv_feedsim AND TARGET qv_tapewriter_cli AND NOT QV_FUZZ)
  add_executable(qv_soak_reader ${CMAKE_CURRENT_SOURCE_DIR}/soak/soak_reader.cpp)
  target_link_libraries(qv_soak_reader PRIVATE qv_sdk)
  # A message's digest is the one the Windows session comparison takes (platform-free).
  target_include_directories(qv_soak_reader PRIVATE ${QV_ROOT}/tests/windows/digest ${QV_ROOT}/tools/feedsim)
  add_executable(qv_soak ${CMAKE_CURRENT_SOURCE_DIR}/soak/soak.cpp)
  add_dependencies(qv_soak qv qv_feedsim qv_soak_reader qv_tapewriter_cli)
  target_compile_definitions(qv_soak PRIVATE QV_SOAK_LIB="$<TARGET_FILE:qv>"
                                             QV_SOAK_FEEDSIM="$<TARGET_FILE:qv_feedsim>"
                                             QV_SOAK_READER="$<TARGET_FILE:qv_soak_reader>"
                                             QV_SOAK_TAPEWRITER="$<TARGET_FILE:qv_tapewriter_cli>")
  # The harness itself is no subject of the sanitizers (the feed, the readers and the library are):
  # it forks hundreds of processes, which a sanitized process does slowly.
  if(QV_SANITIZE)
    set_target_properties(qv_soak PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
    target_compile_options(qv_soak PRIVATE -fno-sanitize=all)
  endif()
  # Under the sanitizers the readers decode several times slower: shorter days, so that days
  # still change within the minute.
  set(_soak_args --seconds 60 --seed 1)
  if(QV_SANITIZE)
    list(APPEND _soak_args --messages 400000)
  endif()
  # macOS shared-memory objects are memory objects, not files of a file system that fills up: that
  # configuration sizes them without reserving their pages, so a full tmpfs under it proves nothing.
  # macOS has no pid namespaces: its form of the library judges every process as one of its own
  # namespace, so that configuration's soak runs every process in one.
  if(QV_MACOS_STANDIN)
    list(APPEND _soak_args --no-shm-fills --one-pid-namespace)
  endif()
  add_test(NAME soak_live COMMAND qv_soak ${_soak_args})
  set_tests_properties(soak_live PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77 LABELS soak)
  # How the soak itself ends (soak/soak-ends.sh): bad option values, and a SIGTERM while it runs
  # (short days, so that it is under way within seconds; the macOS configuration's form, as above).
  set(_soak_end_args --messages 60000)
  if(QV_MACOS_STANDIN)
    list(APPEND _soak_end_args --no-shm-fills --one-pid-namespace)
  endif()
  add_test(NAME soak_ends COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/soak/soak-ends.sh $<TARGET_FILE:qv_soak>
                                  ${_soak_end_args})
  set_tests_properties(soak_ends PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS soak)
endif()

# The live-loop tests run the test feed (qv_feedsim) in another process and make their tapes with
# the test-tape writer.
if(TARGET core_test_live_loop)
  target_link_libraries(core_test_live_loop PRIVATE qv_tapewriter)
  if(TARGET qv_feedsim)
    add_dependencies(core_test_live_loop qv_feedsim)
    target_compile_definitions(core_test_live_loop PRIVATE QV_FEEDSIM="$<TARGET_FILE:qv_feedsim>")
  endif()
endif()
# The same through the real libqv.so (drv_libqv.cmake gives it the library's path).
if(TARGET core_test_run_live)
  target_link_libraries(core_test_run_live PRIVATE qv_tapewriter)
  if(TARGET qv_feedsim)
    add_dependencies(core_test_run_live qv_feedsim)
    target_compile_definitions(core_test_run_live PRIVATE QV_FEEDSIM="$<TARGET_FILE:qv_feedsim>")
  endif()
endif()
# The live feed under faults: readers are separate decoder client processes (qv_live_reader), killed
# as an operator would kill them, on the test feed.
add_executable(qv_live_reader ${CMAKE_CURRENT_SOURCE_DIR}/core/live_reader.cpp)
target_link_libraries(qv_live_reader PRIVATE ${QV_TEST_LIBS} Threads::Threads ${CMAKE_DL_LIBS})
target_include_directories(qv_live_reader PRIVATE ${QV_ROOT} ${QV_ROOT}/include ${CMAKE_CURRENT_SOURCE_DIR}/core)
if(TARGET core_test_live_faults)
  target_link_libraries(core_test_live_faults PRIVATE qv_tapewriter)
  add_dependencies(core_test_live_faults qv_live_reader)
  target_compile_definitions(core_test_live_faults PRIVATE QV_LIVE_READER="$<TARGET_FILE:qv_live_reader>")
  if(TARGET qv_feedsim)
    add_dependencies(core_test_live_faults qv_feedsim)
    target_compile_definitions(core_test_live_faults PRIVATE QV_FEEDSIM="$<TARGET_FILE:qv_feedsim>")
  endif()
endif()
# Live operation under faults: the example client, a host program that sets its own signal
# dispositions (qv_signal_host, C, loading libqv.so with dlopen) and the test feed in a private
# /dev/shm.
add_executable(qv_signal_host ${CMAKE_CURRENT_SOURCE_DIR}/core/signal_host.c)
# Linked by the C++ driver: in a sanitizer build the library it loads needs the sanitizers' C++
# runtime in the program.
set_target_properties(qv_signal_host PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON LINKER_LANGUAGE CXX)
target_include_directories(qv_signal_host PRIVATE ${QV_ROOT}/include)
target_link_libraries(qv_signal_host PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
if(TARGET core_test_run_live_faults)
  target_link_libraries(core_test_run_live_faults PRIVATE qv_tapewriter)
  add_dependencies(core_test_run_live_faults qv_signal_host)
  target_compile_definitions(core_test_run_live_faults PRIVATE QV_SIGNAL_HOST="$<TARGET_FILE:qv_signal_host>")
  if(TARGET qv_feedsim AND TARGET qv_replay)
    add_dependencies(core_test_run_live_faults qv_feedsim qv_replay)
    target_compile_definitions(core_test_run_live_faults PRIVATE QV_FEEDSIM="$<TARGET_FILE:qv_feedsim>"
                                                                 QV_REPLAY="$<TARGET_FILE:qv_replay>")
  endif()
endif()
# The live feed among pid namespaces and reused pids: the test feed, decoder clients and pool users
# (qv_shm_helper) as separate processes, some in pid namespaces of their own.
if(TARGET core_test_live_identity)
  target_link_libraries(core_test_live_identity PRIVATE qv_tapewriter)
  add_dependencies(core_test_live_identity qv_live_reader qv_shm_helper)
  target_compile_definitions(core_test_live_identity PRIVATE QV_LIVE_READER="$<TARGET_FILE:qv_live_reader>"
                                                             QV_SHM_HELPER="$<TARGET_FILE:qv_shm_helper>")
  if(TARGET qv_feedsim)
    add_dependencies(core_test_live_identity qv_feedsim)
    target_compile_definitions(core_test_live_identity PRIVATE QV_FEEDSIM="$<TARGET_FILE:qv_feedsim>")
  endif()
endif()

# The thread manager (decoder/posix) uses the in-process events and the named mutexes of the
# shared-memory services, which come before the runtime libraries on the default link line: link
# them once more after the runtime for the thread-manager tests.
foreach(_t runtime_test_thread_manager runtime_test_thread_manager_exit)
  if(TARGET ${_t})
    target_link_libraries(${_t} PRIVATE $<TARGET_FILE:qv_runtime_posix> $<TARGET_FILE:qv_shared> $<TARGET_FILE:qv_runtime_posix> $<TARGET_FILE:qv_runtime_portable> rt)
    add_dependencies(${_t} qv_shared)
  endif()
endforeach()

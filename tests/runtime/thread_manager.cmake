# The thread manager (decoder/posix) lives in the platform services library, above the shared pool
# whose named mutexes it uses.
foreach(_t runtime_test_thread_manager runtime_test_thread_manager_exit)
  if(TARGET ${_t})
    target_link_libraries(${_t} PRIVATE qv_platform_services)
  endif()
endforeach()

# The tape writer's option sessions are read back by the real libqv.so (path in QV_LIBQV_PATH).
qv_tests_with_libqv(tools test_tapewriter_options.cpp)

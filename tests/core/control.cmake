# Tests of the channel and control layers: they build their tapes with the test-tape writer; the
# whole-run tests also load the real libqv.so (path in QV_LIBQV_PATH).
qv_tests_with_libqv(core test_control*.cpp test_channel*.cpp)

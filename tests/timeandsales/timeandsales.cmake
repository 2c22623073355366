# Every time-and-sales test may load the real libqv.so and write tapes with the test-tape writer.
qv_tests_with_libqv(timeandsales "test_*.cpp")

# Tests of the message layer: tapes from the test-tape writer through the frame stream into a
# session of the test process.
qv_tests_with_libqv(core test_messages*.cpp test_trades*.cpp test_quotes*.cpp test_categories*.cpp)

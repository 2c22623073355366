# Tests of the callback services (state queries, spins, exclusions, defined strings): tapes from
# the test-tape writer decoded in the test process; the client-level ones load the real libqv.so.
qv_tests_with_libqv(core test_state_queries*.cpp test_spin*.cpp test_exclusion*.cpp test_defined_strings*.cpp)

# Tests of the symbol tables and symbol definitions: the definition tests build their tapes with
# the test-tape writer; the end-to-end ones load the real libqv.so (path in QV_LIBQV_PATH).
qv_tests_with_libqv(core test_symbols*.cpp test_symbol_defs*.cpp)

# zlib is the outside oracle of the CRC-32 tests only; the library never links it.
target_link_libraries(runtime_test_crc PRIVATE z)

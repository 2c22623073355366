/* A decoder library as old ones were: only the packed version (1.4.7). */
__attribute__((visibility("default"))) unsigned int sYarmicAPIVersion(void) { return 0x01040007u; }

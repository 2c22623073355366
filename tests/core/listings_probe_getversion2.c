/* A library whose three-word version request answers 2: the listing falls back to the packed
 * version (2.9.300). */
__attribute__((visibility("default"))) int sYarmicGetVersion(unsigned int count, unsigned int* words) {
  (void)count;
  words[0] = 0x7F7F7F7Fu;
  words[1] = 99999999u;
  return 2;
}
__attribute__((visibility("default"))) unsigned int sYarmicAPIVersion(void) { return 0x0209012Cu; }

/* Stand-in for the quality-of-service classes of macOS threads (see mach/mach.h of this stand-in
 * for what the stand-in is). The class of each thread is kept by QvMacStandin.cpp, so tests can
 * read back what the library set. */
#ifndef QV_MACOS_STANDIN_QOS_H
#define QV_MACOS_STANDIN_QOS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  QOS_CLASS_USER_INTERACTIVE = 0x21,
  QOS_CLASS_USER_INITIATED = 0x19,
  QOS_CLASS_DEFAULT = 0x15,
  QOS_CLASS_UTILITY = 0x11,
  QOS_CLASS_BACKGROUND = 0x09,
  QOS_CLASS_UNSPECIFIED = 0x00,
} qos_class_t;

#define QOS_MIN_RELATIVE_PRIORITY (-15)

/* Sets the calling thread's class (relative priority from QOS_MIN_RELATIVE_PRIORITY to 0): 0, or
 * EINVAL for an unknown class or priority. */
int pthread_set_qos_class_self_np(qos_class_t qos_class, int relative_priority);
/* The calling thread's class (QOS_CLASS_UNSPECIFIED until one is set). */
qos_class_t qos_class_self(void);

#ifdef __cplusplus
}
#endif

#endif

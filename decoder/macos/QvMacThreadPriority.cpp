// The thread priority levels on macOS: the calling thread's quality-of-service class.
#include <pthread.h>
#include <pthread/qos.h>

#include "decoder/macos/QvMacPlatform.h"
#include "decoder/posix/QvThreadName.h"

int32_t SetThreadPriorityLevel(int32_t level) {
  const uint32_t qos = QvMacQosClassOfLevel(level);
  if (qos == 0) return 0;
  return pthread_set_qos_class_self_np(static_cast<qos_class_t>(qos), 0);
}

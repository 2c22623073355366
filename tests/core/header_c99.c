/* The public header also compiles as strict C99. */
#include "YarmicAPI.h"

int qv_header_c99_status(const YarmicMessage* pMessage) {
  return pMessage->MessageType == QvMSG_STATUS ? QvAPIERR_NO_ERROR : QvAPIERR_BAD_PARAMETERS;
}

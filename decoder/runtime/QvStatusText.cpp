/*
 * Maps integer codes for decoder status, stream status, service state, restart reason, connection
 * kind, stream class, tape download state and grade to display texts. Each function is a
 * standalone switch with no shared state. Unlisted values mostly give an "Unknown value" text with
 * the number in quotes, while StatusDataText and GradeText fall back to an empty text or a blank.
 * StreamStatusClass instead maps a stream status to a small class number through a table.
 */
#include "decoder/runtime/QvStatusText.h"

namespace {

// The number arrives already as text, so callers choose signed or unsigned form: 7 gives Unknown
// value "7".
std::string UnknownValue(const std::string& number) { return "Unknown value \"" + number + "\""; }
// Signed form: -1 shows as "-1".
std::string UnknownSigned(int32_t value) { return UnknownValue(std::to_string(value)); }

}  // namespace

std::string DecoderStatusText(int32_t status) {
  switch (status) {
    case 0:
      return "Running";
    case 1:
      return "Initializing";
    case 2:
      return "Complete";
    case 3:
      return "Synchronizing";
    case 4:
      return "Error";
    case 5:
      return "Wait for YarmicAccess";
    case 6:
      return "Restarting";
    case 7:
      return "LoadedState";
    case 8:
      return "SavingState";
    case 9:
      return "SymbolSpinState";
    case 10:
      return "TapeOpen";
    default:
      // Unlike the other texts, the cast shows a negative status as unsigned: -1 gives
      // "4294967295".
      return UnknownValue(std::to_string(static_cast<uint32_t>(status)));
  }
}

std::string StreamStatusText(int32_t status) {
  switch (status) {
    case 0:
      return "No Stream";
    case 1:
      return "Startup";
    case 2:
      return "Standby";
    case 3:
      return "Verify";
    case 4:
      return "VerifyComplete";
    case 5:
      return "TCPConnect";
    case 6:
      return "MCastConnect";
    case 7:
      return "DelayedAhead";
    case 8:
      return "TapeUnavailable";
    case 9:
      return "TCP";
    case 10:
      return "UDP";
    case 11:
      return "Multicast";
    case 12:
      return "McastRestore";
    case 13:
      return "DelayedTCP";
    case 14:
      return "HistoryOnly";
    case 15:
      return "UDPReady";
    case 16:
      return "TCP->UDP";
    case 17:
      return "UDPNoise";
    case 18:
      return "McastIdle";
    case 19:
      return "TCPConenctFail";
    case 20:
      return "TCPRecvFail";
    case 21:
      return "McastNoServer";
    case 22:
      return "TapeFail";
    case 23:
      return "CheckDisk";
    case 24:
      return "Logon";
    default:
      return UnknownSigned(status);  // 25 to 28 are feed states without a text
  }
}

// data has texts only under statuses 0, 4 and 8; any other pair gives the empty text, never the
// unknown-value text.
std::string StatusDataText(int32_t status, int32_t data) {
  switch (status) {
    case 0:
      switch (data) {
        case 0:
          return "Disk File";
        case 1:
          return "Access File";
        case 2:
          return "Oldest Memory";
        case 3:
          return "Lower Memory";
        case 4:
          return "Mid Memory";
        case 5:
          return "Near Memory";
        case 6:
          return "Memory";
        default:
          return "";
      }
    case 4:
      switch (data) {
        case 1:
          return "User Cancel";
        case 14:
          return "Error";
        default:
          return "";
      }
    case 8:
      switch (data) {
        case 0:
          return "Capture";
        case 1:
          return "Complete";
        default:
          return "";
      }
    default:
      return "";
  }
}

std::string ServiceStateText(int32_t state) {
  switch (state) {
    case 0:
      return "Stopped";
    case 1:
      return "Startup";
    case 2:
      return "Running";
    case 3:
      return "ShuttingDown";
    case 4:
      return "Shutdown";
    default:
      return UnknownSigned(state);
  }
}

// Reason 0 gives the empty text so that no reason shows nothing; the same holds for kind 0 and
// stream class 0 below.
std::string RestartReasonText(int32_t reason) {
  switch (reason) {
    case 0:
      return "";
    case 1:
      return "External";
    case 2:
      return "NewExe";
    case 3:
      return "Exception";
    case 4:
      return "Stalled";
    default:
      return UnknownSigned(reason);
  }
}

std::string ConnectionKindText(int32_t kind) {
  switch (kind) {
    case 0:
      return "";
    case 1:
      return "TCP";
    case 2:
      return "UDP";
    case 3:
      return "MC Client";
    default:
      return UnknownSigned(kind);
  }
}

std::string StreamClassText(int32_t streamClass) {
  switch (streamClass) {
    case 0:
      return "";
    case 1:
      return "Note";
    case 2:
      return "Warn";
    case 3:
      return "Account";
    case 4:
      return "TCP";
    case 5:
      return "UDP";
    case 6:
      return "MC_Restore";
    case 7:
      return "TCP_Delayed";
    default:
      return UnknownSigned(streamClass);
  }
}

std::string TapeDownloadStateText(int32_t state) {
  switch (state) {
    case 0:
      return "None";
    case 1:
      return "Sleeping";
    case 2:
      return "Searching for Tape";
    case 3:
      return "Waiting for Bandwidth";
    case 4:
      return "Verifying tape";
    case 5:
      return "Downloading";
    case 6:
      return "Shutdown";
    default:
      return UnknownSigned(state);
  }
}

// Grades run 1 to 6; anything else, 0 included, gives one blank so the column keeps its width.
std::string GradeText(int32_t grade) {
  switch (grade) {
    case 1:
      return "A+";
    case 2:
      return "A";
    case 3:
      return "A-";
    case 4:
      return "B";
    case 5:
      return "C";
    case 6:
      return "D";
    default:
      return " ";
  }
}

// Table entry status - 1 holds the class: status 9 reads kClass[8] and gives 4.
uint32_t StreamStatusClass(int32_t status) {
  static const uint32_t kClass[28] = {2, 3, 1, 0, 2, 2, 2, 2, 4, 5, 1, 6, 7, 1,
                                      4, 1, 2, 3, 3, 2, 3, 3, 3, 3, 3, 3, 3, 3};
  // Status 0 and anything past 28 give class 0, which also keeps the index inside the 28 entries.
  if (status < 1 || status > 28) return 0;
  return kClass[status - 1];
}

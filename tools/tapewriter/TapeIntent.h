// The intent of a written tape: the status and clock events a decoder must report for it, in
// order, when it runs the finished file as a new run (no saved state), with block and frame
// checks on and no channel excluded.
//
// The writer records what it wrote, never a re-run of decoding logic. Where the reporting
// depends on how a file is read, the intent follows a finished file read from the start:
// whole 65,536-byte blocks are checked before their payload is fed, so a bad block check word
// is reported before every event of the frames that end in that block; the closing short block
// is fed in one piece.
//
// Error policy assumed for the events after an error (the decoder's run-error rules):
//  - a bad block check word (14), a channel frame's check bits (5) and a time frame's check bits
//    (3) report "Error,<code>,<block>" and then "Running,0,0", and decoding goes on with the
//    frame taking effect as if it were sound;
//  - a bad header check word (16), a channel id of 255 or more (13) and an empty channel frame
//    (15) report their error once and end the run, which returns -3.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tapetest {

// Status values of the decoder's status message.
enum Status : int32_t {
  kRunning = 0,
  kInitializing = 1,
  kComplete = 2,
  kSynchronizing = 3,
  kError = 4,
  kWaitForAccess = 5,
  kRestarting = 6,
  kLoadedState = 7,
  kSavingState = 8,
  kSymbolSpin = 9,
  kTapeOpen = 10,
};

// Decoder error codes the writer's corruptions and malformed frames call for.
enum DecoderError : uint32_t {
  kErrTimeCheck = 3,
  kErrChannelCheck = 5,
  kErrChannelId = 13,
  kErrBlockCheck = 14,
  kErrEmptyFrame = 15,
  kErrHeaderCheck = 16,
};

// The text the decoder gives a status value.
const char* statusName(int32_t status);

enum class EventKind : uint8_t { Status, Clock, Message };

// Why an event is there.
enum class Cause : uint8_t {
  RunStart,      // the pass's INITIALIZING and RUNNING
  Header,        // the tape header's clock callback and TAPEOPEN report
  TimeFrame,     // a time frame's clock callback
  ChannelFrame,  // something a channel frame's content makes the decoder report
  BlockCheck,    // a block whose check word is wrong
  FrameCheck,    // a time or channel frame whose check bits are wrong
  HeaderCheck,   // a header whose check word is wrong
  FrameError,    // a malformed channel frame (id of 255 or more, length 0)
  End,           // the run's last report
};

struct Expected {
  EventKind kind = EventKind::Status;
  Cause cause = Cause::RunStart;
  // Status events: the status and its two report values (StatusData and the second value).
  int32_t status = 0;
  uint32_t data = 0;
  uint32_t data2 = 0;
  bool data2Known = true;  // false: the second value is not pinned down by the tape
  // Error events caused by a channel frame: its channel id; -1 otherwise.
  int32_t channel = -1;
  // Clock events: the clock after the time frame and the largest unit that changed (1 clock,
  // 2 second, 3 minute, 4 hour).
  uint32_t msOfDay = 0;
  uint32_t interval = 0;
  uint32_t hour = 0, minute = 0, second = 0, millisecond = 0;
  // Message events (added by the message layer): free text naming the message.
  std::string message;
  // Where the event comes from: the payload-stream offset just past the frame that gives it
  // (0 for the run's start), and the block whose payload is being fed at that moment.
  uint64_t streamEnd = 0;
  uint32_t block = 0;

  // "Initializing,1,0", "Error,14,1", "Clock,09:30:00.025,1", "Message,<text>".
  std::string text() const;
};

// How the run ends once the events are through.
enum class RunEnd : uint8_t {
  Complete,      // a lasting COMPLETE report; the run returns 0
  ErrorEnd,      // the last event is an ERROR report that ends the run; it returns -3
  Waits,         // the file stops without its closing check word: the decoder waits for more
  WaitsForFile,  // the file holds 512 bytes or less: the decoder waits before it starts
  Unspecified,   // the bytes that follow are not a well-formed tape: nothing is promised
};

const char* runEndName(RunEnd e);

struct Intent {
  std::vector<Expected> events;
  RunEnd end = RunEnd::Complete;
  // The run's result when it ends by itself: 0 (Complete) or -3 (ErrorEnd); 0 otherwise.
  int32_t result = 0;

  // One line per event plus a last line "end <name>".
  std::string text() const;
  // The events without the reports that check failures cause (an ERROR report and the RUNNING
  // report after it): what a run with block and frame checks turned off reports.
  std::vector<Expected> withoutCheckReports() const;
};

// Status event helper.
Expected statusEvent(int32_t status, uint32_t data, uint32_t data2, Cause cause);

}  // namespace tapetest

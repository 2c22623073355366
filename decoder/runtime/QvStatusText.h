// Fixed English texts of status values: the decoder status names that status messages show,
// the stream status of the outside feed program, and further tables of the feed's vocabulary.
// A value without a row gives the text Unknown value "<n>" (GradeText and StatusDataText have
// their own defaults). Every call returns its own string; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

// QvCORESTATUS_ values: "Running" ... "TapeOpen"; the default prints the value as unsigned 32-bit.
std::string DecoderStatusText(int32_t status);
// The feed's stream status: "No Stream" ... "Logon".
std::string StreamStatusText(int32_t status);
// The words of a status's data: running modes (status 0), error causes (4), save phases (8);
// the empty text for everything else.
std::string StatusDataText(int32_t status, int32_t data);
std::string ServiceStateText(int32_t state);
std::string RestartReasonText(int32_t reason);
std::string ConnectionKindText(int32_t kind);
std::string StreamClassText(int32_t streamClass);
std::string TapeDownloadStateText(int32_t state);
// "A+" ... "D"; a single blank for anything else.
std::string GradeText(int32_t grade);
// The StreamClassText class of a stream status (1 to 28), 0 outside that range.
uint32_t StreamStatusClass(int32_t status);

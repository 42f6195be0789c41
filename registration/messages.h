// The library's message channel. Every message of the registration library
// goes through one of these functions; messages.cpp decides where it goes:
// to the caller's handler (quilm_log.h) or, by default, to the standard
// streams or the Android log as the flavour wants.
#ifndef QUILM_MESSAGES_H
#define QUILM_MESSAGES_H

namespace quilm {

#if defined(__GNUC__)
#define QUILM_PRINTF_LIKE __attribute__((format(printf, 1, 2)))
#else
#define QUILM_PRINTF_LIKE
#endif

// Errors: standard error, or the Android log at error priority.
void ReportError(const char* format, ...) QUILM_PRINTF_LIKE;
// The parameter dump of a record load: standard output, or the Android log
// at info priority.
void ReportInfo(const char* format, ...) QUILM_PRINTF_LIKE;
// The per-frame timing line: standard error.
void ReportTiming(const char* format, ...) QUILM_PRINTF_LIKE;

}  // namespace quilm

#endif  // QUILM_MESSAGES_H

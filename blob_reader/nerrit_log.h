/* Where the calibration blob reader's messages go.
 *
 * Without a handler the reader prints its messages on standard output, as it
 * always did. With a handler set, each message goes to it instead and
 * nothing is printed. `message` is exactly the text that would have been
 * printed, its line end included. A null `fn` restores printing.
 *
 * The handler is process-wide and may be set or cleared from any thread. It
 * is called on the thread that runs the call printing the message, and must
 * not throw. */
#ifndef NERRIT_LOG_H
#define NERRIT_LOG_H

#if defined(_WIN32)
#if defined(NERRIT_BUILDING)
#define NERRIT_API __declspec(dllexport)
#else
#define NERRIT_API __declspec(dllimport)
#endif
#else
#define NERRIT_API __attribute__((visibility("default")))
#endif

/* Levels of a message. */
#define NERRIT_LOG_ERROR 0 /* a calibration image that cannot be read */
#define NERRIT_LOG_INFO 1  /* reserved: the reader has no other messages today */

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*nerrit_log_fn)(int level, const char* message, void* user);

/* Sets the handler and the `user` pointer passed back to it. */
NERRIT_API void nerrit_set_log_handler(nerrit_log_fn fn, void* user);
/* The handler and `user` pointer now set (null for the default), so that a
 * caller who sets its own for a while can give the previous one back. */
NERRIT_API void nerrit_get_log_handler(nerrit_log_fn* fn, void** user);

#ifdef __cplusplus
}
#endif

#endif /* NERRIT_LOG_H */

/* Where the registration library's messages go.
 *
 * Without a handler the library prints as it always did: errors and the
 * per-frame timing line on standard error, the parameter dump of a record
 * load on standard output (libquilm_v7a: the Android log under the tag
 * "DepthToColor", errors at error priority, the dump at info priority).
 *
 * With a handler set, each message goes to it instead and the library writes
 * nothing to standard output, standard error or the Android log. `message`
 * is exactly the text that would have been printed, its line end included
 * where it has one (most error messages have none). A null `fn` restores the
 * default.
 *
 * The handler is process-wide and may be set or cleared from any thread. It
 * is called on the thread that runs the operation printing the message,
 * never on one of the library's parallel workers, and must not throw.
 *
 * Windows builds (quilm.dll) export the DepthToColor facade alone: they have
 * no handler and print as before. */
#ifndef QUILM_LOG_H
#define QUILM_LOG_H

#include "quilm_flavour.h"

/* Levels of a message. */
#define QUILM_LOG_ERROR 0  /* a refusal or failure */
#define QUILM_LOG_INFO 1   /* the parameter dump of a record load */
#define QUILM_LOG_TIMING 2 /* the per-frame timing line */

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*quilm_log_fn)(int level, const char* message, void* user);

#if QUILM_LOG_HANDLER
/* Sets the handler and the `user` pointer passed back to it. */
QUILM_API void quilm_set_log_handler(quilm_log_fn fn, void* user);
/* The handler and `user` pointer now set (null for the default), so that a
 * caller who sets its own for a while can give the previous one back. */
QUILM_API void quilm_get_log_handler(quilm_log_fn* fn, void** user);
#endif

#ifdef __cplusplus
}
#endif

#endif /* QUILM_LOG_H */

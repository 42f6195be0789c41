/* Servicing a camera: the rules every write to a camera's flash follows,
 * whoever asks for it (dorvakctl, fwdemo, the Python module, a C program).
 *
 *   DorvakCam_ServiceOptions o;
 *   DorvakCam_ServiceInitOptions(&o);          (the defaults of every tool)
 *   o.keepSerial = 1;
 *   DorvakCam_ServiceReport r;
 *   if (DorvakCam_ServiceBurn(camera, image, length, &o, &r) != DSO_Done)
 *     fprintf(stderr, "%s\n", r.message);      (what happened, what the flash
 *                                              holds, how to put it back)
 *
 * What a serviced write does, in order:
 *
 *   1. One writer per camera.  It takes the camera's writer lock (below),
 *      waiting while another process holds it (o.noWait: DSO_Busy at once).
 *   2. Checks, before anything is written.  A burn or restore image: its
 *      shape, its parameter table where the camera's ROM model keeps it, the
 *      table's CRC (o.force overrides a table that does not fit or match).
 *      Identity: an image that would give the camera another serial number
 *      is refused, naming both (unless o.keepSerial, o.newSerial or
 *      o.force).  A burn does not erase firmware that lies beyond a shorter
 *      image (a backup of the parameter region is put back with a restore).
 *      set-strings: the table read from the camera must be whole (place and
 *      CRC); a damaged one is never sealed under a fresh CRC.
 *   3. A backup of what the write changes (the whole flash window for a
 *      burn, the parameter region for set-strings), read from the camera
 *      and written to a new file that never replaces anything: o.backupPath,
 *      or a new name in the backup folder ($XDG_STATE_HOME/dorvakctl/backups,
 *      else ~/.local/state/dorvakctl/backups, the home from $HOME or the
 *      password database; only absolute folders count, and without one
 *      every write is refused naming XDG_STATE_HOME).  The file appears
 *      only whole and synced; a file-size limit (ulimit -f) or a full disk
 *      is said as such and leaves no file.
 *   4. A record of the unfinished write beside the backups
 *      ($XDG_STATE_HOME/dorvakctl/unfinished): the camera's USB path, its
 *      serial number before and after, whether the write covers the whole
 *      flash or the parameter region, the backup.  A later write finds it
 *      again as a retry only when the camera is the record's beyond doubt:
 *      at the same USB path with the same serial number.  Where the layer
 *      cannot tell (the serial number cannot be read, a record of another
 *      port names it), the write is refused (DSR_Unrecognised) listing the
 *      records that could be the camera's; o.adopt names the one that is,
 *      or "none".  A retry keeps the record, and its report names the file
 *      that holds the camera as it was before the first attempt
 *      (firstBackup) and restores from that one; a whole write over an
 *      unfinished region write keeps a whole backup made of the region's
 *      backup and the rest of the flash.  The record goes once the camera
 *      is written and verified; a write of the parameter region on a
 *      camera whose whole flash is unfinished is refused (DSR_Unfinished).
 *   5. The write, then a read-back of every byte written.
 *
 * Failures are reported as what they are: a transfer failure (time-out,
 * unplugged, stall) as a transfer failure with the camera's own error, never
 * as a property of the image or of the camera's model.
 *
 * Cancellation.  The layer installs no signal handler.  A caller that wants
 * Ctrl-C to stop a write sets o.cancelFlag (a handler of SIGINT, SIGTERM or
 * SIGHUP sets the flag) or o.cancelled (polled on the calling thread).  The
 * step in progress is finished where stopping in it would do harm (a
 * transfer, an erase the flash is busy with, the parameter-region update),
 * then the call returns DSO_Cancelled with the same report as after a
 * failure: what the flash holds now and the exact restore command.
 *
 * The writer lock.  A lock file per camera, named by its USB path
 * (dorvakcam-1-2.lock, dorvakcam-3-1.4.lock) in $XDG_RUNTIME_DIR when that
 * is set, else in /run/lock; held with flock(LOCK_EX) for the whole write
 * and released when the lock is, or when the process ends in any way.  The
 * holder writes its PID into the file, so that a waiting writer can say who
 * holds the camera.  The file is opened with O_NOFOLLOW and must be a
 * regular file with one link; its folder must be a folder (not a link)
 * owned by the user or root and writable by nobody else unless it has the
 * sticky bit, so that nobody can point another user's lock at a file of
 * theirs.  Readers take no lock.  Processes of one user (one
 * $XDG_RUNTIME_DIR) exclude each other; processes without that variable
 * share /run/lock.
 *
 * Threads.  One call per camera at a time, as for every camera call.
 * Text.  Every text in a report is zero-terminated; device text in it
 * (serial numbers) is shown escaped, as the tools show it. */
#ifndef DORVAK_SERVICE_H
#define DORVAK_SERVICE_H

#include "DorvakCamera.h"

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room of each text of a report (paths, commands, messages). */
#define DORVAKCAM_SERVICE_TEXT_MAX 4096

/* A writer lock held on one camera (DorvakCam_ServiceLockCamera). */
typedef struct DorvakCam_ServiceLock DorvakCam_ServiceLock;

/* The stages a serviced write reports progress in. */
typedef enum {
  DSS_Reading = 0,   /* reading the flash for the backup and the checks */
  DSS_Erasing = 1,   /* erasing (a burn: the whole chip, before its first report of writing) */
  DSS_Writing = 2,
  DSS_Verifying = 3  /* reading back what was written */
} DORVAKCAM_SERVICE_STAGE;

/* What a note (DorvakCam_ServiceOptions.note) tells. */
typedef enum {
  DSN_Waiting = 0, /* another process holds the camera: "another process (PID 123) is writing to the camera
                      at 1-2; waiting until it has finished" */
  DSN_Retry = 1,   /* an earlier write to the camera did not finish, and which file holds it as it was */
  DSN_Warning = 2, /* a check that force overrode, or a serial number that cannot be read */
  DSN_Backup = 3,  /* the backup is kept: "backup of 262144 bytes of flash written to PATH" */
  DSN_Begin = 4    /* the checks passed and the backup is kept: the first write follows */
} DORVAKCAM_SERVICE_NOTE;

typedef struct {
  unsigned int size; /* sizeof(DorvakCam_ServiceOptions): set by DorvakCam_ServiceInitOptions */

  /* The backup.  Null or "": a new file in the backup folder, named
   * SERIAL-busB-addrA-YYYYMMDD-HHMMSS[-N].bin.  Otherwise this file, which
   * must not exist yet (a backup never replaces a file).  noBackup: none. */
  const char* backupPath;
  int noBackup;

  /* Burn or restore an image whose parameter table does not fit the
   * camera's ROM model or its CRC, or that gives the camera another serial
   * number, or that is shorter than the firmware it erases; set-strings on a
   * table whose CRC does not match. */
  int force;
  /* Another process holds the camera: return DSO_Busy instead of waiting. */
  int noWait;

  /* Burn, restore: the camera keeps its serial-number slot exactly as it is
   * (every UTF-16 unit), whatever the image holds; on a retry, the slot the
   * first attempt read.  newSerial: this serial number instead (at most 31
   * printable ASCII characters), zero-terminated. */
  int keepSerial;
  const char* newSerial;
  /* Burn, restore: verify 8 bytes of every 1024 instead of every byte. */
  int fastCheck;

  /* Progress of the write's stages, `fraction` from 0 to 1 within each. */
  void (*progress)(void* user, int stage, double fraction);
  /* What to tell the user as it happens (a DORVAKCAM_SERVICE_NOTE and one
   * line of text without a line end). */
  void (*note)(void* user, int kind, const char* text);
  /* Stop requests: the call stops when *cancelFlag is non-zero or
   * cancelled(user) returns non-zero (see "Cancellation" above). */
  const volatile sig_atomic_t* cancelFlag;
  int (*cancelled)(void* user);
  void* user; /* handed to progress, note and cancelled */

  /* The writer lock the caller already holds on this camera (taken before
   * the camera was opened); null: the call takes it and gives it back. */
  DorvakCam_ServiceLock* lock;

  /* Which record of an unfinished write is this camera's, where the layer
   * cannot tell (DSR_Unrecognised): the record's file (as the refusal and
   * the report's `record` name it), or "none" when none of them is.  Null:
   * a record is this camera's only when it was written at the camera's USB
   * path and names the serial number the camera reads. */
  const char* adopt;

  /* A camera read through its video node (the video driver bound, see
   * DorvakCam_CamSetDetachWhileStreaming): write it even while another
   * program streams from it, which ends that stream.  Otherwise such a
   * write is refused (DSR_Streaming) before anything is read or written. */
  int detachWhileStreaming;
} DorvakCam_ServiceOptions;

/* How a serviced call ended. */
typedef enum {
  DSO_Done = 0,      /* written and verified (a lock: taken) */
  DSO_Refused = 1,   /* refused before anything was written: `refusal` says why */
  DSO_Busy = 2,      /* noWait, and another process holds the camera (`holderPid`) */
  DSO_Failed = 3,    /* a step failed: `error` is the camera's, `flash` what it holds now */
  DSO_Cancelled = 4  /* stopped on request: `flash` says what it holds now */
} DORVAKCAM_SERVICE_OUTCOME;

/* Why a call was refused (DSO_Refused). */
typedef enum {
  DSR_None = 0,
  DSR_Request = 1,      /* a null pointer, an unknown item, a string a slot cannot hold */
  DSR_Image = 2,        /* the image does not fit the camera: `imageVerdict` (DIC_...) */
  DSR_Identity = 3,     /* the image carries another serial number than the camera */
  DSR_ShortImage = 4,   /* the burn would erase firmware that lies beyond the image */
  DSR_DamagedTable = 5, /* set-strings: the camera's parameter table is damaged */
  DSR_Flash = 6,        /* the flash is of a family the SDK cannot erase or program */
  DSR_Backup = 7,       /* the backup could not be kept (the file exists, the folder cannot be written) */
  DSR_Record = 8,       /* the unfinished write could not be recorded */
  DSR_Lock = 9,         /* the writer lock cannot be taken (its folder is unsafe or cannot be written) */
  DSR_Unrecognised = 10,/* records of unfinished writes could be this camera's and none is beyond doubt
                           (its serial number cannot be read, or another port's record names it): the
                           message lists them; options.adopt says which is, or "none" */
  DSR_Unfinished = 11,  /* a write of the parameter region while a write of the whole flash is unfinished:
                           the message names the command that finishes that one */
  DSR_Streaming = 12    /* another program streams from the camera, and the write would end its stream
                           (options.detachWhileStreaming allows it) */
} DORVAKCAM_SERVICE_REFUSAL;

/* What the flash holds after the call. */
typedef enum {
  DFS_Unchanged = 0, /* nothing was written */
  DFS_Written = 1,   /* written and verified */
  DFS_Partial = 2,   /* erased or partly written: put the backup back */
  DFS_Differs = 3,   /* written, but it does not read back as written: put the backup back */
  DFS_Unverified = 4 /* written, the read-back was stopped or failed: verify it, or put the backup back */
} DORVAKCAM_FLASH_STATE;

typedef struct {
  int outcome;      /* a DORVAKCAM_SERVICE_OUTCOME */
  int refusal;      /* a DORVAKCAM_SERVICE_REFUSAL; DSR_None unless refused */
  int flash;        /* a DORVAKCAM_FLASH_STATE */
  int imageVerdict; /* the image check's DORVAKCAM_IMAGE_VERDICT (DIC_Ok when it passed or none ran) */
  int stage;        /* the DORVAKCAM_SERVICE_STAGE a failed or cancelled call ended in */
  /* The camera's error of the step that failed (DSO_Failed), else none. */
  DorvakCam_Error error;
  /* An earlier write to this camera did not finish (a record was found). */
  int retry;
  /* The process that holds (or held, while this call waited) the camera's
   * lock; 0 when none did or its PID is not known. */
  long holderPid;
  /* The backup this call kept ("" when none). */
  char backup[DORVAKCAM_SERVICE_TEXT_MAX];
  /* The file that holds the camera as it was before the first of the
   * attempts: `backup` on a first attempt, the first attempt's on a retry
   * ("" when that one kept none). */
  char firstBackup[DORVAKCAM_SERVICE_TEXT_MAX];
  /* The command that puts firstBackup back as the retry of this write
   * ("dorvakctl --path usb:1-3 restore --adopt '/home/me/.local/state/
   * dorvakctl/unfinished/1-3.txt' '/home/me/x.bin'"); "" when there is none
   * or nothing needs it. */
  char restoreCommand[DORVAKCAM_SERVICE_TEXT_MAX];
  /* The record of the unfinished write (absolute; "" when none is kept):
   * what options.adopt of a retry names. */
  char record[DORVAKCAM_SERVICE_TEXT_MAX];
  /* Done: empty.  Refused, busy: why, and what to do.  Failed, cancelled:
   * what the flash holds now and the restore command ("its flash may be
   * left erased or partly written; put it back with: ..."); the caller
   * says first what failed, in the words of `error`. */
  char message[DORVAKCAM_SERVICE_TEXT_MAX];
} DorvakCam_ServiceReport;

/* The defaults every tool uses: a backup in the backup folder, no force,
 * waiting for another writer, every byte verified. */
DORVAKCAM_API void DorvakCam_ServiceInitOptions(DorvakCam_ServiceOptions* options);

/* Burns the whole firmware `image` (image offset = flash address) as
 * described above: lock, checks, backup of the whole flash window, record,
 * chip erase, write, verification.  A DORVAKCAM_SERVICE_OUTCOME; `report`
 * (may be null) tells the rest. */
DORVAKCAM_API int DorvakCam_ServiceBurn(DorvakCam_Camera* camera, const unsigned char* image, long length,
                                        const DorvakCam_ServiceOptions* options, DorvakCam_ServiceReport* report);

/* Puts a backup back.  A backup of the parameter region (as set-strings
 * keeps it: it ends where that region ends) rewrites only that region, as
 * set-strings writes it, and keeps the flash after it; any other backup or
 * image is burnt as by DorvakCam_ServiceBurn. */
DORVAKCAM_API int DorvakCam_ServiceRestore(DorvakCam_Camera* camera, const unsigned char* backup, long length,
                                           const DorvakCam_ServiceOptions* options,
                                           DorvakCam_ServiceReport* report);

/* Rewrites the identifiers and descriptor strings that `change` names (as
 * DorvakCam_CamSetParamTableFormFWFile takes them) in the camera's
 * parameter table: lock, the parameter region read and its table checked,
 * backup of that region, record, the region rewritten, then read back: the
 * items asked for must read as given and every other byte as before. */
DORVAKCAM_API int DorvakCam_ServiceSetStrings(DorvakCam_Camera* camera, const ChangeParamInfo* change,
                                              const DorvakCam_ServiceOptions* options,
                                              DorvakCam_ServiceReport* report);

/* Takes the writer lock of the camera at `location` (as the listing or
 * DorvakCam_CamGetLocation gives it), for a write the caller makes itself
 * (flash writes and erases, register writes) or for serviced calls that
 * follow (options.lock).  A tool takes it before it opens the camera, since
 * the camera's interface stays claimed by the writer until it closes it:
 * give it back after closing the camera.  Waits while another process holds
 * it (options.noWait: DSO_Busy), telling options.note once; a cancellation
 * ends the wait (DSO_Cancelled).  DSO_Done with *lock set, or
 * DSO_Refused (DSR_Lock) when the lock file cannot be used. */
DORVAKCAM_API int DorvakCam_ServiceLockCamera(const DorvakCam_UsbLocation* location,
                                              const DorvakCam_ServiceOptions* options, DorvakCam_ServiceLock** lock,
                                              DorvakCam_ServiceReport* report);
/* Gives the lock back; a null lock is ignored. */
DORVAKCAM_API void DorvakCam_ServiceUnlock(DorvakCam_ServiceLock* lock);
/* The process that holds the writer lock of the camera at `location`: its
 * PID, 0 when one holds it whose PID is not known, -1 when none does.  For
 * readers, to say why a camera is busy; it takes no lock. */
DORVAKCAM_API long DorvakCam_ServiceLockHolder(const DorvakCam_UsbLocation* location);

/* dorvakctl's options that name `camera`, as the restore commands of the
 * reports name it: "--path usb:1-2" (its USB path, marked as one so that it
 * cannot be read as a bus and address, the same after plugging it into the
 * same port again), or its bus and address ("--path 1-7") where libusb
 * cannot tell its ports; "--vidpid XXXXXXXX " before it for another
 * identifier than dorvakctl's default.  Zero-terminated in `text` (`size`
 * bytes); 0 when it does not fit or `camera` is null. */
DORVAKCAM_API BOOL DorvakCam_ServiceCameraArguments(DorvakCam_Camera* camera, char* text, unsigned long size);

/* The backup folder, zero-terminated in `path` (`size` bytes); 0 when it
 * does not fit or no absolute folder is known for it. */
DORVAKCAM_API BOOL DorvakCam_ServiceBackupFolder(char* path, unsigned long size);

/* The words for an image check's verdict (DorvakCam_CheckImageShape,
 * DorvakCam_CamCheckImageForCamera) on an image of `length` bytes for chip
 * `chipId`, as every tool and the reports say them: "the image is too
 * short (352 bytes; at least 400 hold the sector table)"; "" for DIC_Ok.
 * Zero-terminated in `text` (`size` bytes), cut to fit; 0 when `text` is
 * null or `size` is 0. */
DORVAKCAM_API BOOL DorvakCam_ServiceImageText(int verdict, const DorvakCam_ImageCheck* check, long length,
                                              unsigned char chipId, char* text, unsigned long size);

#ifdef __cplusplus
}
#endif

#endif /* DORVAK_SERVICE_H */

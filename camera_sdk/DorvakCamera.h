/* Camera SDK: flat C interface to the camera's USB ASIC.
 *
 * The SDK is closed or open, process-wide.  DorvakCam_Init opens it,
 * DorvakCam_UnInit closes it, and every other DorvakCam_ entry point returns
 * 0 (failure) at once while it is closed.  Results are ints: 1 for success,
 * 0 for failure.  Specific failures store a code that DorvakCam_GetErrorCode
 * reports; nothing clears it.  Buffers are passed by pointer and length and
 * stay the caller's; lengths are byte counts, and a length of 0 or less
 * moves nothing.  Calls are made from one thread at a time.
 *
 * With several cameras attached, DorvakCamera_SetDevicesID selects the one
 * that every later call addresses.
 *
 * Beside this flat interface, each attached camera can be opened as an
 * object of its own (DorvakCam_Open, "cameras as objects" at the end of
 * this header): several at once, from several threads, each with its own
 * error. */
#ifndef DORVAK_CAMERA_H
#define DORVAK_CAMERA_H

#include "util.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Progress of a firmware procedure: the caller's context and a value from 0
 * to 1.  Called synchronously on the caller's thread. */
typedef void (*DorvakCam_SetProgress)(void* ptrClass, float progress);

/* A change of the USB identity kept in a firmware image's parameter table.
 * A null pointer leaves its item unchanged; strings need no terminating
 * zero, their lengths count the characters used (at most 31 each). */
typedef struct {
  unsigned int SerialNumberLength;
  unsigned int ProductLength;
  unsigned int ManufactureLength;
  unsigned int VidPidLength; /* not consulted: the identifiers are 4 bytes */
  unsigned int InterfaceLength;
  unsigned int String3Length;
  BYTE* pSerialNumber;
  BYTE* pProduct;
  BYTE* pManufacture;
  BYTE* pVidPid; /* vendor then product identifier, 4 bytes as stored in flash */
  BYTE* pString3;
  BYTE* pInterface;
} ChangeParamInfo;

/* The string items of a firmware's parameter table (USB string descriptors
 * the camera reports) and the most characters each holds. */
typedef enum {
  DPS_Product = 0,
  DPS_Manufacturer = 1,
  DPS_SerialNumber = 2,
  DPS_String3 = 3,
  DPS_Interface = 4
} DORVAKCAM_PARAM_STRING;
#define DORVAKCAM_PARAM_STRING_MAX 31

/* The longest firmware image: what the flash-data transfer reaches. */
#define DORVAKCAM_MAX_IMAGE_LENGTH 0x40000L

/* ------------------------------------------------------------ messages */

/* Where the SDK's console lines go.  Without a handler they are printed as
 * they always were: `stream` 1 lines on standard output, `stream` 2 lines on
 * standard error.  With one, `fn` receives each line instead, exactly the
 * text that would have been printed (its line end included where it has
 * one; one line has none), and nothing reaches either stream.  A null `fn`
 * restores printing.
 *
 * Process-wide, and callable at any time, also while the SDK is closed, so
 * that DorvakCam_Init's enumeration lines can be caught.  Setting it is safe
 * against other threads; `fn` is called on the thread that runs the SDK
 * call printing the line, with `user` as given, and must not throw. */
DORVAKCAM_API void DorvakCam_SetLogHandler(void (*fn)(int stream, const char* line, void* user), void* user);

/* ------------------------------------------------------------ start-up */

/* What the last DorvakCam_Init found of one attached camera of its
 * identifier. */
typedef enum {
  DCS_Opened = 0,       /* opened and claimed: reachable as camera `index` */
  DCS_AccessDenied = 1, /* libusb_open refused: no permission on the device node */
  DCS_Busy = 2,         /* interface 0 is claimed by another program */
  DCS_NoDevice = 3,     /* unplugged while it was being opened */
  DCS_IoError = 4,      /* another USB error; `usbError` holds libusb's code */
  DCS_NotOpened = 5,    /* not tried: DORVAK_MAX_DEVICES cameras were already open */
  DCS_NoAnswer = 6      /* opened, but it did not answer as a camera when probed (no extension
                           unit with a known chip): the flat enumeration fails when that is its
                           first camera, the listing shows it without a serial number;
                           `usbError` holds libusb's code of the first transfer that failed
                           other than by a stall (a time-out, unplugged), 0 when none did */
} DORVAKCAM_DEVICE_STATE;

typedef struct DorvakCam_DeviceStatus {
  int bus;
  int address;
  int index;    /* DorvakCamera_SetDevicesID index when opened, else -1 */
  int state;    /* a DORVAKCAM_DEVICE_STATE */
  int usbError; /* libusb's error code of the failed open, claim or probe, else 0 */
} DorvakCam_DeviceStatus;

/* Every camera of the identifier that the last DorvakCam_Init found, in
 * enumeration order, opened or not: up to `max` entries are stored in
 * `out`, the number found is returned.  Kept after a failed DorvakCam_Init
 * (so a caller can say why no camera opened) and after DorvakCam_UnInit,
 * until the next DorvakCam_Init; works while the SDK is closed. */
DORVAKCAM_API unsigned int DorvakCam_GetDeviceStatus(DorvakCam_DeviceStatus* out, unsigned int max);

/* Opens the SDK on every attached camera of `vidpid`, 8 hexadecimal digits
 * (vendor then product identifier, e.g. "4e7a91c3"), and selects the first.
 * A camera that cannot be opened or whose interface cannot be claimed is
 * skipped (DorvakCam_GetDeviceStatus tells which and why); the others are
 * numbered without it.  1 when already open (nothing is done).  0 when
 * libusb cannot start (message on stderr) or no camera could be opened and
 * identified (EC_NoFindDevice). */
DORVAKCAM_API BOOL DorvakCam_Init(const char* vidpid);
/* Closes every opened camera and ends libusb.  0 when already closed. */
DORVAKCAM_API BOOL DorvakCam_UnInit(void);
/* Makes the selected camera restart its USB connection.  0 when its ROM
 * cannot be identified (EC_GetAsicRomVersionFail) or cannot restart. */
DORVAKCAM_API BOOL DorvakCam_RestartDevice(void);
/* The last stored error code; EC_UnKnow while the SDK is closed. */
DORVAKCAM_API ERROR_CODE DorvakCam_GetErrorCode(void);
/* Number of cameras the last DorvakCam_Init opened (0 after UnInit). */
DORVAKCAM_API unsigned int DorvakCamera_num(void);
/* Selects camera ID (0 to DorvakCamera_num() - 1, enumeration order) for
 * every later call.  Other IDs are ignored. */
DORVAKCAM_API void DorvakCamera_SetDevicesID(unsigned int ID);

/* Descriptor strings of the selected camera's firmware, as 8-bit
 * characters without a terminating zero.  0 when the parameter table or
 * slot cannot be read, or the string is longer than `len`. */
DORVAKCAM_API BOOL DorvakCam_GetSerialNumber(unsigned char* pData, long len);
DORVAKCAM_API BOOL DorvakCam_GetManufacturer(unsigned char* pData, long len);
DORVAKCAM_API BOOL DorvakCam_GetProduct(unsigned char* pData, long len);
DORVAKCAM_API BOOL DorvakCam_GetString3(unsigned char* pData, long len);
DORVAKCAM_API BOOL DorvakCam_GetInterface(unsigned char* pData, long len);
/* The 4 bytes of vendor and product identifier kept in the firmware, in
 * flash order.  0 without writing when `len` is below 4 or the flash
 * cannot be read. */
DORVAKCAM_API BOOL DorvakCam_GetVidPid(unsigned char* pData, long len);
/* One raw extension-unit GET_CUR / SET_CUR with the caller's unit and
 * control selector (at most 0xFFFF bytes).  0 when the transfer fails. */
DORVAKCAM_API BOOL DorvakCam_XuRead(unsigned char* pData, unsigned int length, unsigned char unitID,
                                    unsigned char cs);
DORVAKCAM_API BOOL DorvakCam_XuWrite(unsigned char* pData, unsigned int length, unsigned char unitID,
                                     unsigned char cs);
/* ROM size of the selected camera's ASIC; 1 also for DRT_Unknow. */
DORVAKCAM_API BOOL DorvakCam_GetAsicRomType(DSP_ROM_TYPE* romType);
/* Chip identification byte and register architecture of the selected
 * camera's ASIC; either pointer may be null.  0 without writing for a chip
 * that is not known. */
DORVAKCAM_API BOOL DorvakCam_GetChipId(unsigned char* chipId, DSP_ARCH_TYPE* archType);
/* The 8-byte ROM version string of the selected camera's ASIC: model code
 * (3 characters), 'R' and sub-variant, the version number, two more bytes.
 * 0 without writing when `len` is below 8 or the ROM model is not known. */
DORVAKCAM_API BOOL DorvakCam_GetAsicRomVersion(unsigned char* pData, long len);

/* ----------------------------------------------------- firmware layout */

/* Where the parameter table of a firmware for the selected camera's ROM
 * model starts and ends and where its CRC record lies (0: the layout has
 * none), as flash addresses, read from the image `pFW` of `lFwLength`
 * bytes.  0 without writing when the ROM model has no known layout or the
 * image is too short to hold its sector table (at 0x160). */
DORVAKCAM_API BOOL DorvakCam_GetParamTableLayoutFromFW(const unsigned char* pFW, long lFwLength,
                                                       uint64_t* paraTableStartAddr, uint64_t* paraTableEndAddr,
                                                       uint64_t* crcAddr);
/* The same for the firmware in the selected camera's flash.  0 also when
 * the flash cannot be read. */
DORVAKCAM_API BOOL DorvakCam_GetParamTableLayoutFromFlash(uint64_t* paraTableStartAddr, uint64_t* paraTableEndAddr,
                                                          uint64_t* crcAddr);

/* ------------------------------------------------------------ registers */

/* `len` ASIC registers from `addr` on (the address wraps at 0xFFFF).  0 at
 * the first failed register; the bytes before stay done. */
DORVAKCAM_API BOOL DorvakCam_AsicRegisterRead(unsigned short addr, unsigned char* pData, long len);
DORVAKCAM_API BOOL DorvakCam_AsicRegisterWrite(unsigned short addr, unsigned char* pData, long len);
/* Image-sensor register at `addr` (16-bit address) of slave `slaveId`, in
 * transactions of up to 3 bytes that each name `addr`.  0 at the first
 * failed transaction. */
DORVAKCAM_API BOOL DorvakCam_SensorRegisterRead(unsigned char slaveId, unsigned short addr,
                                                unsigned char* pData, long len);
DORVAKCAM_API BOOL DorvakCam_SensorRegisterWrite(unsigned char slaveId, unsigned short addr,
                                                 unsigned char* pData, long len);
/* Bytes needed for a sensor register address: 1 up to 0xFF (and for
 * negative addresses), 2 up to 0xFFFF, 3 up to 0xFFFFFF, otherwise 4. */
DORVAKCAM_API LONG GetByteLengthFormAddr(LONG addr);
/* Sensor registers from `addr` on, two bytes per transaction (first byte
 * on the bus first) and a last single byte for an odd `len`.  0 at the
 * first failed transaction. */
DORVAKCAM_API BOOL DorvakCam_SensorRegisterCustomRead(unsigned char slaveId, long addr,
                                                      unsigned char* pData, long len, BOOL pollSCL);
DORVAKCAM_API BOOL DorvakCam_SensorRegisterCustomWrite(unsigned char slaveId, long addr,
                                                       unsigned char* pData, long len, BOOL pollSCL);

/* --------------------------------------------------------- serial flash */

/* Identifies the flash; 1 also when the family is SFT_UNKNOW. */
DORVAKCAM_API BOOL DorvakCam_GetSerialFlashType(SERIAL_FLASH_TYPE* sft);
/* Reads `len` bytes of flash from `addr`.  0 when a transfer fails. */
DORVAKCAM_API BOOL DorvakCam_SerialFlashRead(long addr, unsigned char* pData, long len);
/* Programs `len` bytes at `addr` without erasing or unprotecting.  0 at the
 * first failed piece; the pieces before stay written. */
DORVAKCAM_API BOOL DorvakCam_SerialFlashWrite(long addr, unsigned char* pData, long len);
/* Unprotects, erases the sector holding `addr`, waits 1 s and programs
 * `len` bytes.  0 for SFT_UNKNOW (EC_UnKnowSerialFlashType), when the
 * protection cannot be lifted or a transfer fails. */
DORVAKCAM_API BOOL DorvakCam_SerialFlashSectorWrite(long addr, unsigned char* pData, long len,
                                                    SERIAL_FLASH_TYPE sft);
/* Lifts the flash's write protection.  0 with EC_DisableFlashWriteProtectFail. */
DORVAKCAM_API BOOL DorvakCam_DisableSerialFlashWriteProtect(SERIAL_FLASH_TYPE sft);
/* Unprotect, then erase the block / sector holding `addr`, or the whole
 * chip.  0 with EC_DisableFlashWriteProtectFail or EC_EraseFlashFail. */
DORVAKCAM_API BOOL DorvakCam_EraseBlockFlash(long addr, SERIAL_FLASH_TYPE sft);
DORVAKCAM_API BOOL DorvakCam_EraseSectorFlash(long addr, SERIAL_FLASH_TYPE sft);
DORVAKCAM_API BOOL DorvakCam_EraseSerialFlash(SERIAL_FLASH_TYPE sft);
/* Reads `len` bytes with the flash's own read command, byte by byte
 * through the ASIC's flash controller.  0 when a register access or the
 * controller fails. */
DORVAKCAM_API BOOL DorvakCam_SerialFlashCustomRead(long addr, unsigned char* pData, long len);
/* Unprotects, erases the sector holding `addr` and programs `len` bytes
 * there with the family's own commands, page by page.  0 when the
 * protection cannot be lifted, the erase is refused, or a register access
 * or the controller fails. */
DORVAKCAM_API BOOL DorvakCam_SerialFlashSectorCustomWrite(long addr, unsigned char* pData, long len,
                                                          SERIAL_FLASH_TYPE sft);

/* ----------------------------------------------------- firmware version */

/* The firmware's version fields as a 56-byte record (bNormalExport != 0)
 * or one readable string in 56 bytes; exactly 56 bytes are written.  0
 * without writing when `len` is below 56, for an unknown chip, a chip and
 * revision without version fields, or a field that cannot be read. */
DORVAKCAM_API BOOL DorvakCam_GetFwVersion(unsigned char* pData, long len, BOOL bNormalExport);
/* The same, the caller's ROM size choosing the layout where a chip has two. */
DORVAKCAM_API BOOL DorvakCam_GetFwVersionEx(DSP_ROM_TYPE romType, unsigned char* pData, long len,
                                            BOOL bNormalExport);

/* ----------------------------------------------------- firmware burning */

/* Erases the chip, checks it blank, burns the image and verifies it
 * (every byte when bFullCheckFW, else 8 of every 1024).  0 with
 * EC_UnKnowSerialFlashType, EC_DisableFlashWriteProtectFail,
 * EC_EraseFlashFail, EC_MallocMemoryFail or EC_BurnerCheckFail, or when a
 * transfer fails.  The caller's image is not changed.
 *
 * An image is a whole number of 8-byte pieces, at most 256 KiB (what the
 * flash-data transfer reaches) and at least 0x168 bytes (0x6718 on chip
 * 0xE2), since some of its bytes are written after the rest.  Any other
 * image is refused with 0 before the flash is touched. */
DORVAKCAM_API BOOL DorvakCam_BurnerFW(unsigned char* pFwBuffer, LONG lFwLength,
                                      DorvakCam_SetProgress setProgress, void* ptrClass,
                                      SERIAL_FLASH_TYPE sft, BOOL bFullCheckFW);
/* Burns and verifies onto a flash the caller has erased and unprotected.
 * 0 with EC_MallocMemoryFail or EC_BurnerCheckFail, or when a transfer
 * fails.  Images as for DorvakCam_BurnerFW. */
DORVAKCAM_API BOOL DorvakCam_WriteFwToFlash(unsigned char* pFwBuffer, LONG lFwLength,
                                            DorvakCam_SetProgress setProgress, void* ptrClass,
                                            BOOL bFullCheckFW);
/* As DorvakCam_BurnerFW, after rewriting the image's identifiers and
 * descriptor strings and its parameter-table CRC (a layout without a CRC
 * record gets none).  0 without touching the flash when a string is longer
 * than 31 characters or the image does not hold its parameter table. */
DORVAKCAM_API BOOL DorvakCam_CustomBurnerFW(const ChangeParamInfo paramInfo, unsigned char* pFwBuffer,
                                            LONG lFwLength, DorvakCam_SetProgress setProgress,
                                            void* ptrClass, SERIAL_FLASH_TYPE sft, BOOL bFullCheckFW);
/* Reads `lFwLength` bytes of flash into `pFwBuffer`: a whole number of
 * 8-byte pieces, at most 256 KiB.  0 when a read fails; the callback is
 * not called. */
DORVAKCAM_API BOOL DorvakCam_ExportFW(unsigned char* pFwBuffer, LONG lFwLength,
                                      DorvakCam_SetProgress setProgress, void* ptrClass);

/* ----------------------------------------------------- parameter table */

/* Writes one 64-byte string-descriptor slot at paramBuffer + paramAddr.
 * FALSE without writing for more than the 31 characters a slot holds.
 * Works on memory only. */
DORVAKCAM_API BOOL SetParamToParamBuffer(BYTE* paramBuffer, LONG paramAddr, BYTE* param, LONG length);
/* Stores the CRC-16 of the parameter table at crcStartAddr + 20 (high
 * byte) and + 21.  Works on memory only. */
DORVAKCAM_API BOOL CheckCRC(BYTE* pFW, LONG paraTableStartAddr, LONG paraTableLength, LONG crcStartAddr);
/* Applies `pParamInfo` to the image and rewrites only the flash region of
 * the parameter table (and of its CRC record), verifying it.  0 with
 * EC_UnKnowSerialFlashType, EC_DisableFlashWriteProtectFail,
 * EC_EraseFlashFail or EC_BurnerCheckFail, or when a transfer fails.  The
 * image must hold the 16 KiB around the table's start and the CRC record's
 * 4 KiB sector, and the strings at most 31 characters each; otherwise 0
 * before the flash is changed.  `pLogFilePath` is not used. */
DORVAKCAM_API BOOL DorvakCam_SetParamTableFormFWFile(unsigned char* pFW, long lFwLength,
                                                     const ChangeParamInfo* pParamInfo,
                                                     DorvakCam_SetProgress setProgress, void* ptrClass,
                                                     SERIAL_FLASH_TYPE sft, char* pLogFilePath);

/* ------------------------------------------------- names and identifiers */

/* The enumerations DorvakCam_GetName names. */
typedef enum {
  DCN_ErrorCode = 0,   /* ERROR_CODE: "EC_BurnerCheckFail" */
  DCN_FlashFamily = 1, /* SERIAL_FLASH_TYPE: "MXIC", "unknown" */
  DCN_RomSize = 2,     /* DSP_ROM_TYPE: "64 KiB", "unknown" */
  DCN_UsbError = 3,    /* libusb's error codes (usbError), libusb's name: "LIBUSB_ERROR_TIMEOUT" */
  DCN_UsbErrorText = 4 /* the same in libusb's words: "Operation timed out" */
} DORVAKCAM_NAME_KIND;

/* The name of `value` in the enumeration `kind`; null for a value or a
 * kind without one (for DCN_UsbError and DCN_UsbErrorText: a value that is
 * not one of libusb's errors, 0 included).  Works while the SDK is closed,
 * so that a caller can name a USB error without linking libusb itself. */
DORVAKCAM_API const char* DorvakCam_GetName(int kind, int value);

/* Reads `vidpid`, exactly 8 hexadecimal digits (vendor then product
 * identifier, e.g. "4e7a91c3"), into *vid and *pid.  0 without writing for
 * any other text or a null pointer.  Works while the SDK is closed. */
DORVAKCAM_API BOOL DorvakCam_ParseVidPid(const char* vidpid, unsigned short* vid, unsigned short* pid);

/* Points the change request's string item `which` (a DORVAKCAM_PARAM_STRING)
 * at `length` characters from `text`.  0 without changing the request for
 * an unknown item or more than DORVAKCAM_PARAM_STRING_MAX characters.
 * Works on memory only, also while the SDK is closed. */
DORVAKCAM_API BOOL DorvakCam_SetChangeString(ChangeParamInfo* info, int which, BYTE* text, unsigned int length);

/* ------------------------------------------------- firmware image checks */

/* What the checks below find in a firmware image. */
typedef enum {
  DIC_Ok = 0,
  DIC_Empty = 1,            /* no bytes (or no buffer) */
  DIC_NotWholePieces = 2,   /* not a whole number of 8-byte pieces */
  DIC_TooShort = 3,         /* shorter than minLength: no room for the sector table */
  DIC_TooLong = 4,          /* longer than maxLength */
  DIC_TooShortForChip = 5,  /* shorter than minLength, which the chip's late-written bytes need */
  DIC_NoLayout = 6,         /* the selected camera's ROM model has no parameter-table layout for it */
  DIC_TableOutside = 7,     /* the parameter table does not lie inside the image */
  DIC_CrcRecordOutside = 8, /* the table's CRC record lies beyond the image */
  DIC_CrcMismatch = 9       /* the CRC stored in the record is not that of the table */
} DORVAKCAM_IMAGE_VERDICT;

/* The figures a verdict was reached with; what a check did not get to
 * stays 0. */
typedef struct {
  long minLength, maxLength;                 /* lengths the image was measured against */
  uint64_t tableStart, tableEnd, crcAddr;    /* the image's layout (crcAddr 0: no CRC record) */
  unsigned short storedCrc, computedCrc;     /* DIC_CrcMismatch */
} DorvakCam_ImageCheck;

/* Whether an image of `length` bytes has a shape the burn procedures take
 * on any camera with its parameter table locatable: whole 8-byte pieces,
 * the sector table (0x160 to 0x18A) inside, at most
 * DORVAKCAM_MAX_IMAGE_LENGTH bytes.  A DORVAKCAM_IMAGE_VERDICT, `check`
 * (may be null) filled.  Works while the SDK is closed. */
DORVAKCAM_API int DorvakCam_CheckImageShape(long length, DorvakCam_ImageCheck* check);
/* The same, then whether the image belongs on the selected camera (chip
 * `chipId`, the ROM model its layout follows): long enough for the chip's
 * late-written bytes, its parameter table inside it, and a CRC record,
 * where the layout has one, inside it and matching the table (a record
 * inside the table it protects is not compared).  DIC_NoLayout while the
 * SDK is closed. */
DORVAKCAM_API int DorvakCam_CheckImageForCamera(const unsigned char* pFW, long length, unsigned char chipId,
                                                DorvakCam_ImageCheck* check);
/* The end of the flash a parameter-table update rewrites for a table
 * starting at `tableStart` with its CRC record at `crcAddr` (0: none): the
 * 16 KiB around the table's start and the CRC record's 4 KiB sector.  0
 * without writing when that lies beyond DORVAKCAM_MAX_IMAGE_LENGTH.  Works
 * while the SDK is closed. */
DORVAKCAM_API BOOL DorvakCam_GetParamTableRegionEnd(uint64_t tableStart, uint64_t crcAddr, uint64_t* regionEnd);


/* ------------------------------------------------------ cameras as objects
 *
 * A camera object is one attached camera opened for this process: its USB
 * handle with interface 0 claimed (or, while the video driver has the
 * camera, the driver's video node), the extension unit its ASIC answers on,
 * its register map, the identification of its flash, its ROM model and its
 * own last error.  Every operation of the flat interface that works on the
 * selected camera has a counterpart DorvakCam_Cam<operation> that takes the
 * camera first and otherwise the same arguments, with the same results,
 * transfers and console lines.
 *
 * Lifetime.  DorvakCam_Open opens a camera and hands it to the caller; it
 * stays open until DorvakCam_Close, whatever else the process does (the
 * flat DorvakCam_Init and DorvakCam_UnInit included).  Closing gives
 * interface 0 back and attaches the kernel driver again where opening (or
 * a flash write) detached it.  A camera unplugged meanwhile stays a valid object whose
 * calls fail with DCF_Usb and LIBUSB_ERROR_NO_DEVICE; close it all the
 * same.
 *
 * libusb contexts.  Each camera owns a libusb context of its own
 * (libusb_init with a context pointer), ended when it is closed;
 * DorvakCam_ListCameras and DorvakCam_Open use a context of their own for
 * the length of the call.  None of them touches libusb's default context,
 * which stays the flat interface's, exactly as before.
 *
 * Threads.  A camera is used by one thread at a time.  Different cameras
 * may be used from different threads at the same time without any lock of
 * the caller's, and listing and opening may run beside them.  The flat
 * interface stays single-threaded, as before; it may be used beside camera
 * objects from one thread at a time.  The log handler is process-wide:
 * every thread's lines go to it.
 *
 * Errors.  Every call on a camera sets the camera's last error
 * (DorvakCam_CamGetError): a success clears it, a failure leaves the SDK
 * code the flat interface would store for it (EC_UnKnow where it stores
 * none), the reason and libusb's error.  One camera's error never shows on
 * another camera, nor in DorvakCam_GetErrorCode, and the flat interface
 * keeps its own rule: a code stays until another replaces it.
 *
 * Busy cameras.  A camera whose interface 0 is claimed elsewhere (by
 * another program, by a camera object or by the flat interface of this
 * process) is listed as DCS_Busy and refused by DorvakCam_Open.  A camera
 * read through its video node claims nothing until a flash write detaches
 * the driver: other objects and programs may open and read it meanwhile. */

typedef struct DorvakCam_Camera DorvakCam_Camera;

/* Why a call on a camera, or an open, failed. */
typedef enum {
  DCF_None = 0,      /* the call succeeded */
  DCF_Refused = 1,   /* refused before anything reached the camera: a null pointer, a length, an image
                        or a request the operation does not take */
  DCF_Usb = 2,       /* a USB call failed: `usbError` tells which (LIBUSB_ERROR_NO_DEVICE: unplugged) */
  DCF_Camera = 3,    /* the camera answered, but the operation failed there: `code` tells which where
                        the SDK has a code for it */
  DCF_NotFound = 4,  /* DorvakCam_Open: no attached camera matches */
  DCF_Ambiguous = 5, /* DorvakCam_Open: more than one attached camera carries the serial number */
  DCF_NoMemory = 6,  /* memory for a working copy or a camera could not be allocated */
  DCF_Cancelled = 7, /* the caller's cancellation check (DorvakCam_CamSetCancel) asked the call to stop */
  DCF_Streaming = 8  /* a flash write or erase refused: another program streams from the camera, and the
                        write would end its stream (DorvakCam_CamSetDetachWhileStreaming allows it) */
} DORVAKCAM_FAILURE;

typedef struct {
  ERROR_CODE code; /* the SDK code of the failure; EC_UnKnow after a success or a failure without one */
  int failure;     /* a DORVAKCAM_FAILURE; DCF_None after a success */
  int usbError;    /* libusb's error of the first USB call that failed during the call, else 0 */
} DorvakCam_Error;

/* "bus-port.port...", as the kernel names the device in sysfs: the same
 * for a camera plugged into the same port again. */
#define DORVAKCAM_USB_PATH_MAX 32

/* Where a camera is attached. */
typedef struct {
  int bus;
  int address;                       /* changes at every plugging */
  char path[DORVAKCAM_USB_PATH_MAX]; /* e.g. "1-2", "3-1.4"; "" when libusb cannot tell the ports */
} DorvakCam_UsbLocation;

/* One attached camera of an identifier, as DorvakCam_ListCameras found it. */
typedef struct {
  DorvakCam_UsbLocation at;
  int state;    /* a DORVAKCAM_DEVICE_STATE; DCS_Opened: it could be opened and identified */
  int usbError; /* libusb's error of the failed open, claim or transfer, else 0 */
  int hasSerial; /* `serial` was read from the camera's firmware */
  char serial[DORVAKCAM_PARAM_STRING_MAX + 1]; /* zero-terminated; "" without one */
} DorvakCam_CameraInfo;

/* Every attached camera of `vidpid` (8 hexadecimal digits, e.g.
 * "4e7a91c3"), in the order of the flat enumeration, busy and inaccessible
 * ones included: up to `max` entries are stored in `out` (may be null when
 * `max` is 0) and the number found in *count.  Each camera that can be is
 * opened for a moment to read its serial number (through its video node
 * while the video driver has it, else with its kernel driver detached, as
 * the flat enumeration does) and given back.  0 for a
 * bad identifier or a null `count`, or when libusb cannot start or list
 * the devices.  Works whether the flat interface is open or not. */
DORVAKCAM_API BOOL DorvakCam_ListCameras(const char* vidpid, DorvakCam_CameraInfo* out, unsigned int max,
                                         unsigned int* count);

/* How DorvakCam_Open chooses among the attached cameras of an identifier. */
typedef enum {
  DCM_Index = 0,  /* the `index`-th camera of DorvakCam_ListCameras' order */
  DCM_Serial = 1, /* the camera whose firmware carries `serial` (every candidate is opened to read
                     it; those that do not match are given back) */
  DCM_Path = 2    /* the camera at USB path `path` ("1-2", "3-1.4") */
} DORVAKCAM_MATCH_BY;

typedef struct {
  const char* vidpid; /* 8 hexadecimal digits, e.g. "4e7a91c3" */
  int by;             /* a DORVAKCAM_MATCH_BY */
  unsigned int index; /* DCM_Index */
  const char* serial; /* DCM_Serial, zero-terminated */
  const char* path;   /* DCM_Path, zero-terminated */
} DorvakCam_Match;

/* Opens the camera `match` chooses: its extension unit found and its chip
 * identified, reached through the video driver's node while the driver has
 * the camera (see DorvakCam_CamSetDetachWhileStreaming), else with
 * interface 0 claimed (the kernel driver detached).  1 with the
 * camera in *camera; 0 with *camera null (when `camera` is not null) and,
 * when `error` is not null, the reason there:
 *   DCF_Refused     a null match, a bad identifier, a missing key;
 *   DCF_NotFound    no camera matches (code EC_NoFindDevice; for DCM_Serial,
 *                   usbError tells why the first candidate that could not be
 *                   opened to read its serial number was not);
 *   DCF_Ambiguous   DCM_Serial: more than one camera carries it;
 *   DCF_Usb         the camera cannot be opened or claimed (usbError:
 *                   LIBUSB_ERROR_ACCESS, LIBUSB_ERROR_BUSY, ...), or its
 *                   probe's transfers fail (code EC_NoFindDevice);
 *   DCF_Camera      it answers on neither extension unit with a known chip
 *                   (code EC_NoFindDevice).
 * Nothing stays open after a failure. */
DORVAKCAM_API BOOL DorvakCam_Open(const DorvakCam_Match* match, DorvakCam_Camera** camera, DorvakCam_Error* error);
/* Gives the camera back and frees it; a null camera is ignored. */
DORVAKCAM_API void DorvakCam_Close(DorvakCam_Camera* camera);
/* What the camera's last call left; DCF_Refused for a null camera. */
DORVAKCAM_API DorvakCam_Error DorvakCam_CamGetError(const DorvakCam_Camera* camera);
/* Where the camera is attached (as it was opened).  0 for a null pointer. */
DORVAKCAM_API BOOL DorvakCam_CamGetLocation(const DorvakCam_Camera* camera, DorvakCam_UsbLocation* location);
/* Lets the caller stop the camera's long procedures: the burners and the
 * flash ranges (DorvakCam_CamReadFlashRange...) ask `cancelled(user)` between
 * their steps (before the chip erase, every 512 bytes written, every 4 KiB
 * read or verified, every sector erased) and, when it returns non-zero,
 * stop after the step in progress with DCF_Cancelled.  What was written
 * stays written: a burn stopped after its erase leaves the flash erased or
 * partly written.  A transfer in flight, an erase the flash is busy with,
 * a burn's late-written bytes and the parameter-table update (a few
 * seconds, and stopping it would leave the table damaged) always finish.
 * The check runs on the thread of the call and must not call into the
 * camera; a signal handler sets a flag that it reads.  A null `cancelled`
 * removes it.  0 for a null camera. */
DORVAKCAM_API BOOL DorvakCam_CamSetCancel(DorvakCam_Camera* camera, int (*cancelled)(void* user), void* user);
/* Whether a flash write or erase on this camera may end another program's
 * stream.  While the kernel's video driver has the camera when it is
 * opened, the camera reaches its extension unit through the driver's video
 * node and leaves the driver bound, so that reads (registers, sensor,
 * flash, version, strings) never stop a stream.  A call that writes or
 * erases the flash (the burners, the parameter-table update, flash writes,
 * erases and the write-protect release) detaches the driver first, as an
 * open without a video node does, which ends any stream: while another
 * program streams from the camera such a call is refused with DCF_Streaming
 * and nothing written, unless `allow` was set here (then the stream ends
 * with an error, as when the camera is unplugged).  Off at open.  0 for a
 * null camera. */
DORVAKCAM_API BOOL DorvakCam_CamSetDetachWhileStreaming(DorvakCam_Camera* camera, int allow);

/* The flat interface's operations on one camera (see there). */
DORVAKCAM_API BOOL DorvakCam_CamRestartDevice(DorvakCam_Camera* camera);
DORVAKCAM_API BOOL DorvakCam_CamGetSerialNumber(DorvakCam_Camera* camera, unsigned char* pData, long len);
DORVAKCAM_API BOOL DorvakCam_CamGetManufacturer(DorvakCam_Camera* camera, unsigned char* pData, long len);
/* The string item `which` (a DORVAKCAM_PARAM_STRING) of the camera's
 * parameter table, as the five readers above read it, with its length:
 * *length (may be null) is the number of characters stored, zero bytes
 * among them included.  An unknown item is refused (DCF_Refused). */
DORVAKCAM_API BOOL DorvakCam_CamGetString(DorvakCam_Camera* camera, int which, unsigned char* pData, long len,
                                          long* length);
DORVAKCAM_API BOOL DorvakCam_CamGetProduct(DorvakCam_Camera* camera, unsigned char* pData, long len);
DORVAKCAM_API BOOL DorvakCam_CamGetString3(DorvakCam_Camera* camera, unsigned char* pData, long len);
DORVAKCAM_API BOOL DorvakCam_CamGetInterface(DorvakCam_Camera* camera, unsigned char* pData, long len);
DORVAKCAM_API BOOL DorvakCam_CamGetVidPid(DorvakCam_Camera* camera, unsigned char* pData, long len);
DORVAKCAM_API BOOL DorvakCam_CamXuRead(DorvakCam_Camera* camera, unsigned char* pData, unsigned int length,
                                       unsigned char unitID, unsigned char cs);
DORVAKCAM_API BOOL DorvakCam_CamXuWrite(DorvakCam_Camera* camera, unsigned char* pData, unsigned int length,
                                        unsigned char unitID, unsigned char cs);
DORVAKCAM_API BOOL DorvakCam_CamGetAsicRomType(DorvakCam_Camera* camera, DSP_ROM_TYPE* romType);
DORVAKCAM_API BOOL DorvakCam_CamGetChipId(DorvakCam_Camera* camera, unsigned char* chipId, DSP_ARCH_TYPE* archType);
DORVAKCAM_API BOOL DorvakCam_CamGetAsicRomVersion(DorvakCam_Camera* camera, unsigned char* pData, long len);

DORVAKCAM_API BOOL DorvakCam_CamGetParamTableLayoutFromFW(DorvakCam_Camera* camera, const unsigned char* pFW,
                                                          long lFwLength, uint64_t* paraTableStartAddr,
                                                          uint64_t* paraTableEndAddr, uint64_t* crcAddr);
DORVAKCAM_API BOOL DorvakCam_CamGetParamTableLayoutFromFlash(DorvakCam_Camera* camera, uint64_t* paraTableStartAddr,
                                                             uint64_t* paraTableEndAddr, uint64_t* crcAddr);

DORVAKCAM_API BOOL DorvakCam_CamAsicRegisterRead(DorvakCam_Camera* camera, unsigned short addr, unsigned char* pData,
                                                 long len);
DORVAKCAM_API BOOL DorvakCam_CamAsicRegisterWrite(DorvakCam_Camera* camera, unsigned short addr, unsigned char* pData,
                                                  long len);
DORVAKCAM_API BOOL DorvakCam_CamSensorRegisterRead(DorvakCam_Camera* camera, unsigned char slaveId,
                                                   unsigned short addr, unsigned char* pData, long len);
DORVAKCAM_API BOOL DorvakCam_CamSensorRegisterWrite(DorvakCam_Camera* camera, unsigned char slaveId,
                                                    unsigned short addr, unsigned char* pData, long len);
DORVAKCAM_API BOOL DorvakCam_CamSensorRegisterCustomRead(DorvakCam_Camera* camera, unsigned char slaveId, long addr,
                                                         unsigned char* pData, long len, BOOL pollSCL);
DORVAKCAM_API BOOL DorvakCam_CamSensorRegisterCustomWrite(DorvakCam_Camera* camera, unsigned char slaveId, long addr,
                                                          unsigned char* pData, long len, BOOL pollSCL);

DORVAKCAM_API BOOL DorvakCam_CamGetSerialFlashType(DorvakCam_Camera* camera, SERIAL_FLASH_TYPE* sft);
DORVAKCAM_API BOOL DorvakCam_CamSerialFlashRead(DorvakCam_Camera* camera, long addr, unsigned char* pData, long len);
DORVAKCAM_API BOOL DorvakCam_CamSerialFlashWrite(DorvakCam_Camera* camera, long addr, unsigned char* pData, long len);
DORVAKCAM_API BOOL DorvakCam_CamSerialFlashSectorWrite(DorvakCam_Camera* camera, long addr, unsigned char* pData,
                                                       long len, SERIAL_FLASH_TYPE sft);
DORVAKCAM_API BOOL DorvakCam_CamDisableSerialFlashWriteProtect(DorvakCam_Camera* camera, SERIAL_FLASH_TYPE sft);
DORVAKCAM_API BOOL DorvakCam_CamEraseBlockFlash(DorvakCam_Camera* camera, long addr, SERIAL_FLASH_TYPE sft);
DORVAKCAM_API BOOL DorvakCam_CamEraseSectorFlash(DorvakCam_Camera* camera, long addr, SERIAL_FLASH_TYPE sft);
DORVAKCAM_API BOOL DorvakCam_CamEraseSerialFlash(DorvakCam_Camera* camera, SERIAL_FLASH_TYPE sft);
DORVAKCAM_API BOOL DorvakCam_CamSerialFlashCustomRead(DorvakCam_Camera* camera, long addr, unsigned char* pData,
                                                      long len);
DORVAKCAM_API BOOL DorvakCam_CamSerialFlashSectorCustomWrite(DorvakCam_Camera* camera, long addr, unsigned char* pData,
                                                             long len, SERIAL_FLASH_TYPE sft);

DORVAKCAM_API BOOL DorvakCam_CamGetFwVersion(DorvakCam_Camera* camera, unsigned char* pData, long len,
                                             BOOL bNormalExport);
DORVAKCAM_API BOOL DorvakCam_CamGetFwVersionEx(DorvakCam_Camera* camera, DSP_ROM_TYPE romType, unsigned char* pData,
                                               long len, BOOL bNormalExport);

DORVAKCAM_API BOOL DorvakCam_CamBurnerFW(DorvakCam_Camera* camera, unsigned char* pFwBuffer, LONG lFwLength,
                                         DorvakCam_SetProgress setProgress, void* ptrClass, SERIAL_FLASH_TYPE sft,
                                         BOOL bFullCheckFW);
DORVAKCAM_API BOOL DorvakCam_CamWriteFwToFlash(DorvakCam_Camera* camera, unsigned char* pFwBuffer, LONG lFwLength,
                                               DorvakCam_SetProgress setProgress, void* ptrClass, BOOL bFullCheckFW);
DORVAKCAM_API BOOL DorvakCam_CamCustomBurnerFW(DorvakCam_Camera* camera, const ChangeParamInfo paramInfo,
                                               unsigned char* pFwBuffer, LONG lFwLength,
                                               DorvakCam_SetProgress setProgress, void* ptrClass,
                                               SERIAL_FLASH_TYPE sft, BOOL bFullCheckFW);
DORVAKCAM_API BOOL DorvakCam_CamExportFW(DorvakCam_Camera* camera, unsigned char* pFwBuffer, LONG lFwLength,
                                         DorvakCam_SetProgress setProgress, void* ptrClass);
DORVAKCAM_API BOOL DorvakCam_CamSetParamTableFormFWFile(DorvakCam_Camera* camera, unsigned char* pFW, long lFwLength,
                                                        const ChangeParamInfo* pParamInfo,
                                                        DorvakCam_SetProgress setProgress, void* ptrClass,
                                                        SERIAL_FLASH_TYPE sft, char* pLogFilePath);
/* Flash ranges with progress (0 to 1; a null `setProgress` makes no
 * reports), within the addresses the flash-data transfer reaches (0 to
 * DORVAKCAM_MAX_IMAGE_LENGTH - 1); another range is refused (DCF_Refused).
 *
 * Reads `len` bytes from `addr`, reporting after every 4 KiB. */
DORVAKCAM_API BOOL DorvakCam_CamReadFlashRange(DorvakCam_Camera* camera, long addr, unsigned char* pData, long len,
                                               DorvakCam_SetProgress setProgress, void* ptrClass);
/* Lifts the write protection, then erases every 4 KiB sector the range
 * touches, awaiting each erase on the flash's busy bit and checking it
 * blank at one piece in every 1024 bytes, as the burn does; reports after
 * every sector.  0 with EC_UnKnowSerialFlashType,
 * EC_DisableFlashWriteProtectFail or EC_EraseFlashFail, or when a transfer
 * fails; the sectors before stay erased. */
DORVAKCAM_API BOOL DorvakCam_CamEraseFlashRange(DorvakCam_Camera* camera, long addr, long len, SERIAL_FLASH_TYPE sft,
                                                DorvakCam_SetProgress setProgress, void* ptrClass);
/* Programs `len` bytes at `addr` onto erased flash, then reads every byte
 * back: 0 with EC_BurnerCheckFail when the flash holds anything else (a
 * range that was not erased, a protected flash).  Progress runs 0 to 0.5
 * over the writes and 0.5 to 1 over the check. */
DORVAKCAM_API BOOL DorvakCam_CamWriteFlashRange(DorvakCam_Camera* camera, long addr, const unsigned char* pData,
                                                long len, DorvakCam_SetProgress setProgress, void* ptrClass);
/* DorvakCam_CheckImageForCamera on this camera's ROM model. */
DORVAKCAM_API int DorvakCam_CamCheckImageForCamera(DorvakCam_Camera* camera, const unsigned char* pFW, long length,
                                                   unsigned char chipId, DorvakCam_ImageCheck* check);

#ifdef __cplusplus
}
#endif

#endif /* DORVAK_CAMERA_H */

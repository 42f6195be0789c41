// The one channel of the camera side's console lines.  Every line the SDK
// and its layer print goes through dorvak_log::Print: to the handler set
// with DorvakCam_SetLogHandler, or, without one, to standard output or
// standard error exactly as printf and fprintf would write it.
//
// Defined in the layer (layer_messages.cpp), so that the layer's relocatable
// object needs nothing beyond its tables and libusb.
#ifndef DORVAK_CAMERA_SDK_MESSAGES_H
#define DORVAK_CAMERA_SDK_MESSAGES_H

namespace dorvak_log {

// Where a line would go without a handler; the handler receives the number.
enum Stream : int { kStdout = 1, kStderr = 2 };

using Handler = void (*)(int stream, const char* line, void* user);

// Process-wide; a null fn restores printing.  Safe against concurrent
// Print calls on other threads.
void SetHandler(Handler fn, void* user);

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void Print(Stream stream, const char* format, ...);

}  // namespace dorvak_log

#endif  // DORVAK_CAMERA_SDK_MESSAGES_H

// One virtual camera on both sides of the bed: its video nodes (v4l2_bed.h)
// belong to a camera of the USB bus (vcam.h).  The nodes sit at the USB
// camera's place (bus, port, address, identifiers), are there only while
// its interface 0 has the kernel driver bound, and their UVCIOC_CTRL_QUERY
// reaches the same ASIC that answers its control transfers (a unit the
// camera does not have is refused with ENOENT by the driver, as the real
// one knows only the units of the camera's descriptors).  For programs
// and tests that link both `vcam` and `vcam_v4l2`.
#pragma once

#include <vcam/v4l2_bed.h>
#include <vcam/vcam.h>

#include <cerrno>
#include <string>

namespace vcam::v4l2 {

// The errno a video node answers for what the USB request met.
inline int errno_of_usb_error(int error) {
  switch (error) {
    case LIBUSB_ERROR_PIPE: return EPIPE;  // the unit stalled the request
    case LIBUSB_ERROR_TIMEOUT: return ETIMEDOUT;
    case LIBUSB_ERROR_NO_DEVICE: return ENODEV;
    default: return EIO;
  }
}

// `setup` moved onto `usb`.
inline CameraSetup on_usb_camera(CameraSetup setup, vcam::Camera& usb) {
  for (const vcam::DeviceInfo& d : vcam::Bus::get().devices()) {
    if (d.camera != usb.index()) continue;
    const std::string path = vcam::sysfs_path(d);
    setup.usb_path = path.substr(path.rfind('/') + 1);
    setup.devnum = d.address;
    setup.vid = d.vid;
    setup.pid = d.pid;
  }
  vcam::Camera* camera = &usb;
  setup.extension_unit = [camera](bool get, std::uint8_t unit, std::uint8_t selector, std::uint8_t* data,
                                  std::uint16_t size) {
    if (unit != camera->config().unit) return -ENOENT;
    const int r = camera->driver_query(get, unit, selector, data, size);
    return r < 0 ? -errno_of_usb_error(r) : r;
  };
  setup.driver_bound = [camera] { return camera->plugged() && camera->kernel_driver_active(); };
  return setup;
}

}  // namespace vcam::v4l2

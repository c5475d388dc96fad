// USBDI for kernel-mode client drivers: the URB and USBD definitions plus the internal I/O
// control codes. These are our own definitions, written from the documented USBDI layouts.
#pragma once

#include "../shared/usb.h"
#include "../shared/usbioctl.h"

// USBDI interface versions reported by USBD_GetUSBDIVersion.
#define USBDI_VERSION 0x00000600

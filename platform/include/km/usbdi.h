// USBDI for kernel-mode client drivers: the URB and USBD definitions plus the internal I/O
// control codes, in one include.
#pragma once

#include "../shared/usb.h"
#include "../shared/usbioctl.h"

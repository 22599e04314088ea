/* <gpgpu/kernel.h>, the public header's former name, kept for the hosts that include it. */
#include "gpgpu.h"

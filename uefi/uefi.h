// Umbrella include: every UEFI and PI declaration of the project, for code that wants them all.
// Each header also stands on its own; prefer the single header where only one is needed.
#pragma once

#include "uefi/base.h"
#include "uefi/system_table.h"

#include "uefi/pi/dxe_services.h"
#include "uefi/pi/hob.h"

#include "uefi/protocol/arp.h"
#include "uefi/protocol/component_name.h"
#include "uefi/protocol/device_path.h"
#include "uefi/protocol/dhcp4.h"
#include "uefi/protocol/dpc.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/ip4.h"
#include "uefi/protocol/ip4_config2.h"
#include "uefi/protocol/ipsec2.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/managed_network.h"
#include "uefi/protocol/mtftp4.h"
#include "uefi/protocol/service_binding.h"
#include "uefi/protocol/shell.h"
#include "uefi/protocol/shell_parameters.h"
#include "uefi/protocol/simple_file_system.h"
#include "uefi/protocol/simple_network.h"
#include "uefi/protocol/udp4.h"
#include "uefi/protocol/unicode_collation.h"

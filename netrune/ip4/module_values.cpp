// The two values the whole driver shares across its services: whether IPsec was seen and the
// next IPv4 Identification. Relies on ip4_records.h for their declarations.
#include "netrune/ip4/ip4_records.h"

BOOLEAN IpSecPresent = FALSE;
UINT16 Ip4NextIdentification = 0;

/* The manufacturer's IEEE OUI of this product, six upper-case hexadecimal
 * digits: the one definition. The DHCP client sends it in its option 125,
 * the DHCP server's vendor options carry it and the TR-069 device
 * information answers it. */
#ifndef GW_OUI_H
#define GW_OUI_H

#define GW_MANUFACTURER_OUI "02C0DE"

#endif

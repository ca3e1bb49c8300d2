/* DeviceInfo and the top-level device counts: fixed texts, boot variables
 * and the up time through sysmgr-0, orch's log, the provisioning code, and
 * the upstream gateway's identity of /var/tmp/opt125.bin. Every function
 * has the parameter shape (op, value, locate, argv, argc). */
#ifndef AGENT_DEVICE_DEV_INFO_H
#define AGENT_DEVICE_DEV_INFO_H

#define DEV_IDENTITY_MAX 64 /* characters an identity answer holds */
#define OPT125_FIELD 40     /* bytes of one field of opt125.bin */
#define OPT125_SIZE 120     /* product class, serial number, OUI */

/* Field 0, 1 or 2 of an opt125.bin record (OPT125_SIZE bytes) as text
 * into out (OPT125_FIELD + 1 bytes). */
void dev_opt125_field(const char *record, int field, char *out);

int dev_wandev_num(int op, void *value, int *locate, char **argv, int argc);
int dev_landev_num(int op, void *value, int *locate, char **argv, int argc);
int dev_DeviceStatus(int op, void *value, int *locate, char **argv, int argc);
int dev_Version(int op, void *value, int *locate, char **argv, int argc);
int dev_DeviceSummary(int op, void *value, int *locate, char **argv, int argc);
int dev_Description(int op, void *value, int *locate, char **argv, int argc);
int dev_Manufacturer(int op, void *value, int *locate, char **argv, int argc);
int dev_ManufacturerOUI(int op, void *value, int *locate, char **argv, int argc);
int dev_ProductClass(int op, void *value, int *locate, char **argv, int argc);
int dev_UpTime(int op, void *value, int *locate, char **argv, int argc);
int dev_DeviceLog(int op, void *value, int *locate, char **argv, int argc);
int dev_ProvisioningCode(int op, void *value, int *locate, char **argv, int argc);
int devLanMACAddress(int op, void *value, int *locate, char **argv, int argc);
int devLanIPAddress(int op, void *value, int *locate, char **argv, int argc);
int devGwiManufOUI(int op, void *value, int *locate, char **argv, int argc);
int devGwiSerialNum(int op, void *value, int *locate, char **argv, int argc);
int devGwiProuctClass(int op, void *value, int *locate, char **argv, int argc);

#endif

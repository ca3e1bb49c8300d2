/* InternetGatewayDevice.IPPingDiagnostics, kept in diagnostic-0 with its
 * result record in /var/asd/ipping_diagnostic.conf, and the TR-143
 * DownloadDiagnostics and UploadDiagnostics with their transport lists,
 * kept in tr143-0. */
#ifndef AGENT_DEVICE_DIAG_H
#define AGENT_DEVICE_DIAG_H

#include <stddef.h>
#include <stdint.h>

#include "dev_func.h"

#define PING_RECORD_SIZE 352 /* one result record as tr069-0 writes it */

/* IP ping. The result record's state name ("None" for fewer than 4 bytes,
 * empty for an unknown status), and its word n (1 to 5), which counts only
 * in a whole record of a completed ping (else 0). */
const char *ping_record_state(const unsigned char *data, size_t size);
int32_t ping_record_word(const unsigned char *data, size_t size, int n);
/* The interface a ping Interface path names: 'W' with the WANDevice and
 * WANConnectionDevice numbers, or 'L' with the LANDevice and IPInterface
 * numbers, in locate[0] and locate[1]. 0, or -1 for any other path. */
int ping_path_locate(const char *path, char *kind, int *locate);
int set_diagnostic_iface(const char *iface);
int dev_IPPing_DiagnosticsState(int op, void *value, int *locate, char **argv, int argc);
int dev_IPPing_Host(int op, void *value, int *locate, char **argv, int argc);
int dev_IPPing_Interface(int op, void *value, int *locate, char **argv, int argc);
int dev_IPPing_NumberOfRepetitions(int op, void *value, int *locate, char **argv, int argc);
int dev_IPPing_Timeout(int op, void *value, int *locate, char **argv, int argc);
int dev_IPPing_DataBlockSize(int op, void *value, int *locate, char **argv, int argc);
int dev_IPPing_DSCP(int op, void *value, int *locate, char **argv, int argc);
int dev_IPPing_SuccessCount(int op, void *value, int *locate, char **argv, int argc);
int dev_IPPing_FailureCount(int op, void *value, int *locate, char **argv, int argc);
int dev_IPPing_AverageResponseTime(int op, void *value, int *locate, char **argv, int argc);
int dev_IPPing_MaximumResponseTime(int op, void *value, int *locate, char **argv, int argc);
int dev_IPPing_MinimumResponseTime(int op, void *value, int *locate, char **argv, int argc);

/* TR-143 download and upload. */
int dev_tr143_DownDiagnosticsState(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_UpDiagnosticsState(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_DownURL(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_UpURL(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_DownInterface(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_UpInterface(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_DownDSCP(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_UpDSCP(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_DownEthernetPriority(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_UpEthernetPriority(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_UpTestFileLength(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_DownROMTime(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_UpROMTime(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_DownBOMTime(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_UpBOMTime(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_DownEOMTime(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_UpEOMTime(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_DownTCPOpenRequestTime(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_UpTCPOpenRequestTime(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_DownTCPOpenResponseTime(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_UpTCPOpenResponseTime(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_DownTestBytesReceived(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_DownTotalBytesReceived(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_UpTotalBytesSent(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_DownloadTransports(int op, void *value, int *locate, char **argv, int argc);
int dev_tr143_UploadTransports(int op, void *value, int *locate, char **argv, int argc);

#endif

/* Recognising pcapdump's own TCP stream among captured packets: in user
 * space for every packet, and as a classic BPF socket filter for the kernel. */
#ifndef PCAP_OWN_H
#define PCAP_OWN_H

#include <linux/filter.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PCAP_LINK_ETHERNET 1
#define PCAP_LINK_RAW_IP 12
#define PCAP_FILTER_MAX 20

/* 1 when the packet (of the link type) is an IPv4 TCP segment from or to
 * the port, else 0 (also for packets too short to tell). */
int pcap_is_own_traffic(const uint8_t *pkt, size_t len, int linktype, uint16_t port);

/* Writes the filter that drops those segments into prog (room for
 * PCAP_FILTER_MAX instructions); returns the number of instructions. */
size_t pcap_build_filter(struct sock_filter *prog, int linktype, uint16_t port);

#ifdef __cplusplus
}
#endif

#endif

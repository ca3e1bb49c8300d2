/* The peer address of a WDS link as wdskey's -m option gives it: six pairs
 * of hexadecimal digits in either case, each pair optionally followed by
 * ':'. The text comes from the link's settings unchecked. */
#ifndef WDS_MAC_H
#define WDS_MAC_H

#ifdef __cplusplus
extern "C" {
#endif

/* Fills mac from s; a character that is not a hexadecimal digit counts as
 * 0 and bytes the text does not reach stay 0. */
void wds_parse_mac(const char *s, unsigned char mac[6]);

#ifdef __cplusplus
}
#endif

#endif

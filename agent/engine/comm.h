/* The ACS transport's URL state and retry interval, and the URL parser
 * shared by the session and the file transfers. */
#ifndef AGENT_ENGINE_COMM_H
#define AGENT_ENGINE_COMM_H

#define URL_TEXT 128  /* a URL holds at most 127 characters */
#define HOST_TEXT 33
#define PORT_TEXT 16
#define PATH_URL_TEXT 100

extern int conn_mode_flag;             /* 0 "http://", 1 "https://", -1 neither */
extern int no_port_flag;               /* 1 when the URL named no port */
extern char g_acs_name[HOST_TEXT];     /* host as the URL writes it */
extern char acs_ip[HOST_TEXT];         /* dotted IPv4 address of the host */
extern char http_port[PORT_TEXT];      /* "80", "443" or the URL's digits */
extern char acs_path[PATH_URL_TEXT];   /* from the first "/" on; "/" when none */
extern int retry_interval;             /* seconds before the next attempt */

/* Splits url into host (when want_host), dotted address, port text, path
 * and scheme, resolving the host; *no_port is 1 when a default port was
 * filled in. The outputs have the sizes above. 0 or -1. */
int dev_get_acs_ip_path(const char *url, char *host, char *ip, char *port, char *path, int *scheme,
                        int want_host, int *no_port);

#endif

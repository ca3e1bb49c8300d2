/* Guest client of the ipt_weburl test: one HTTP request over TCP, and what
 * came of it.
 *
 *   http_probe IP PORT TARGET [HEADER...]
 *
 * sends "GET TARGET HTTP/1.1", each HEADER as a line, "Connection: close"
 * and the blank line, and prints "answered" (a status line came back),
 * "reset" (the connection was reset), "closed" or "timeout". */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
  struct sockaddr_in a;
  struct timeval tv = {10, 0};
  char req[2048], buf[64];
  int s, n = 0;
  ssize_t got;

  if (argc < 4)
    return 2;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)atoi(argv[2]));
  if (inet_pton(AF_INET, argv[1], &a.sin_addr) != 1)
    return 2;
  n += snprintf(req + n, sizeof(req) - (size_t)n, "GET %s HTTP/1.1\r\n", argv[3]);
  for (int i = 4; i < argc && n < (int)sizeof(req) - 64; i++)
    n += snprintf(req + n, sizeof(req) - (size_t)n, "%s\r\n", argv[i]);
  n += snprintf(req + n, sizeof(req) - (size_t)n, "Connection: close\r\n\r\n");
  s = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (connect(s, (struct sockaddr *)&a, sizeof(a)) != 0) {
    printf("connect failed: %s\n", strerror(errno));
    return 1;
  }
  if (write(s, req, (size_t)n) != n) {
    printf(errno == ECONNRESET ? "reset\n" : "write failed\n");
    return 0;
  }
  got = read(s, buf, sizeof(buf));
  if (got > 5 && memcmp(buf, "HTTP/", 5) == 0)
    printf("answered\n");
  else if (got < 0 && errno == ECONNRESET)
    printf("reset\n");
  else if (got < 0)
    printf("timeout\n");
  else
    printf("closed\n");
  close(s);
  return 0;
}

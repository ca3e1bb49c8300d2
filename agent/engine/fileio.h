/* Whole-file reads and replacing writes of device paths. A replacing write
 * never replaces a symbolic link: it writes a temporary file beside the
 * link's final target and renames it over that target. */
#ifndef AGENT_ENGINE_FILEIO_H
#define AGENT_ENGINE_FILEIO_H

#include <stddef.h>

#include <string>

bool read_whole_file(const char *device_path, std::string &out);
bool replace_file(const char *device_path, const void *data, size_t n);
bool file_exists(const char *device_path);
/* All n bytes from or to an open descriptor (EINTR retried); false on a
 * short transfer. */
bool read_all(int fd, void *buf, size_t n);
bool write_all(int fd, const void *data, size_t n);

#endif

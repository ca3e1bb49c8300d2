/* Whole files between disk and memory, and the engine's Base64 file form
 * of a configuration: "bs64" then the standard Base64 text of the file.
 * Paths are device paths. Results: 0, 9002 for a file or memory failure,
 * -1 from decode64_file for a file without the marker. */
#ifndef AGENT_ENGINE_CHKSUM_H
#define AGENT_ENGINE_CHKSUM_H

#define BS64_MARKER "bs64"

/* The whole file in a new buffer of its length plus a NUL (malloc: the
 * caller frees it). */
int read_file_contents(const char *path, long *length, char **buffer);
/* Creates or truncates the file and writes exactly length bytes. */
int write_contents(const char *path, const char *data, long length);
/* Input and output may be the same path. */
int encode64_file(const char *in_path, const char *out_path);
int decode64_file(const char *in_path, const char *out_path);

#endif

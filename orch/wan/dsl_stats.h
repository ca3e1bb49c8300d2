/* DSL statistics by TR-098 parameter name: each name runs a fixed xdslctl
 * pipeline, scans its output with a fixed format and answers the
 * normalised words, one response item per scanned line. */
#ifndef ORCH_DSL_STATS_H
#define ORCH_DSL_STATS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "msgclient.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Instance_s;

#define DSL_STAT_FIELDS 8
#define DSL_STAT_FIELD_SIZE 32
#define DSL_STAT_VALUE_SIZE 128
#define DSL_STAT_NOT_MINE 255

/* 0, the name's failure code when its pipeline cannot be started, or
 * DSL_STAT_NOT_MINE when key is no statistics name. */
uint32_t DslStatQueryAsk(struct Instance_s *inst, UIKeyList_s *response, const char *key, const char *value);

/* Rewrites one field buffer (DSL_STAT_FIELD_SIZE bytes) by the rule of the
 * name. */
void DslStatExceptionsDo(const char *name, char *field);
/* DslStatExceptionsDo on each field of a NULL-terminated list. */
void DslStatExceptions(const char *name, ...);

/* One scan of the stream in the manner of fscanf, for formats made of
 * blanks (any run of white space, also none), literal characters, "%s"
 * and "%*s": each stored word goes to the next field, cut to
 * DSL_STAT_FIELD_SIZE - 1 characters. The number of words stored, or -1
 * when the input ended before anything was stored. */
int DslStatScan(FILE *in, const char *format, char fields[][DSL_STAT_FIELD_SIZE]);

/* The statistics names in table order (NULL-terminated), for tests. */
const char *DslStatName(size_t index);

/* Runs the scan loop of a name over a stream: calls add(value, ctx) for
 * every value built, and once with "0" when the last value is empty. 0, or
 * DSL_STAT_NOT_MINE for an unknown name. */
uint32_t DslStatAnswerFrom(const char *name, FILE *in, void (*add)(const char *value, void *ctx), void *ctx);

/* The line that closes each per-tone list's output in the one shell run of
 * the six lists' pipelines. */
#define DSL_TONE_END "@@ per-tone list end @@"

/* The per-tone list of name from the output of that run (each list's
 * pipeline output, in the order HLINpsds, HLOGpsds, BITSpsds, SNRpsds,
 * QLNpsds, GAINSpsds, followed by a line DSL_TONE_END): add is called as the
 * list's own pipeline would have it. DSL_STAT_NOT_MINE when name is no
 * per-tone list or the output ends before the list's end line. */
uint32_t DslStatToneAnswersFrom(const char *output, size_t length, const char *name,
                                void (*add)(const char *value, void *ctx), void *ctx);

#ifdef __cplusplus
}
#endif

#endif

/* Log texts without secrets: every log line that carries SOAP or HTTP text
 * (requests, received data, value dumps) goes through these. */
#ifndef AGENT_ENGINE_REDACT_H
#define AGENT_ENGINE_REDACT_H

#include <stddef.h>

#include <string>

#define REDACTED "***"

/* 1 when the value of the parameter named name must not be logged. */
bool param_is_secret(const char *name);

/* text (len bytes, may be cut anywhere) with the values of secret
 * parameters, Password elements, Authorization and cookie headers replaced by
 * REDACTED. */
std::string redact_for_log(const char *text, size_t len);
inline std::string redact_for_log(const std::string &text) { return redact_for_log(text.data(), text.size()); }

/* Replaces the user and password of every "scheme://user:password@host" in
 * text by REDACTED; the logger applies it to every line. */
void mask_url_credentials(std::string *text);

/* The first max characters of text (len bytes) as a log shows a message:
 * redacted as above, and with the credentials of every URL masked, also of
 * one the cut goes through. */
std::string redact_head(const char *text, size_t len, size_t max);

#endif

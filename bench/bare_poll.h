#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One poll cycle written against the MySQL C API alone: connect (with the
 * service's options), escape the server name, run the select of the open
 * requests, count its rows, disconnect.  Returns the row count, or -1 with
 * the library's message in `error`. */
long bare_poll_cycle(const char* host, unsigned port, const char* user, const char* password,
                     int entity, const char* server_name, char* error, size_t error_size);

#ifdef __cplusplus
}
#endif

/* The floor of the poll benchmark: the same cycle as the service's, as a
 * plain C program would write it against the same client library. */

#include "bare_poll.h"

#include <mysql.h>
#include <stdio.h>
#include <string.h>

/* Runs one poll on a connection opened and closed within the call; a failure comes back as -1 with
   a text in the caller's buffer. Once the handle exists, each way out closes it. This helper
   copies the library's message before mysql_close, because that text belongs to the handle. */
static long fail(MYSQL* mysql, char* error, size_t error_size) {
  snprintf(error, error_size, "%s", mysql_error(mysql));
  mysql_close(mysql);
  return -1;
}

long bare_poll_cycle(const char* host, unsigned port, const char* user, const char* password,
                     int entity, const char* server_name, char* error, size_t error_size) {
  char escaped[512];
  char sql[1024];
  unsigned timeout = 60, protocol = MYSQL_PROTOCOL_TCP, local_infile = 0;
  my_bool no = 0;
  MYSQL_RES* result;
  long rows;
  size_t name_len = strlen(server_name);
  MYSQL* mysql = mysql_init(NULL);

  if (mysql == NULL) {
    snprintf(error, error_size, "out of memory");
    return -1;
  }
  /* Escaping can double each byte and adds a terminating zero: a name of 255 bytes needs 511 and
     passes, one of 256 needs 513 and is refused. */
  if (name_len * 2 + 1 > sizeof escaped) {
    snprintf(error, error_size, "server name too long");
    mysql_close(mysql);
    return -1;
  }
  mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(mysql, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  mysql_options(mysql, MYSQL_OPT_SSL_ENFORCE, &no);
  if (mysql_real_connect(mysql, host, user, password, "backup", port, NULL, 0) == NULL) {
    return fail(mysql, error, error_size);
  }
  /* Escaping follows the connection's character set, so it comes after the connect. */
  mysql_real_escape_string(mysql, escaped, server_name, (unsigned long)name_len);
  snprintf(sql, sizeof sql,
           "select entidade_id, nome_servidor, data_solicitacao, solicitacao_atendida from "
           "bkp_solicita_reinicializacao where entidade_id = %d  and nome_servidor = '%s'  and "
           "solicitacao_atendida = 0",
           entity, escaped);
  if (mysql_real_query(mysql, sql, (unsigned long)strlen(sql)) != 0) {
    return fail(mysql, error, error_size);
  }
  result = mysql_store_result(mysql);
  /* A select that matches nothing still gives a result, so NULL means failure and 0 rows is a
     valid answer. */
  if (result == NULL) return fail(mysql, error, error_size);
  rows = (long)mysql_num_rows(result);
  mysql_free_result(result);
  mysql_close(mysql);
  return rows;
}

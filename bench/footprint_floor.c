/* The floor of the idle footprint: a bare C program that does the service's
 * work once through the same two client libraries (attach to the backup
 * database, one select, detach; connect to the central database, one select,
 * close), says "ready" on stdout and then sleeps in a 1 s loop, as an idle
 * service at its least would.  Connections and credentials come from the
 * environment (CVB_FLOOR_FB, CVB_FLOOR_FB_USER, CVB_FLOOR_FB_PASSWORD,
 * CVB_FLOOR_MY_HOST, CVB_FLOOR_MY_PORT, CVB_FLOOR_MY_USER, CVB_FLOOR_MY_PASSWORD);
 * a question that fails is reported on stderr and the loop follows anyway. */
#include <ibase.h>
#include <mysql.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char* env(const char* name) {
  const char* v = getenv(name);
  return v != NULL ? v : "";
}

static void add_dpb(char* dpb, short* len, char tag, const char* value) {
  size_t n = strlen(value);
  if (n > 200) n = 200;
  dpb[(*len)++] = tag;
  dpb[(*len)++] = (char)n;
  memcpy(dpb + *len, value, n);
  *len = (short)(*len + n);
}

static void ask_firebird(void) {
  ISC_STATUS_ARRAY st;
  isc_db_handle db = 0;
  isc_tr_handle tr = 0;
  isc_stmt_handle stmt = 0;
  char dpb[512];
  short len = 0;
  char value[64];
  short ind = 0;
  XSQLDA* out = (XSQLDA*)calloc(1, XSQLDA_LENGTH(1));
  const char* sql = "select TAREFA_EM_ANDAMENTO from CONFIGURACOES";

  dpb[len++] = isc_dpb_version1;
  add_dpb(dpb, &len, isc_dpb_user_name, env("CVB_FLOOR_FB_USER"));
  add_dpb(dpb, &len, isc_dpb_password, env("CVB_FLOOR_FB_PASSWORD"));
  out->version = SQLDA_VERSION1;
  out->sqln = 1;
  if (isc_attach_database(st, 0, env("CVB_FLOOR_FB"), &db, len, dpb) ||
      isc_start_transaction(st, &tr, 1, &db, 0, NULL) ||
      isc_dsql_allocate_statement(st, &db, &stmt) ||
      isc_dsql_prepare(st, &tr, &stmt, 0, sql, SQL_DIALECT_V6, out)) {
    fprintf(stderr, "floor: the Firebird question failed (%ld)\n", (long)st[1]);
  } else {
    out->sqlvar[0].sqldata = value;
    out->sqlvar[0].sqlind = &ind;
    out->sqlvar[0].sqltype = SQL_TEXT + 1;
    out->sqlvar[0].sqllen = (short)(sizeof value - 1);
    if (isc_dsql_execute(st, &tr, &stmt, SQL_DIALECT_V6, NULL) ||
        isc_dsql_fetch(st, &stmt, SQL_DIALECT_V6, out) != 0) {
      fprintf(stderr, "floor: the Firebird select failed (%ld)\n", (long)st[1]);
    }
  }
  if (stmt) isc_dsql_free_statement(st, &stmt, DSQL_drop);
  if (tr) isc_commit_transaction(st, &tr);
  if (db) isc_detach_database(st, &db);
  free(out);
}

static void ask_mysql(void) {
  unsigned timeout = 60, protocol = MYSQL_PROTOCOL_TCP;
  MYSQL_RES* result;
  MYSQL* mysql = mysql_init(NULL);
  if (mysql == NULL) return;
  mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  if (mysql_real_connect(mysql, env("CVB_FLOOR_MY_HOST"), env("CVB_FLOOR_MY_USER"),
                         env("CVB_FLOOR_MY_PASSWORD"), "backup",
                         (unsigned)atoi(env("CVB_FLOOR_MY_PORT")), NULL, 0) == NULL ||
      mysql_query(mysql,
                  "select entidade_id, nome_servidor, data_solicitacao, solicitacao_atendida "
                  "from bkp_solicita_reinicializacao where entidade_id = 1  and nome_servidor = "
                  "'FOOTPRINT'  and solicitacao_atendida = 0") != 0 ||
      (result = mysql_store_result(mysql)) == NULL) {
    fprintf(stderr, "floor: the MySQL question failed: %s\n", mysql_error(mysql));
  } else {
    mysql_free_result(result);
  }
  mysql_close(mysql);
}

int main(void) {
  ask_firebird();
  ask_mysql();
  printf("ready\n");
  fflush(stdout);
  for (;;) sleep(1);
}

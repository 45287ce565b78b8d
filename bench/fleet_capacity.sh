#!/usr/bin/env bash
# The central server's capacity in installations, with and without the state
# report (the method is in bench/fleet_capacity.cpp).  Needs the MariaDB test
# server of scripts/mariadb_server.sh (its CVB_MYSQL_* environment), whose
# tables it fills: P installations, each with a handled request (the requests
# table with an index on entity and server name, as the poll's question
# needs) and, for the report, its state row.
#
#   eval "$(scripts/mariadb_server.sh start)"
#   bench/fleet_capacity.sh [BUILD_DIR] [installations P] [clients C] [step seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
installations="${2:-20000}"
clients="${3:-24}"
step="${4:-8}"
: "${CVB_MYSQL_SOCKET:?eval \"\$(scripts/mariadb_server.sh start)\" first}"

sql_as_admin() {
  mariadb --no-defaults --protocol=socket --socket="$CVB_MYSQL_SOCKET" -u "$(id -un)" backup
}

sql_as_admin <<SQL
CREATE INDEX IF NOT EXISTS ix_instalacao ON bkp_solicita_reinicializacao (entidade_id, nome_servidor);
DELETE FROM bkp_solicita_reinicializacao;
INSERT INTO bkp_solicita_reinicializacao (entidade_id, nome_servidor, solicitacao_atendida)
  SELECT seq, CONCAT('srv-', seq, '.cliente.com.br'), 1 FROM seq_1_to_${installations};
DELETE FROM bkp_status_instalacao;
INSERT INTO bkp_status_instalacao (entidade_id, nome_servidor, data_relato, versao, plataforma,
    estado_servico_backup, solicitacoes_atendidas, data_inicio_servico)
  SELECT seq, CONCAT('srv-', seq, '.cliente.com.br'), NOW(), '1.0.0', 'linux-x86_64',
    'executando', 0, NOW() FROM seq_1_to_${installations};
SQL

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for variant in noreport report; do
  "$build/fleet_capacity" "$variant" "$installations" "$clients" "$step"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

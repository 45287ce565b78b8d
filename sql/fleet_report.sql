-- The report table of CvBackup_upt's installations, in the central database
-- "backup" (setting FleetReportTable=bkp_status_instalacao turns the report
-- on).  Every poll of an installation (every 2 minutes) writes its one row,
-- keyed as the restart requests are: entity code and server name.  All
-- moments are the central server's own time: data_relato is its NOW() at
-- the report, the others its NOW() less their age on the installation.

CREATE TABLE IF NOT EXISTS backup.bkp_status_instalacao (
  entidade_id                 INT NOT NULL,
  nome_servidor               VARCHAR(120) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  data_relato                 DATETIME NOT NULL,          -- the last report (server time)
  versao                      VARCHAR(64) NOT NULL,       -- e.g. 1.0.0+g7e2703b
  plataforma                  VARCHAR(32) NOT NULL,       -- linux-x86_64, windows-i686
  estado_servico_backup       VARCHAR(16) NOT NULL,       -- executando / parado
  pid_servico_backup          INT UNSIGNED NULL,          -- NULL: no process
  pid_servidor_apl            INT UNSIGNED NULL,          -- NULL: no process
  data_parada_atualizacao     DATETIME NULL,              -- last stop for an update
  data_reinicio_noturno       DATETIME NULL,              -- last nightly restart done
  tentativas_reinicio_noturno INT NULL,                   -- its attempts
  pid_novo_servidor_apl       INT UNSIGNED NULL,          -- its new pid
  solicitacoes_atendidas      BIGINT UNSIGNED NOT NULL,   -- polls that carried out requests
  data_inicio_servico         DATETIME NOT NULL,          -- the service's start
  ultima_falha                VARCHAR(500) NULL,          -- masked, one line, at most 500
  PRIMARY KEY (entidade_id, nome_servidor),
  KEY ix_data_relato (data_relato)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The central account of the installations (replace the account name and
-- host): it writes its row with INSERT ... ON DUPLICATE KEY UPDATE
-- col = VALUES(col).  INSERT and UPDATE are not enough for that on MariaDB
-- 10.11: it also asks the SELECT right on every column the UPDATE part
-- assigns (error 1143 "SELECT command denied ... for column 'data_relato'"),
-- even when the part assigns only literals; REPLACE would need DELETE
-- instead, with which any installation could erase the rows that show the
-- silent ones.  So the account gets SELECT, INSERT and UPDATE on this table,
-- and nothing more on it.
GRANT SELECT, INSERT, UPDATE ON backup.bkp_status_instalacao TO 'cvbackup_upt'@'%';

-- The installations not heard from in the last 10 minutes (five polls
-- missed), the longest silent first.
SELECT entidade_id, nome_servidor, data_relato,
       TIMESTAMPDIFF(MINUTE, data_relato, NOW()) AS minutos_sem_relato,
       versao, plataforma, estado_servico_backup, ultima_falha
  FROM backup.bkp_status_instalacao
 WHERE data_relato < NOW() - INTERVAL 10 MINUTE
 ORDER BY data_relato;

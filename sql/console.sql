-- The fleet console's (cvbackup_console) own table and account, in the
-- central database "backup", beside the installations' report table
-- (fleet_report.sql) and their request table bkp_solicita_reinicializacao.
--
-- The request table is the installations' and stays as they use it: the
-- console files a request by inserting its entity code and server name (the
-- table's defaults give the rest) and reads the table.  It needs the table's
-- key column `id` (INT AUTO_INCREMENT PRIMARY KEY), to tie its own records to
-- each request:
--
--   CREATE TABLE backup.bkp_solicita_reinicializacao (
--     id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
--     entidade_id INT NOT NULL,
--     nome_servidor VARCHAR(120) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
--     data_solicitacao DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
--     solicitacao_atendida TINYINT NOT NULL DEFAULT 0
--   );

-- Who filed each request through the console (operador, data_registro), and
-- when an installation marked it carried out (data_atendimento).  The console
-- writes the first two; the trigger below writes the third for every
-- request, also one filed by hand (its row then has no operator).
CREATE TABLE IF NOT EXISTS backup.bkp_console_solicitacao (
  id_solicitacao   INT NOT NULL PRIMARY KEY,                -- bkp_solicita_reinicializacao.id
  operador         VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NULL,
  data_registro    DATETIME NULL,                            -- when the console filed it
  data_atendimento DATETIME NULL                             -- when it was marked carried out
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The installations mark requests with UPDATE ... SET solicitacao_atendida = 1
-- and write no time: this trigger, run with the rights of whoever creates it,
-- keeps the moment a request went from open to carried out.  It never makes
-- the installations' UPDATE fail: any error inside it is swallowed, so a
-- missing or broken console table costs the time only, never the marking.
DROP TRIGGER IF EXISTS backup.bkp_solicita_reinicializacao_atendida;
DELIMITER //
CREATE TRIGGER backup.bkp_solicita_reinicializacao_atendida
AFTER UPDATE ON backup.bkp_solicita_reinicializacao FOR EACH ROW
BEGIN
  DECLARE CONTINUE HANDLER FOR SQLEXCEPTION BEGIN END;
  IF OLD.solicitacao_atendida = 0 AND NEW.solicitacao_atendida <> 0 THEN
    INSERT INTO backup.bkp_console_solicitacao (id_solicitacao, data_atendimento)
    VALUES (NEW.id, NOW())
    ON DUPLICATE KEY UPDATE data_atendimento = COALESCE(data_atendimento, NOW());
  END IF;
END//
DELIMITER ;

-- The console's account (replace the account name and host; the console runs
-- beside the central server): it reads the report and the requests, files a
-- request with its entity code and server name only (it cannot mark one
-- carried out, change or delete one), and keeps who filed it.  Nothing else.
-- It is made locked and without a password, so that no shared password ever
-- opens it: give it its own and unlock it afterwards, e.g.
--   ALTER USER 'cvbackup_console'@'localhost' IDENTIFIED BY '...' ACCOUNT UNLOCK;
CREATE USER IF NOT EXISTS 'cvbackup_console'@'localhost' ACCOUNT LOCK;
GRANT SELECT ON backup.bkp_status_instalacao TO 'cvbackup_console'@'localhost';
GRANT SELECT, INSERT (entidade_id, nome_servidor) ON backup.bkp_solicita_reinicializacao
  TO 'cvbackup_console'@'localhost';
GRANT SELECT, INSERT (id_solicitacao, operador, data_registro) ON backup.bkp_console_solicitacao
  TO 'cvbackup_console'@'localhost';

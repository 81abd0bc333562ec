-- qoraudit database and tables on MySQL/MariaDB. Safe to run again: creates only what is
-- missing and seeds the rotation settings only when the table is empty.

CREATE DATABASE IF NOT EXISTS audit;

CREATE TABLE IF NOT EXISTS audit.tbl_audit_log (
id bigint(20) unsigned NOT NULL AUTO_INCREMENT,
subject varchar(64) DEFAULT NULL,
subject_attr varchar(64) DEFAULT NULL,
object varchar(2048) DEFAULT NULL,
object_attr varchar(64) DEFAULT NULL,
detail varchar(2048) DEFAULT NULL,
result tinyint(4) DEFAULT NULL,
time datetime DEFAULT NULL,
level tinyint(4) DEFAULT NULL,
type tinyint(4) DEFAULT NULL,
product tinyint(4) DEFAULT NULL,
mtype int(4) DEFAULT NULL,
subtype int(4) DEFAULT NULL,
reservation varchar(2048) DEFAULT NULL,
PRIMARY KEY (id),
KEY time (time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb3 COLLATE=utf8_bin;

CREATE TABLE IF NOT EXISTS audit.tbl_rotate_conf (
rotate_interval int(11) NOT NULL,
rotate_time varchar(64) NOT NULL,
last_rotate datetime NOT NULL,
max_bak int(11) NOT NULL,
strategy varchar(16) NOT NULL,
days int(11) NOT NULL,
maxcount bigint(20) NOT NULL,
volumn bigint(20) NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb3 COLLATE=utf8_bin;

-- last_rotate: the time of creation; the daemon keeps times in UTC on MySQL.
INSERT INTO audit.tbl_rotate_conf (rotate_interval, rotate_time, last_rotate, max_bak, strategy, days, maxcount, volumn)
SELECT 1, '02:00:00', UTC_TIMESTAMP(), 7, 'days', 30, 1000000, 100 FROM DUAL
WHERE NOT EXISTS (SELECT 1 FROM audit.tbl_rotate_conf);

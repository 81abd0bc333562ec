-- qoraudit tables on SQLite. Safe to run again: creates only what is missing and seeds the
-- rotation settings only when the table is empty.

CREATE TABLE IF NOT EXISTS tbl_audit_log (
id integer PRIMARY KEY  AUTOINCREMENT NOT NULL,
subject varchar(64) DEFAULT NULL,
subject_attr varchar(64) DEFAULT NULL,
object varchar(64) DEFAULT NULL,
object_attr varchar(64) DEFAULT NULL,
detail varchar(2048) DEFAULT NULL,
result tinyint(4) DEFAULT NULL,
time datetime DEFAULT NULL,
level tinyint(4) DEFAULT NULL,
type tinyint(4) DEFAULT NULL,
product tinyint(4) DEFAULT NULL,
mtype tinyint(4) DEFAULT NULL,
subtype tinyint(4) DEFAULT NULL,
reservation varchar(2048) DEFAULT NULL
);

CREATE INDEX IF NOT EXISTS tbl_audit_log_time ON tbl_audit_log (time);

CREATE TABLE IF NOT EXISTS tbl_rotate_conf (
rotate_interval integer NOT NULL,
rotate_time varchar(64) NOT NULL,
last_rotate datetime NOT NULL,
max_bak integer NOT NULL,
strategy varchar(16) NOT NULL,
days integer NOT NULL,
maxcount integer NOT NULL,
volumn integer NOT NULL
);

-- last_rotate: the time of creation, in UTC, in the form the daemon writes times.
INSERT INTO tbl_rotate_conf (rotate_interval, rotate_time, last_rotate, max_bak, strategy, days, maxcount, volumn)
SELECT 1, '02:00:00', strftime('%Y-%m-%d %H:%M:%S+00:00', 'now'), 7, 'days', 30, 1000000, 100
WHERE NOT EXISTS (SELECT 1 FROM tbl_rotate_conf);

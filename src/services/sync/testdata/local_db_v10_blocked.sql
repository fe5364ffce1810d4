-- A version 10 file whose legacy local_messages is a view: dropping it as a table fails, so
-- the upgrade stops after step 11.
CREATE TABLE IF NOT EXISTS local_chat_sessions (session_id TEXT NOT NULL, user_id TEXT NOT NULL, device_id TEXT NOT NULL, title TEXT NULL, line_count INTEGER NOT NULL DEFAULT 0, byte_size INTEGER NOT NULL DEFAULT 0, forked_from TEXT NULL, project_id TEXT NULL, mtime INTEGER NOT NULL, deleted INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0, 1)), PRIMARY KEY (session_id));
CREATE TABLE IF NOT EXISTS sync_cursors (user_id TEXT NOT NULL, table_key TEXT NOT NULL, cursor INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (user_id, table_key));
CREATE TABLE IF NOT EXISTS pending_ops (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, kind TEXT NOT NULL, row_id TEXT NOT NULL, payload_json TEXT NOT NULL, queued_at INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0);
CREATE VIEW local_messages AS SELECT 1 AS x;
PRAGMA user_version = 10;

-- local.db as a version 4 build left it: outbox, cursors, orchard, generic and dictionary
-- mirrors, and the conversation tables that later versions dropped.
CREATE TABLE IF NOT EXISTS local_trees (id TEXT NOT NULL, user_id TEXT NOT NULL, entity_json TEXT NOT NULL, user_seq INTEGER NULL, updated_at INTEGER NOT NULL, created_at INTEGER NOT NULL, deleted_at INTEGER NULL, PRIMARY KEY (id));
CREATE TABLE IF NOT EXISTS local_care_logs (id TEXT NOT NULL, tree_id TEXT NOT NULL, user_id TEXT NOT NULL, entity_json TEXT NOT NULL, user_seq INTEGER NULL, performed_at INTEGER NOT NULL, created_at INTEGER NOT NULL, deleted_at INTEGER NULL, PRIMARY KEY (id));
CREATE TABLE IF NOT EXISTS local_photos (id TEXT NOT NULL, user_id TEXT NOT NULL, tree_id TEXT NULL, entity_json TEXT NOT NULL, user_seq INTEGER NULL, captured_at INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, deleted_at INTEGER NULL, PRIMARY KEY (id));
CREATE TABLE IF NOT EXISTS local_generic_rows (table_key TEXT NOT NULL, id TEXT NOT NULL, user_id TEXT NOT NULL, entity_json TEXT NOT NULL, user_seq INTEGER NULL, created_at INTEGER NOT NULL, deleted_at INTEGER NULL, PRIMARY KEY (table_key, id));
CREATE TABLE IF NOT EXISTS local_dictionary_rows (table_key TEXT NOT NULL, id TEXT NOT NULL, entity_json TEXT NOT NULL, PRIMARY KEY (table_key, id));
CREATE TABLE IF NOT EXISTS local_dictionary_versions (table_key TEXT NOT NULL, version INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (table_key));
CREATE TABLE IF NOT EXISTS sync_cursors (user_id TEXT NOT NULL, table_key TEXT NOT NULL, cursor INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (user_id, table_key));
CREATE TABLE IF NOT EXISTS pending_ops (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, kind TEXT NOT NULL, row_id TEXT NOT NULL, payload_json TEXT NOT NULL, queued_at INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0);
CREATE TABLE local_conversations (id TEXT NOT NULL PRIMARY KEY, title TEXT);
CREATE TABLE local_messages (id TEXT NOT NULL PRIMARY KEY, conversation_id TEXT NOT NULL, body TEXT);
INSERT INTO local_trees VALUES ('t1', 'u1', '{"id":"t1"}', 3, 1700000000, 1690000000, NULL);
INSERT INTO sync_cursors VALUES ('u1', 'orchard_trees', 3);
INSERT INTO pending_ops (user_id, kind, row_id, payload_json, queued_at) VALUES ('u1', 'generic_upsert:orchard_trees', 't1', '{}', 1700000000);
PRAGMA user_version = 4;

-- local.db as a version 7 build left it: conversation metadata with its project column and
-- the first friend tables, before remarks, avatars and cached profiles.
CREATE TABLE IF NOT EXISTS local_chat_sessions (session_id TEXT NOT NULL, user_id TEXT NOT NULL, device_id TEXT NOT NULL, title TEXT NULL, line_count INTEGER NOT NULL DEFAULT 0, byte_size INTEGER NOT NULL DEFAULT 0, forked_from TEXT NULL, mtime INTEGER NOT NULL, deleted INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0, 1)), project_id TEXT NULL, PRIMARY KEY (session_id));
CREATE TABLE IF NOT EXISTS local_friendships (user_id TEXT NOT NULL, friend_id TEXT NOT NULL, status TEXT NOT NULL, alias TEXT NULL, user_seq INTEGER NOT NULL, mtime INTEGER NOT NULL, PRIMARY KEY (user_id, friend_id));
CREATE TABLE IF NOT EXISTS local_friend_messages (id TEXT NOT NULL, sender_id TEXT NOT NULL, receiver_id TEXT NOT NULL, msg_type TEXT NOT NULL, content TEXT NOT NULL, payload TEXT NOT NULL DEFAULT '{}', user_seq INTEGER NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY (id));
CREATE TABLE IF NOT EXISTS local_trees (id TEXT NOT NULL, user_id TEXT NOT NULL, entity_json TEXT NOT NULL, user_seq INTEGER NULL, updated_at INTEGER NOT NULL, created_at INTEGER NOT NULL, deleted_at INTEGER NULL, PRIMARY KEY (id));
CREATE TABLE IF NOT EXISTS local_care_logs (id TEXT NOT NULL, tree_id TEXT NOT NULL, user_id TEXT NOT NULL, entity_json TEXT NOT NULL, user_seq INTEGER NULL, performed_at INTEGER NOT NULL, created_at INTEGER NOT NULL, deleted_at INTEGER NULL, PRIMARY KEY (id));
CREATE TABLE IF NOT EXISTS local_photos (id TEXT NOT NULL, user_id TEXT NOT NULL, tree_id TEXT NULL, entity_json TEXT NOT NULL, user_seq INTEGER NULL, captured_at INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, deleted_at INTEGER NULL, PRIMARY KEY (id));
CREATE TABLE IF NOT EXISTS local_generic_rows (table_key TEXT NOT NULL, id TEXT NOT NULL, user_id TEXT NOT NULL, entity_json TEXT NOT NULL, user_seq INTEGER NULL, created_at INTEGER NOT NULL, deleted_at INTEGER NULL, PRIMARY KEY (table_key, id));
CREATE TABLE IF NOT EXISTS local_dictionary_rows (table_key TEXT NOT NULL, id TEXT NOT NULL, entity_json TEXT NOT NULL, PRIMARY KEY (table_key, id));
CREATE TABLE IF NOT EXISTS local_dictionary_versions (table_key TEXT NOT NULL, version INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (table_key));
CREATE TABLE IF NOT EXISTS sync_cursors (user_id TEXT NOT NULL, table_key TEXT NOT NULL, cursor INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (user_id, table_key));
CREATE TABLE IF NOT EXISTS pending_ops (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, kind TEXT NOT NULL, row_id TEXT NOT NULL, payload_json TEXT NOT NULL, queued_at INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0);
CREATE TABLE local_conversations (id TEXT NOT NULL PRIMARY KEY, title TEXT);
INSERT INTO local_chat_sessions (session_id, user_id, device_id, title, mtime, project_id) VALUES ('s1', 'u1', 'd1', 'First', 1700000000, 'p1');
INSERT INTO local_friendships VALUES ('u1', 'f1', 'accepted', 'Ann', 5, 1700000000);
INSERT INTO local_friend_messages (id, sender_id, receiver_id, msg_type, content, user_seq, created_at) VALUES ('m1', 'u1', 'f1', 'text', 'hi', 6, 1700000001);
PRAGMA user_version = 7;

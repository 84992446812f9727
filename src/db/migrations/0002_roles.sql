-- +disable-foreign-keys
-- Roles become rows of their own with their permissions, and users.role a foreign key on
-- roles.name instead of a fixed CHECK list.
--
-- The migration runner executes this script with foreign-key enforcement switched off, for
-- the rebuild of "users" below: SQLite tracks deferred foreign-key violations by the internal
-- id of a table, so dropping "users" and renaming another table to its name fails even with
-- deferred foreign keys while other tables (sessions, audit_log, inventory.updated_by) refer
-- to it.

CREATE TABLE roles (
    name      TEXT PRIMARY KEY,
    is_system INTEGER NOT NULL DEFAULT 0
);
INSERT INTO roles (name, is_system) VALUES ('admin', 1);
INSERT INTO roles (name, is_system) VALUES ('user', 1);

CREATE TABLE role_permissions (
    role_name  TEXT NOT NULL REFERENCES roles(name) ON UPDATE CASCADE ON DELETE CASCADE,
    permission TEXT NOT NULL,
    PRIMARY KEY (role_name, permission)
);
INSERT INTO role_permissions (role_name, permission) VALUES ('admin', 'inventory.read');
INSERT INTO role_permissions (role_name, permission) VALUES ('admin', 'inventory.write');
INSERT INTO role_permissions (role_name, permission) VALUES ('admin', 'masterdata.read');
INSERT INTO role_permissions (role_name, permission) VALUES ('admin', 'masterdata.write');
INSERT INTO role_permissions (role_name, permission) VALUES ('admin', 'users.manage');
INSERT INTO role_permissions (role_name, permission) VALUES ('admin', 'roles.manage');
INSERT INTO role_permissions (role_name, permission) VALUES ('user', 'inventory.read');
INSERT INTO role_permissions (role_name, permission) VALUES ('user', 'inventory.write');

-- With enforcement off, the ON DELETE CASCADE of sessions does not fire when "users" is
-- dropped; the sessions are set aside and restored explicitly so that nobody is logged out
-- and no session is left pointing at nothing.
CREATE TEMP TABLE sessions_keep AS SELECT id, user_id, expires_at, created_at FROM sessions;
DELETE FROM sessions;

CREATE TABLE users_new (
    id            INTEGER PRIMARY KEY,
    username      TEXT UNIQUE NOT NULL,
    password_hash TEXT NOT NULL,
    role          TEXT NOT NULL REFERENCES roles(name) ON UPDATE CASCADE,
    created_at    TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
-- Ids are kept, so every reference to a user stays valid. The old CHECK allowed only "admin"
-- and "user", both of which now exist as roles.
INSERT INTO users_new (id, username, password_hash, role, created_at)
    SELECT id, username, password_hash, role, created_at FROM users;
DROP TABLE users;
ALTER TABLE users_new RENAME TO users;

INSERT INTO sessions (id, user_id, expires_at, created_at)
    SELECT id, user_id, expires_at, created_at FROM sessions_keep;
DROP TABLE sessions_keep;

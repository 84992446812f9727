-- Initial schema: login accounts and sessions, master data, the yearly stock table and the
-- security audit log, with the manufacturers and colours the shop starts with.

CREATE TABLE users (
    id            INTEGER PRIMARY KEY,
    username      TEXT UNIQUE NOT NULL,
    password_hash TEXT NOT NULL,
    role          TEXT NOT NULL CHECK (role IN ('admin', 'user')),
    created_at    TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE sessions (
    id         TEXT PRIMARY KEY,
    user_id    INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    expires_at TIMESTAMP NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_sessions_expires ON sessions(expires_at);

CREATE TABLE manufacturers (
    id   INTEGER PRIMARY KEY,
    name TEXT UNIQUE NOT NULL
);

CREATE TABLE models (
    id              INTEGER PRIMARY KEY,
    manufacturer_id INTEGER NOT NULL REFERENCES manufacturers(id),
    name            TEXT NOT NULL,
    active          INTEGER NOT NULL DEFAULT 1,
    UNIQUE (manufacturer_id, name)
);
CREATE INDEX idx_models_manufacturer ON models(manufacturer_id);

CREATE TABLE colors (
    id   INTEGER PRIMARY KEY,
    name TEXT UNIQUE NOT NULL
);

CREATE TABLE inventory (
    id            INTEGER PRIMARY KEY,
    business_year INTEGER NOT NULL,
    model_id      INTEGER NOT NULL REFERENCES models(id),
    color_id      INTEGER NOT NULL REFERENCES colors(id),
    ordered_open  INTEGER NOT NULL DEFAULT 0,
    announced     INTEGER NOT NULL DEFAULT 0,
    delivered     INTEGER NOT NULL DEFAULT 0,
    sold          INTEGER NOT NULL DEFAULT 0,
    demo          INTEGER NOT NULL DEFAULT 0,
    reordered     INTEGER NOT NULL DEFAULT 0,
    notes         TEXT,
    updated_at    TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_by    INTEGER REFERENCES users(id),
    UNIQUE (business_year, model_id, color_id)
);
CREATE INDEX idx_inventory_year ON inventory(business_year);
CREATE INDEX idx_inventory_model ON inventory(model_id);

CREATE TABLE audit_log (
    id         INTEGER PRIMARY KEY,
    user_id    INTEGER REFERENCES users(id),
    action     TEXT NOT NULL,
    entity     TEXT NOT NULL,
    entity_id  INTEGER,
    diff_json  TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);

-- One statement each, so the ids follow this order on a fresh database.
INSERT INTO manufacturers (name) VALUES ('Benda');
INSERT INTO manufacturers (name) VALUES ('Voge');
INSERT INTO manufacturers (name) VALUES ('Zontes');
INSERT INTO manufacturers (name) VALUES ('Benelli');
INSERT INTO manufacturers (name) VALUES ('Kymco');
INSERT INTO manufacturers (name) VALUES ('Keeway');

INSERT INTO colors (name) VALUES ('schwarz');
INSERT INTO colors (name) VALUES ('weiß');
INSERT INTO colors (name) VALUES ('rot');
INSERT INTO colors (name) VALUES ('blau');
INSERT INTO colors (name) VALUES ('grau');
INSERT INTO colors (name) VALUES ('grün');
INSERT INTO colors (name) VALUES ('silber');

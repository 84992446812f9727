-- The sale date of a vehicle (NULL for vehicles that exist already) and the per-vehicle
-- change protocol.
ALTER TABLE vehicles ADD COLUMN sold_at DATETIME;

CREATE TABLE vehicle_audit_log (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    vehicle_id INTEGER NOT NULL REFERENCES vehicles(id) ON DELETE CASCADE,
    user_id    INTEGER REFERENCES users(id) ON DELETE SET NULL,
    action     TEXT NOT NULL,
    field      TEXT NOT NULL DEFAULT '',
    old_value  TEXT NOT NULL DEFAULT '',
    new_value  TEXT NOT NULL DEFAULT '',
    changed_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_vaudit_vehicle ON vehicle_audit_log(vehicle_id, changed_at);
CREATE INDEX idx_vaudit_date ON vehicle_audit_log(changed_at);

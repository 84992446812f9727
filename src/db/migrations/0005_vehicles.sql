-- One row per physical vehicle, and the colours each model is offered in.
CREATE TABLE IF NOT EXISTS model_colors (
    model_id INTEGER NOT NULL REFERENCES models(id) ON DELETE CASCADE,
    color_id INTEGER NOT NULL REFERENCES colors(id) ON DELETE CASCADE,
    PRIMARY KEY (model_id, color_id)
);

-- AUTOINCREMENT: the id of a deleted vehicle is never handed out again.
CREATE TABLE IF NOT EXISTS vehicles (
    id               INTEGER PRIMARY KEY AUTOINCREMENT,
    model_id         INTEGER NOT NULL REFERENCES models(id),
    color_id         INTEGER NOT NULL REFERENCES colors(id),
    lifecycle_status TEXT NOT NULL DEFAULT 'nicht_vorhanden'
                     CHECK (lifecycle_status IN ('nicht_vorhanden', 'bestellt', 'lagernd', 'vorfuehrer')),
    sold             INTEGER NOT NULL DEFAULT 0,
    notes            TEXT NOT NULL DEFAULT '',
    created_at       DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at       DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_by       INTEGER REFERENCES users(id)
);
CREATE INDEX IF NOT EXISTS idx_vehicles_model_id ON vehicles(model_id);
CREATE INDEX IF NOT EXISTS idx_vehicles_color_id ON vehicles(color_id);
CREATE INDEX IF NOT EXISTS idx_vehicles_lifecycle ON vehicles(lifecycle_status);
CREATE INDEX IF NOT EXISTS idx_vehicles_sold ON vehicles(sold);

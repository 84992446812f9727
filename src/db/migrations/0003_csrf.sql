-- Every session carries its own CSRF token. Sessions that exist already get a random one
-- (32 bytes as 64 lower-case hex characters), so logged-in users stay logged in.
ALTER TABLE sessions ADD COLUMN csrf_token TEXT NOT NULL DEFAULT '';
UPDATE sessions SET csrf_token = lower(hex(randomblob(32)));

-- The vehicle identification number (FIN) of each vehicle, unique among the vehicles that have
-- one, and the time a vehicle first came into stock ("lagernd" or "vorfuehrer"): its days in
-- stock count from there. The store sets that time in the transaction that writes the
-- change-log row of the status change, so the list reads it from the row instead of searching
-- the change log of every vehicle.
ALTER TABLE vehicles ADD COLUMN vin TEXT;
CREATE UNIQUE INDEX idx_vehicles_vin ON vehicles(vin) WHERE vin IS NOT NULL;

ALTER TABLE vehicles ADD COLUMN in_stock_at DATETIME;
-- Vehicles that exist already: the first change to a stock status in their change log.
UPDATE vehicles SET in_stock_at = (
    SELECT MIN(al.changed_at) FROM vehicle_audit_log al
    WHERE al.vehicle_id = vehicles.id AND al.field = 'lifecycle_status'
      AND al.new_value IN ('lagernd', 'vorfuehrer'));
-- Vehicles in stock whose change log does not reach back that far count from their creation.
UPDATE vehicles SET in_stock_at = created_at
    WHERE in_stock_at IS NULL AND lifecycle_status IN ('lagernd', 'vorfuehrer');
CREATE INDEX idx_vehicles_in_stock ON vehicles(in_stock_at);

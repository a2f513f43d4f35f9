// Great-circle distance between two GNSS positions.
#pragma once

// deg * pi / 180.
double deg2rad(double deg);

// Distance in metres between two points in decimal degrees (haversine, earth
// radius 6371000 m).
double haversine_distance(double lat1, double lon1, double lat2, double lon2);

/*
 * Computes the haversine great-circle distance in metres on a sphere of radius 6371000 m.
 */
#include "positioning/gps_distance.h"

#include <cmath>

double deg2rad(double deg) {
  return deg * M_PI / 180.0;
}

double haversine_distance(double lat1, double lon1, double lat2, double lon2) {
  const double R = 6371000.0;
  double p1 = deg2rad(lat1), p2 = deg2rad(lat2);
  double dlat = deg2rad(lat2 - lat1), dlon = deg2rad(lon2 - lon1);
  double s1 = std::sin(dlat / 2), s2 = std::sin(dlon / 2);
  double a = s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2;
  // Example: points one degree of latitude apart give c = pi/180, about 111195 m.
  double c = 2 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
  return R * c;
}

// Device configuration: feature files, the four parameter databases, and the
// loaders run at start and every 60 s.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/sync_text.h"

#define DB_DEVICE_CONFIG "/customer/Desktop/get_device_config.db"
#define DB_OBJECTS_LINKED "/customer/Desktop/get_objects_linked_qor.db"
#define DB_INFO_DEVICE "/customer/Desktop/info_device_qor.db"
#define DB_INFO_SERVER_CAM "/customer/Desktop/info_server_cam.db"
#define TABLE_COMMON "common"
#define TABLE_VEHICLE "vehicle"
#define TABLE_TRAINING_CENTER "trainingCenter"
#define SETTINGS_FILE "/customer/Desktop/settings.ini"

// What the linked-objects reload fills (the vehicle and training centre the
// backend linked to this device).
struct var_linked_objects_vehicle {
  sync_text<32> plate;
  std::atomic<int> isAutomaticTransmission{0};
  sync_text<64> licenseExpiryDate;
};
struct var_linked_objects_training_center {
  sync_text<128> id;
  sync_text<1024> name;
};
struct var_linked_objects_response {
  var_linked_objects_vehicle vehicle;
  var_linked_objects_training_center trainingCenter;
};

// Reads the three feature files (created with their defaults when missing).
void read_feature_para();

// Creates folders and databases with their default rows, loads data_config and
// presets the link and stream records.
void read_device_para();

// Re-reads table "common" of the device-configuration database into get_device_config.
void reload_device_config();

// Re-reads the linked vehicle and training centre into `out`.
void reload_objects_linked_qor(var_linked_objects_response& out);

// "5" followed by every decimal digit of the firmware file name.
void make_version_code(const char* firm_cam, char* out, unsigned out_size);

// Settings, Wi-Fi and service-command endpoints.
#include "device_api/api_routes.h"

void api_settings_routes(api_handler* rows) {
  (void)rows;
}

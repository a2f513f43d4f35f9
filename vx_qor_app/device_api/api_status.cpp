// Status, summary, information and upload endpoints.
#include "device_api/api_routes.h"

void api_status_routes(api_handler* rows) {
  (void)rows;
}

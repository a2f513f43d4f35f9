// Face status, verification picture, sample photos and the card write.
#include "device_api/api_routes.h"

void api_recognition_routes(api_handler* rows) {
  (void)rows;
}

// Login, logout and session endpoints.
#include "device_api/api_routes.h"

void api_login_session_routes(api_handler* rows) {
  (void)rows;
}

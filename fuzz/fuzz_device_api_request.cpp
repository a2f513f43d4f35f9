// The display unit's request as the device API reads it: the collector's
// framing (header block, Content-Length body, size limit), then the split into
// request line and body, the endpoint lookup, every query parameter an
// endpoint reads and the JSON body.
#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

#include "core/http_peer.h"
#include "device_api/api_reply.h"
#include "device_api/http_api_device.h"
#include "fuzz_common.h"

namespace {

const char* const kParams[] = {
    "ID",        "ImageNum",    "Num",        "SSDVersionCode", "VersionCode", "channelUse",
    "code",      "codeOrIdNo",  "date",       "day",            "enable",      "endTime",
    "height",    "hour",        "id",         "limit",          "limitTime",   "mode",
    "month",     "offlineMode", "page",       "resolution",     "reversePin",  "sendGeneral",
    "sessionID", "sessionId",   "startTime",  "studentCode",    "userCode",    "volume",
    "width",     "year"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_root();
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t total = 0;
  int st = qor_http_request_state(bytes, size, API_REQUEST_LIMIT, &total);
  if (st == QOR_HTTP_TOO_LARGE) return 0;
  if (st == QOR_HTTP_COMPLETE && total <= size) size = total;

  // The server hands on the request as a terminated text.
  std::string text(bytes, size);
  api_request req;
  req.text = text.c_str();
  req.text_len = std::char_traits<char>::length(req.text);
  std::string line;
  device_api_split_request(req, line);
  device_api_endpoint_index(req.line);
  for (const char* p : kParams) {
    char value[256];
    api_param(req, p, value, sizeof value);
  }
  cJSON_Delete(api_parse_json_body(req));
  return 0;
}

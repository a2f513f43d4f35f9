// The display unit's request as the device API reads it: the collector's
// framing (header block, Content-Length body, size limit), then the split into
// request line and body, the endpoint lookup, every query parameter an
// endpoint reads and the JSON body. A request for an endpoint that only reads
// and answers then runs through the real handler, whole: the bytes after the
// request are the backend's answer to every call it makes (downloads
// included), and the reply goes to a descriptor that takes nothing.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "core/http_peer.h"
#include "device_api/api_reply.h"
#include "device_api/http_api_device.h"
#include "fuzz_common.h"
#include "session/backend_http.h"

namespace {

const char* const kParams[] = {
    "ID",        "ImageNum",    "Num",        "SSDVersionCode", "VersionCode", "channelUse",
    "code",      "codeOrIdNo",  "date",       "day",            "enable",      "endTime",
    "height",    "hour",        "id",         "limit",          "limitTime",   "mode",
    "month",     "offlineMode", "page",       "resolution",     "reversePin",  "sendGeneral",
    "sessionID", "sessionId",   "startTime",  "studentCode",    "userCode",    "volume",
    "width",     "year"};

// Rows of the endpoint table that read and answer without acting: no wait on
// another thread, no setting, session, update or outside action.
bool read_only(int row) {
  switch (row) {
    case 1:                            // device status
    case 10: case 15:                  // may the teacher / student log in (backend)
    case 11: case 16: case 18: case 19:  // stored pictures, scaled
    case 17:                           // face status
    case 21:                           // is the student in a session
    case 24:                           // session list (backend)
    case 26: case 28:                  // summaries
    case 27:                           // last verification picture
    case 31: case 32:                  // sample just taken, sample on the backend
    case 45: case 46:                  // GNSS, current session
    case 47:                           // user record (backend)
    case 49: case 50:                  // counters
    case 59:                           // the modem's message
      return true;
    default:
      return false;
  }
}

const uint8_t* g_answer = nullptr;
size_t g_answer_size = 0;

int answer_from_input(const backend_call&, std::string* body, long* http_code) {
  body->assign(reinterpret_cast<const char*>(g_answer), g_answer_size);
  *http_code = 200;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fuzz_root();
    backend_set_answer_source(answer_from_input);
    return true;
  }();
  (void)ready;
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t total = 0;
  int st = qor_http_request_state(bytes, size, API_REQUEST_LIMIT, &total);
  if (st == QOR_HTTP_TOO_LARGE) return 0;
  size_t request_size = size;
  if (st == QOR_HTTP_COMPLETE && total <= size) request_size = total;
  g_answer = data + request_size;
  g_answer_size = size - request_size;

  // The server hands on the request as a terminated text.
  std::string text(bytes, request_size);
  api_request req;
  req.text = text.c_str();
  req.text_len = std::char_traits<char>::length(req.text);
  std::string line;
  device_api_split_request(req, line);
  const int row = device_api_endpoint_index(req.line);
  for (const char* p : kParams) {
    char value[256];
    api_param(req, p, value, sizeof value);
  }
  cJSON_Delete(api_parse_json_body(req));

  if (read_only(row)) {
    int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);  // closed by the handler
    if (sink >= 0) handleRequest(sink, text.data());
  }
  return 0;
}

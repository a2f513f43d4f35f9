// HTTP live video: a tiny service (port 8081, from the settings) that answers
// each "api/Camera/GetVideoRealTime" request with the newest sub-stream frame
// of the camera in use, one raw encoded frame per connection, to the peers the
// device API allows. Requests are read as the device API reads them (all
// connections at once, api_collector.h) and answered one at a time in the
// order they arrived whole.
#pragma once

#include <atomic>
#include <cstddef>

// Starts the service thread. The pthread_create result.
int create_http_api_video_streaming_thread();
void* http_api_video_streaming_process(void* arg);

// Answers one request on `sock` and closes it: the waiting frame (0) or the
// not-found reply (-1).
int videoStreamingHandleRequest(int sock, const char* request);
// Sends the 200 status line and `len` bytes. 0, or -1 when the peer went away.
int send_buffer(int sock, const unsigned char* bytes, size_t len);

// The listening socket on `port` (all addresses), or -1 after the event-log
// line of the failing step.
int http_video_listen(int port);
// A request's whole time to arrive, and its largest size (no body is expected):
// a larger one gets the size refusal and the waiting frame stays.
#define HTTP_VIDEO_TIMEOUT_MS 2000
#define HTTP_VIDEO_REQUEST_LIMIT 8192

// Serves the listening socket: a reading thread collects the requests of all
// connections at once (a peer outside `allowed`, the device API's networks, is
// closed and logged once per address), this thread answers them in order.
// Runs until `stop` is set (null: for ever).
void http_video_serve(int listen_fd, const char* allowed, const std::atomic<bool>* stop);
// Receives one request from the accepted `client` (within 2 s) and answers it.
int http_video_serve_client(int client);

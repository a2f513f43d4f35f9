// RTSP server: the two main video streams ("video0": camera 0, "video1":
// camera 1) for viewers on the local network, served by the GStreamer RTSP
// server from its own event-loop thread. Each stream is one shared pipeline
// (appsrc, H.264 parser, RTP payloader) fed with the frames of the stream
// reader (ST_OpenStream / ST_VideoCopyStream / ST_CloseStream), so every viewer
// of a stream receives every frame. A viewer's PLAY asks the encoder for an
// IDR frame, so its picture starts at once.
#pragma once

// Binds the first free port from the configured one (554) upwards, prints the
// URL of each stream and starts the event loop. 0, -1 when the server cannot
// be made, -2 when no port could be bound.
int ST_RtspServerStart();

// Stops the event loop and destroys the server. 0.
int ST_RtspServerStop();

// The port the server listens on (0 when not running).
int st_rtsp_server_port();

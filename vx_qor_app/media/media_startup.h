// Start-up of the media: pipeline files of channels 0 and 1, module bring-up,
// RTSP server (steps 4-7 of the start).
#pragma once

// 0 when start-up goes on; -1 when the process must end now with
// `*exit_status` (0 after a pipeline file that cannot be parsed, the platform's
// error code after a failed bring-up). Nothing is started on those paths.
int st_media_startup(int* exit_status);

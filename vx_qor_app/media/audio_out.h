// Voice prompts: the one thread that speaks to teacher and student.
//
// Other modules never play sound; they raise a request in
// http_info.warning_status.type (card swipe, session start/finish, face check,
// sample pictures, firmware update). Once per round this thread takes the
// requests in table order, evaluates the session warnings
// (session/session_warning.h), and plays each due prompt to the end before the
// next, showing its text in warning_status while it plays.
//
// The thread body is a thin loop around the duty functions below; tests call
// them directly or run the body through the stepped clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "session/session_warning.h"

// What the player takes from a prompt's WAV header (the canonical 44 bytes).
#define AO_WAV_HEADER_SIZE 44
struct ao_wav_clip {
  bool stereo = false;
  uint32_t rate = 0;        // samples per second
  uint64_t data_bytes = 0;  // PCM bytes to play: the data length, bounded by the file
};

// 0 with the clip when the header (`n` bytes at `data`) announces 16-bit PCM,
// mono or stereo, at a rate the output offers; -1 otherwise. `file_size` is
// the size of the whole file.
int ao_wav_parse_header(const unsigned char* data, size_t n, uint64_t file_size, ao_wav_clip* out);

// Starts the voice-prompt thread (`ao_task`, detached). pthread_create's result.
int create_audio_out_thread();

// Thread body: runs until bExit, or until the flag_t that `stop` points to is
// set (a test running the thread; null in the roster).
void* ao_task(void* stop);

// ---- the prompts besides the session warnings ------------------------------

enum class ao_prompt : uint8_t {
  start_session_ok,
  start_session_failed,
  finish_session_ok,
  finish_session_failed,
  recognizing,
  recognition_success,
  recognition_failed,
  swipe_teacher_card,
  swipe_student_card,
  sample_img_1,
  sample_img_2,
  sample_img_3,
  sample_img_4,
  sample_img_5,
  sample_img_6,
  sample_img_finish,
  update_firmware_request,
  update_firmware_success,
  update_firmware_error,
};

// The text shown and spoken, e.g. "Vui lòng quẹt thẻ giảng viên".
const char* ao_prompt_text(ao_prompt p);
// The file's format with one "%s" for the application directory, e.g.
// "%s/voice_warning/vui_long_quet_the_giang_vien.wav".
const char* ao_prompt_file(ao_prompt p);

// ---- one round -------------------------------------------------------------

struct ao_state {
  session_warning_state warnings;
};

// Plays one prompt: (text, file format). The thread passes ao_play_prompt.
using ao_player = std::function<void(const char* text, const char* file_fmt)>;

// Thread start after its 10 s wait: the session-warning counters (limit
// repeats at 300) and no prompt shown as playing (a resumed session may have
// restored a stale one).
void ao_start(ao_state& st);

// One round without its 1 s pause: session start, session finish, face check
// (the "recognizing" prompt at most every 10 rounds), success, failure, the
// session warnings, card swipe, sample pictures, firmware update; rows of one
// group are alternatives, at most one plays. Each request is taken (read and
// cleared in one atomic step) before its prompt plays, so one raised again
// while it plays is served in a later round. After the firmware success prompt
// an application restart is requested.
void ao_round(ao_state& st, const ao_player& play);

// ---- playing ---------------------------------------------------------------

// Shows `text` in warning_status while the file (`file_fmt` formatted with
// "/customer/Desktop") plays; a missing file or one of at most 1024 bytes is
// logged and skipped. Returns when the prompt has finished.
void ao_play_prompt(const char* text, const char* file_fmt);

// Plays one WAV file (16-bit PCM, mono or stereo, at a rate the output takes)
// through audio output device 0 with the configured volume and the speaker
// amplifier on; the clip is followed by 10 frames of silence that flush the
// output. A file that cannot be opened, a header it cannot play or an output
// that cannot be set up abandons the prompt (logged). 0 played, -1 abandoned;
// the amplifier is off again in both cases.
int ao_play_file(const char* path);

// Output volume in dB for the soundVolume text: its number minus 60, limited
// to -60..30.
int ao_volume_db(const char* sound_volume);

// The level that switches the speaker amplifier on (`on`) or off: 1/0, the
// other way round when the soundReversePin text is the number 1.
int ao_amp_level(bool on, const char* reverse_pin);

// Text, number and BCD conversions shared by the modules.
#pragma once

#include <cstdint>

// Finds the first occurrence of `param_name` anywhere in `url`, skips it and the
// one character after it (the "="), and copies up to the next "&" or, failing
// that, up to " HTTP" (at most output_size-1 characters). Returns `output`, or
// null (output untouched) when the name or the end marker is missing. No URL
// decoding.
char* get_api_param_value(const char* url, const char* param_name, char* output,
                          unsigned output_size);

// Every "\" becomes "/" in place; returns `str`.
char* replaceBackslashWithSlash(char* str);

// `output` = the decimal digits of `input` in order (output must hold strlen+1).
void extract_numbers(const char* input, char* output);

// 1 when the text has at least n characters and the last n are decimal digits.
int check_last_digits(const char* buf, unsigned n);

// Copies `src`, turning each "\xHH" escape into the byte it denotes.
void decode_ssid(const char* src, char* dst, unsigned dst_size);

// Board markers of the version texts. The camera unit's own code ("SSR" + the
// digits of its firmware file name) and the firmware file names ("/QOR_SSR105",
// "/QOR_SSD45.zip") carry the first pair; a backend's combined text carries
// either pair ("SSR105SSD45" or "RER105DOD45"), so one split serves the check
// and the update.
#define VERSION_MARK_CAMERA "SSR"
#define VERSION_MARK_DISPLAY "SSD"
#define VERSION_MARK_CAMERA_ALT "RER"
#define VERSION_MARK_DISPLAY_ALT "DOD"

// Splits a combined version text. With a camera type (either camera marker):
// the text from the camera marker up to the display marker (the whole text when
// the display marker is absent or comes first); with a display type: from the
// display marker to the end. The part starts with VERSION_MARK_CAMERA or
// VERSION_MARK_DISPLAY whichever marker the text used ("RER105DOD45" gives
// "SSR105" and "SSD45"). At most outLen-1 characters. 0, or -1 (output emptied)
// for null arguments, a text without a camera marker, any other type, or a
// display type without a display marker.
int parse_version_code(const char* versionStr, const char* type, char* outBuf, unsigned outLen);

// The camera unit's version code: VERSION_MARK_CAMERA followed by the decimal
// digits of the firmware file name in their order (at most 7).
void camera_version_code(const char* firm_cam, char* out, unsigned out_size);

// 1 when `code` is non-empty and only ASCII letters and digits (what may become
// part of a firmware file name), else 0.
int version_code_safe(const char* code);

// Firmware file name of the user update path: "/QOR_%s" (type 0, camera unit)
// or "/QOR_%s.zip" (type 1, display unit). 0, or -1 (out emptied) when the code
// is not safe or the name does not fit.
int firmware_user_file_name(int type, const char* code, char* out, unsigned out_size);

// 1 when `name` may name a firmware file of the board (type 0 camera unit, 1
// display unit) on the server and under the application folder: "/QOR_SSR"
// (camera) or "/QOR_SSD" (display) followed by at least one letter, digit, ".",
// "_" or "-", no "..", shorter than 64 characters; a display unit's name ends in
// ".zip". Else 0.
int firmware_name_safe(int type, const char* name);

// Copies `src` with each line feed replaced by "</br>" (at most dst_size-1 characters).
void replace_newline_with_br(const char* src, char* dst, unsigned dst_size);

// Packs 12 decimal digits into 6 BCD bytes (first digit in the high nibble).
void ascii12_to_hex6(char* data_out, const char* data_in);

// Copies len_sim bytes of data_in into data_out from index byte_start (wrapping at 256).
void config_SIM(unsigned char* data_out, const char* data_in, unsigned char byte_start,
                unsigned char len_sim);

// Each input byte as two upper-case hexadecimal digits; returns 2 x len_in. No terminator.
int Hex_To_String(char* data_out, const char* data_in, unsigned short len_in);

// BCD byte of 0-99 (tens in the high nibble), and back.
unsigned char convert_dec_to_hex(unsigned char v);
unsigned char convert_hex_to_dec(unsigned char v);

// The 6 bytes as one big-endian 48-bit number.
uint64_t convert_hexbyte_to_hex(const unsigned char* data_in);

// Modification time of the file (UTC) as 6 BCD bytes: year-2000, month, day,
// hour, minute, second. Logs and leaves data_out untouched on failure.
void get_last_time_of_file(unsigned char* data_out, const char* path);

// The byte with bit `index` (0-7) cleared, then set when val is 1.
char replace_bit_in_byte(char byte, char index, char val);

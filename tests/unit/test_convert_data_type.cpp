/*
 * Checks the conversion helpers against tables of inputs and expected outputs: parameter lookup in
 * a request line, splitting combined camera and display version codes, building firmware file
 * names and checking their characters, digit and escape helpers, and packed-decimal conversions.
 * Table-driven loops first fill the output buffer with a marker text. That lets each case tell an
 * untouched buffer from one that was cleared or written.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/convert_data_type.h"

// One lookup case. size is the output capacity passed to the function, so 5 leaves room for four
// characters and the terminator.
struct param_case {
  const char* text;
  const char* name;
  unsigned size;
  const char* expect;  // null: not found
};

TEST(ApiParamValue, ExtractsFromRequestLine) {
  // The cases show a case-sensitive match where the first occurrence wins, so Code is found inside
  // studentCode. A value must be followed by '&' or a space, which is why text ending right after
  // code=1 gives no result.
  const param_case cases[] = {
      {"GET /api/x?code=123&mode=abnormal HTTP/1.1", "code", 64, "123"},
      {"GET /api/x?code=123&mode=abnormal HTTP/1.1", "mode", 64, "abnormal"},
      // a short name inside an earlier, longer name: the first occurrence wins
      {"GET /api/x?studentCode=S1&code=T9 HTTP/1.1", "Code", 64, "S1"},
      {"GET /api/x?studentCode=S1&code=T9 HTTP/1.1", "code", 64, "T9"},
      // bounded by the output size
      {"GET /api/x?code=1234567890 HTTP/1.1", "code", 5, "1234"},
      // no URL decoding
      {"GET /api/x?name=a%20b HTTP/1.1", "name", 64, "a%20b"},
      // empty value
      {"GET /api/x?code=&x=1 HTTP/1.1", "code", 64, ""},
      // missing name or end marker
      {"GET /api/x?code=1 HTTP/1.1", "mode", 64, nullptr},
      {"GET /api/x?code=1", "code", 64, nullptr},
      {"code", "code", 64, nullptr},
  };
  for (const auto& c : cases) {
    char out[64];
    // The marker shows that a failed lookup writes nothing: the not-found branch expects it still
    // in place.
    std::strcpy(out, "untouched");
    char* r = get_api_param_value(c.text, c.name, out, c.size);
    if (c.expect == nullptr) {
      EXPECT_EQ(r, nullptr) << c.text;
      EXPECT_STREQ(out, "untouched") << c.text;
    } else {
      // On success the function returns the output buffer itself, so the pointer is compared as
      // well as the text.
      ASSERT_EQ(r, out) << c.text;
      EXPECT_STREQ(out, c.expect) << c.text;
    }
  }
}

TEST(VersionCode, SplitsCameraAndDisplayParts) {
  // A failed split clears the output to empty rather than leaving the marker. When the camera part
  // has no display marker after it, or the display part comes first, the whole text is returned
  // for the camera marker.
  struct vc {
    const char* text;
    const char* type;
    int rc;
    const char* out;
  } cases[] = {
      {"SSR105SSD45", VERSION_MARK_CAMERA, 0, "SSR105"},
      {"SSR105SSD45", VERSION_MARK_DISPLAY, 0, "SSD45"},
      {"SSR30305037", "SSR", 0, "SSR30305037"},
      {"SSD10203SSR30305037", "SSR", 0, "SSD10203SSR30305037"},  // display part first: whole text
      {"SSR30305037", "SSD", -1, ""},
      {"SSD10203", "SSD", -1, ""},     // no camera part at all
      // The other pair of markers names the same parts, given with the device's own.
      {"RER105DOD45", "SSR", 0, "SSR105"},
      {"RER105DOD45", "SSD", 0, "SSD45"},
      {"RER105DOD45", "RER", 0, "SSR105"},
      {"RER105DOD45", "DOD", 0, "SSD45"},
      {"SSR1SSD2", "RER", 0, "SSR1"},
      {"RER1SSD2", "DOD", 0, "SSD2"},
      {"DOD46", "DOD", -1, ""},  // no camera part at all
      {"SSR1SSD2", "XYZ", -1, ""},
  };
  for (const auto& c : cases) {
    char out[64];
    std::strcpy(out, "stale");
    EXPECT_EQ(parse_version_code(c.text, c.type, out, sizeof out), c.rc) << c.text << " " << c.type;
    EXPECT_STREQ(out, c.out) << c.text << " " << c.type;
  }
  // Five bytes hold four characters, so the camera part is cut to SSR3 and the call still reports
  // success.
  char small[5];
  EXPECT_EQ(parse_version_code("SSR30305037", "SSR", small, sizeof small), 0);
  EXPECT_STREQ(small, "SSR3");
  EXPECT_EQ(parse_version_code(nullptr, "SSR", small, sizeof small), -1);
}

TEST(VersionCode, CameraCodeAndFirmwareNames) {
  // Digits after the camera prefix in the file name are gathered, letters between them are
  // skipped, and at most seven are kept. An empty name still yields the bare prefix.
  struct {
    const char* firm_cam;
    const char* code;
  } cams[] = {
      {"/QOR_SSR105", "SSR105"},
      {"/QOR_SSR1a2b3", "SSR123"},
      {"/QOR_SSR123456789", "SSR1234567"},  // at most 7 digits
      {"", "SSR"},
  };
  for (const auto& c : cams) {
    char out[16];
    camera_version_code(c.firm_cam, out, sizeof out);
    EXPECT_STREQ(out, c.code) << c.firm_cam;
  }
  // The camera code of a firmware file is the name the user update builds back.
  char code[16], name[64];
  // Type 0 builds a name without extension, so the camera code of a firmware file turns back into
  // that file's name. Type 1 appends .zip.
  camera_version_code("/QOR_SSR105", code, sizeof code);
  ASSERT_EQ(firmware_user_file_name(0, code, name, sizeof name), 0);
  EXPECT_STREQ(name, "/QOR_SSR105");
  ASSERT_EQ(firmware_user_file_name(1, "SSD45", name, sizeof name), 0);
  EXPECT_STREQ(name, "/QOR_SSD45.zip");

  // A code from the backend becomes a file name only as letters and digits.
  for (const char* bad :
       {"", "SSR../../x", "SSR1 2", "SSR1/2", "SSR1;rm", "SSR1\n", "SSR\xc3\xa9"}) {
    std::strcpy(name, "stale");
    // Each bad code is refused, the name is emptied, and version_code_safe agrees. The cases cover
    // empty text, path parts, a space, a separator, a semicolon, a control character and non-ASCII
    // bytes.
    EXPECT_EQ(firmware_user_file_name(0, bad, name, sizeof name), -1) << bad;
    EXPECT_STREQ(name, "") << bad;
    EXPECT_EQ(version_code_safe(bad), 0) << bad;
  }
  // Type 2 is refused. The eight-byte buffer cannot hold /QOR_SSD45.zip, which is 14 characters
  // plus the terminator, so that call fails too.
  EXPECT_EQ(firmware_user_file_name(2, "SSR1", name, sizeof name), -1);
  char tiny[8];
  EXPECT_EQ(firmware_user_file_name(1, "SSD45", tiny, sizeof tiny), -1);
}

TEST(TextHelpers, DigitsSsidAndLineBreaks) {
  // The count is how many trailing characters must all be digits. The last 12 of AB123456789012
  // are digits, but the last 13 include the B. A count longer than the text fails, and zero on
  // empty text passes.
  EXPECT_EQ(check_last_digits("AB123456789012", 12), 1);
  EXPECT_EQ(check_last_digits("AB123456789012", 13), 0);
  EXPECT_EQ(check_last_digits("12345", 6), 0);
  EXPECT_EQ(check_last_digits("", 0), 1);

  char digits[32];
  // Every non-digit is dropped, dots and underscores alike, so 3.3.5_37 leaves 33537.
  extract_numbers("/QOR_SSR_3.3.5_37", digits);
  EXPECT_STREQ(digits, "33537");

  char ssid[32];
  // Backslash, x and two hex digits become one raw byte, while a malformed escape is copied
  // literally. With size 4 only three characters fit before the terminator.
  decode_ssid("Nh\\xc3\\xa0 xe", ssid, sizeof ssid);
  EXPECT_STREQ(ssid, "Nh\xc3\xa0 xe");
  decode_ssid("bad\\xZZ", ssid, sizeof ssid);
  EXPECT_STREQ(ssid, "bad\\xZZ");
  decode_ssid("abcdef", ssid, 4);
  EXPECT_STREQ(ssid, "abc");

  char br[32];
  replace_newline_with_br("a\nb\n", br, sizeof br);
  EXPECT_STREQ(br, "a</br>b</br>");
  // A five-byte output cuts the tag midway, leaving four characters and the terminator.
  replace_newline_with_br("a\nb", br, 5);
  EXPECT_STREQ(br, "a</b");

  char path[] = "C:\\img\\a.jpg";
  // The conversion happens in place and returns the same buffer.
  EXPECT_STREQ(replaceBackslashWithSlash(path), "C:/img/a.jpg");
}

TEST(BcdHelpers, PackAndConvert) {
  char bcd[6];
  // Two ASCII digits are packed per byte, high nibble first. convert_hexbyte_to_hex reads the six
  // bytes back as one big-endian 48-bit number.
  ascii12_to_hex6(bcd, "730219846501");
  const unsigned char expect[6] = {0x73, 0x02, 0x19, 0x84, 0x65, 0x01};
  EXPECT_EQ(std::memcmp(bcd, expect, 6), 0);
  EXPECT_EQ(convert_hexbyte_to_hex(expect), 0x730219846501ULL);

  // Round trip over every two-digit decimal: 59 becomes the byte 0x59 and converts back to 59.
  for (int v = 0; v < 100; ++v)
    EXPECT_EQ(convert_hex_to_dec(convert_dec_to_hex(static_cast<unsigned char>(v))), v);
  EXPECT_EQ(convert_dec_to_hex(59), 0x59);

  char hex[13];
  // Returns the number of characters written, 12 for six bytes. The test writes the terminator
  // itself at index 12.
  EXPECT_EQ(Hex_To_String(hex, bcd, 6), 12);
  hex[12] = '\0';
  EXPECT_STREQ(hex, "730219846501");

  // Setting bit 7 of 0 gives 0x80 and clearing bit 0 of 0xFF gives 0xFE. A value of 2 does not set
  // the bit: 0x01 becomes 0x00.
  EXPECT_EQ(static_cast<unsigned char>(replace_bit_in_byte(0x00, 7, 1)), 0x80);
  EXPECT_EQ(static_cast<unsigned char>(replace_bit_in_byte(static_cast<char>(0xFF), 0, 0)), 0xFE);
  EXPECT_EQ(static_cast<unsigned char>(replace_bit_in_byte(0x01, 0, 2)), 0x00);

  unsigned char ring[256] = {};
  config_SIM(ring, "\x01\x02\x03", 255, 3);  // index wraps at 256
  // Three bytes written from index 255 land at 255, 0 and 1.
  EXPECT_EQ(ring[255], 1);
  EXPECT_EQ(ring[0], 2);
  EXPECT_EQ(ring[1], 3);
}

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/convert_data_type.h"

struct param_case {
  const char* text;
  const char* name;
  unsigned size;
  const char* expect;  // null: not found
};

TEST(ApiParamValue, ExtractsFromRequestLine) {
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
    std::strcpy(out, "untouched");
    char* r = get_api_param_value(c.text, c.name, out, c.size);
    if (c.expect == nullptr) {
      EXPECT_EQ(r, nullptr) << c.text;
      EXPECT_STREQ(out, "untouched") << c.text;
    } else {
      ASSERT_EQ(r, out) << c.text;
      EXPECT_STREQ(out, c.expect) << c.text;
    }
  }
}

TEST(VersionCode, SplitsCameraAndDisplayParts) {
  struct vc {
    const char* text;
    const char* type;
    int rc;
    const char* out;
  } cases[] = {
      {"RER30305037DOD10203", "RER", 0, "RER30305037"},
      {"RER30305037DOD10203", "DOD", 0, "DOD10203"},
      {"RER30305037", "RER", 0, "RER30305037"},
      {"DOD10203RER30305037", "RER", 0, "DOD10203RER30305037"},  // display part first: whole text
      {"RER30305037", "DOD", -1, ""},
      {"DOD10203", "DOD", -1, ""},  // no camera part at all
      {"RER1DOD2", "XYZ", -1, ""},
  };
  for (const auto& c : cases) {
    char out[64] = "";
    EXPECT_EQ(parse_version_code(c.text, c.type, out, sizeof out), c.rc) << c.text << " " << c.type;
    if (c.rc == 0) {
      EXPECT_STREQ(out, c.out) << c.text;
    }
  }
  char small[5];
  EXPECT_EQ(parse_version_code("RER30305037", "RER", small, sizeof small), 0);
  EXPECT_STREQ(small, "RER3");
  EXPECT_EQ(parse_version_code(nullptr, "RER", small, sizeof small), -1);
}

TEST(TextHelpers, DigitsSsidAndLineBreaks) {
  EXPECT_EQ(check_last_digits("AB123456789012", 12), 1);
  EXPECT_EQ(check_last_digits("AB123456789012", 13), 0);
  EXPECT_EQ(check_last_digits("12345", 6), 0);
  EXPECT_EQ(check_last_digits("", 0), 1);

  char digits[32];
  extract_numbers("/QOR_SSR_3.3.5_37", digits);
  EXPECT_STREQ(digits, "33537");

  char ssid[32];
  decode_ssid("Nh\\xc3\\xa0 xe", ssid, sizeof ssid);
  EXPECT_STREQ(ssid, "Nh\xc3\xa0 xe");
  decode_ssid("bad\\xZZ", ssid, sizeof ssid);
  EXPECT_STREQ(ssid, "bad\\xZZ");
  decode_ssid("abcdef", ssid, 4);
  EXPECT_STREQ(ssid, "abc");

  char br[32];
  replace_newline_with_br("a\nb\n", br, sizeof br);
  EXPECT_STREQ(br, "a</br>b</br>");
  replace_newline_with_br("a\nb", br, 5);
  EXPECT_STREQ(br, "a</b");

  char path[] = "C:\\img\\a.jpg";
  EXPECT_STREQ(replaceBackslashWithSlash(path), "C:/img/a.jpg");
}

TEST(BcdHelpers, PackAndConvert) {
  char bcd[6];
  ascii12_to_hex6(bcd, "730219846501");
  const unsigned char expect[6] = {0x73, 0x02, 0x19, 0x84, 0x65, 0x01};
  EXPECT_EQ(std::memcmp(bcd, expect, 6), 0);
  EXPECT_EQ(convert_hexbyte_to_hex(expect), 0x730219846501ULL);

  for (int v = 0; v < 100; ++v)
    EXPECT_EQ(convert_hex_to_dec(convert_dec_to_hex(static_cast<unsigned char>(v))), v);
  EXPECT_EQ(convert_dec_to_hex(59), 0x59);

  char hex[13];
  EXPECT_EQ(Hex_To_String(hex, bcd, 6), 12);
  hex[12] = '\0';
  EXPECT_STREQ(hex, "730219846501");

  EXPECT_EQ(static_cast<unsigned char>(replace_bit_in_byte(0x00, 7, 1)), 0x80);
  EXPECT_EQ(static_cast<unsigned char>(replace_bit_in_byte(static_cast<char>(0xFF), 0, 0)), 0xFE);
  EXPECT_EQ(static_cast<unsigned char>(replace_bit_in_byte(0x01, 0, 2)), 0x00);

  unsigned char ring[256] = {};
  config_SIM(ring, "\x01\x02\x03", 255, 3);  // index wraps at 256
  EXPECT_EQ(ring[255], 1);
  EXPECT_EQ(ring[0], 2);
  EXPECT_EQ(ring[1], 3);
}

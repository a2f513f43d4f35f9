// Card reader: frame parsing, hand-over of codes, write frames, buzzer beep.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/variable_mdvr.h"
#include "identity/rfid.h"
#include "core/uart_process.h"
#include "maintenance/gpio_output.h"
#include "serial_pty.h"
#include "test_root.h"

namespace {

// Widens each int to one byte so frames can be written as brace lists; a value above 255 would
// wrap.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Builds a card frame: 0x88, 0x01, the code's bytes, then 0x0A 0x0D. "A123" gives eight bytes, the
// code length plus four.
std::vector<uint8_t> card(const std::string& code) {
  std::vector<uint8_t> f;
  f.reserve(code.size() + 4);
  f.push_back(0x88);
  f.push_back(0x01);
  for (char c : code) f.push_back(static_cast<uint8_t>(c));
  f.push_back(0x0A);
  f.push_back(0x0D);
  return f;
}

// A type 0x03 frame with no payload. Fed byte by byte, it lets the next card beep, as
// BeepOnlyAfterAStatus3Frame checks.
const std::vector<uint8_t> kStatus3 = {0x88, 0x03, 0x0A, 0x0D};

struct rfid_fixture : ::testing::Test {
  test_root root;
  rfid_state st;
  // The reader works on globals, so each case starts from a known state. The GPIO folder must
  // exist under the test root before init_output_gpio runs. Login flags, codes and read data are
  // cleared so nothing leaks from an earlier case. Buzzer use is switched on and its value files
  // are removed, so beeped() starts false.
  void SetUp() override {
    creat_folder(root("/sys/class/gpio").c_str());
    init_output_gpio();
    rfid_info.teacherLoginByRfid = 0;
    rfid_info.studentLoginByRfid = 0;
    rfid_info.teacherCode.clear();
    rfid_info.studentCode.clear();
    rfid_info.readData.clear();
    get_device_config.buzzerUse.set("1");
    forget_buzzer();
  }
  void TearDown() override { get_device_config.buzzerUse.clear(); }
  // Sums rfid_feed_byte per byte, which gives the number of frames these bytes completed. The
  // parser state in st carries over between calls, so one frame may be split across two feeds.
  int feed(const std::vector<uint8_t>& b) {
    int frames = 0;
    for (uint8_t x : b) frames += rfid_feed_byte(st, x);
    return frames;
  }
  // The buzzer's value file reappears only when the buzzer is written.
  void forget_buzzer() {
    unlink(root("/sys/class/gpio/gpio109/value").c_str());
    unlink(root("/sys/class/gpio/gpio144/value").c_str());
  }
  // Both value files must appear together. When they do, the gpio144 file must already read 0
  // again.
  bool beeped() {
    bool a = access(root("/sys/class/gpio/gpio109/value").c_str(), F_OK) == 0;
    bool b = access(root("/sys/class/gpio/gpio144/value").c_str(), F_OK) == 0;
    EXPECT_EQ(a, b);
    if (a) {
      EXPECT_EQ(read_all(root("/sys/class/gpio/gpio144/value")), "0\n");  // silent again
    }
    return a;
  }
};

}  // namespace

// Each row gives a frame, an output size, the expected return and the expected output.
TEST(Rfid, ParseTable) {
  struct c {
    std::vector<uint8_t> frame;
    size_t size;
    int rc;
    const char* code;
  };
  // With size 3, "A123" comes out as "A1": two characters plus the terminator. Types 0x02 and 0x03
  // return their type and leave out untouched. Type 0x07 gives -3 and a wrong start byte gives -2.
  // A frame that lacks its end gives -1, and so does the bare four-byte status frame.
  const c cases[] = {
      {bytes({0x88, 0x01, 'A', '1', '2', '3', 0x0A, 0x0D}), 64, 0, "A123"},
      {bytes({0x88, 0x01, 'A', '1', '2', '3', 0x0A, 0x0D}), 3, 0, "A1"},
      {bytes({0x88, 0x02, 'x', 0x0A, 0x0D}), 64, 2, "-"},
      {bytes({0x88, 0x03, 'x', 0x0A, 0x0D}), 64, 3, "-"},
      {bytes({0x88, 0x07, 'x', 0x0A, 0x0D}), 64, -3, "-"},
      {bytes({0x87, 0x01, 'A', 0x0A, 0x0D}), 64, -2, "-"},
      {bytes({0x88, 0x03, 0x0A, 0x0D}), 64, -1, "-"},
      {bytes({0x88, 0x01, 'A'}), 64, -1, "-"},
  };
  for (const auto& x : cases) {
    // "-" shows whether the parser wrote to out at all.
    char out[64] = "-";
    EXPECT_EQ(parse_rfid_data(x.frame.data(), x.frame.size(), out, x.size), x.rc);
    EXPECT_STREQ(out, x.code);
  }
  char out[8];
  // A null frame and a null output buffer both return -1.
  EXPECT_EQ(parse_rfid_data(nullptr, 8, out, sizeof out), -1);
  EXPECT_EQ(parse_rfid_data(card("A").data(), 5, nullptr, 8), -1);
}

TEST_F(rfid_fixture, TeacherCardWhileTeacherLoginPending) {
  rfid_info.teacherLoginByRfid = 1;
  // One eight-byte frame completes. Because the teacher login is pending, the code goes to
  // teacherCode and readData and is logged, while studentCode stays empty.
  EXPECT_EQ(feed(bytes({0x88, 0x01, 0x41, 0x31, 0x32, 0x33, 0x0A, 0x0D})), 1);
  EXPECT_EQ(rfid_info.teacherCode.str(), "A123");
  EXPECT_EQ(rfid_info.readData.str(), "A123");
  EXPECT_EQ(rfid_info.studentCode.str(), "");
  EXPECT_NE(read_all(root("/var/log_main.txt")).find("Rfid userCode: A123\n"), std::string::npos);
}

TEST_F(rfid_fixture, StudentCardOnlyWithoutTeacherWait) {
  rfid_info.studentLoginByRfid = 1;
  // With only the student flag set, the code goes to studentCode. Once the teacher flag is also
  // set, the next card goes to the teacher and the student's code is kept.
  feed(card("HV0042"));
  EXPECT_EQ(rfid_info.studentCode.str(), "HV0042");
  rfid_info.teacherLoginByRfid = 1;
  feed(card("GV0001"));
  EXPECT_EQ(rfid_info.teacherCode.str(), "GV0001");
  EXPECT_EQ(rfid_info.studentCode.str(), "HV0042");
}

TEST_F(rfid_fixture, CardWithoutLoginChangesOnlyReadData) {
  feed(card("A123"));
  EXPECT_EQ(rfid_info.readData.str(), "A123");
  EXPECT_EQ(rfid_info.teacherCode.str(), "");
  EXPECT_EQ(rfid_info.studentCode.str(), "");
}

TEST_F(rfid_fixture, StatusFramesNeverChangeCodes) {
  rfid_info.teacherLoginByRfid = 1;
  rfid_info.teacherCode.set("OLD");
  rfid_info.readData.set("PREV");
  // Neither status type touches the codes. The log line then shows readData as it already stood,
  // "PREV".
  feed(bytes({0x88, 0x02, 'Z', 'Z', 0x0A, 0x0D}));
  feed(kStatus3);
  EXPECT_EQ(rfid_info.teacherCode.str(), "OLD");
  EXPECT_EQ(rfid_info.readData.str(), "PREV");
  EXPECT_NE(read_all(root("/var/log_main.txt")).find("Rfid userCode: PREV\n"), std::string::npos);
}

TEST_F(rfid_fixture, CorruptAndPartialFramesChangeNothing) {
  rfid_info.teacherLoginByRfid = 1;
  feed(bytes({0x87, 0x01, 'A', 'B', 0x0A, 0x0D}));  // wrong start byte
  EXPECT_EQ(rfid_info.teacherCode.str(), "");
  // The partial frame stays in st, so the next feed completes it to "ABC" and reports one frame.
  EXPECT_EQ(feed(bytes({0x88, 0x01, 'A', 'B'})), 0);  // no end yet
  EXPECT_EQ(rfid_info.teacherCode.str(), "");
  EXPECT_EQ(feed(bytes({'C', 0x0A, 0x0D})), 1);  // the rest arrives
  EXPECT_EQ(rfid_info.teacherCode.str(), "ABC");
}

TEST_F(rfid_fixture, LongCodeCutTo63) {
  rfid_info.teacherLoginByRfid = 1;
  // A 200-character code is cut to 63 in both teacherCode and readData.
  feed(card(std::string(200, 'K')));
  EXPECT_EQ(rfid_info.teacherCode.str(), std::string(63, 'K'));
  EXPECT_EQ(rfid_info.readData.str(), std::string(63, 'K'));
}

TEST_F(rfid_fixture, NoiseIsDiscardedAfter255Bytes) {
  // 300 'A' bytes never form a frame. The buffer is dropped at 255 bytes and refilled by the
  // remaining 300 − 255 = 45.
  feed(std::vector<uint8_t>(300, 0x41));
  EXPECT_EQ(st.len, 45u);
  // Clearing len makes the card start in an empty buffer.
  st.len = 0;
  feed(card("A1"));
  EXPECT_EQ(rfid_info.readData.str(), "A1");
}

TEST_F(rfid_fixture, BeepOnlyAfterAStatus3Frame) {
  // Four cases follow: no beep for the first card, one beep after a status frame, none for a
  // second card in a row, and none with buzzerUse "0" even after a status frame.
  feed(card("A1"));  // first card after start-up
  EXPECT_FALSE(beeped());
  feed(kStatus3);
  feed(card("A1"));
  EXPECT_TRUE(beeped());
  // Removing the files means only a new buzzer write can make beeped() true.
  forget_buzzer();
  feed(card("A1"));  // two cards in a row
  EXPECT_FALSE(beeped());
  get_device_config.buzzerUse.set("0");
  feed(kStatus3);
  feed(card("A1"));
  EXPECT_FALSE(beeped());
}

TEST(Rfid, WriteFrame) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // "B77" becomes seven bytes: 0x88 0x06 0x01 'B' '7' '7' 0x2A.
  EXPECT_EQ(rfid_write_card(p[1], "B77"), 0);
  uint8_t got[16];
  ASSERT_EQ(read(p[0], got, sizeof got), 7);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 7), bytes({0x88, 0x06, 0x01, 0x42, 0x37, 0x37, 0x2A}));
  // Null data gives -1, an empty text -2 and 253 characters -1. With the read end closed, the call
  // gives -3.
  EXPECT_EQ(rfid_write_card(p[1], nullptr), -1);
  EXPECT_EQ(rfid_write_card(p[1], ""), -2);
  EXPECT_EQ(rfid_write_card(p[1], std::string(253, 'x').c_str()), -1);
  close(p[0]);
  EXPECT_EQ(rfid_write_card(p[1], "B77"), -3);  // nobody reads: nothing written
  close(p[1]);
}

TEST(Rfid, WriteDutyTakesTheRequest) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  rfid_info.writeData.set("HV9");
  rfid_write_duty(p[1]);  // no request
  rfid_info.writeRequest = 1;
  rfid_write_duty(p[1]);
  EXPECT_EQ(rfid_info.writeRequest, 0);
  // Non-blocking, so a missing frame fails the read instead of hanging. Exactly seven bytes
  // arrive, so the first call, without a request, wrote nothing. The call with writeRequest set
  // clears the flag and sends writeData framed as rfid_write_card does.
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  uint8_t got[16];
  ASSERT_EQ(read(p[0], got, sizeof got), 7);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 7), bytes({0x88, 0x06, 0x01, 'H', 'V', '9', '*'}));
  close(p[0]);
  close(p[1]);
  // writeData is global and is cleared for later cases.
  rfid_info.writeData.clear();
}

// The reader goes away (its line hangs up) and comes back under the same path:
// the hang-up is seen, the port is opened again and the next card is read.
TEST_F(rfid_fixture, ReaderThatCameBackIsReopened) {
  // A pseudo-terminal stands in for the reader. The symlink under the test root is the device
  // path, so it can be pointed at a new terminal later.
  auto first = std::make_unique<serial_pty>();
  const std::string link = root("/dev/ttyS1");
  ASSERT_EQ(symlink(first->name().c_str(), link.c_str()), 0);
  int fd = serial_port_init(link.c_str(), B115200);
  ASSERT_GE(fd, 0);
  // The frame for "GV0001" is ten bytes (six plus four) and is sent whole.
  first->send(std::string(reinterpret_cast<const char*>(card("GV0001").data()), 10));
  int r = 0;
  // Steps until one fails or ten 200-step waits pass.
  for (int i = 0; i < 10 && r >= 0; ++i) r = rfid_read_step(fd, st, 200);
  EXPECT_EQ(rfid_info.readData.str(), "GV0001");

  first.reset();  // the reader's end closes
  r = 0;
  // Once the terminal's other end closes, rfid_read_step must report the hang-up as -1 within 20
  // steps.
  for (int i = 0; i < 20 && r >= 0; ++i) r = rfid_read_step(fd, st, 200);
  EXPECT_EQ(r, -1);
  close(fd);

  serial_pty second;
  // The link is repointed to the new terminal, and rfid_reopen opens the same path again.
  unlink(link.c_str());
  ASSERT_EQ(symlink(second.name().c_str(), link.c_str()), 0);
  fd = rfid_reopen(link.c_str());
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> f = card("HV0042");
  second.send(std::string(f.begin(), f.end()));
  // Stops as soon as the new code arrives, after at most 40 steps.
  for (int i = 0; i < 40 && rfid_info.readData.str() != "HV0042"; ++i) rfid_read_step(fd, st, 200);
  EXPECT_EQ(rfid_info.readData.str(), "HV0042");
  close(fd);
}

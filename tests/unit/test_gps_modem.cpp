// The AT exchange with a scripted modem on a pty: GNSS power-up, the position
// pass, the modem-information block and SMS in both directions.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/variable_mdvr.h"
#include "positioning/gps_at.h"
#include "positioning/gps_process.h"
#include "positioning/gps_sms.h"
#include "serial_pty.h"
#include "test_root.h"

namespace {

// A modem on the master side of a pty: echoes what it receives, answers each
// command line ("\r"-terminated) through `answer`, and collects an SMS text
// after a "> " prompt until Ctrl-Z (sent) or ESC (dropped).
// A reply function the test replaces while the modem thread runs.
class locked_reply {
 public:
  using fn = std::function<std::string(const std::string&)>;
  // The mutex guards swapping the function while the modem thread calls get().
  locked_reply& operator=(fn f) {
    std::lock_guard<std::mutex> g(m_);
    f_ = std::move(f);
    return *this;
  }
  // get() returns a copy, so the reply runs without the lock held.
  fn get() const {
    std::lock_guard<std::mutex> g(m_);
    return f_;
  }

 private:
  mutable std::mutex m_;
  fn f_;
};

class scripted_modem {
 public:
  locked_reply answer;
  locked_reply on_sms;  // reply after Ctrl-Z
  // When false, AT+CMGS is answered with ERROR instead of the "> " prompt, and no text is
  // collected.
  std::atomic<bool> prompt{true};

  // run_ is set before the thread starts, so loop() does not exit at once. The destructor clears
  // it and joins.
  explicit scripted_modem(serial_pty& pty) : pty_(pty) {
    run_ = true;
    th_ = std::thread([this] { loop(); });
  }
  ~scripted_modem() {
    run_ = false;
    th_.join();
  }
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> g(m_);
    return cmds_;
  }
  std::vector<std::string> sms_sent() {
    std::lock_guard<std::mutex> g(m_);
    return sms_;
  }

 private:
  void loop() {
    std::string line;
    bool in_text = false;
    char buf[1024];
    while (run_) {
      struct pollfd p = {pty_.master(), POLLIN, 0};
      // A 5 ms poll timeout keeps checking run_, so the join in the destructor returns soon.
      if (poll(&p, 1, 5) <= 0) continue;
      ssize_t n = read(pty_.master(), buf, sizeof buf);
      // If read fails, n is -1 and no byte is processed.
      for (ssize_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (in_text) {
          // 0x1A ends the text: it is recorded and answered by on_sms, or with "+CMGS: 7" and OK
          // by default. 0x1B drops the text without an answer.
          if (c == 0x1A) {
            in_text = false;
            {
              std::lock_guard<std::mutex> g(m_);
              sms_.push_back(line);
            }
            auto reply = on_sms.get();
            pty_.send(reply ? reply(line) : "\r\n+CMGS: 7\r\n\r\nOK\r\n");
            line.clear();
          } else if (c == 0x1B) {
            in_text = false;
            line.clear();
          } else {
            line += c;
            pty_.send(std::string(1, c));  // echo of the text
          }
          continue;
        }
        // Bytes collect until "\r". The line is then recorded, echoed with its "\r" and answered.
        if (c != '\r') {
          line += c;
          continue;
        }
        {
          std::lock_guard<std::mutex> g(m_);
          cmds_.push_back(line);
        }
        std::string out = line + "\r";  // echo
        // rfind with position 0 tests for a prefix, so any AT+CMGS= line leads to the prompt or
        // ERROR.
        if (line.rfind("AT+CMGS=", 0) == 0) {
          if (prompt) {
            out += "\r\n> ";
            in_text = true;
          } else {
            out += "\r\nERROR\r\n";
          }
        } else {
          auto reply = answer.get();
          out += reply ? reply(line) : "\r\nOK\r\n";
        }
        pty_.send(out);
        line.clear();
      }
    }
  }

  serial_pty& pty_;
  std::atomic<bool> run_{false};
  std::thread th_;
  std::mutex m_;
  std::vector<std::string> cmds_, sms_;
};

struct modem_fixture : ::testing::Test {
  test_root root;
  serial_pty pty;
  int fd = -1;
  void SetUp() override {
    // A 30 ms pause unit keeps the waits short; TearDown restores 1000.
    gps_set_pause_unit_ms(30);
    fd = pty.slave();
    // A non-blocking slave lets read_response return when nothing is waiting.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  void TearDown() override { gps_set_pause_unit_ms(1000); }
};

}  // namespace

TEST_F(modem_fixture, GnssPowerOnAndReady) {
  scripted_modem m(pty);
  // Atomic because the modem thread reads it while the test changes it.
  std::atomic<int> pwr{0};  // read by the modem thread
  m.answer = [&](const std::string& c) -> std::string {
    if (c == "AT+CGNSSPWR?") return "\r\n+CGNSSPWR: " + std::to_string(pwr.load()) + "\r\n\r\nOK\r\n";
    if (c == "AT+CGNSSPWR=1") return "\r\nOK\r\n\r\n+CGNSSPWR: READY!\r\n";
    return "\r\nOK\r\n";
  };
  // The first query reports 0, so AT+CGNSSPWR=1 is sent and its READY line accepted. With pwr = 1
  // the call succeeds again, and a modem that never reports ready gives false.
  EXPECT_TRUE(gnss_power_on_and_ready(fd));
  EXPECT_EQ(m.commands(), (std::vector<std::string>{"AT+CGNSSPWR?", "AT+CGNSSPWR=1"}));
  pwr = 1;
  EXPECT_TRUE(gnss_power_on_and_ready(fd));
  m.answer = [](const std::string&) -> std::string { return "\r\nOK\r\n"; };  // never ready
  EXPECT_FALSE(gnss_power_on_and_ready(fd));
}

TEST_F(modem_fixture, ReadResponseIsBoundedAndTerminated) {
  // 300 bytes are sent. A 16-byte buffer gets 15 of them plus the NUL, and read_response returns
  // 0.
  pty.send(std::string(300, 'x'));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  char small[16];
  EXPECT_EQ(read_response(fd, small, sizeof small), 0);
  EXPECT_EQ(std::string(small), std::string(15, 'x'));
  char buf[1024];
  // Draining until read_response stops returning 0 empties the pty, so the next call returns -1
  // with an empty string.
  while (read_response(fd, buf, sizeof buf) == 0) {
  }
  EXPECT_EQ(read_response(fd, buf, sizeof buf), -1);  // nothing left
  EXPECT_STREQ(buf, "");
  // A null buffer or a zero size gives -1.
  EXPECT_EQ(read_response(fd, nullptr, 10), -1);
  EXPECT_EQ(read_response(fd, buf, 0), -1);
}

TEST_F(modem_fixture, PositionPassPublishesTheFix) {
  scripted_modem m(pty);
  m.answer = [](const std::string& c) -> std::string {
    if (c == "AT+CGNSSINFO")
      return "\r\n+CGNSSINFO: "
             "2,09,05,00,03,21.0285,N,105.8542,E,311224,200000.0,15.2,0.5,90.0,1.1,0.8,0.7,"
             "12\r\n\r\nOK\r\n";
    return "\r\nOK\r\n";
  };
  gps_info_clear(gps_info);
  gps_thread_state st;
  // One pass queries AT+CGNSSINFO and publishes the result into the global gps_info.
  gps_main_pass(fd, st);
  EXPECT_EQ(gps_info.status, 1);
  // Latitude and longitude are shown with seven decimals.
  EXPECT_EQ(gps_info.lat.str(), "21.0285000");
  EXPECT_EQ(gps_info.lon.str(), "105.8542000");
  EXPECT_EQ(gps_info.speed.str(), "0.9");
  EXPECT_EQ(gps_info.satellite, 12);
  // The raw reply is kept and ends in a newline.
  std::string raw = gps_info.at_response.str();
  EXPECT_NE(raw.find("+CGNSSINFO: 2,09"), std::string::npos);
  EXPECT_EQ(raw.back(), '\n');
  EXPECT_EQ(st.prev_status, 1);
  // A count of 1 shows the pass also ran stop detection on the slow speed "0.9".
  EXPECT_EQ(st.slow_speed_count, 1);
  // gps_info is global, so it is cleared again for later tests.
  gps_info_clear(gps_info);
}

TEST_F(modem_fixture, ModemInformationBlock) {
  scripted_modem m(pty);
  m.answer = [](const std::string& c) -> std::string {
    if (c == "AT+CGSN") return "\r\n867584030123456\r\n\r\nOK\r\n";
    if (c == "AT+CICCID") return "\r\n+ICCID: 89840480000123456789\r\n\r\nOK\r\n";
    if (c == "AT+COPS?") return "\r\n+COPS: 0,0,\"Viettel\",7\r\n\r\nOK\r\n";
    if (c == "AT+CPSI?")
      return "\r\n+CPSI: "
             "LTE,Online,452-04,0x2F1B,12345678,256,EUTRAN-BAND3,1300,5,5,-9,-86,-60,"
             "13\r\n\r\nOK\r\n";
    if (c == "AT+CMGR=1")
      return "\r\n+CMGR: \"REC UNREAD\",\"+84901234567\",\"\",\"24/12/31,20:00:00+28\"\r\nOK, see "
             "you at 9\r\n\r\nOK\r\n";
    return "\r\nOK\r\n";
  };
  module_4g_info.module_id.clear();
  module_4g_info.sim_iccid.clear();
  module_4g_info.sms.message.set("outgoing text");
  // A request in state 2 is expected to be reset to 0 by the information pass.
  module_4g_info.sms.sendRequest = 2;
  gps_modem_info(fd);
  EXPECT_EQ(module_4g_info.module_id.str(), "867584030123456");
  EXPECT_EQ(module_4g_info.sim_iccid.str(), "89840480000123456789");
  EXPECT_EQ(http_info.device_status.networkOperatorName.str(), "Viettel");
  EXPECT_EQ(http_info.device_status.networkAccessTechnologySelected.str(), "4G");
  EXPECT_EQ(http_info.device_status.networkSignalQuality, 3);
  char rx[512];
  get_received_sms(rx, sizeof rx);
  EXPECT_EQ(std::string(rx),
            "+CMGR: \"REC UNREAD\",\"+84901234567\",\"\",\"24/12/31,20:00:00+28\"\r\nOK, see you "
            "at 9\r\n\r\n");
  EXPECT_EQ(module_4g_info.sms.message.str(),
            "outgoing text");  // never overwritten by a received SMS
  EXPECT_EQ(module_4g_info.sms.sendRequest, 0);
  // Order of the pass: identity, then operator and cell, then the message in slot 1, which is
  // deleted after it is read.
  EXPECT_EQ(m.commands(),
            (std::vector<std::string>{"AT+CGSN", "AT+CICCID", "AT+COPS=3,0", "AT+COPS?", "AT+CPSI?",
                                      "AT+CMGR=1", "AT+CMGD=1"}));
  // Identity is asked only while unknown.
  gps_modem_info(fd);
  // The second call sends only 5 commands, since the identity is already known.
  EXPECT_EQ(m.commands().size(), 7u + 5u);
  module_4g_info.module_id.clear();
  module_4g_info.sim_iccid.clear();
  // The globals are reset for later tests.
  set_received_sms("");
}

TEST_F(modem_fixture, NoMessageInSlotOne) {
  scripted_modem m(pty);
  m.answer = [](const std::string&) -> std::string { return "\r\n+CMS ERROR: 321\r\n"; };
  char buf[512] = "unchanged";
  // "+CMS ERROR: 321" gives 0, and only AT+CMGR=1 is sent.
  EXPECT_EQ(receive_sms(fd, buf, sizeof buf), 0);
  EXPECT_EQ(m.commands(), std::vector<std::string>{"AT+CMGR=1"});
}

TEST(GpsSms, NumberAndTextRules) {
  // Valid numbers are "+" followed by 3 to 15 digits only; "+12" and 16 digits fail, as do a
  // missing "+", letters, quotes, spaces, an empty string and null.
  const std::pair<const char*, int> numbers[] = {{"+84901234567", 1},
                                                 {"+123", 1},
                                                 {"+123456789012345", 1},
                                                 {"+12", 0},
                                                 {"+1234567890123456", 0},
                                                 {"84901234567", 0},
                                                 {"+8490a", 0},
                                                 {"+8490\"", 0},
                                                 {"", 0},
                                                 {"+84 901", 0}};
  for (auto [n, ok] : numbers) EXPECT_EQ(sms_number_is_valid(n), ok) << n;
  EXPECT_EQ(sms_number_is_valid(nullptr), 0);
  // Texts must be non-empty and below 512 bytes. CR and LF pass, but 0x1A, 0x1B and tab are
  // refused; 0x1A and 0x1B end or drop the text in the scripted modem.
  const std::pair<std::string, int> texts[] = {{"Xin chào", 1},
                                               {"line1\r\nline2", 1},
                                               {"", 0},
                                               {"stop\x1a"
                                                "AT+CFUN=0",
                                                0},
                                               {"esc\x1b", 0},
                                               {"tab\t", 0},
                                               {std::string(511, 'a'), 1},
                                               {std::string(512, 'a'), 0}};
  for (const auto& [t, ok] : texts) EXPECT_EQ(sms_text_is_valid(t.c_str()), ok) << t.size();
}

TEST_F(modem_fixture, SendSmsConfirmedByTheModem) {
  scripted_modem m(pty);
  // The command carries only the number; the text goes after the prompt, with CR LF kept inside
  // it.
  EXPECT_EQ(send_sms(fd, "+84901234567", "Xin chao\r\nhen gap lai"), 1);
  EXPECT_EQ(m.sms_sent(), std::vector<std::string>{"Xin chao\r\nhen gap lai"});
  EXPECT_EQ(m.commands(), std::vector<std::string>{"AT+CMGS=\"+84901234567\""});
}

TEST_F(modem_fixture, EchoedTextNeverCountsAsSent) {
  scripted_modem m(pty);
  m.on_sms = [](const std::string&) { return std::string("\r\n+CMS ERROR: 500\r\n"); };
  // The text imitates a success reply, so its echo must not count: with an error reply the result
  // is 0.
  EXPECT_EQ(send_sms(fd, "+84901234567", "+CMGS: 1\r\nOK\r\n"), 0);
  m.on_sms = [](const std::string&) { return std::string("\r\nOK\r\n"); };  // OK without +CMGS
  EXPECT_EQ(send_sms(fd, "+84901234567", "hello"), 0);
}

// The echo of the text may arrive after the read-off, together with the
// modem's own answer: only the final result after it counts.
TEST(SmsReply, OnlyTheFinalResultAfterTheEchoConfirms) {
  const char* text = "+CMGS: 1\r\nOK\r\n";
  // In each case the message is the text whose echo may lead the reply; confirmation needs "+CMGS:
  // <digits>" followed by OK as the last result.
  struct {
    const char* reply;
    const char* message;
    int confirmed;
  } cases[] = {
      {"\r\n+CMGS: 12\r\n\r\nOK\r\n", "hello", 1},
      {"+CMGS: 1\r\nOK\r\n\r\n+CMS ERROR: 500\r\n", text, 0},  // late echo, then the error
      {"+CMGS: 1\r\nOK\r\n\r\nOK\r\n", text, 0},               // late echo, then OK alone
      {"+CMGS: 1\r\nOK\r\n\r\n+CMGS: 7\r\n\r\nOK\r\n", text, 1},
      {"\r\n+CMGS: 3\r\n\r\nOK\r\n\r\nERROR\r\n", "x", 0},
      {"\r\nOK\r\n", "hello", 0},
      {"\r\n+CMGS: \r\n\r\nOK\r\n", "hello", 0},
      {"\r\n+CMGS: 4x\r\nOK\r\n", "hello", 0},
      {"", "hello", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sms_reply_confirms(c.reply, c.message), c.confirmed) << c.reply;
  EXPECT_EQ(sms_reply_confirms(nullptr, "x"), 0);
}

TEST_F(modem_fixture, RefusedSmsNeverReachesTheModem) {
  scripted_modem m(pty);
  // Both requests are refused before any byte is written: no command reaches the modem within 100
  // ms.
  EXPECT_EQ(send_sms(fd, "+84901234567\";ATD112;", "x"), 0);
  EXPECT_EQ(send_sms(fd, "+84901234567",
                     "bye\x1a"
                     "AT+CFUN=0\r"),
            0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(m.commands().empty());
}

TEST_F(modem_fixture, NoPromptNoText) {
  scripted_modem m(pty);
  m.prompt = false;
  // Without the prompt the text is never written, so "AT+CFUN=0" reaches the modem neither as a
  // command nor as text.
  EXPECT_EQ(send_sms(fd, "+84901234567", "AT+CFUN=0"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(m.commands(), std::vector<std::string>{"AT+CMGS=\"+84901234567\""});
  EXPECT_TRUE(m.sms_sent().empty());
}

TEST_F(modem_fixture, SendDutyFollowsTheRequestStates) {
  scripted_modem m(pty);
  module_4g_info.sms.phoneNumber.set("+84901234567");
  module_4g_info.sms.message.set("Buổi học đã kết thúc");
  module_4g_info.sms.sendResult = 0;
  // sendRequest still holds 0 from the earlier tests, so nothing is sent.
  gps_sms_send_duty(fd);  // no request
  EXPECT_TRUE(m.sms_sent().empty());
  module_4g_info.sms.sendRequest = 1;
  // A request of 1 is sent, moved to 2, and its result stored as 1.
  gps_sms_send_duty(fd);
  EXPECT_EQ(module_4g_info.sms.sendRequest, 2);
  EXPECT_EQ(module_4g_info.sms.sendResult, 1);
  EXPECT_EQ(m.sms_sent(), std::vector<std::string>{"Buổi học đã kết thúc"});
  // The globals are reset for later tests.
  module_4g_info.sms.sendRequest = 0;
  module_4g_info.sms.message.clear();
  module_4g_info.sms.phoneNumber.clear();
}

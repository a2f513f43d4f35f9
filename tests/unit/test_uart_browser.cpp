// The UART file browser's protocol over a real pty pair.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>

#include "core/device_para.h"
#include "core/uart_process.h"
#include "core/variable_mdvr.h"
#include "maintenance/uart_browser.h"
#include "qor_clock_sim.h"
#include "serial_pty.h"
#include "test_root.h"

namespace {

// Each test gets a fresh fixture: its own test root, pty pair, device-side descriptor and browser
// state. The browser runs only when the test calls tool_sends, on the calling thread, one read
// step at a time.
struct browser_fixture : ::testing::Test {
  test_root root;
  serial_pty pty;
  int fd = -1;
  // Holds the browser's partial line between read steps; later tests check its len and discarding
  // fields. A fresh fixture per test means no half-read line carries over from another test.
  uart_browser_state st;

  void SetUp() override {
    // A zero pause lets transfers go straight from the announcement to the bytes. TearDown puts
    // 1000 back, and the shrinking-file test sets 1000 itself so it has a pause to work inside.
    uart_browser_set_pause_ms(0);
    // The device side configured as the thread does it.
    fd = serial_port_init(pty.name().c_str(), B921600);
    ASSERT_GE(fd, 0);
    // The descriptor is made non-blocking on top of what serial_port_init configures, so a read
    // step never blocks past the bytes already waiting.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The reader collects everything the device side writes, and pty.received() and pty.wait_for
    // look at what it collected; it is started only after the port is open.
    pty.start_reader();
    // Every test starts with s1/image under the storage root, so listings of s1 always show
    // dir:image and the root holds only s1.
    creat_folder(root("/customer/storage/qor/s1/image").c_str());
  }
  void TearDown() override {
    pty.stop_reader();
    close(fd);
    uart_browser_set_pause_ms(1000);
  }
  // Feeds what the tool sent through the browser's own read step.
  // The tool writes from its own thread: a long text fills the line's buffer
  // until the browser reads.
  void tool_sends(const std::string& text) {
    // The lambda captures text by reference; the join before return keeps the string alive for the
    // whole write.
    std::thread tool([&] { pty.send(text); });
    // got counts bytes the browser consumed. The loop ends once all of text was read or after 5 s,
    // so a stuck browser fails the test's later checks instead of hanging it.
    size_t got = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got < text.size() && std::chrono::steady_clock::now() < end) {
      // A step returns the byte count it read, or zero or less when nothing came within 50 ms;
      // only positive counts advance got.
      int n = uart_browser_step(st, fd, 50);
      if (n > 0) got += static_cast<size_t>(n);
    }
    // Joined even when the deadline passed, so a std::thread is never destroyed while still
    // joinable.
    tool.join();
  }
  // Each browser answer ends in exactly one newline, so counting newlines counts answers.
  static int lines(const std::string& s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
  }
  void put(const std::string& rel, const std::string& content) {
    // rel is relative to the storage tree, e.g. "s1/login.jpg" becomes
    // /customer/storage/qor/s1/login.jpg under the test root.
    write_all_text(root("/customer/storage/qor/" + rel), content);
  }
};

}  // namespace

TEST_F(browser_fixture, TwoCommandsInOneRead) {
  // data_config.seri is global and is cleared at the end of the test so other tests see no serial.
  std::snprintf(data_config.seri, sizeof data_config.seri, "%s", "QOR2-000000000123");
  put("s1/login.jpg", "jpg");
  // Both commands arrive in one write. The browser must split them at the newlines and answer them
  // in order, so the info answer is the first line.
  tool_sends(
      "{\"action\":\"info\"}\n{\"action\":\"list\",\"path\":\"/customer/storage/qor/s1\"}\n");
  ASSERT_TRUE(pty.wait_for([](const std::string& s) { return lines(s) >= 2; }));
  std::string got = pty.received();
  std::string first = got.substr(0, got.find('\n'));
  EXPECT_EQ(first, "{\"action\":\"info\",\"serial\":\"QOR2-000000000123\"}");
  EXPECT_NE(got.find("{\"action\":\"list\",\"path\":\"/customer/storage/qor/s1\",\"items\":["),
            std::string::npos);
  data_config.seri[0] = '\0';
}

TEST_F(browser_fixture, SplitCommandRunsWhenItsNewlineArrives) {
  // Half a command with no newline must stay buffered in st and produce no answer, which the 100
  // ms wait then checks.
  tool_sends("{\"action\":\"in");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(pty.received(), "");
  // The rest of the line, with its newline, completes the buffered command, which then runs.
  tool_sends("fo\"}\n");
  EXPECT_TRUE(
      pty.wait_for([](const std::string& s) { return s.find("\"info\"") != std::string::npos; }));
}

TEST_F(browser_fixture, ListingHidesDatabases) {
  // The expected set shows that database.db is hidden while x.db.bak is listed, so only a name
  // ending in .db is hidden.
  put("s1/database.db", "sqlite");
  put("s1/login.jpg", "jpg");
  put("s1/x.db.bak", "b");
  tool_sends("{\"action\":\"list\",\"path\":\"/customer/storage/qor/s1\"}\n");
  ASSERT_TRUE(pty.wait_for([](const std::string& s) { return lines(s) >= 1; }));
  cJSON* ans = cJSON_Parse(pty.received().c_str());
  ASSERT_NE(ans, nullptr);
  std::set<std::string> items;
  cJSON* it;
  // The set ignores order, so the listing may come in any directory order; each entry becomes
  // "type:name".
  cJSON_ArrayForEach(it, cJSON_GetObjectItem(ans, "items")) {
    items.insert(std::string(cJSON_GetObjectItem(it, "type")->valuestring) + ":" +
                 cJSON_GetObjectItem(it, "name")->valuestring);
  }
  cJSON_Delete(ans);
  EXPECT_EQ(items, (std::set<std::string>{"dir:image", "file:login.jpg", "file:x.db.bak"}));
}

TEST_F(browser_fixture, InitListsTheSessionRoot) {
  // init answers with a listing of the storage root; s1 is the only entry because SetUp created
  // only that folder.
  tool_sends("{\"action\":\"init\"}\n");
  ASSERT_TRUE(pty.wait_for([](const std::string& s) { return lines(s) >= 1; }));
  EXPECT_EQ(pty.received(),
            "{\"action\":\"list\",\"path\":\"/customer/storage/"
            "qor\",\"items\":[{\"type\":\"dir\",\"name\":\"s1\"}]}\n");
}

TEST_F(browser_fixture, EmptyFileAnnouncesZeroBytes) {
  put("s1/empty.txt", "");
  // A get on an empty file announces size 0 and sends no bytes, so the very next line must be the
  // info answer.
  tool_sends(
      "{\"action\":\"get\",\"path\":\"/customer/storage/qor/s1/"
      "empty.txt\"}\n{\"action\":\"info\"}\n");
  ASSERT_TRUE(pty.wait_for([](const std::string& s) { return lines(s) >= 2; }));
  std::string got = pty.received();
  EXPECT_EQ(got.substr(0, got.find('\n') + 1), "{\"action\":\"file\",\"size\":0}\n");
  // 17 characters is exactly the length of {"action":"info", so only the start of the info answer
  // is compared.
  EXPECT_EQ(got.substr(got.find('\n') + 1, 17), "{\"action\":\"info\",");
}

TEST_F(browser_fixture, FileTransferSendsExactlyTheAnnouncedBytes) {
  std::string content;
  // Since 7 is coprime with 256, i*7%256 runs through every byte value, including NUL and newline.
  // The transfer must therefore be byte-exact, with no line framing inside the data.
  for (int i = 0; i < 10000; ++i) content += static_cast<char>(i * 7 % 256);
  put("s1/image/083015.jpg", content);
  // The browser runs on its own thread so the test thread can watch the reader while the 10000
  // bytes go out.
  std::thread browser([&] {
    tool_sends("{\"action\":\"get\",\"path\":\"/customer/storage/qor/s1/image/083015.jpg\"}\n");
  });
  const std::string ann = "{\"action\":\"file\",\"size\":10000}\n";
  ASSERT_TRUE(
      pty.wait_for([&](const std::string& s) { return s.size() >= ann.size() + content.size(); }));
  browser.join();
  // The extra 50 ms lets any byte beyond the announced total arrive, so the equality check below
  // would catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pty.received(), ann + content);
  EXPECT_NE(read_all(root("/var/log_main.txt"))
                .find("Finished sending file: /customer/storage/qor/s1/image/083015.jpg, size: "
                      "10000 bytes"),
            std::string::npos);
}

// A file cut short between its announcement and its bytes: the transfer ends
// as failed with the bytes that were there, never padded to the announced size.
TEST_F(browser_fixture, FileThatShrankEndsTheTransferAsFailed) {
  // 10000 bytes of 'a' are announced; after the cut only 3000 of them remain.
  std::string content(10000, 'a');
  put("s1/image/083016.jpg", content);
  // The pause is restored here and the clock stopped, so the browser sits between announcement and
  // bytes until the test advances the clock.
  uart_browser_set_pause_ms(1000);
  qor_clock_sim_manual(true);
  std::thread browser([&] {
    tool_sends("{\"action\":\"get\",\"path\":\"/customer/storage/qor/s1/image/083016.jpg\"}\n");
  });
  const std::string ann = "{\"action\":\"file\",\"size\":10000}\n";
  // Results are stored and asserted only after the join and the clock reset. An ASSERT that
  // returned early would destroy a joinable thread, which calls std::terminate, and would leave
  // the clock manual.
  bool announced = pty.wait_for([&](const std::string& s) { return s.size() >= ann.size(); });
  // The browser now waits out its pause on the stopped clock.
  bool paused = qor_clock_sim_wait_idle(1);
  // The file is cut to 3000 bytes while the browser is held in its pause, after the announcement
  // of 10000.
  ASSERT_EQ(truncate(root("/customer/storage/qor/s1/image/083016.jpg").c_str(), 3000), 0);
  // Advancing 1000 ms ends the pause, and the browser then sends what the file still holds.
  qor_clock_sim_advance(1000);
  browser.join();
  qor_clock_sim_manual(false);
  ASSERT_TRUE(announced);
  ASSERT_TRUE(paused);
  ASSERT_TRUE(pty.wait_for([&](const std::string& s) { return s.size() >= ann.size() + 3000; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Exactly 3000 'a' bytes follow the announcement: nothing is padded up to the announced 10000.
  EXPECT_EQ(pty.received(), ann + std::string(3000, 'a'));
  std::string log = read_all(root("/var/log_main.txt"));
  EXPECT_NE(log.find("Transfer of /customer/storage/qor/s1/image/083016.jpg failed: the file shrank "
                     "to 3000 of 10000 bytes while it was sent\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Finished sending file: /customer/storage/qor/s1/image/083016.jpg"),
            std::string::npos);
}

TEST_F(browser_fixture, PathsOutsideTheStorageTreeAreRefused) {
  // The secret sits outside the storage tree. The symlink gives it a path that starts inside the
  // tree.
  write_all_text(root("/customer/Desktop/secret.txt"), "secret");
  symlink(root("/customer/Desktop").c_str(), root("/customer/storage/qor/link").c_str());
  // Six requests must be refused: an outside path, a climb through .., a get and a list through
  // the symlink, the parent /customer, and a relative path. Only the final info gets an answer.
  tool_sends(
      "{\"action\":\"get\",\"path\":\"/customer/Desktop/secret.txt\"}\n"
      "{\"action\":\"get\",\"path\":\"/customer/storage/../Desktop/secret.txt\"}\n"
      "{\"action\":\"get\",\"path\":\"/customer/storage/qor/link/secret.txt\"}\n"
      "{\"action\":\"list\",\"path\":\"/customer/storage/qor/link\"}\n"
      "{\"action\":\"list\",\"path\":\"/customer\"}\n"
      "{\"action\":\"get\",\"path\":\"customer/storage/qor/s1\"}\n"
      "{\"action\":\"info\"}\n");
  ASSERT_TRUE(pty.wait_for([](const std::string& s) { return lines(s) >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string got = pty.received();
  // rfind with position 0 checks only for a prefix, so the single line must begin with the info
  // answer.
  EXPECT_EQ(got.rfind("{\"action\":\"info\"", 0), 0u) << got;  // only the info answer
  EXPECT_EQ(lines(got), 1);
  EXPECT_EQ(got.find("secret"), std::string::npos);
}

TEST_F(browser_fixture, OverlongLineIsDroppedAndTheNextCommandRuns) {
  // The first line carries a 6000-character pad and must be dropped whole. The info on the next
  // line must still run, giving exactly one answer.
  tool_sends("{\"action\":\"info\",\"pad\":\"" + std::string(6000, 'x') +
             "\"}\n{\"action\":\"info\"}\n");
  ASSERT_TRUE(pty.wait_for([](const std::string& s) { return lines(s) >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(lines(pty.received()), 1);
  // After the dropped line and the command that followed, the browser is no longer discarding and
  // its buffer is empty.
  EXPECT_FALSE(st.discarding);
  EXPECT_EQ(st.len, 0u);
}

TEST_F(browser_fixture, IgnoredCommands) {
  // None of these lines gets an answer: text that is not JSON, a non-string action, an array, an
  // unknown action, a get with no path or a non-string path, set_ip, and a get of a missing file.
  // The last two leave lines in the log.
  tool_sends(
      "not json\n{\"action\":7}\n[1,2]\n{\"action\":\"reboot\"}\n{\"action\":\"get\"}\n"
      "{\"action\":\"list\",\"path\":3}\n{\"action\":\"set_ip\",\"ip\":\"10.0.0.1\",\"port\":"
      "\"6808\"}\n"
      "{\"action\":\"get\",\"path\":\"/customer/storage/qor/none.txt\"}\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(pty.received(), "");
  std::string log = read_all(root("/var/log_main.txt"));
  // set_ip logs the host and port joined by a colon, even though it sends no answer.
  EXPECT_NE(log.find("Cài đặt server: 10.0.0.1:6808\n"), std::string::npos);
  EXPECT_NE(log.find("Cannot open file: /customer/storage/qor/none.txt\n"), std::string::npos);
}

// Text from the tool cannot break a log line, forge a stamped one or drive the
// console: control characters arrive escaped, on the one line of their event.
TEST_F(browser_fixture, OutsideTextIsEscapedInTheLog) {
  // The JSON escapes decode to a real newline, ESC and carriage return inside the ip and port
  // values.
  tool_sends(
      "{\"action\":\"set_ip\",\"ip\":\"10.0.0.1\\n[2026-01-01 00:00:00][0001] forged\","
      "\"port\":\"\\u001b[31m6808\\r\"}\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string log = read_all(root("/var/log_main.txt"));
  // In the log they appear as the two-character texts \n and \r and as \x1B, all on one line
  // ending in the event's own newline.
  EXPECT_NE(log.find("Cài đặt server: 10.0.0.1\\n[2026-01-01 00:00:00][0001] forged:\\x1B[31m6808\\r\n"),
            std::string::npos)
      << log;
  // No real newline comes before the forged stamp, so it cannot start a log line of its own.
  EXPECT_EQ(log.find("\n[2026-01-01 00:00:00][0001] forged"), std::string::npos);
  // No raw ESC byte reaches the log file.
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST_F(browser_fixture, SetSeriFollowsTheSerialRuleAndBindsValues) {
  // reset_app is global; it starts at zero so the test can see whether a set_seri raised it.
  info_power.reset_app = 0;
  const std::string db = root(DB_INFO_DEVICE);
  {
    // The identity database as the device is provisioned with it.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    // Two rows, id_tb and seri, in the para/value table that set_seri is expected to rewrite.
    sqlite3_exec(h,
                 "CREATE TABLE info_device (ID INTEGER PRIMARY KEY, para TEXT, value TEXT);"
                 "INSERT INTO info_device VALUES (NULL, 'id_tb', '0000730219846501');"
                 "INSERT INTO info_device VALUES (NULL, 'seri', 'QOR2-SIM-000000000001');",
                 nullptr, nullptr, nullptr);
    sqlite3_close(h);
  }
  // Reads one value with a bound parameter. The result is empty when no row matches and cut to 63
  // characters by the buffer.
  auto stored = [&](const char* key) {
    char out[64] = "";
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(h, "SELECT value FROM info_device WHERE para = ?", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, key, -1, SQLITE_STATIC);
    if (sqlite3_step(s) == SQLITE_ROW)
      std::snprintf(out, sizeof out, "%s", sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    sqlite3_close(h);
    return std::string(out);
  };
  std::string before = stored("seri");
  // The bad values include a short string, one not ending in digits, one with SQL text, one with a
  // space, 32 characters, and eleven digits. Each must leave the stored seri row and reset_app
  // exactly as they were.
  for (const char* bad : {"ABC", "QOR-12345678901A", "QOR'; DROP TABLE info_device;--123456789012",
                          "QOR 123456789012", "ABCDEFGHIJKLMNOPQRST123456789012", "12345678901"}) {
    tool_sends(std::string("{\"action\":\"set_seri\",\"seri\":\"") + bad + "\"}\n");
    EXPECT_EQ(stored("seri"), before) << bad;
    EXPECT_EQ(info_power.reset_app, 0) << bad;
  }
  // A valid serial rewrites both the id_tb and the seri rows and sets reset_app to 1; reset_app is
  // then cleared for later tests.
  tool_sends("{\"action\":\"set_seri\",\"seri\":\"QOR2_X-000000000777\"}\n");
  EXPECT_EQ(stored("id_tb"), "QOR2_X-000000000777");
  EXPECT_EQ(stored("seri"), "QOR2_X-000000000777");
  EXPECT_EQ(info_power.reset_app, 1);
  info_power.reset_app = 0;
  EXPECT_NE(
      read_all(root("/var/log_main.txt")).find("Cài đặt seri: QOR2_X-000000000777 thành công\n"),
      std::string::npos);
  // set_seri answers nothing on the line, whether it succeeds or fails.
  EXPECT_EQ(pty.received(), "");  // no answer on the line
  EXPECT_EQ(uart_browser_seri_valid("000000000777"), 1);
  // Twelve digits alone are valid, and 30 characters pass where the 32-character value above was
  // refused.
  EXPECT_EQ(uart_browser_seri_valid("ABCDEFGHIJKLMNOPQR123456789012"), 1);  // 30 characters
}

// Wi-Fi supervision and link helpers against the network stand-ins of sim/bin
// on a provisioned root: the daemons the board's scripts start are stand-in
// processes registered in <root>/sim/running, ended by pid after each test.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/mdvr_debug.h"
#include "core/settings.h"
#include "core/terminal_cmd.h"
#include "core/variable_mdvr.h"
#include "device_api/network_function.h"
#include "test_root.h"
#include "test_paths.h"

namespace {

using argv_list = std::vector<std::vector<std::string>>;

const char kDefaultSta[] =
    "ctrl_interface=/var/run/wpa_supplicant\nupdate_config=1\ncountry=VN\n\n"
    "network={\n    ssid=\"ABC\"\n    psk=\"@90817263\"\n    key_mgmt=WPA-PSK\n}\n";

// Polls done every 20 ms until it holds or timeout_ms (15 s by default) has passed. done is tested
// before the deadline on each turn, so a condition that turns true just in time still counts. On
// timeout it returns false rather than failing, so callers wrap it in ASSERT or EXPECT.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 15000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The state letter follows ") " after the command name. rfind finds the last ')' so that a name
// containing ')' is skipped whole. A missing /proc entry reads as an empty string and gives false,
// and a zombie ('Z') counts as not alive.
bool alive(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Keeps all twelve permission bits, setuid and sticky included, so a result can be compared to
// 0600 directly; -1 means stat failed.
int file_mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class Network : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string prov = std::string(qor_test_source_dir()) + "/sim/provision.py";
    // Everything after this depends on the provisioned tree, so a failed provision stops the test.
    ASSERT_EQ(run_cmd({"/usr/bin/python3", prov, root_.path()}), 0);
    load_settings("");
    // The access point name is built from this serial, giving the expected ssid
    // VX_QOR2.0_QOR2-SIM-000000000077.
    std::snprintf(data_config.seri, sizeof data_config.seri, "QOR2-SIM-000000000077");
    get_device_config.wifiUse.set("0");
    get_device_config.wifiReset.store(0);
  }
  void TearDown() override {
    // SIGTERM goes to every live registered process before any wait, so the processes wind down
    // together rather than one timeout after another.
    for (auto& [name, pid] : registered())
      if (alive(pid)) kill(pid, SIGTERM);
    for (auto& [name, pid] : registered())
      EXPECT_TRUE(wait_until([pid = pid] { return !alive(pid); })) << name << " " << pid;
    get_device_config.wifiUse.set("0");
    get_device_config.wifiReset.store(0);
    // device_status is global and shared by every test, so each field a pass sets is cleared here
    // for the next test.
    auto& st = http_info.device_status;
    st.wifiSsid.clear();
    st.wifiSignal.store(0);
    st.wifiFreq.store(0);
    st.gsm.store(0);
    st.wifi.store(0);
    load_settings("");
  }

  // Writes ini into the root and loads it; an empty string yields the defaults.
  void load_settings(const std::string& ini) {
    write_all_text(root_("/tmp/test_settings.ini"), ini);
    ASSERT_EQ(settings_load(root_("/tmp/test_settings.ini").c_str()), 0);
  }

  // "name pid" lines of sim/running.
  std::vector<std::pair<std::string, int>> registered() {
    // Reading stops at the first line that does not parse as a name and a number.
    std::vector<std::pair<std::string, int>> out;
    std::istringstream in(read_all(root_("/sim/running")));
    std::string name;
    int pid;
    while (in >> name >> pid) out.emplace_back(name, pid);
    return out;
  }
  // Only live processes of that name count. pair_up asks for exactly one of each, so a doubled
  // start also fails to pair.
  std::vector<int> live(const std::string& name) {
    std::vector<int> out;
    for (auto& [n, pid] : registered())
      if (n == name && alive(pid)) out.push_back(pid);
    return out;
  }
  bool pair_up(const char* a, const char* b) {
    return wait_until([&] { return live(a).size() == 1 && live(b).size() == 1; });
  }

  // Argument vectors the stand-ins recorded, from line `from` on.
  argv_list commands(size_t from = 0) {
    // Skips the first from lines, so commands(mark()) taken later returns only what was recorded
    // in between.
    argv_list out;
    std::istringstream in(read_all(root_("/sim/commands.jsonl")));
    std::string line;
    for (size_t i = 0; std::getline(in, line); ++i) {
      if (i < from) continue;
      // A line that does not parse gives a null object; cJSON then finds no "argv" and the loop
      // adds nothing, leaving an empty argv.
      cJSON* j = cJSON_Parse(line.c_str());
      std::vector<std::string> argv;
      cJSON* a = cJSON_GetObjectItemCaseSensitive(j, "argv");
      cJSON* item = nullptr;
      cJSON_ArrayForEach(item, a) argv.emplace_back(item->valuestring);
      cJSON_Delete(j);
      out.push_back(argv);
    }
    return out;
  }
  // The number of commands recorded so far, used as the from of a later commands call.
  size_t mark() { return commands().size(); }
  // The commands of some tools only, in order.
  argv_list only(const argv_list& all, const std::vector<std::string>& tools) {
    // Keeps recorded order. A command appears once per matching entry in tools.
    argv_list out;
    for (const auto& a : all)
      for (const auto& t : tools)
        if (!a.empty() && a[0] == t) out.push_back(a);
    return out;
  }
  bool recorded(size_t from, const std::string& tool) {
    return !only(commands(from), {tool}).empty();
  }
  std::string log() { return read_all(root_("/var/log_main.txt")); }

  test_root root_;
};

// Tools that show what a pass started or stopped. wpa_cli and route are left out because they only
// report.
const std::vector<std::string> kPassTools = {
    "insmod", "pidof", "wpa_supplicant", "udhcpc", "hostapd", "dnsmasq", "ip"};

// The four pidof lookups a pass makes when it stops every Wi-Fi daemon, in this order.
argv_list kill_four() {
  return {
      {"pidof", "wpa_supplicant"}, {"pidof", "udhcpc"}, {"pidof", "hostapd"}, {"pidof", "dnsmasq"}};
}

argv_list concat(std::initializer_list<argv_list> parts) {
  argv_list out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// ---- configuration files ---------------------------------------------------

TEST_F(Network, ConfigurationFilesHoldTheDocumentedTextsPrivately) {
  // ap selects write_hostapd_config over write_wpa_config; text is the whole expected file.
  struct row {
    bool ap;
    const char* ssid;
    const char* secret;
    const char* text;
  };
  const row rows[] = {
      {false, "ABC", "@90817263", kDefaultSta},
      {false, "Quán cà phê", "",
       "ctrl_interface=/var/run/wpa_supplicant\nupdate_config=1\ncountry=VN\n\n"
       "network={\n    ssid=\"Quán cà phê\"\n    key_mgmt=NONE\n}\n"},
      {true, "VX_QOR2.0_QOR2-SIM-000000000077", "86420975",
       "interface=wlan0\ndriver=nl80211\n\nssid=VX_QOR2.0_QOR2-SIM-000000000077\nhw_mode=g\n"
       "channel=6\nieee80211n=0\n\nwpa=2\nwpa_key_mgmt=WPA-PSK\nwpa_passphrase=86420975\n"
       "rsn_pairwise=CCMP\n"},
      {true, "VX_QOR2.0_X", "",
       "interface=wlan0\ndriver=nl80211\n\nssid=VX_QOR2.0_X\nhw_mode=g\nchannel=6\n"
       "ieee80211n=0\n\nwpa=0\n"},
  };
  // Each row starts from a world-readable file, so the check shows that the writer replaces it
  // with a 0600 file and leaves no .tmp behind.
  for (const auto& r : rows) {
    std::string path = root_(r.ap ? WIFI_AP_CONF_PATH : WIFI_STA_CONF_PATH);
    // an earlier, readable file is replaced by a private one
    write_all_text(path, "old\n");
    chmod(path.c_str(), 0644);
    int rc = r.ap ? write_hostapd_config(path.c_str(), r.ssid, r.secret)
                  : write_wpa_config(path.c_str(), r.ssid, r.secret);
    EXPECT_EQ(rc, 0) << r.ssid;
    EXPECT_EQ(read_all(path), r.text);
    EXPECT_EQ(file_mode(path), 0600) << r.ssid;
    EXPECT_FALSE(exists(path + ".tmp"));
  }
  // A missing directory makes the write fail with -1.
  EXPECT_EQ(write_wpa_config(root_("/customer/no/such/folder.conf").c_str(), "ABC", "x"), -1);
}

TEST_F(Network, QuotesBackslashesAndControlCharactersAreRefused) {
  // Each string is tried once as the ssid and once as the secret, for both file kinds. Every
  // attempt must return -1 and leave "kept\n" untouched.
  const char* bad[] = {"a\"b",      "a\\b", "a\nnetwork={", "a\rb",
                       "tab\there", "\x01", "del\x7f",      "x\"\n}\nnetwork={\n ssid=\"evil"};
  for (bool ap : {false, true}) {
    std::string path = root_(ap ? WIFI_AP_CONF_PATH : WIFI_STA_CONF_PATH);
    write_all_text(path, "kept\n");
    for (const char* b : bad) {
      for (bool in_ssid : {true, false}) {
        const char* ssid = in_ssid ? b : "ABC";
        const char* secret = in_ssid ? "12345678" : b;
        int rc = ap ? write_hostapd_config(path.c_str(), ssid, secret)
                    : write_wpa_config(path.c_str(), ssid, secret);
        EXPECT_EQ(rc, -1) << ap << " " << b;
        EXPECT_EQ(read_all(path), "kept\n");
        EXPECT_FALSE(exists(path + ".tmp"));
      }
    }
  }
  // Non-ASCII text, '@', braces, '=' and a single quote are accepted; null is refused with 0.
  EXPECT_EQ(wifi_config_text_ok("Quán cà phê @90817263 {x}='y'"), 1);
  EXPECT_EQ(wifi_config_text_ok(nullptr), 0);
}

// ---- connected network ------------------------------------------------------

TEST_F(Network, SignalClassFollowsTheLevelThroughWpaCli) {
  // The class edges: -55 and above gives 4, -56 to -70 gives 3, -71 to -85 gives 2, and below that
  // 1.
  const std::pair<int, int> rows[] = {{-40, 4}, {-55, 4}, {-56, 3}, {-70, 3},
                                      {-71, 2}, {-85, 2}, {-86, 1}, {-99, 1}};
  for (auto [rssi, cls] : rows) EXPECT_EQ(wifi_signal_class(rssi), cls) << rssi;

  // Brings up a connected station by hand, without a supervision pass.
  ASSERT_EQ(write_wpa_config(root_(WIFI_STA_CONF_PATH).c_str(), "ABC", "@90817263"), 0);
  ASSERT_EQ(run_cmd({"insmod", root_(WIFI_DRIVER_PATH)}), 0);
  ASSERT_EQ(run_cmd({"wpa_supplicant", "-B", "-i", "wlan0", "-c", WIFI_STA_CONF_PATH}), 0);
  EXPECT_EQ(check_wifi_status("wlan0"), 1);
  // The network list is rewritten before each call with a signal at one side of an edge, so the
  // class follows the level on each call. For example, -56 now reports 3.
  for (auto [rssi, cls] : {rows[1], rows[2], rows[5], rows[6]}) {
    write_all_text(root_("/sim/wifi_networks.json"),
                   "[{\"ssid\": \"ABC\", \"psk\": \"@90817263\", \"freq\": 2462, \"signal\": " +
                       std::to_string(rssi) + "}]");
    // Prefilled, so the check shows the function overwrote it.
    char ssid[32] = "old";
    int signal = -1, freq = -1;
    EXPECT_EQ(get_connected_wifi_info(ssid, sizeof ssid, &signal, &freq), 0) << rssi;
    EXPECT_STREQ(ssid, "ABC");
    EXPECT_EQ(signal, cls) << rssi;
    EXPECT_EQ(freq, 2462);
  }
}

// Failure clears the outputs to empty and 0 instead of leaving the caller's old values.
TEST_F(Network, NoConnectedNetworkReportsNothing) {
  char ssid[32] = "old";
  int signal = 3, freq = 2412;
  // no driver loaded, no wpa_supplicant
  EXPECT_EQ(get_connected_wifi_info(ssid, sizeof ssid, &signal, &freq), -1);
  EXPECT_STREQ(ssid, "");
  EXPECT_EQ(signal, 0);
  EXPECT_EQ(freq, 0);
  EXPECT_EQ(check_wifi_status("wlan0"), 0);

  // wpa_supplicant runs with a password the network does not take
  ASSERT_EQ(write_wpa_config(root_(WIFI_STA_CONF_PATH).c_str(), "ABC", "wrong-password"), 0);
  ASSERT_EQ(run_cmd({"insmod", root_(WIFI_DRIVER_PATH)}), 0);
  ASSERT_EQ(run_cmd({"wpa_supplicant", "-B", "-i", "wlan0", "-c", WIFI_STA_CONF_PATH}), 0);
  std::snprintf(ssid, sizeof ssid, "old");
  signal = 3;
  EXPECT_EQ(get_connected_wifi_info(ssid, sizeof ssid, &signal, &freq), -1);
  EXPECT_STREQ(ssid, "");
  EXPECT_EQ(signal, 0);
  EXPECT_EQ(check_wifi_status("wlan0"), 0);
}

// ---- supervision pass --------------------------------------------------------

TEST_F(Network, StationStartsOnTheDefaultNetworkThenIsLeftRunning) {
  // A file under 10 bytes is replaced by the default network text.
  write_all_text(root_(WIFI_STA_CONF_PATH), "short");  // under 10 bytes: rewritten
  get_device_config.wifiUse.set("1");
  size_t m = mark();
  network_wifi_pass();
  ASSERT_TRUE(pair_up("wpa_supplicant", "udhcpc"));
  EXPECT_EQ(read_all(root_(WIFI_STA_CONF_PATH)), kDefaultSta);
  EXPECT_EQ(file_mode(root_(WIFI_STA_CONF_PATH)), 0600);
  EXPECT_NE(log().find("Khởi tạo wifi STA\n"), std::string::npos);
  // The first pass finds no wpa_supplicant, loads the driver, stops all four daemons, then starts
  // wpa_supplicant and udhcpc in that order.
  EXPECT_EQ(
      only(commands(m), kPassTools),
      concat({{{"pidof", "wpa_supplicant"}, {"insmod", root_(WIFI_DRIVER_PATH)}},
              kill_four(),
              {{"wpa_supplicant", "-B", "-D", "nl80211", "-i", "wlan0", "-c", WIFI_STA_CONF_PATH},
               {"udhcpc", "-b", "-i", "wlan0"}}}));

  // Both running: the next pass only reports.
  m = mark();
  // This pass makes exactly these calls: one pidof per daemon, the two wpa_cli queries that fill
  // the ssid, signal and frequency, and two route reads before gsm and wifi are set.
  network_wifi_pass();
  EXPECT_EQ(commands(m), (argv_list{{"pidof", "wpa_supplicant"},
                                    {"pidof", "udhcpc"},
                                    {"wpa_cli", "-i", "wlan0", "status"},
                                    {"wpa_cli", "-i", "wlan0", "signal_poll"},
                                    {"route", "-n"},
                                    {"route", "-n"}}));
  auto& st = http_info.device_status;
  EXPECT_EQ(st.wifiSsid.str(), "ABC");
  EXPECT_EQ(st.wifiSignal.load(), 4);  // -52 dBm in the provisioned list
  EXPECT_EQ(st.wifiFreq.load(), 2437);
  EXPECT_EQ(st.gsm.load(), 1);
  EXPECT_EQ(st.wifi.load(), 1);
}

// Losing either process of a pair restarts both, in station mode "1" and access point mode "2".
TEST_F(Network, EitherMissingProcessRestartsItsPair) {
  const argv_list sta = {
      {"wpa_supplicant", "-B", "-D", "nl80211", "-i", "wlan0", "-c", WIFI_STA_CONF_PATH},
      {"udhcpc", "-b", "-i", "wlan0"}};
  const argv_list ap = {{"hostapd", "-B", WIFI_AP_CONF_PATH},
                        {"dnsmasq", "-i", "wlan0", "--dhcp-range=192.168.4.10,192.168.4.100,12h"}};
  struct row {
    const char* mode;
    const char* gone;
    const char* other;
    argv_list checks;  // the pidof calls that find the pair incomplete
  };
  // When the first process of a pair is gone, one pidof is enough to find the pair incomplete.
  // When the second is gone, both are looked up.
  const row rows[] = {
      {"1", "udhcpc", "wpa_supplicant", {{"pidof", "wpa_supplicant"}, {"pidof", "udhcpc"}}},
      {"1", "wpa_supplicant", "udhcpc", {{"pidof", "wpa_supplicant"}}},
      {"2", "dnsmasq", "hostapd", {{"pidof", "hostapd"}, {"pidof", "dnsmasq"}}},
      {"2", "hostapd", "dnsmasq", {{"pidof", "hostapd"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.mode) + " without " + r.gone);
    get_device_config.wifiUse.set(r.mode);
    network_wifi_pass();
    ASSERT_TRUE(pair_up(r.gone, r.other));
    int gone = live(r.gone)[0], other = live(r.other)[0];
    kill(gone, SIGTERM);
    ASSERT_TRUE(wait_until([&] { return !alive(gone); }));

    size_t m = mark();
    network_wifi_pass();
    // The kill_four lookups of the restart stop the survivor too.
    EXPECT_TRUE(wait_until([&] { return !alive(other); }));  // the survivor was stopped
    ASSERT_TRUE(pair_up(r.gone, r.other));                   // and a new pair started
    EXPECT_NE(live(r.other)[0], other);
    EXPECT_EQ(only(commands(m), kPassTools), concat({r.checks,
                                                     {{"insmod", root_(WIFI_DRIVER_PATH)}},
                                                     kill_four(),
                                                     r.mode[0] == '1' ? sta : ap}));
    // Clears both names so the next row, possibly in the other mode, starts with nothing running.
    for (int pid : live(r.gone)) kill(pid, SIGTERM);
    for (int pid : live(r.other)) kill(pid, SIGTERM);
    ASSERT_TRUE(wait_until([&] { return live(r.gone).empty() && live(r.other).empty(); }));
  }
}

TEST_F(Network, RestartRequestRestartsARunningStationOnce) {
  get_device_config.wifiUse.set("1");
  network_wifi_pass();
  ASSERT_TRUE(pair_up("wpa_supplicant", "udhcpc"));
  int before = live("wpa_supplicant")[0];

  // With the pair running, only this flag makes the pass reload the driver and stop the four.
  get_device_config.wifiReset.store(1);
  size_t m = mark();
  testing::internal::CaptureStdout();
  network_wifi_pass();
  std::string out = testing::internal::GetCapturedStdout();
  // The flag is consumed, so the check on the next pass shows the restart happens once.
  EXPECT_EQ(get_device_config.wifiReset.load(), 0);
  EXPECT_EQ(only(commands(m), {"insmod", "pidof"}),
            concat({{{"insmod", root_(WIFI_DRIVER_PATH)}}, kill_four()}));
  EXPECT_NE(out.find("Killed wpa_supplicant (pid " + std::to_string(before) + ")\n"),
            std::string::npos);
  ASSERT_TRUE(wait_until([&] {
    auto now = live("wpa_supplicant");
    return now.size() == 1 && now[0] != before && live("udhcpc").size() == 1;
  }));

  m = mark();
  network_wifi_pass();
  EXPECT_FALSE(recorded(m, "insmod"));
}

TEST_F(Network, AccessPointIsNamedAfterTheSerialAndNoPassphraseIsLogged) {
  const std::string ap_secret = "Ap-Secret-4711", sta_secret = "Sta-Secret-0815";
  // The access point passphrase and the station network come from the settings file, not from the
  // defaults.
  load_settings("[wifi]\nap_passphrase = " + ap_secret + "\nsta_ssid = Truong lai xe\n" +
                "sta_password = " + sta_secret + "\n");
  get_device_config.wifiUse.set("2");
  size_t m = mark();
  testing::internal::CaptureStdout();
  network_wifi_pass();
  ASSERT_TRUE(pair_up("hostapd", "dnsmasq"));
  EXPECT_EQ(read_all(root_(WIFI_AP_CONF_PATH)),
            "interface=wlan0\ndriver=nl80211\n\nssid=VX_QOR2.0_QOR2-SIM-000000000077\nhw_mode=g\n"
            "channel=6\nieee80211n=0\n\nwpa=2\nwpa_key_mgmt=WPA-PSK\nwpa_passphrase=" +
                ap_secret + "\nrsn_pairwise=CCMP\n");
  EXPECT_EQ(file_mode(root_(WIFI_AP_CONF_PATH)), 0600);
  EXPECT_NE(log().find("Khởi tạo wifi AP\n"), std::string::npos);
  EXPECT_EQ(only(commands(m), kPassTools),
            concat({{{"pidof", "hostapd"}, {"insmod", root_(WIFI_DRIVER_PATH)}},
                    kill_four(),
                    {{"hostapd", "-B", WIFI_AP_CONF_PATH},
                     {"dnsmasq", "-i", "wlan0", "--dhcp-range=192.168.4.10,192.168.4.100,12h"}}}));
  network_wifi_pass();  // both running: nothing restarted, the links reported
  EXPECT_EQ(http_info.device_status.wifi.load(), 1);  // hostapd's wlan0 network route

  // The station from the settings, while the access point still runs.
  write_all_text(root_("/sim/wifi_networks.json"),
                 "[{\"ssid\": \"Truong lai xe\", \"psk\": \"" + sta_secret + "\"}]");
  get_device_config.wifiUse.set("1");
  network_wifi_pass();
  ASSERT_TRUE(pair_up("wpa_supplicant", "udhcpc"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(
      read_all(root_(WIFI_STA_CONF_PATH)).find("ssid=\"Truong lai xe\"\n    psk=\"" + sta_secret),
      std::string::npos);
  EXPECT_TRUE(wait_until([] { return check_wifi_status("wlan0") == 1; }));
  // Neither secret may reach the log, stdout or any recorded argument vector.
  for (const std::string& secret : {ap_secret, sta_secret}) {
    EXPECT_EQ(log().find(secret), std::string::npos);
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_EQ(read_all(root_("/sim/commands.jsonl")).find(secret), std::string::npos);
  }
}

TEST_F(Network, RefusedStationSettingsWriteNothingButTheScriptStillStarts) {
  // A backslash in the ssid is refused by the writer, so no configuration file is written.
  load_settings("[wifi]\nsta_ssid = Bad\\Name\n");
  ASSERT_EQ(settings().wifi_sta_ssid, "Bad\\Name");
  get_device_config.wifiUse.set("1");
  network_wifi_pass();
  EXPECT_FALSE(exists(root_(WIFI_STA_CONF_PATH)));
  EXPECT_NE(log().find("không ghi wpa_supplicant.conf"), std::string::npos);
  // the script runs; wpa_supplicant has no configuration to start with
  EXPECT_TRUE(wait_until([&] { return live("udhcpc").size() == 1; }));
  EXPECT_TRUE(live("wpa_supplicant").empty());
}

TEST_F(Network, OffStopsTheFourOnceAndRestoresTheModemRoute) {
  get_device_config.wifiUse.set("1");
  network_wifi_pass();
  ASSERT_TRUE(pair_up("wpa_supplicant", "udhcpc"));
  network_wifi_pass();
  ASSERT_EQ(http_info.device_status.wifiSsid.str(), "ABC");
  int wpa = live("wpa_supplicant")[0], dhcp = live("udhcpc")[0];

  get_device_config.wifiUse.set("0");
  size_t m = mark();
  testing::internal::CaptureStdout();
  network_wifi_pass();
  std::string out = testing::internal::GetCapturedStdout();
  // The single pidof wpa_supplicant finds it running and triggers the stop. The default route is
  // then flushed and added back through ppp0 before the links are read.
  EXPECT_EQ(commands(m),
            concat({{{"pidof", "wpa_supplicant"}},
                    kill_four(),
                    {{"ip", "route", "flush", "0/0"},
                     {"ip", "route", "add", "default", "via", "10.64.64.64", "dev", "ppp0"},
                     {"route", "-n"},
                     {"route", "-n"}}}));
  EXPECT_NE(out.find("Killed wpa_supplicant (pid " + std::to_string(wpa) +
                     ")\nKilled udhcpc (pid " + std::to_string(dhcp) + ")\n"),
            std::string::npos);
  // No third "Killed" line follows udhcpc's, so each process is stopped once.
  EXPECT_EQ(out.find("Killed", out.find("Killed udhcpc") + 1), std::string::npos);
  EXPECT_NE(log().find("Ngắt wifi -> Bật 4G\n"), std::string::npos);
  auto& st = http_info.device_status;
  EXPECT_EQ(st.wifiSsid.str(), "");
  EXPECT_EQ(st.wifiSignal.load(), 0);
  EXPECT_EQ(st.wifiFreq.load(), 0);
  ASSERT_TRUE(wait_until([&] { return !alive(wpa) && !alive(dhcp); }));

  // Nothing left to stop: later passes only look.
  m = mark();
  network_wifi_pass();
  // With nothing running, the four lookups still happen but the routes are left alone.
  EXPECT_EQ(commands(m), concat({kill_four(), {{"route", "-n"}, {"route", "-n"}}}));
  EXPECT_EQ(st.gsm.load(), 1);
  EXPECT_EQ(st.wifi.load(), 0);

  // An unknown mode does nothing but report the links.
  get_device_config.wifiUse.set("7");
  m = mark();
  network_wifi_pass();
  // Mode "7" matches neither station, access point nor off.
  EXPECT_EQ(commands(m), (argv_list{{"route", "-n"}, {"route", "-n"}}));
}

// ---- links -------------------------------------------------------------------

TEST_F(Network, RoutesAndByteCountersComeFromTheRoot) {
  // Both answers come from the provisioned root, where ppp0 has a route and wlan0 has none.
  EXPECT_EQ(route_check("ppp0"), 1);
  EXPECT_EQ(route_check("wlan0"), 0);
  write_all_text(root_("/sys/class/net/ppp0/statistics/rx_bytes"), "123456789012\n");
  write_all_text(root_("/sys/class/net/ppp0/statistics/tx_bytes"), "50000\n");
  // The value needs more than 32 bits, so the counter keeps its full width.
  EXPECT_EQ(get_net_usage("ppp0", "rx"), 123456789012ULL);
  EXPECT_EQ(get_net_usage("ppp0", "tx"), 50000ULL);
  // An interface with no counters reads as 1, not 0; ppp0 reads the same once removed, below.
  EXPECT_EQ(get_net_usage("wwan9", "rx"), 1ULL);

  // the modem link goes down
  remove_path(root_("/sys/class/net/ppp0").c_str());
  EXPECT_EQ(route_check("ppp0"), 0);
  EXPECT_EQ(get_net_usage("ppp0", "tx"), 1ULL);
  // With ppp0 gone, the pass reports gsm as 0.
  network_wifi_pass();
  EXPECT_EQ(http_info.device_status.gsm.load(), 0);
}

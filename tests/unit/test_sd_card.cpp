/*
 * Drives the storage-card maintenance code on a simulated board, where the disk and partition
 * devices are plain files under the test root. Mount, umount, fdisk and mkfs are only recorded:
 * the calls go to /sim/commands.jsonl and the mount table to /sim/mounts. The fixture resets the
 * card flags, fixes the clock on day 7, resets log storage and silences stdout, then restores all
 * of it in TearDown. The tests call sd_card_storage_check directly, which mounts on one call and
 * judges the card usable on the next. They also call sd_card_pass with its own sd_card_state, and
 * run the mount_storage_process loop on the manually stepped clock.
 */
#include "maintenance/sd_card.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/folder_function.h"
#include "core/log_storage.h"
#include "core/update_time.h"
#include "core/mdvr_debug.h"
#include "core/variable_mdvr.h"
#include "qor_clock_sim.h"
#include "test_root.h"

// The storage card against the stand-ins of the simulated board: the card is
// plain files under the root, "mounting" only records the sim mount table.
namespace {

struct sd_card_fixture : ::testing::Test {
  test_root root;
  // Taken when the fixture is constructed, before SetUp changes the clock, and set back in
  // TearDown.
  struct tm saved = time_rtc.get();
  void SetUp() override {
    var_sd_card& c = sd_card[0];
    c.flag_sd_card_status = 0;
    c.flag_creat_folder = 0;
    c.flag_format_by_server = 0;
    c.flag_remove_partitions_by_server = 0;
    c.flag_creat_partitions_by_server = 0;
    c.total_memory = 0;
    c.free_memory = 0;
    info_power.time_updated = 1;
    // tm_mday 7 is why the thread test expects its log under log/day7.
    struct tm t = {};
    t.tm_year = 25;
    t.tm_mon = 4;
    t.tm_mday = 7;
    time_rtc.set(t);
    log_storage_reset();
    // Captured only to keep test output quiet. TearDown discards it.
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    testing::internal::GetCapturedStdout();
    // Two tests switch the manual clock on, so every teardown switches it off.
    qor_clock_sim_manual(false);
    sd_card[0].flag_sd_card_status = 0;
    sd_card[0].flag_creat_folder = 0;
    info_power.time_updated = 0;
    log_storage_reset();
    time_rtc.set(saved);
  }
  // The partition file holds "exfat\n", the same text mkfs leaves in the format test. An empty
  // disk file is enough for the disk to exist.
  void insert(const char* disk = "/dev/mmcblk0", const char* part = "/dev/mmcblk0p1") {
    write_all_text(root(disk), "");
    write_all_text(root(part), "exfat\n");
  }
  void pull(const char* disk = "/dev/mmcblk0", const char* part = "/dev/mmcblk0p1") {
    unlink(root(disk).c_str());
    unlink(root(part).c_str());
  }
  std::string mounts() { return read_all(root("/sim/mounts")); }
  // One mount table line: device, mount point and type.
  std::string mount_line(const char* part = "/dev/mmcblk0p1") {
    return root(part) + " " + root("/customer/storage") + " exfat\n";
  }
  std::string log() { return read_all(root(LOG_MAIN_PATH)); }
  // The calls of one tool recorded by the stand-ins, as JSON lines.
  std::vector<std::string> calls(const std::string& tool) {
    std::vector<std::string> out;
    std::istringstream in(read_all(root("/sim/commands.jsonl")));
    std::string line;
    while (std::getline(in, line))
      if (line.find("{\"tool\": \"" + tool + "\"") == 0) out.push_back(line);
    return out;
  }
  // Two checks are needed, because the first only mounts and the second finds the card usable.
  void mounted_and_usable() {
    insert();
    sd_card_storage_check();
    sd_card_storage_check();
    ASSERT_EQ(sd_card[0].flag_sd_card_status, 1);
  }
};

// Resumes at p + 1, so overlapping matches count: "aa" occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(sd_card_fixture, NoCardMeansStatusTwoAndNoCapacity) {
  // Seeded capacity that the pass must zero.
  sd_card[0].total_memory = 5;
  sd_card_state st;
  sd_card_pass(st);
  EXPECT_EQ(sd_card[0].flag_sd_card_status, 2);
  EXPECT_EQ(sd_card[0].total_memory, 0u);
  EXPECT_EQ(sd_card[0].free_memory, 0u);
  // With no card, the free memory shown for debugging is -1 rather than 0.
  EXPECT_EQ(info_debug.sd_card_free_memory, -1);
  EXPECT_TRUE(calls("mount.exfat").empty());
  EXPECT_TRUE(calls("umount").empty());
}

TEST_F(sd_card_fixture, InsertedCardIsMountedThenCheckedAndGetsItsFolders) {
  insert();
  sd_card_storage_check();
  EXPECT_EQ(sd_card[0].flag_sd_card_status, 2);  // judged at the next check
  ASSERT_EQ(calls("mount.exfat").size(), 1u);
  EXPECT_EQ(mounts(), mount_line());
  EXPECT_NE(log().find("Sd card: cmd: mount.exfat " + root("/dev/mmcblk0p1") + " " +
                       root("/customer/storage") + "\n"),
            std::string::npos);

  sd_card_storage_check();
  EXPECT_EQ(sd_card[0].flag_sd_card_status, 1);
  EXPECT_EQ(sd_card[0].flag_creat_folder, 1);
  EXPECT_TRUE(exists(root("/customer/storage/qor")));
  // The second check creates one log folder for each possible day of the month.
  for (int d = 1; d <= 31; ++d)
    EXPECT_TRUE(exists(root("/customer/storage/log/day" + std::to_string(d)))) << d;
  EXPECT_FALSE(exists(root("/customer/storage/" SD_RW_PROBE_NAME)));  // probe removed

  // A third check neither mounts again nor recreates the folders, so "can read write" is logged
  // only once.
  sd_card_storage_check();
  EXPECT_EQ(calls("mount.exfat").size(), 1u);
  EXPECT_EQ(count_of(log(), "can read write\n"), 1u);  // folders once per mount
}

TEST_F(sd_card_fixture, UsbDiskWinsOverTheSdCard) {
  insert();
  insert("/dev/sda", "/dev/sda1");
  sd_card_storage_check();
  // With both disks present, only the USB partition is mounted.
  EXPECT_EQ(mounts(), mount_line("/dev/sda1"));
  sd_card_storage_check();
  EXPECT_EQ(sd_card[0].flag_sd_card_status, 1);
}

TEST_F(sd_card_fixture, PulledCardIsUnmountedAndCapacityZeroed) {
  mounted_and_usable();
  sd_card_state st;
  st.pass = 1;  // between two checks: capacity only
  sd_card_pass(st);
  EXPECT_GT(sd_card[0].total_memory.load(), 0u);

  pull();
  // A check with the devices gone unmounts the storage directory and empties the table. The
  // capacity is cleared only by the next pass.
  sd_card_storage_check();
  EXPECT_EQ(sd_card[0].flag_sd_card_status, 2);
  EXPECT_EQ(mounts(), "");
  EXPECT_NE(log().find("Sd card: umount " + root("/customer/storage") + " khi tháo thẻ đột ngột\n"),
            std::string::npos);
  sd_card_pass(st);
  EXPECT_EQ(sd_card[0].total_memory, 0u);
  EXPECT_EQ(info_debug.sd_card_free_memory, -1);
}

// As root, access() passes on a read-only mount; only a real write tells.
TEST_F(sd_card_fixture, CardThatTakesNoWritesIsRemounted) {
  mounted_and_usable();
  // A directory under the probe's name makes the write fail with errno 21 (EISDIR), as the log
  // line shows.
  creat_folder(root("/customer/storage/" SD_RW_PROBE_NAME).c_str());  // the probe cannot be written
  sd_card_storage_check();
  EXPECT_EQ(sd_card[0].flag_sd_card_status, 2);
  EXPECT_EQ(sd_card[0].flag_creat_folder, 0);
  std::string l = log();
  EXPECT_NE(
      l.find("Sd card: " + root("/dev/mmcblk0p1") + " is mounted on " + root("/customer/storage") +
             " but can't read write, Error code: 21, Is a directory\n"),
      std::string::npos);
  EXPECT_NE(l.find("Sd card: umount " + root("/dev/mmcblk0p1") + " when can't read write\n"),
            std::string::npos);
  // Within the same check the card is unmounted once and mounted again, but it stays at status 2
  // until the next check.
  EXPECT_EQ(calls("umount").size(), 1u);
  EXPECT_EQ(calls("mount.exfat").size(), 2u);
  EXPECT_EQ(mounts(), mount_line());

  // With the probe writable again, the next check finds the card usable.
  remove_path(root("/customer/storage/" SD_RW_PROBE_NAME).c_str());
  sd_card_storage_check();
  EXPECT_EQ(sd_card[0].flag_sd_card_status, 1);
}

TEST_F(sd_card_fixture, FormatRequestRepartitionsFormatsAndMountsAgain) {
  mounted_and_usable();
  // Seeded so the test can show that fdisk's output is appended to the existing log.
  write_all_text(root(LOG_MAIN_PATH), "earlier line\n");
  // mkfs must replace this content with a fresh file system.
  write_all_text(root("/dev/mmcblk0p1"), "old data\n");
  sd_card[0].flag_format_by_server = 1;
  sd_card_storage_check();
  EXPECT_EQ(sd_card[0].flag_format_by_server, 0);
  EXPECT_EQ(sd_card[0].flag_sd_card_status, 2);
  EXPECT_EQ(sd_card[0].flag_creat_folder, 0);

  std::vector<std::string> fdisk = calls("fdisk");
  // Three fdisk runs on the disk: delete partition 1, delete partition 2, then a new DOS table
  // with one primary partition using the default bounds. Each script ends with w.
  ASSERT_EQ(fdisk.size(), 3u);
  const std::string disk = "\"argv\": [\"fdisk\", \"" + root("/dev/mmcblk0") + "\"]";
  const char* scripts[] = {"\"stdin\": \"d\\n1\\nw\\n\"", "\"stdin\": \"d\\n2\\nw\\n\"",
                           "\"stdin\": \"o\\nn\\np\\n1\\n\\n\\nw\\n\""};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(fdisk[i].find(disk), std::string::npos) << fdisk[i];
    EXPECT_NE(fdisk[i].find(scripts[i]), std::string::npos) << fdisk[i];
  }
  ASSERT_EQ(calls("mkfs.exfat").size(), 1u);
  EXPECT_EQ(read_all(root("/dev/mmcblk0p1")), "exfat\n");  // a fresh file system
  // fdisk's answers are added to the event log, after what was there.
  std::string l = log();
  // rfind with position 0 only matches at the start, so the earlier content still leads the log.
  EXPECT_EQ(l.rfind("earlier line\n", 0), 0u);
  EXPECT_NE(l.find("Partition 1 has been deleted."), std::string::npos);
  EXPECT_NE(l.find("The partition table has been altered."), std::string::npos);
  EXPECT_NE(l.find("SD card: Đã xóa phân vùng của " + root("/dev/mmcblk0") + "\n"),
            std::string::npos);
  EXPECT_NE(l.find("SD card: Đã tạo phân vùng của " + root("/dev/mmcblk0") + "\n"),
            std::string::npos);
  EXPECT_NE(l.find("Sd card: umount " + root("/dev/mmcblk0p1") + " before format\n"),
            std::string::npos);
  EXPECT_EQ(mounts(), mount_line());  // mounted again at once, judged next time

  sd_card_storage_check();
  EXPECT_EQ(sd_card[0].flag_sd_card_status, 1);
  EXPECT_TRUE(exists(root("/customer/storage/log/day31")));
}

TEST_F(sd_card_fixture, PartitionRequests) {
  // Order matters: the remove request deletes the partition file, and the create request that
  // follows brings it back.
  struct row {
    const char* name;
    flag_t* flag;
    bool partition_after;
    const char* said;
  } rows[] = {
      {"remove", &sd_card[0].flag_remove_partitions_by_server, false,
       "SD card: Đã xóa phân vùng của "},
      {"create", &sd_card[0].flag_creat_partitions_by_server, true,
       "SD card: Đã tạo phân vùng của "},
  };
  mounted_and_usable();
  for (const row& r : rows) {
    *r.flag = 1;
    sd_card_storage_check();
    EXPECT_EQ(*r.flag, 0) << r.name;
    EXPECT_EQ(exists(root("/dev/mmcblk0p1")), r.partition_after) << r.name;
    EXPECT_NE(log().find(r.said + root("/dev/mmcblk0") + "\n"), std::string::npos) << r.name;
  }
  // Without its partition the card stays unusable; with it back it is mounted.
  EXPECT_EQ(sd_card[0].flag_sd_card_status, 2);
  EXPECT_EQ(mounts(), mount_line());
  sd_card_storage_check();
  EXPECT_EQ(sd_card[0].flag_sd_card_status, 1);
}

TEST_F(sd_card_fixture, CheckMountedReadsTheMountTable) {
  // check_mounted returns 1 when the path appears in the mount table, as either device or mount
  // point, and 2 otherwise.
  EXPECT_EQ(check_mounted(QOR_STORAGE_DIR), 2);
  insert();
  EXPECT_EQ(mount_cmd(SD_MMC_PARTITION, QOR_STORAGE_DIR), 0);
  EXPECT_EQ(check_mounted(QOR_STORAGE_DIR), 1);
  EXPECT_EQ(check_mounted(SD_MMC_PARTITION), 1);
  EXPECT_EQ(check_mounted(SD_USB_PARTITION), 2);
  EXPECT_EQ(umount_cmd(QOR_STORAGE_DIR), 0);
  EXPECT_EQ(check_mounted(QOR_STORAGE_DIR), 2);
}

// The thread itself on the stepped clock: mounted at the first pass, usable at
// the fifth, the RAM log on the card from then on every five seconds.
TEST_F(sd_card_fixture, ThreadLoopOnTheSteppedClock) {
  insert();
  qor_clock_sim_manual(true);
  // Sleepers already waiting on the simulated clock. others + 1 means this loop is asleep too, so
  // its pass has finished.
  const int others = qor_clock_sim_sleepers();
  std::atomic<bool> stop{false};
  std::thread th([&stop] { mount_storage_process(&stop); });
  ASSERT_TRUE(qor_clock_sim_wait_idle(others + 1, 20000));
  EXPECT_EQ(calls("mount.exfat").size(), 1u);
  EXPECT_EQ(sd_card[0].flag_sd_card_status, 2);
  EXPECT_NE(log().find("Log trạng thái RAM\n"), std::string::npos);  // first pass

  // Five one-second ticks reach the fifth pass, where the card becomes usable and the RAM log
  // moves onto it, leaving no file at LOG_MAIN_PATH.
  ASSERT_TRUE(qor_clock_sim_step(5000, 1000, others + 1, 20000));
  EXPECT_EQ(sd_card[0].flag_sd_card_status, 1);
  EXPECT_GT(sd_card[0].total_memory.load(), 0u);
  const std::string day = root("/customer/storage/log/day7/log_main.txt");
  EXPECT_NE(read_all(day).find("can read write\n"), std::string::npos);
  EXPECT_FALSE(exists(root(LOG_MAIN_PATH)));

  QLOG_PLAIN("a line for the card\n");
  // Four seconds are not enough and the fifth flushes the line, which shows the five-second
  // period.
  ASSERT_TRUE(qor_clock_sim_step(4000, 1000, others + 1, 20000));
  EXPECT_EQ(read_all(day).find("a line for the card\n"), std::string::npos);  // not yet
  ASSERT_TRUE(qor_clock_sim_step(1000, 1000, others + 1, 20000));
  EXPECT_NE(read_all(day).find("a line for the card\n"), std::string::npos);

  stop = true;
  // Advances the clock so the sleeping loop wakes and sees the stop flag. Without it, the join
  // would hang.
  qor_clock_sim_advance(1000);
  th.join();
}

// While the card is usable: tomorrow's day folder is emptied at the first
// usable pass and every 600th after it, the capacity read every 10th. The
// pass count is kept off the storage check and log duties (every 5th, 15th).
TEST_F(sd_card_fixture, RotationEvery600AndCapacityEvery10UsablePasses) {
  qor_clock_sim_manual(true);  // tomorrow stays tomorrow
  mounted_and_usable();
  const std::string tomorrow =
      root("/customer/storage/log/day" + std::to_string(get_day_tomorrow()) + "/log_main.txt");
  sd_card_state st;
  std::vector<uint32_t> rotated;
  // 1201 passes. usable_pass rises by one with each pass, which the first assert checks.
  for (uint32_t u = 0; u <= 1200; ++u) {
    ASSERT_EQ(st.usable_pass, u);
    // pass = 1 keeps each call off the storage check and log duties, so only rotation and capacity
    // are exercised.
    st.pass = 1;
    // Refills tomorrow's file after each emptying, so every rotation is visible.
    if (!exists(tomorrow)) write_all_text(tomorrow, "a day ago\n");
    // Zeroed each time, so the next assertion shows whether this very pass read the capacity: at u
    // = 0, 10, 20 and so on.
    sd_card[0].total_memory = 0;
    sd_card_pass(st);
    if (!exists(tomorrow)) rotated.push_back(u);
    ASSERT_EQ(sd_card[0].total_memory.load() > 0, u % 10 == 0) << "usable pass " << u;
  }
  EXPECT_EQ(rotated, (std::vector<uint32_t>{0, 600, 1200}));
}
